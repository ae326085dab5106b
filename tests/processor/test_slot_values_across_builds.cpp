// What the host's automation slots sent to their targets, across every new
// engine: a re-prepare at the same or another rate or block size, a page push
// that builds, a restore of the saved state into the same processor or a
// fresh one. What plays afterwards is what played before, from the new
// engine's first sample; a value a slot only holds (a newly enabled slot's
// initial value, a page write) stays off its targets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "plugin/processor/host_state.h"
#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"
#include "runtime/json.h"

namespace {

using namespace tstest::processor;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kFade = tshost::InstrumentProcessor::kFadeSamples;
// Host moves glide (12 ms ramps): 200 ms settles them.
constexpr int kSettle = 9600;

// The engine's whole output is node "a"'s constant, 0.5 in the document;
// slot 3 drives it from 0 to 0.4, so no slot value plays the document's level.
const std::string kDocument = constEngine("a", 0.5);
constexpr float kDocumentLevel = 0.5f;
// Node "a" again, beside a silent node "b": a document of another shape.
const std::string kAnotherDocument =
    split(silentVoice(), R"({"buffers":[0,1,2],"nodes":[)" + constNode("a", 0.5, 1) + "," + constNode("b", 0.0, 2) +
                             R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})");
const char* const kMap = R"([{"slot":3,"targets":[{"node":"a","param":"value","lo":0,"hi":0.4}]}])";
float slotLevel(float v) { return static_cast<float>(0.4 * static_cast<double>(v)); }

// A processor playing kDocument with kMap, prepared for `block`-sample blocks.
struct SlotRig : ProcessorRig {
    int block = kBlock;

    explicit SlotRig(double rate = kRate, int maxBlock = kBlock) {
        reprepare(rate, maxBlock);
        p.loadPcofText(kDocument);
        p.setAutoMapJson(kMap);
    }
    void reprepare(double rate, int maxBlock) {
        block = maxBlock;
        prepare(rate, maxBlock);
    }
    std::vector<float> play(int total) { return left(total, block); }
    // The host moves slot 3 during playback; returns the settled level.
    float move(float v) {
        host.move(3, v);
        return play(kSettle).back();
    }
};

// Every sample from `from` on, against the level.
::testing::AssertionResult allAt(const std::vector<float>& out, size_t from, float level) {
    for (size_t i = from; i < out.size(); ++i)
        if (std::abs(out[i] - level) > 1e-6f)
            return ::testing::AssertionFailure() << "sample " << i << " is " << out[i] << ", not " << level;
    return ::testing::AssertionSuccess();
}

struct Rebuild {
    const char* what;
    // Makes the new engine and renders from its first sample; `state` is what the rig saved.
    std::function<std::vector<float>(SlotRig&, const std::string& state)> run;
    size_t from;  // the first sample that must be at the level (an equal-power fade before it)
};

TEST(SlotValuesAcrossBuilds, EveryNewEnginePlaysWhatTheSlotSentFromItsFirstSample) {
    const std::vector<Rebuild> rebuilds = {
        {"re-prepared", [](SlotRig& r, const std::string&) { r.reprepare(kRate, kBlock); return r.play(4096); }, 0},
        {"re-prepared at 96 kHz",
         [](SlotRig& r, const std::string&) { r.reprepare(96000.0, kBlock); return r.play(4096); }, 0},
        {"re-prepared for 64-sample blocks",
         [](SlotRig& r, const std::string&) { r.reprepare(kRate, 64); return r.play(4096); }, 0},
        {"its own state restored",
         [](SlotRig& r, const std::string& state) { r.p.restoreState(state.data(), state.size()); return r.play(4096); },
         kFade},
        {"a pushed document that builds",
         [](SlotRig& r, const std::string&) {
             EXPECT_TRUE(r.p.loadPcofText(kAnotherDocument));
             return r.play(4096);
         },
         kFade},
        {"the state restored into a fresh processor, then prepared",
         [](SlotRig&, const std::string& state) {
             ProcessorRig fresh;
             fresh.p.restoreState(state.data(), state.size());
             fresh.prepare(kRate, kBlock);
             return fresh.left(4096, kBlock);
         },
         0},
    };
    for (const float v : {0.0f, 0.5f, 1.0f}) {
        SlotRig rig;
        ASSERT_NEAR(rig.move(v), slotLevel(v), 1e-6f);
        const std::string state = rig.p.stateJson();
        // One after the other: each new engine takes over from the one before.
        for (const Rebuild& rebuild : rebuilds)
            EXPECT_TRUE(allAt(rebuild.run(rig, state), rebuild.from, slotLevel(v))) << rebuild.what << ", slot at " << v;
    }
}

