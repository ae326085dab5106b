#include "plugin/effect/tshost_effect.h"

#include <optional>

#include "plugin/processor/effect_page_functions.h"

namespace tshost::effect {

namespace {

// The channels of a bus of the layout: 1 or 2 for a mono or stereo bus, 0
// when it is absent or disabled, -1 for any other arrangement.
int monoOrStereoWidth(const juce::Array<juce::AudioChannelSet>& buses, int index) {
    if (index >= buses.size()) return 0;
    const juce::AudioChannelSet& set = buses.getReference(index);
    if (set.isDisabled()) return 0;
    if (set == juce::AudioChannelSet::mono()) return 1;
    if (set == juce::AudioChannelSet::stereo()) return 2;
    return -1;
}

}  // namespace

TshostProcessor::TshostProcessor()
    : TshostPluginBase(BusesProperties()
                       .withInput("Input", juce::AudioChannelSet::stereo(), true)
                       .withInput("Sidechain", juce::AudioChannelSet::stereo(), false)
                       .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    startPlugin(proc.pendingSlots());
}

TshostProcessor::~TshostProcessor() { stopTimer(); }

EditorPage TshostProcessor::editorPage() {
    return {"TESSARO HOST", "tshost=1", [this](kelm::webview::IWebView& view) { bindEffectPageFunctions(view, proc); }};
}

bool TshostProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    return effectLayoutSupported(monoOrStereoWidth(layouts.inputBuses, 0), monoOrStereoWidth(layouts.outputBuses, 0),
                                 monoOrStereoWidth(layouts.inputBuses, 1));
}

void TshostProcessor::prepareToPlay(double sampleRate, int maximumBlockSize) {
    if (proc.prepare(sampleRate, maximumBlockSize) && !proc.currentEngine()) liveFile.markSeen();
}

void TshostProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    EffectBlock block;
    block.channels = buffer.getArrayOfWritePointers();
    block.numChannels = std::min(getMainBusNumOutputChannels(), buffer.getNumChannels());
    block.mainInputs = getMainBusNumInputChannels();
    block.numSamples = buffer.getNumSamples();
    // Hosts say so per block: an export may switch it on and off between calls.
    block.offline = isNonRealtime();
    // The sidechain, when its bus is on; a mono sidechain feeds both sides.
    const Bus* sidechain = getBus(true, 1);
    const int sidechainChannels = sidechain && sidechain->isEnabled() ? sidechain->getNumberOfChannels() : 0;
    if (sidechainChannels > 0) {
        const int first = sidechain->getChannelIndexInProcessBlockBuffer(0);
        block.sidechainL = buffer.getReadPointer(first);
        block.sidechainR = sidechainChannels > 1 ? buffer.getReadPointer(first + 1) : block.sidechainL;
    }
    // The framework leaves bypass to a plug-in that names its own parameter.
    if (bypassed())
        EffectProcessor::passDry(block);
    else
        proc.processBlock(block, hostTempo(getPlayHead()));
}

// ------------------------------------------------------------------ saved state

void TshostProcessor::getStateInformation(juce::MemoryBlock& destData) { writeStateInto(proc, destData); }

void TshostProcessor::setStateInformation(const void* data, int sizeInBytes) {
    if (!data || sizeInBytes < 1) return;
    proc.restoreState(std::string_view(static_cast<const char*>(data), static_cast<size_t>(sizeInBytes)));
}

// ------------------------------------------------------------------ timer

void TshostProcessor::timerCallback() {
    proc.timerTick();
    if (!(proc.sampleRate() > 0.0)) return;
    if (const std::optional<std::string> text = liveFile.takeChange()) proc.loadLiveDocument(*text);
}

}  // namespace tshost::effect

// The framework's plug-in client creates the processor through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new tshost::effect::TshostProcessor(); }
