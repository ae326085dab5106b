// The page's parameter overlay plays, in every engine built from it (the
// host's prepare, the saved state restored into a fresh instance), what
// played live. A stereo panner keeps its position once for both channels: a
// move on any channel moves the whole op, so the later move plays, whichever
// channels the moves named, whether the page made them or the slots left
// them when their map changed, and whether an engine ran when they were made.
// Through the effect's graph, the instrument's voice graphs and its layer B,
// in real time and offline; the side the panner plays on is told by the
// level of each output in dB.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "processor/processor_rigs.h"
#include "support/fake_web_view.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"
#include "webview/diag_log.h"

namespace {

using namespace tstest::pcof;
using namespace tstest::processor;
using nlohmann::json;

constexpr double kRate = 8000.0;
constexpr int kBlock = 256;
// The ramps (12 ms), the panner's glide (5 ms) and a new engine's fade (2048
// samples) are over before the last kMeasured samples of kSettle.
constexpr int kSettle = 4096;
constexpr std::size_t kMeasured = 1024;
// Hard to one side, the other output is silent; at the centre both are level.
constexpr double kOneSideDb = 40.0;

// The panner "p" over the input, then a gain "g", which keeps a level per channel.
const std::string kGraph = graph(3,
                                 node("p", "panner", in("in", src(0)), out("out", 1)) + "," +
                                     node("g", "gain", in("in", src(1)), out("out", 2), R"({"gainDb":0})"),
                                 src(2));
// Layer B: a constant level through a panner "p" of its own.
const std::string kLayer = graph(3,
                                 node("k", "constant", "", out("out", 1), R"({"value":0.25})") + "," +
                                     node("p", "panner", in("in", src(1)), out("out", 2)),
                                 src(2), R"(,"instrument":{"graphHasOwnEnvelope":true})");

// ------------------------------------------------------------------ where the panner is

struct Place {
    bool layer;
    const char* moveFunction;  // the page's
    const char* logName;       // how its log lines name it
};
const Place kInGraph{false, "__tshost_setParam", "setParam"};
const Place kInLayer{true, "__tshost_setLayerParam", "setLayerParam"};

struct Setting {
    const char* what;
    bool instrument;
    const Place* place;
};
const Setting kSettings[] = {
    {"effect", false, &kInGraph},
    {"instrumentVoices", true, &kInGraph},
    {"instrumentLayer", true, &kInLayer},
};

std::unique_ptr<Rig> makeRig(bool instrument, bool prepared) {
    if (instrument) return std::make_unique<InstrumentRig>(kRate, kBlock, prepared);
    return std::make_unique<EffectRig>(kRate, kBlock, prepared);
}

// Slot s moves the panner's position from -1 to +1 on channel s.
std::string slotMap(const Place& place) {
    std::string map = "[";
    for (int slot = 0; slot < 2; ++slot)
        map += std::string(slot ? "," : "") + R"({"slot":)" + std::to_string(slot) +
               R"(,"targets":[{"node":"p","param":"pan","lo":-1,"hi":1,"ch":)" + std::to_string(slot) +
               (place.layer ? R"(,"layer":1)" : "") + "}]}";
    return map + "]";
}

// ------------------------------------------------------------------ what plays

// Each output's level in dB once what moved has settled, over a 500 Hz
// input at -12 dBFS (the layer plays its own constant level).
std::array<double, 2> levelsDb(Rig& rig) {
    std::vector<float> input(kSettle);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 500.0 * static_cast<double>(i) / kRate));
    const Stereo out = rig.playStereo(input);
    return {tstest::rmsDb(out[0], kSettle - kMeasured), tstest::rmsDb(out[1], kSettle - kMeasured)};
}

std::string sideOf(double rightOverLeftDb) {
    if (rightOverLeftDb > kOneSideDb) return "right";
    if (rightOverLeftDb < -kOneSideDb) return "left";
    return "centre";
}

void expectSide(Rig& rig, const std::string& side, const std::string& what) {
    const auto [left, right] = levelsDb(rig);
    EXPECT_GT(std::max(left, right), -24.0) << what << ": silent";
    EXPECT_EQ(sideOf(right - left), side) << what << ": left " << left << " dB, right " << right << " dB";
}

// ------------------------------------------------------------------ a processor and its page

