/*
 * Creates the parameters the host sees and carries slot values, gestures and names to them.
 * addParameters has to run first, because the other PluginHostSide methods here use autoParams and
 * bypassParam without a check.
 */
#include "plugin/plugin_host_side.h"

namespace tshost {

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
        // Taken before release() empties the pointer.
        autoParams.push_back(param.get());
        processor.addParameter(param.release());
    }
    auto bypass = std::make_unique<juce::AudioParameterBool>(juce::ParameterID("bypass", 1), "Bypass", false);
    bypassParam = bypass.get();
    processor.addParameter(bypass.release());
}

void PluginHostSide::setSlotValueQuietly(int slot, float value) {
    // The parameter still posts the stored value to pending, so a caller that only wants it held
    // has to drop it there afterwards.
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
    // Sent once after all the names are set, not once per slot.
    processor.updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged(true));
}

void PluginHostSide::setBypassedQuietly(bool on) {
    // AudioParameterBool keeps setValue private, so the call goes through the base class.
    static_cast<juce::AudioProcessorParameter&>(*bypassParam).setValue(on ? 1.0f : 0.0f);
}

}  // namespace tshost
