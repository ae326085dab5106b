// The automation slot map: what the page's text enables and names, the value
// mapping, and what reaches the host and the audio thread.

#include <gtest/gtest.h>

#include "processor/processor_fixture.h"

namespace {

using namespace tstest::processor;
using tshost::AutoTarget;
using tshost::PendingSlotValues;

// Hands slot map texts to a processor that is never prepared and has no document, then looks at
// what came of them. Enabled slots and their values come from autoValuesJson, while names and
// stored values come from the recording host. That host starts every slot at 0.5, which is why
// untouched slots read 0.500000. Values on their way to the audio thread wait in the pending
// slots, where take reads and empties one.
class AutomationMap : public testing::Test, protected ProcessorRig {
protected:
    const std::string& name(int slot) const { return host.names[static_cast<size_t>(slot)]; }
};

TEST_F(AutomationMap, MapsLinearlyOrExponentiallyBetweenTheBounds) {
    AutoTarget t;
    t.lo = 200.0f;
    t.hi = 2000.0f;
    // Linear: 200 + 0.5 * 1800 = 1100.
    EXPECT_DOUBLE_EQ(t.map(0.5), 1100.0);
    t.exp = true;
    // Exponential: 200 * (2000 / 200)^0.5 = 632.456, the geometric mean of the bounds.
    EXPECT_NEAR(t.map(0.5), 632.456, 1e-3);
    EXPECT_NEAR(t.map(0.0), 200.0, 1e-9);
    EXPECT_NEAR(t.map(1.0), 2000.0, 1e-9);
    t.lo = 0.0f;  // no exponential curve through zero
    // exp is still set, yet the result is the linear 0 + 0.5 * 2000.
    EXPECT_DOUBLE_EQ(t.map(0.5), 1000.0);
}

TEST_F(AutomationMap, ReadsSlotsAndBoundsGivenAsText) {
    const std::string text =
        R"([{"slot":"3","name":"Cutoff","targets":[{"node":"f","param":"cutoffHz","lo":"200","hi":"2000","exp":"true"}]}])";
    p.setAutoMapJson(text);
    EXPECT_EQ(p.autoValuesJson(), "[[3,0.500000]]");
    EXPECT_EQ(name(3), "Cutoff");
    // The text is kept as it was given, with its quoted numbers, not written out anew.
    EXPECT_EQ(p.autoMapText(), text);

    tshost::AutoMapUpdate update;
    ASSERT_TRUE(tshost::parseAutoMap(text, update));
    const AutoTarget& t = update.slots[3].targets.at(0);
    EXPECT_EQ(t.node, "f");
    EXPECT_EQ(t.param, "cutoffHz");
    EXPECT_FLOAT_EQ(t.lo, 200.0f);
    EXPECT_FLOAT_EQ(t.hi, 2000.0f);
    EXPECT_TRUE(t.exp);
    // A target without a channel gets -1.
    EXPECT_EQ(t.ch, -1);
}

TEST_F(AutomationMap, IgnoresElementsWithoutASlotOrAUsableTarget) {
    // Bad elements are skipped one by one and the rest of the text still counts. Slot 4 has a node
    // but no param, so its name and value are dropped too; a mix target needs neither.
    p.setAutoMapJson(R"([
        {"slot":128,"targets":[{"node":"a","param":"b"}]},
        {"slot":-1,"targets":[{"node":"a","param":"b"}]},
        {"slot":"x","targets":[{"node":"a","param":"b"}]},
        {"slot":4,"name":"Lost","value":0.9,"targets":[{"node":"a"}]},
        {"slot":5,"targets":[{"mix":"bal"}]}])");
    EXPECT_EQ(p.autoValuesJson(), "[[5,0.500000]]");
    EXPECT_EQ(name(4), "");
    EXPECT_FLOAT_EQ(host.values[4], 0.5f);
}

TEST_F(AutomationMap, LaterElementForTheSameSlotWins) {
    p.setAutoMapJson(R"([{"slot":2,"name":"One","targets":[{"node":"a","param":"b"}]},
                         {"slot":2,"name":"Two","targets":[{"node":"c","param":"d"}]}])");
    EXPECT_EQ(p.autoValuesJson(), "[[2,0.500000]]");
    EXPECT_EQ(name(2), "Two");
}

TEST_F(AutomationMap, InitialValueOnlyForNewlyEnabledSlotsAndNeverSentToTargets) {
    p.setAutoMapJson(R"([{"slot":0,"value":1.7,"targets":[{"node":"a","param":"b"}]}])");
    // 1.7 is clamped to 1.
    EXPECT_FLOAT_EQ(host.values[0], 1.0f);
    // The recording host posts every stored value to the pending slots, so the processor has to
    // take this one out again or it would reach the targets.
    EXPECT_EQ(p.pendingSlots().take(0), PendingSlotValues::kNothingPending);
    p.setAutoMapJson(R"([{"slot":0,"value":0.2,"targets":[{"node":"a","param":"b"}]}])");
    // Slot 0 was already enabled, so 0.2 is ignored and the host's value stands.
    EXPECT_FLOAT_EQ(host.values[0], 1.0f);
}

TEST_F(AutomationMap, HostValuesWaitInPendingAndOnlyTheNewestCounts) {
    host.move(7, 0.25f);
    host.move(7, 0.75f);
    EXPECT_FLOAT_EQ(p.pendingSlots().take(7), 0.75f);
    EXPECT_EQ(p.pendingSlots().take(7), PendingSlotValues::kNothingPending);
}

TEST_F(AutomationMap, EmptyArrayDisablesEverySlotAndRestoresNames) {
    p.setAutoMapJson(R"([{"slot":1,"name":"Drive","targets":[{"node":"a","param":"b"}]}])");
    p.setAutoMapJson("[]");
    EXPECT_EQ(p.autoValuesJson(), "[]");
    EXPECT_EQ(name(1), "");
    EXPECT_EQ(p.autoMapText(), "[]");
    // One update for each accepted text: the first sets the name, the second clears it.
    EXPECT_EQ(host.nameUpdates, 2);
}

TEST_F(AutomationMap, RefusedTextsChangeNothing) {
    const std::string good = R"([{"slot":1,"name":"Drive","targets":[{"node":"a","param":"b"}]}])";
    p.setAutoMapJson(good);
    // Unlike a bad slot number, a wrong shape refuses the whole text: a root that is no array,
    // broken JSON, an element or target that is no object, or a byte that is not UTF-8.
    for (const char* bad : {R"({"slot":1})", "null", "3", "[", "[1]", R"([{"slot":1,"targets":[7]}])", "[\"\xff\"]"}) {
        p.setAutoMapJson(bad);
        EXPECT_EQ(p.autoMapText(), good) << bad;
        EXPECT_EQ(p.autoValuesJson(), "[[1,0.500000]]") << bad;
        EXPECT_EQ(name(1), "Drive") << bad;
    }
    EXPECT_EQ(host.nameUpdates, 1);
}

}  // namespace