struct Session {
    Session(std::unique_ptr<Rig> processor, const Place& where) : rig(std::move(processor)), place(where) {
        rig->bindPage(page);
    }
    // Plays kGraph with the two slots mapped; for the layer, kLayer alone
    // (the layer mix all on layer B).
    void start() {
        EXPECT_TRUE(rig->load(kGraph));
        rig->setMap(slotMap(place));
        if (!place.layer) return;
        EXPECT_EQ(page.call("__tshost_setLayerB", json::array({kLayer, "L"}).dump()), json("1"));
        page.call("__tshost_setLayerMix", "[1,1,1,0,0]");
    }
    void movePanner(int ch, double pan) { page.call(place.moveFunction, json::array({"p", "pan", pan, ch}).dump()); }
    // The saved overlay of the panner's place.
    json savedMoves() const {
        const json state = json::parse(rig->state());
        return place.layer ? state["layer"]["params"] : state["params"];
    }
    std::unique_ptr<Session> restoredIntoAFreshInstance() const {
        auto fresh = std::make_unique<Session>(rig->fresh(), place);
        fresh->rig->offline = rig->offline;
        fresh->rig->restore(rig->state());
        return fresh;
    }

    std::unique_ptr<Rig> rig;
    const Place& place;
    tstest::FakeWebView page;
};

// What plays now, after the host prepares again, and restored into a fresh instance.
void expectEverywhere(Session& session, const std::string& side, const std::string& what) {
    expectSide(*session.rig, side, what + ", live");
    session.rig->prepare();
    expectSide(*session.rig, side, what + ", after the host prepares again");
    expectSide(*session.restoredIntoAFreshInstance()->rig, side, what + ", restored into a fresh instance");
}

// ------------------------------------------------------------------ the moves

struct Move {
    enum Kind { page, slot, slotMapCleared } kind;
    int index;  // the page's channel, or the slot
    double pan;
};
Move onChannel(int ch, double pan) { return {Move::page, ch, pan}; }
// The host moves the slot, and a block sends it.
Move bySlot(int slot, double pan) { return {Move::slot, slot, pan}; }
const Move kSlotMapCleared{Move::slotMapCleared, 0, 0.0};

void make(Session& session, const Move& move) {
    switch (move.kind) {
        case Move::page: session.movePanner(move.index, move.pan); break;
        case Move::slot:
            session.rig->hostMove(move.index, static_cast<float>((move.pan + 1.0) / 2.0));
            session.rig->silence(kBlock);
            break;
        case Move::slotMapCleared: session.rig->setMap("[]"); break;
    }
}

struct Scenario {
    const char* what;
    std::vector<Move> moves;
    const char* plays;
};

const Scenario kScenarios[] = {
    {"channel 1 left, then channel 0 right", {onChannel(1, -1), onChannel(0, 1)}, "right"},
    {"channel 0 right, then channel 1 left", {onChannel(0, 1), onChannel(1, -1)}, "left"},
    {"every channel right, channel 1 left, then channel 0 right",
     {onChannel(-1, 1), onChannel(1, -1), onChannel(0, 1)},
     "right"},
    {"channel 0 left, then every channel right", {onChannel(0, -1), onChannel(-1, 1)}, "right"},
    {"slot 1 (channel 1) left, slot 0 (channel 0) right, then the slots' map cleared",
     {bySlot(1, -1), bySlot(0, 1), kSlotMapCleared},
     "right"},
    {"channel -2 left (refused), then every channel right", {onChannel(-2, -1), onChannel(-1, 1)}, "right"},
    {"channel 2 left (refused), then channel 1 right", {onChannel(2, -1), onChannel(1, 1)}, "right"},
};

bool madeByThePage(const Scenario& scenario) {
    for (const Move& move : scenario.moves)
        if (move.kind != Move::page) return false;
    return true;
}

class OverlayKeepsWhatPlays : public testing::TestWithParam<std::tuple<int, bool>> {
protected:
    const Setting& setting() const { return kSettings[std::get<0>(GetParam())]; }
    std::unique_ptr<Session> session(bool prepared = true) const {
        auto made = std::make_unique<Session>(makeRig(setting().instrument, prepared), *setting().place);
        made->rig->offline = std::get<1>(GetParam());
        return made;
    }
    // What a session plays, saved before anything moved.
    std::string unmovedState() const {
        const std::unique_ptr<Session> source = session();
        source->start();
        return source->rig->state();
    }
};

TEST_P(OverlayKeepsWhatPlays, TheLaterMovePlaysInEveryNewEngine) {
    for (const Scenario& scenario : kScenarios) {
        const std::unique_ptr<Session> s = session();
        s->start();
        for (const Move& move : scenario.moves) make(*s, move);
        expectEverywhere(*s, scenario.plays, scenario.what);
    }
}

// Before the host prepares, no engine tells how the op keeps the position:
// the moves keep their order until the first build.
TEST_P(OverlayKeepsWhatPlays, MovesMadeBeforeTheHostPreparedPlayInTheirOrder) {
    const std::string unmoved = unmovedState();
    for (const Scenario& scenario : kScenarios) {
        if (!madeByThePage(scenario)) continue;
        const std::unique_ptr<Session> s = session(false);
        s->rig->restore(unmoved);
        for (const Move& move : scenario.moves) make(*s, move);
        s->rig->prepare();
        expectEverywhere(*s, scenario.plays, std::string(scenario.what) + " before the host prepared");
    }
}