// The driving values are saved whatever they are; a value a slot only holds
// carries a third item 0; a moved slot that drives nothing yet (it is not
// mapped) is saved as a move on its way.
TEST(SlotValuesAcrossBuilds, TheStateListsWhatDrivesAndMarksWhatIsOnlyHeld) {
    SlotRig rig;
    rig.move(0.5f);
    rig.p.setAutoMapJson(R"([{"slot":3,"targets":[{"node":"a","param":"value","lo":0,"hi":0.4}]},)"
                         R"({"slot":5,"value":0.75,"targets":[{"node":"a","param":"x"}]}])");
    rig.host.move(9, 0.125f);
    const std::string state = rig.p.stateJson();
    const std::string saved = R"("hostParams":{"slots":[[3,0.5],[5,0.75,0],[9,0.125]],"bypass":0})";
    EXPECT_NE(state.find(saved), std::string::npos) << state;

    ProcessorRig back;
    back.p.restoreState(state.data(), state.size());
    EXPECT_NE(back.p.stateJson().find(saved), std::string::npos) << back.p.stateJson();
}

// A node of the voice graph, or of every voice's layer B, driven by a slot:
// after a re-prepare the first note plays bit for bit what a document that
// holds the slot's value plays.
TEST(SlotValuesAcrossBuilds, TheVoicesAndTheirLayersHaveTheValueFromTheFirstNote) {
    for (const bool layer : {false, true}) {
        const auto playing = [layer](ProcessorRig& rig, double value) {
            rig.prepare(kRate, kBlock);
            rig.p.loadPcofText(layer ? silentVoice() : constVoice("b", value));
            std::string error;
            if (layer) {
                EXPECT_TRUE(rig.p.setLayerB(constVoice("b", value), "L", &error)) << error;
            }
        };
        ProcessorRig moved;
        playing(moved, 0.5);
        moved.p.setAutoMapJson(std::string(R"([{"slot":3,"targets":[{"node":"b","param":"value","lo":0,"hi":0.4)") +
                               (layer ? R"(,"layer":1)" : "") + "}]}]");
        moved.host.move(3, 1.0f);
        moved.render(kSettle, kBlock, 60);
        moved.prepare(kRate, kBlock);

        ProcessorRig written;
        playing(written, 0.4);
        written.prepare(kRate, kBlock);
        const std::vector<float> first = written.render(4096, kBlock, 64)[0];
        EXPECT_GT(first.back(), 0.1f);
        EXPECT_EQ(moved.render(4096, kBlock, 64)[0], first) << (layer ? "layer B" : "the voice graph");
    }
}

struct SavedSlot {
    const char* hostParams;
    float level;
};

// A restore gives every listed slot its value; those saved as driving reach
// the target in place, also at the slot's current value, and older states
// (no third item, only the values off the default) drive as they did.
TEST(SlotValuesAcrossBuilds, ARestoreDrivesTheTargetsOnlyWithTheValuesSavedAsDriving) {
    const SavedSlot cases[] = {
        {R"({"slots":[[3,0.5]]})", slotLevel(0.5f)},
        {R"({"slots":[[3,0.25]]})", slotLevel(0.25f)},
        {R"({"slots":[[3,1,1]]})", slotLevel(1.0f)},
        {R"({"slots":[[3,0.25,0]]})", kDocumentLevel},
        {R"({"slots":[]})", kDocumentLevel},
    };
    for (const SavedSlot& c : cases) {
        ProcessorRig rig;
        const std::string state = std::string(R"({"pcof":)") + kDocument + R"(,"autoMap":)" + kMap +
                                  R"(,"hostParams":)" + c.hostParams + "}";
        rig.p.restoreState(state.data(), state.size());
        rig.prepare(kRate, kBlock);
        EXPECT_TRUE(allAt(rig.left(kSettle, kBlock), 0, c.level)) << c.hostParams;
    }
}

