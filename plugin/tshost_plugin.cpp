#include "plugin/tshost_plugin.h"

#include <algorithm>
#include <cmath>

#include "ops/common/helpers.h"
#include "runtime/audio_thread.h"

namespace tshost {

namespace {

// A rate the engines can run at: finite and positive. Anything else from a
// host is refused before it reaches the audio thread.
bool usableRate(double hz) { return std::isfinite(hz) && hz > 0.0; }

constexpr const char* kGrainOp = "grainEngine";

int engineLatency(const InstrumentEngine& e) {
    int samples = 0;
    if (!e.rack.voices.empty() && !e.rack.voices.front()->isEngine) samples += e.rack.voices.front()->graphA.latency;
    if (e.fx) samples += e.fx->latency;
    return samples;
}

// JUCE's MIDI into the engine's fixed-capacity list; longer messages (system
// exclusive) have no place in the engine and are left out.
void readMidi(const juce::MidiBuffer& in, MidiEventList& out) {
    out.clear();
    for (const juce::MidiMessageMetadata meta : in) {
        if (meta.numBytes < 1 || meta.numBytes > 3) continue;
        MidiEvent e;
        e.time = meta.samplePosition;
        std::copy_n(meta.data, meta.numBytes, e.data);
        e.size = static_cast<uint8_t>(meta.numBytes);
        out.add(e);
    }
}

void writeMidi(const MidiEventList& in, juce::MidiBuffer& out) {
    out.clear();
    for (const MidiEvent& e : in) out.addEvent(e.data, e.size, e.time);
}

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

TshostProcessor::~TshostProcessor() {
    stopTimer();
    const std::lock_guard<std::mutex> hold(buildMutex);
    while (!retiredEngines.empty()) retiredEngines.pop_back();
}

bool TshostProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const juce::AudioChannelSet out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo()) return false;
    if (layouts.inputBuses.isEmpty()) return true;
    const juce::AudioChannelSet in = layouts.getChannelSet(true, 0);
    return in.isDisabled() || in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

void TshostProcessor::prepareToPlay(double sampleRate, int maximumBlockSize) {
    if (!usableRate(sampleRate) || maximumBlockSize <= 0) return;
    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        maxBlock.store(maximumBlockSize, std::memory_order_release);
        inputCopyL.assign(static_cast<size_t>(maximumBlockSize), 0.0f);
        inputCopyR.assign(static_cast<size_t>(maximumBlockSize), 0.0f);
        // Every channel a block can carry, so a crossfade never allocates.
        const int channels = std::max({2, getTotalNumInputChannels(), getTotalNumOutputChannels()});
        fadeBuffer.setSize(channels, maximumBlockSize);
        hostRate.store(sampleRate, std::memory_order_release);
    }
    if (!rebuildFromState() && kLiveReload) {
        const std::lock_guard<std::mutex> hold(buildMutex);
        const juce::File live = liveReloadFile();
        liveFileTime = live.existsAsFile() ? live.getLastModificationTime() : juce::Time();
    }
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

// ------------------------------------------------------------------ audio block

void TshostProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    const juce::ScopedNoDenormals noDenormals;
    const AudioThreadScope audioThread;
    double bpm = 0.0;
    if (readHostTempo(bpm)) hostBpm.store(bpm, std::memory_order_relaxed);

    const int n = buffer.getNumSamples();
    InstrumentEngine* current = audioEngine.load(std::memory_order_acquire);
    // No engine, or a block longer than it was prepared for: silence, and the
    // incoming MIDI stays as the host gave it.
    if (!current || n > maxBlock.load(std::memory_order_acquire) || n > current->preparedBlock) {
        if (!buffer.hasBeenCleared()) buffer.clear();
        blockCounter.fetch_add(1, std::memory_order_acq_rel);
        return;
    }

    prepareEngineInput(buffer, n, current->rack);
    applyAutomation(*current);
    if (bpm > 1.0) current->rack.hostBpm = bpm;

    readMidi(midi, blockMidi);
    fadeMidi.copyFrom(blockMidi);
    current->render(AudioBlock{buffer.getArrayOfWritePointers(), buffer.getNumChannels(), n}, blockMidi);
    crossfade(buffer, n);
    writeMidi(blockMidi, midi);
    blockCounter.fetch_add(1, std::memory_order_acq_rel);
}

void TshostProcessor::prepareEngineInput(juce::AudioBuffer<float>& buffer, int n, GraphVoiceRack& rack) {
    const GraphRuntime::SampleBuf* sample = audioSample.load(std::memory_order_acquire);
    if (sample && sample->frames > 1) {
        loopSampleInto(*sample, n);
        rack.inputL = inputCopyL.data();
        rack.inputR = inputCopyR.data();
        return;
    }
    rack.inputL = rack.inputR = nullptr;
    if (getTotalNumInputChannels() <= 0) return;
    const int channels = getBus(true, 0) ? getBus(true, 0)->getNumberOfChannels() : 0;
    if (channels <= 0) return;
    const int first = getChannelIndexInProcessBlockBuffer(true, 0, 0);
    const float* left = buffer.getReadPointer(first);
    const float* right = channels > 1 ? buffer.getReadPointer(first + 1) : left;
    std::copy_n(left, n, inputCopyL.data());
    std::copy_n(right, n, inputCopyR.data());
    rack.inputL = inputCopyL.data();
    rack.inputR = inputCopyR.data();
}