// A state saved with a move of the position on each channel plays as it
// always did: the overlay applied in key order, channel 1's move last. A move
// made after the restore is later than both, with an engine running or not.
TEST_P(OverlayKeepsWhatPlays, AStateWithAMoveOnEachChannelPlaysAsBefore) {
    json state = json::parse(unmovedState());
    (setting().place->layer ? state["layer"]["params"] : state["params"]) =
        json::parse(R"([["p","pan",0,1],["p","pan",1,-1]])");
    const std::string saved = state.dump();

    const std::unique_ptr<Session> prepared = session();
    prepared->rig->restore(saved);
    expectSide(*prepared->rig, "left", "restored into a prepared instance");
    prepared->movePanner(0, 1.0);
    expectEverywhere(*prepared, "right", "restored, then channel 0 right");

    const std::unique_ptr<Session> unprepared = session(false);
    unprepared->rig->restore(saved);
    unprepared->rig->prepare();
    expectSide(*unprepared->rig, "left", "restored before the host prepared");

    const std::unique_ptr<Session> movedEarly = session(false);
    movedEarly->rig->restore(saved);
    movedEarly->movePanner(0, 1.0);
    movedEarly->rig->prepare();
    expectEverywhere(*movedEarly, "right", "restored, then channel 0 right before the host prepared");
}

// The page's calls take a channel of -1, 0 or 1; any other changes nothing
// and is named in the log. Three arguments move every channel.
TEST_P(OverlayKeepsWhatPlays, ThePageCannotMoveAChannelNoOpHas) {
    const std::unique_ptr<Session> s = session();
    s->start();
    std::vector<std::string> lines;
    kelm::webview::DiagLog::setSink([&lines](const std::string& line) { lines.push_back(line); });
    for (const int ch : {2, -2, 9}) s->movePanner(ch, 1.0);
    kelm::webview::DiagLog::setSink(nullptr);
    std::vector<std::string> expected;
    for (const char* ch : {"2", "-2", "9"})
        expected.push_back(std::string("[tS orphan] ") + s->place.logName + ": channel " + ch +
                           " refused, a channel is -1, 0 or 1");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(s->savedMoves(), json::array());
    expectSide(*s->rig, "centre", "after the refused moves");

    s->page.call(s->place.moveFunction, R"(["p","pan",1])");
    EXPECT_EQ(s->savedMoves(), json::parse(R"([["p","pan",-1,1]])"));
    expectSide(*s->rig, "right", "moved without a channel");
}

INSTANTIATE_TEST_SUITE_P(BothProcessors, OverlayKeepsWhatPlays,
                         testing::Combine(testing::Range(0, 3), testing::Bool()), [](const auto& info) {
                             return std::string(kSettings[std::get<0>(info.param)].what) +
                                    (std::get<1>(info.param) ? "_offline" : "_realTime");
                         });

// A gain keeps a level per channel: each channel's move stays its own.
TEST(OverlayKeepsWhatPlays, AParameterKeptPerChannelKeepsEachChannelsMove) {
    for (const bool instrument : {false, true}) {
        Session s(makeRig(instrument, true), kInGraph);
        s.start();
        s.page.call("__tshost_setParam", R"(["g","gainDb",-60,1])");
        s.page.call("__tshost_setParam", R"(["g","gainDb",0,0])");
        expectEverywhere(s, "left", instrument ? "instrument" : "effect");
    }
}

// A map's target may name a channel no op has: maps saved so are kept as
// they are. On the panner, which keeps its position once, such a target
// moves the whole op; on the gain, which has an instance per channel, it
// reaches nothing.
TEST(OverlayKeepsWhatPlays, AMapTargetOnAChannelNoOpHasIsKeptAsItWas) {
    for (const bool instrument : {false, true}) {
        Session s(makeRig(instrument, true), kInGraph);
        EXPECT_TRUE(s.rig->load(kGraph));
        s.rig->setMap(R"([{"slot":0,"targets":[{"node":"p","param":"pan","lo":-1,"hi":1,"ch":2}]},)"
                      R"({"slot":1,"targets":[{"node":"g","param":"gainDb","lo":-60,"hi":0,"ch":2}]}])");
        s.rig->hostMove(0, 1.0f);
        s.rig->hostMove(1, 0.0f);
        expectSide(*s.rig, "right", instrument ? "instrument" : "effect");
    }
}

}  // namespace
