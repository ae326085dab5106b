#pragma once
// One of the 128 generic host automation parameters. Whatever graph runs, the
// host sees the same fixed parameters "auto1".."auto128"; the processor's slot
// map decides what each one drives. A host move is posted to the processor's
// pending slot values, which the audio thread takes at its next block.

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/processor/automation_map.h"

namespace tshost {

class AutoSlotParam : public juce::AudioParameterFloat {
public:
    AutoSlotParam(int slotIndex, PendingSlotValues& pending);

    juce::String getName(int maximumLength) const override;
    bool isAutomatable() const override { return true; }

    // Sets the display name; empty restores the default "P<n>".
    void setCustomName(const juce::String& name);
    // The framework's stored value, 0..1 (the range is the identity).
    float currentValue() const { return static_cast<const juce::AudioProcessorParameter&>(*this).getValue(); }

protected:
    void valueChanged(float newValue) override { pending.post(slotIndex, newValue); }

private:
    PendingSlotValues& pending;
    const int slotIndex;
    juce::CriticalSection nameLock;
    juce::String customName;
};

}  // namespace tshost
