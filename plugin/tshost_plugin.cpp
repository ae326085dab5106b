#include "plugin/tshost_plugin.h"

#include <cmath>

namespace tshost {

namespace {

// A rate the engines can run at: finite and positive. Anything else from a
// host is refused before it reaches the audio thread.
bool usableRate(double hz) { return std::isfinite(hz) && hz > 0.0; }

}  // namespace

TshostProcessor::TshostProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Voice", juce::AudioChannelSet::stereo(), false)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    autoParams.reserve(AutoSlotParam::kNumSlots);
    for (int slot = 0; slot < AutoSlotParam::kNumSlots; ++slot) {
        auto param = std::make_unique<AutoSlotParam>(slot);
        autoParams.push_back(param.get());
        addParameter(param.release());
    }
    auto bypass = std::make_unique<juce::AudioParameterBool>(juce::ParameterID("bypass", 1), "Bypass", false);
    bypassParam = bypass.get();
    addParameter(bypass.release());

    startTimer(kTimerIntervalMs);
}

TshostProcessor::~TshostProcessor() { stopTimer(); }

bool TshostProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const juce::AudioChannelSet out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo()) return false;
    if (layouts.inputBuses.isEmpty()) return true;
    const juce::AudioChannelSet in = layouts.getChannelSet(true, 0);
    return in.isDisabled() || in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

void TshostProcessor::prepareToPlay(double sampleRate, int maximumBlockSize) {
    if (!usableRate(sampleRate) || maximumBlockSize <= 0) return;
    const std::lock_guard<std::mutex> hold(buildMutex);
    maxBlock.store(maximumBlockSize, std::memory_order_release);
    inputCopyL.assign(static_cast<size_t>(maximumBlockSize), 0.0f);
    inputCopyR.assign(static_cast<size_t>(maximumBlockSize), 0.0f);
    hostRate.store(sampleRate, std::memory_order_release);
}

bool TshostProcessor::readHostTempo(double& bpm) const {
    juce::AudioPlayHead* head = getPlayHead();
    if (!head) return false;
    const juce::Optional<juce::AudioPlayHead::PositionInfo> position = head->getPosition();
    if (!position) return false;
    const juce::Optional<double> tempo = position->getBpm();
    if (!tempo || !(*tempo > 1.0) || !std::isfinite(*tempo)) return false;
    bpm = *tempo;
    return true;
}

void TshostProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    const juce::ScopedNoDenormals noDenormals;
    double bpm = 0.0;
    if (readHostTempo(bpm)) hostBpm.store(bpm, std::memory_order_relaxed);

    // No engine yet: silence, and the incoming MIDI stays as the host gave it.
    if (!buffer.hasBeenCleared()) buffer.clear();
    blockCounter.fetch_add(1, std::memory_order_acq_rel);
}

void TshostProcessor::timerCallback() {}

}  // namespace tshost

// The framework's plug-in client creates the processor through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new tshost::TshostProcessor(); }