// Plays the sample in a loop, linearly interpolated, at the ratio of its rate
// to the host rate; the read position carries over from block to block.
void TshostProcessor::loopSampleInto(const GraphRuntime::SampleBuf& sample, int n) {
    if (&sample != loopSample) {
        loopSample = &sample;
        loopPos = 0.0;
    }
    const double rate = hostRate.load(std::memory_order_acquire);
    // Rates of 1 kHz or less, or that are not finite, are no rates: one frame per sample.
    const bool resample = std::isfinite(sample.sampleRate) && sample.sampleRate > 1000.0;
    const double step = resample && rate > 0.0 ? sample.sampleRate / rate : 1.0;
    const int64_t frames = sample.frames;
    const float* left = sample.left.data();
    const float* right = sample.stereo ? sample.right.data() : left;
    double pos = loopPos;
    for (int m = 0; m < n; ++m) {
        if (pos >= static_cast<double>(frames)) pos = std::fmod(pos, static_cast<double>(frames));
        const int64_t i = kelm::dsp::truncToInt(pos, 0, frames - 1, 0);
        const int64_t j = i + 1 >= frames ? 0 : i + 1;
        const float f = static_cast<float>(pos - static_cast<double>(i));
        inputCopyL[static_cast<size_t>(m)] = left[i] + (left[j] - left[i]) * f;
        inputCopyR[static_cast<size_t>(m)] = right[i] + (right[j] - right[i]) * f;
        pos += step;
    }
    loopPos = pos;
}

// Applies the slots the host moved since the last block. The map is only
// tried: when the message thread is swapping it, the values wait a block.
void TshostProcessor::applyAutomation(InstrumentEngine& target) {
    std::unique_lock<SpinLock> hold(autoLock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    for (size_t slot = 0; slot < autoMaps.size(); ++slot) {
        const AutoSlotMap& entry = autoMaps[slot];
        if (!entry.enabled) continue;
        const float v = autoParams[slot]->takePending();
        if (v < 0.0f) continue;
        for (const AutoTarget& t : entry.targets) {
            // Layer mix components and layer-B graphs arrive with the layer settings.
            if (!t.mix.empty() || t.layer) continue;
            applyToEngine(target, t.node, t.param, t.map(static_cast<double>(v)), t.ch);
        }
    }
}

void TshostProcessor::applyToEngine(InstrumentEngine& target, const std::string& node, const std::string& param,
                                    double value, int ch) {
    target.rack.setParam(node.c_str(), param.c_str(), value, ch);
    if (target.fx) target.fx->setParam(node.c_str(), param.c_str(), value, ch);
}

// Fades from the engine being replaced to the current one over kFadeSamples:
// equal power (sin/cos) when there is an old engine, a linear fade-in from
// silence otherwise. The counter is written back only if no publish replaced
// it meanwhile, so a new fade is never lost.
void TshostProcessor::crossfade(juce::AudioBuffer<float>& buffer, int n) {
    const int32_t start = fadeRemaining.load(std::memory_order_acquire);
    if (start <= 0) return;
    InstrumentEngine* fading = fadingEngine.load(std::memory_order_acquire);
    const int channels = buffer.getNumChannels();
    int32_t c = start;
    if (fading && n <= fading->preparedBlock) {
        const int fadeChannels = std::min(channels, fadeBuffer.getNumChannels());
        fading->render(AudioBlock{fadeBuffer.getArrayOfWritePointers(), fadeChannels, n}, fadeMidi);
        for (int m = 0; m < n; ++m) {
            const float t = (static_cast<float>(c) * (-1.0f / kFadeSamples) + 1.0f) * 1.5707963f;
            const float in = std::sin(t), out = std::cos(t);
            for (int ch = 0; ch < channels; ++ch) {
                float* x = buffer.getWritePointer(ch);
                const float old = ch < fadeChannels ? fadeBuffer.getSample(ch, m) : 0.0f;
                x[m] = x[m] * in + old * out;
            }
            if (c > 0) --c;
        }
    } else {
        for (int m = 0; m < n; ++m) {
            const float g = 1.0f - static_cast<float>(c) / kFadeSamples;
            for (int ch = 0; ch < channels; ++ch) buffer.getWritePointer(ch)[m] *= g;
            if (c > 0) --c;
        }
    }
    int32_t expected = start;
    if (fadeRemaining.compare_exchange_strong(expected, c, std::memory_order_acq_rel) && c == 0 && fading)
        fadingEngine.compare_exchange_strong(fading, nullptr, std::memory_order_acq_rel);
}

// ------------------------------------------------------------------ builds

std::unique_ptr<InstrumentEngine> TshostProcessor::buildEngine(const std::string& text, std::string& error) {
    const double rate = hostRate.load(std::memory_order_acquire);
    const int block = maxBlock.load(std::memory_order_acquire);
    auto fresh = std::make_unique<InstrumentEngine>();
    if (!fresh->loadPcofText(text, error)) return nullptr;
    if (!fresh->rack.prepare(rate, block, error)) return nullptr;
    if (fresh->fx && !fresh->fx->prepare(rate, block, error)) return nullptr;
    fresh->preparedBlock = block;
    return fresh;
}

void TshostProcessor::publish(std::unique_ptr<InstrumentEngine> fresh) {
    setLatencySamples(engineLatency(*fresh));
    // The audio thread must never see the new engine before the fade that goes with it.
    fadingEngine.store(engine.get(), std::memory_order_release);
    fadeRemaining.store(kFadeSamples, std::memory_order_release);
    audioEngine.store(fresh.get(), std::memory_order_release);
    lastPublishBlock = blockCounter.load(std::memory_order_acquire);
    if (engine) retiredEngines.push_back(std::move(engine));
    engine = std::move(fresh);
    retireCountdown = kRetireTicks;
}

void TshostProcessor::reapplySettings(InstrumentEngine& target) {
    if (currentSample) target.setSampleForOp(kGrainOp, currentSample);
}

bool TshostProcessor::loadPcofText(const std::string& text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!(hostRate.load(std::memory_order_acquire) > 0.0)) {
        pcofText = text;
        nodeOverlay.clear();
        lastError.clear();
        return true;
    }
    if (text == pcofText && nodeOverlay.empty()) return true;
    if (tryParamOnlyApply(text)) {
        pcofText = text;
        nodeOverlay.clear();
        return true;
    }
    std::string error;
    std::unique_ptr<InstrumentEngine> fresh = buildEngine(text, error);
    if (!fresh) {
        lastError = error.empty() ? "engine load/prepare failed (no detail)" : error;
        return false;
    }
    lastError.clear();
    pcofText = text;
    nodeOverlay.clear();
    InstrumentEngine& built = *fresh;
    publish(std::move(fresh));
    reapplySettings(built);
    return true;
}