struct SavedOrder {
    const char* hostParams;
    std::vector<int> moveOrder;
};

// The order of the driving slots' moves is saved where it is not slot order,
// and read back with the driving slots it leaves out first, in slot order (as
// in states saved before it); what names no driving slot is passed over.
TEST(SlotValuesAcrossBuilds, TheStateKeepsTheOrderOfTheMovesWhereItIsNotSlotOrder) {
    const SavedOrder cases[] = {
        {R"({"slots":[[3,0.5],[5,0.25]]})", {3, 5}},
        {R"({"slots":[[3,0.5],[5,0.25]],"moveOrder":[5,3]})", {5, 3}},
        {R"({"slots":[[3,0.5],[5,0.25],[7,0.1]],"moveOrder":[7,3]})", {5, 7, 3}},
        {R"({"slots":[[3,0.5],[5,0.25,0],[7,0.1]],"moveOrder":[7,5,7,200,-1,"x",3]})", {7, 3}},
        {R"({"slots":[[3,0.5],[5,0.25]],"moveOrder":5})", {3, 5}},
    };
    const auto read = [](const std::string& text) {
        tshost::json::Value saved;
        std::string error;
        EXPECT_TRUE(tshost::json::parse(text, saved, error)) << error;
        return tshost::readHostParams(&saved);
    };
    for (const SavedOrder& c : cases) {
        const tshost::HostParamValues values = read(c.hostParams);
        EXPECT_EQ(values.moveOrder, c.moveOrder) << c.hostParams;
        const std::string written = tshost::hostParamsJson(values);
        EXPECT_EQ(written.find("moveOrder") != std::string::npos,
                  !std::is_sorted(c.moveOrder.begin(), c.moveOrder.end()))
            << written;
        EXPECT_EQ(read(written).moveOrder, c.moveOrder) << written;
    }
}

// Values the slot only holds never reach the targets through a rebuild; a
// host move during playback still glides.
TEST(SlotValuesAcrossBuilds, HeldValuesStayOffTheTargetsAndHostMovesGlide) {
    {
        SlotRig rig;
        rig.p.setAutoMapJson("[]");
        rig.p.setAutoMapJson(R"([{"slot":3,"value":0.75,"targets":[{"node":"a","param":"value","lo":0,"hi":0.4}]}])");
        rig.reprepare(kRate, kBlock);
        EXPECT_TRUE(allAt(rig.play(4096), 0, kDocumentLevel)) << "a newly enabled slot's initial value";
    }
    {
        SlotRig rig;
        rig.move(1.0f);
        // The page moves the slot and sets the target by its own path.
        rig.p.autoWrite(3, 0.25f);
        rig.p.setNodeParam("a", "value", 0.3, -1);
        rig.reprepare(kRate, kBlock);
        EXPECT_TRUE(allAt(rig.play(4096), 0, 0.3f)) << "a page write after a host move";
    }
    {
        // Disabling the slot leaves its target where it drove it (kept with
        // the page's moves); enabled again, the slot only holds its value.
        SlotRig rig;
        rig.move(1.0f);
        rig.p.setAutoMapJson("[]");
        EXPECT_TRUE(allAt(rig.play(4096), 0, slotLevel(1.0f))) << "a slot disabled";
        rig.p.setAutoMapJson(kMap);
        rig.reprepare(kRate, kBlock);
        EXPECT_TRUE(allAt(rig.play(4096), 0, slotLevel(1.0f))) << "a slot disabled and enabled again";
    }
    SlotRig rig;
    rig.move(1.0f);
    rig.reprepare(kRate, kBlock);
    rig.host.move(3, 0.0f);
    const std::vector<float> out = rig.play(kSettle);
    EXPECT_GT(out[0], 0.3f) << "a host move glides from where the target was";
    EXPECT_NEAR(out.back(), 0.0f, 1e-6f);
}

}  // namespace
