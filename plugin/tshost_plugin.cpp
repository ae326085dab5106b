#include "plugin/tshost_plugin.h"

#include "plugin/tshost_editor.h"

#include <algorithm>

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

// Decoded bytes go straight to the PCM reader (no buffer of a long sample's bytes).
class Pcm16OutputStream : public juce::OutputStream {
public:
    explicit Pcm16OutputStream(Pcm16Reader& target) : reader(target) {}
    void flush() override {}
    bool setPosition(juce::int64) override { return false; }
    juce::int64 getPosition() override { return written; }
    // The decoder writes byte by byte.
    bool writeByte(char byte) override {
        reader.put(static_cast<uint8_t>(byte));
        ++written;
        return true;
    }
    bool write(const void* data, size_t size) override {
        const auto* from = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) reader.put(from[i]);
        written += static_cast<juce::int64>(size);
        return true;
    }

private:
    Pcm16Reader& reader;
    juce::int64 written = 0;
};

}  // namespace

TshostProcessor::TshostProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Voice", juce::AudioChannelSet::stereo(), false)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    autoParams.reserve(kNumAutoSlots);
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        auto param = std::make_unique<AutoSlotParam>(slot, proc.pendingSlots());
        autoParams.push_back(param.get());
        addParameter(param.release());
    }
    auto bypass = std::make_unique<juce::AudioParameterBool>(juce::ParameterID("bypass", 1), "Bypass", false);
    bypassParam = bypass.get();
    addParameter(bypass.release());

    startTimer(kTimerIntervalMs);
}

TshostProcessor::~TshostProcessor() { stopTimer(); }

juce::AudioProcessorEditor* TshostProcessor::createEditor() { return new TshostEditor(*this); }

bool TshostProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const juce::AudioChannelSet out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo()) return false;
    if (layouts.inputBuses.isEmpty()) return true;
    const juce::AudioChannelSet in = layouts.getChannelSet(true, 0);
    return in.isDisabled() || in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

void TshostProcessor::prepareToPlay(double sampleRate, int maximumBlockSize) {
    const int channels = std::max(getTotalNumInputChannels(), getTotalNumOutputChannels());
    if (!proc.prepare(sampleRate, maximumBlockSize, channels)) return;
    if (!proc.rebuildFromState() && kLiveReload) {
        const std::lock_guard<std::mutex> hold(liveLock);
        const juce::File live = liveReloadFile();
        liveFileTime = live.existsAsFile() ? live.getLastModificationTime() : juce::Time();
    }
}

double TshostProcessor::hostTempo() const {
    juce::AudioPlayHead* head = getPlayHead();
    if (!head) return 0.0;
    const juce::Optional<juce::AudioPlayHead::PositionInfo> position = head->getPosition();
    if (!position) return 0.0;
    const juce::Optional<double> tempo = position->getBpm();
    return tempo ? *tempo : 0.0;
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
    if (proc.processBlock(out, voiceL, voiceR, blockMidi, hostTempo())) {
        writeMidi(blockMidi, midi);
        return;
    }
    // No engine, or a block longer than it was prepared for: silence, and the
    // incoming MIDI stays as the host gave it.
    if (!buffer.hasBeenCleared()) buffer.clear();
}

// ------------------------------------------------------------------ automation slots

float TshostProcessor::slotValue(int slot) const { return autoParams[static_cast<size_t>(slot)]->currentValue(); }

void TshostProcessor::setSlotValueQuietly(int slot, float value) {
    static_cast<juce::AudioProcessorParameter&>(*autoParams[static_cast<size_t>(slot)]).setValue(value);
}

void TshostProcessor::setSlotNames(const std::array<std::string, kNumAutoSlots>& names) {
    for (size_t slot = 0; slot < names.size(); ++slot)
        autoParams[slot]->setCustomName(juce::String::fromUTF8(names[slot].c_str()));
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged(true));
}

void TshostProcessor::setBypassedQuietly(bool on) {
    static_cast<juce::AudioProcessorParameter&>(*bypassParam).setValue(on ? 1.0f : 0.0f);
}

// ------------------------------------------------------------------ saved state

// Written straight into the host's block, so a long sample's text is copied once.
void TshostProcessor::getStateInformation(juce::MemoryBlock& destData) {
    juce::MemoryOutputStream out(destData, false);
    proc.writeState([&out](std::string_view piece) { out.write(piece.data(), piece.size()); });
}

void TshostProcessor::setStateInformation(const void* data, int sizeInBytes) {
    if (sizeInBytes < 1) return;
    proc.restoreState(data, static_cast<size_t>(sizeInBytes));
}

// JUCE's decoder reads up to a terminating zero: a text holding one would
// decode as a shorter text, so it is refused first.
bool TshostProcessor::decodeBase64(const std::string& text, Pcm16Reader& reader) const {
    if (text.find('\0') != std::string::npos) return false;
    Pcm16OutputStream out(reader);
    return juce::Base64::convertFromBase64(out, juce::StringRef(juce::CharPointer_UTF8(text.c_str())));
}

// ------------------------------------------------------------------ timer

void TshostProcessor::timerCallback() {
    proc.timerTick();
    if (kLiveReload) checkLiveReload();
}

juce::File TshostProcessor::liveReloadFile() {
    if (!kLiveReload) return {};
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tessaro")
        .getChildFile("live-reload.pcof.json");
}

// A file that fails to build is not tried again until it changes.
void TshostProcessor::checkLiveReload() {
    const std::lock_guard<std::mutex> hold(liveLock);
    const juce::File live = liveReloadFile();
    if (!live.existsAsFile() || !(proc.sampleRate() > 0.0)) return;
    const juce::Time modified = live.getLastModificationTime();
    if (modified == liveFileTime) return;
    liveFileTime = modified;
    proc.loadLiveDocument(live.loadFileAsString().toStdString());
}

}  // namespace tshost

// The framework's plug-in client creates the processor through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new tshost::TshostProcessor(); }