bool TshostProcessor::rebuildFromState() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (pcofText.empty() || !(hostRate.load(std::memory_order_acquire) > 0.0)) return false;
    std::string error;
    std::unique_ptr<InstrumentEngine> fresh = buildEngine(pcofText, error);
    if (!fresh) return false;
    for (const auto& [key, e] : nodeOverlay) applyToEngine(*fresh, e.node, e.param, e.value, e.ch);
    InstrumentEngine& built = *fresh;
    publish(std::move(fresh));
    reapplySettings(built);
    return true;
}

void TshostProcessor::publishSample(std::shared_ptr<const GraphRuntime::SampleBuf> sample) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    std::shared_ptr<const GraphRuntime::SampleBuf> replaced = std::move(currentSample);
    currentSample = std::move(sample);
    audioSample.store(currentSample.get(), std::memory_order_release);
    // The replaced sample lives on here until the next replacement, long after
    // the audio thread's loop has moved to the new one.
    previousSample = std::move(replaced);
    if (engine) engine->setSampleForOp(kGrainOp, currentSample);
}

int TshostProcessor::retiredEngineCount() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    return static_cast<int>(retiredEngines.size());
}

// ------------------------------------------------------------------ timer

void TshostProcessor::timerCallback() {
    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        if (retireCountdown > 0) --retireCountdown;
        // The audio thread has provably left the retired engines once a block
        // has ended since the latest publish and the fade no longer reads one.
        const bool audioLeft = blockCounter.load(std::memory_order_acquire) > lastPublishBlock &&
                               fadingEngine.load(std::memory_order_acquire) == nullptr;
        if (retireCountdown == 0 && audioLeft)
            while (!retiredEngines.empty()) retiredEngines.pop_back();
    }
    if (kLiveReload) checkLiveReload();
}

juce::File TshostProcessor::liveReloadFile() {
    if (!kLiveReload) return {};
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tessaro")
        .getChildFile("live-reload.pcof.json");
}

void TshostProcessor::checkLiveReload() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    const juce::File live = liveReloadFile();
    if (!live.existsAsFile() || !(hostRate.load(std::memory_order_acquire) > 0.0)) return;
    const juce::Time modified = live.getLastModificationTime();
    if (modified == liveFileTime) return;
    liveFileTime = modified;
    const std::string text = live.loadFileAsString().toStdString();
    std::string error;
    std::unique_ptr<InstrumentEngine> fresh = buildEngine(text, error);
    if (!fresh) return;
    pcofText = text;
    nodeOverlay.clear();
    publish(std::move(fresh));
}

}  // namespace tshost

// The framework's plug-in client creates the processor through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new tshost::TshostProcessor(); }
