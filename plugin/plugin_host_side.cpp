#include "plugin/plugin_host_side.h"

namespace tshost {

namespace {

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

double hostTempo(juce::AudioPlayHead* head) {
    if (!head) return 0.0;
    const juce::Optional<juce::AudioPlayHead::PositionInfo> position = head->getPosition();
    if (!position) return 0.0;
    const juce::Optional<double> tempo = position->getBpm();
    return tempo ? *tempo : 0.0;
}

void PluginHostSide::addParameters(PendingSlotValues& pending) {
    autoParams.reserve(kNumAutoSlots);
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        auto param = std::make_unique<AutoSlotParam>(slot, pending);
        autoParams.push_back(param.get());
        processor.addParameter(param.release());
    }
    auto bypass = std::make_unique<juce::AudioParameterBool>(juce::ParameterID("bypass", 1), "Bypass", false);
    bypassParam = bypass.get();
    processor.addParameter(bypass.release());
}

void PluginHostSide::setSlotValueQuietly(int slot, float value) {
    static_cast<juce::AudioProcessorParameter&>(*autoParams[static_cast<size_t>(slot)]).setValue(value);
}

void PluginHostSide::slotGesture(int slot, bool begin) {
    if (begin)
        autoParams[static_cast<size_t>(slot)]->beginChangeGesture();
    else
        autoParams[static_cast<size_t>(slot)]->endChangeGesture();
}

void PluginHostSide::setSlotNames(const std::array<std::string, kNumAutoSlots>& names) {
    for (size_t slot = 0; slot < names.size(); ++slot)
        autoParams[slot]->setCustomName(juce::String::fromUTF8(names[slot].c_str()));
    processor.updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged(true));
}

void PluginHostSide::setBypassedQuietly(bool on) {
    static_cast<juce::AudioProcessorParameter&>(*bypassParam).setValue(on ? 1.0f : 0.0f);
}

// JUCE's decoder reads up to a terminating zero: a text holding one would
// decode as a shorter text, so it is refused first.
bool PluginHostSide::decodeBase64(const std::string& text, Pcm16Reader& reader) const {
    if (text.find('\0') != std::string::npos) return false;
    Pcm16OutputStream out(reader);
    return juce::Base64::convertFromBase64(out, juce::StringRef(juce::CharPointer_UTF8(text.c_str())));
}

}  // namespace tshost
