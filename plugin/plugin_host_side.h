#pragma once
// What both plug-ins give their framework-free processor through HostSide:
// the 128 automation slot parameters and "bypass" on the framework's
// processor, the latency report and the user's places.

#include <array>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/auto_slot_param.h"
#include "plugin/juce_user_places.h"
#include "plugin/processor/host_side.h"

namespace tshost {

// The host tempo, when the play head reports one; 0 otherwise.
double hostTempo(juce::AudioPlayHead* head);

class PluginHostSide : public HostSide {
public:
    explicit PluginHostSide(juce::AudioProcessor& owner) : processor(owner) {}

    // Adds the slot parameters "auto1".."auto128" in slot order, then "bypass";
    // host moves of a slot are posted to pending.
    void addParameters(PendingSlotValues& pending);
    AutoSlotParam& autoParam(int slot) { return *autoParams[static_cast<size_t>(slot)]; }
    juce::AudioParameterBool* bypassParameter() const { return bypassParam; }

    void reportLatency(int samples) override { processor.setLatencySamples(samples); }
    void setSlotValueQuietly(int slot, float value) override;
    void setSlotValueNotifyingHost(int slot, float value) override {
        autoParams[static_cast<size_t>(slot)]->setValueNotifyingHost(value);
    }
    void slotGesture(int slot, bool begin) override;
    void setSlotNames(const std::array<std::string, kNumAutoSlots>& names) override;
    bool bypassed() const override { return bypassParam->get(); }
    void setBypassedQuietly(bool on) override;
    UserPlaces& userPlaces() override { return places; }

private:
    juce::AudioProcessor& processor;
    JuceUserPlaces places;
    std::vector<AutoSlotParam*> autoParams;  // owned by the framework's parameter list
    juce::AudioParameterBool* bypassParam = nullptr;
};

}  // namespace tshost
