// The host's view of the automation slots: names and values that the map
// sets on the framework's parameters, and host moves reaching the processor.

#include <gtest/gtest.h>

#include "plugin/tshost_plugin.h"

namespace {

using tshost::PendingSlotValues;
using tshost::TshostProcessor;

// Counts only the notifications flagged as a change of parameter information, so value changes and
// other processor changes leave the count alone.
struct InfoListener : juce::AudioProcessorListener {
    int infoChanges = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& d) override {
        if (d.parameterInfoChanged) ++infoChanges;
    }
};

class AutomationSlots : public testing::Test {
protected:
    TshostProcessor p;
    juce::String name(int slot) { return p.autoParam(slot).getName(100); }
};

// Slots count from 0 in the map but from 1 in their default names, so the unmapped slot 4 reads
// "P5".
TEST_F(AutomationSlots, MapNamesTheSlotsAndCutsNamesToTheAskedLength) {
    p.processor().setAutoMapJson(R"([{"slot":3,"name":"Cutoff","targets":[{"node":"f","param":"cutoffHz"}]}])");
    EXPECT_EQ(name(3), "Cutoff");
    EXPECT_EQ(p.autoParam(3).getName(3), "Cut");
    EXPECT_EQ(name(4), "P5");
}

TEST_F(AutomationSlots, InitialValueIsStoredOnTheParameterWithoutReachingTheAudioThread) {
    // The value 1.7 lies above the parameter's range and is stored as 1.0, which the saved values
    // then report as well.
    p.processor().setAutoMapJson(R"([{"slot":0,"value":1.7,"targets":[{"node":"a","param":"b"}]}])");
    EXPECT_FLOAT_EQ(p.autoParam(0).currentValue(), 1.0f);
    EXPECT_EQ(p.processor().pendingSlots().take(0), PendingSlotValues::kNothingPending);
    EXPECT_EQ(p.processor().autoValuesJson(), "[[0,1.000000]]");
}

TEST_F(AutomationSlots, HostMovesArePostedAndOnlyTheNewestCounts) {
    p.autoParam(7).setValueNotifyingHost(0.25f);
    p.autoParam(7).setValueNotifyingHost(0.75f);
    // Taking a value also empties the slot: the first take gives 0.75, which replaced 0.25, and
    // the second finds nothing pending.
    EXPECT_FLOAT_EQ(p.processor().pendingSlots().take(7), 0.75f);
    EXPECT_EQ(p.processor().pendingSlots().take(7), PendingSlotValues::kNothingPending);
}

TEST_F(AutomationSlots, EveryAcceptedMapTellsTheHostToReadTheNamesAgain) {
    InfoListener listener;
    p.addListener(&listener);
    p.processor().setAutoMapJson(R"([{"slot":1,"name":"Drive","targets":[{"node":"a","param":"b"}]}])");
    // An unclosed array is refused without a notification. The empty array after it is accepted
    // and puts the default name back, so three calls give two notifications.
    p.processor().setAutoMapJson("[");
    p.processor().setAutoMapJson("[]");
    EXPECT_EQ(name(1), "P2");
    EXPECT_EQ(listener.infoChanges, 2);
    // The listener is a local that dies before the fixture's processor, so it must be taken off
    // the processor's list first.
    p.removeListener(&listener);
}

}  // namespace
