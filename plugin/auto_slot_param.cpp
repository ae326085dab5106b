/*
 * Gives each automation slot its host identity and display name. The ID and default name come from
 * the zero-based index, so slot 0 is "auto1" and shows "P1".
 */
#include "plugin/auto_slot_param.h"

namespace tshost {

namespace {
juce::String defaultName(int slotIndex) { return "P" + juce::String(slotIndex + 1); }
}  // namespace

AutoSlotParam::AutoSlotParam(int slotIndex, PendingSlotValues& pendingValues)
    : juce::AudioParameterFloat(juce::ParameterID("auto" + juce::String(slotIndex + 1), 1),
                                defaultName(slotIndex), juce::NormalisableRange<float>(0.0f, 1.0f), kSlotDefaultValue),
      pending(pendingValues),
      slotIndex(slotIndex) {}

juce::String AutoSlotParam::getName(int maximumLength) const {
    // The same lock guards setCustomName, so a name is not read while it is being replaced.
    const juce::ScopedLock hold(nameLock);
    const juce::String name = customName.isNotEmpty() ? customName : defaultName(slotIndex);
    return name.substring(0, maximumLength);
}

void AutoSlotParam::setCustomName(const juce::String& name) {
    const juce::ScopedLock hold(nameLock);
    customName = name;
}

}  // namespace tshost
