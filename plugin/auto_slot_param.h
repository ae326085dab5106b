#pragma once
// One of the 128 generic host automation parameters. Whatever graph runs, the
// host sees the same fixed parameters "auto1".."auto128"; the slot map decides
// what each one drives. A host move is handed to the audio thread through one
// atomic float, which the automation step exchanges for -1 ("nothing new").

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

namespace tshost {

class AutoSlotParam : public juce::AudioParameterFloat {
public:
    static constexpr int kNumSlots = 128;
    static constexpr float kNothingPending = -1.0f;

    explicit AutoSlotParam(int slotIndex);

    juce::String getName(int maximumLength) const override;
    bool isAutomatable() const override { return true; }

    // Sets the display name; empty restores the default "P<n>".
    void setCustomName(const juce::String& name);
    // The newest value not yet applied, or kNothingPending; leaves kNothingPending behind.
    float takePending() { return pending.exchange(kNothingPending, std::memory_order_acq_rel); }
    void dropPending() { pending.store(kNothingPending, std::memory_order_release); }
    int slot() const { return slotIndex; }
    // The framework's stored value, 0..1 (the range is the identity).
    float currentValue() const { return static_cast<const juce::AudioProcessorParameter&>(*this).getValue(); }
    // Stores a value without telling the host and without handing it to the audio thread.
    void setQuietly(float value) {
        static_cast<juce::AudioProcessorParameter&>(*this).setValue(value);
        dropPending();
    }

protected:
    void valueChanged(float newValue) override { pending.store(newValue, std::memory_order_release); }

private:
    std::atomic<float> pending{kNothingPending};
    const int slotIndex;
    juce::CriticalSection nameLock;
    juce::String customName;
};

}  // namespace tshost
