#include "plugin/tshost_plugin.h"

#include <algorithm>
#include <optional>

#include "plugin/processor/page_functions.h"

namespace tshost {

namespace {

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
    : TshostPluginBase(BusesProperties()
                       .withInput("Voice", juce::AudioChannelSet::stereo(), false)
                       .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    startPlugin(proc.pendingSlots());
}

TshostProcessor::~TshostProcessor() { stopTimer(); }

EditorPage TshostProcessor::editorPage() {
    return {"TESSARO REDIVIZUVAZ", "tshost=1&tsinstr=1",
            [this](kelm::webview::IWebView& view) { bindPageFunctions(view, proc); }};
}

bool TshostProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const juce::AudioChannelSet out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo()) return false;
    if (layouts.inputBuses.isEmpty()) return true;
    const juce::AudioChannelSet in = layouts.getChannelSet(true, 0);
    return in.isDisabled() || in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

void TshostProcessor::prepareToPlay(double sampleRate, int maximumBlockSize) {
    const int channels = std::max(getTotalNumInputChannels(), getTotalNumOutputChannels());
    if (proc.prepare(sampleRate, maximumBlockSize, channels) && !proc.currentEngine()) liveFile.markSeen();
}

void TshostProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    const int n = buffer.getNumSamples();
    // The "Voice" bus, when it carries channels; a mono bus feeds both sides.
    const float* voiceL = nullptr;
    const float* voiceR = nullptr;
    const juce::AudioProcessor::Bus* voice = getBus(true, 0);
    const int voiceChannels = getTotalNumInputChannels() > 0 && voice ? voice->getNumberOfChannels() : 0;
    if (voiceChannels > 0) {
        const int first = getChannelIndexInProcessBlockBuffer(true, 0, 0);
        voiceL = buffer.getReadPointer(first);
        voiceR = voiceChannels > 1 ? buffer.getReadPointer(first + 1) : voiceL;
    }

    readMidi(midi, blockMidi);
    const AudioBlock out{buffer.getArrayOfWritePointers(), buffer.getNumChannels(), n};
    // Hosts say per block whether they render offline: an export may switch it between calls.
    if (proc.processBlock(out, voiceL, voiceR, blockMidi, hostTempo(getPlayHead()), isNonRealtime())) {
        // The framework leaves bypass to a plug-in that names its own
        // parameter. The engine still hears the MIDI (no note is left hanging
        // when it comes back); the host hears silence and its own MIDI.
        if (bypassed())
            buffer.clear();
        else
            writeMidi(blockMidi, midi);
        return;
    }
    // No engine, or a block longer than it was prepared for: silence, and the
    // incoming MIDI stays as the host gave it.
    if (!buffer.hasBeenCleared()) buffer.clear();
}

// ------------------------------------------------------------------ saved state

void TshostProcessor::getStateInformation(juce::MemoryBlock& destData) { writeStateInto(proc, destData); }

void TshostProcessor::setStateInformation(const void* data, int sizeInBytes) {
    if (sizeInBytes < 1) return;
    proc.restoreState(data, static_cast<size_t>(sizeInBytes));
}

// ------------------------------------------------------------------ timer

void TshostProcessor::timerCallback() {
    proc.timerTick();
    if (!(proc.sampleRate() > 0.0)) return;
    if (const std::optional<std::string> text = liveFile.takeChange()) proc.loadLiveDocument(*text);
}

}  // namespace tshost

// The framework's plug-in client creates the processor through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new tshost::TshostProcessor(); }
