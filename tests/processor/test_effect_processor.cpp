// The effect's processor: layouts, the block (pass-through, fades, the main
// bus's own right input), the three build paths with the pre-roll, the
// parameter-only path and its guards, retirement, and the host state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "processor_fixture.h"
#include "support/pcof_builder.h"

namespace {

using tstest::processor::RecordingHostSide;
using namespace tstest::pcof;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// A constant level from node `id`; graphs with other ids differ in structure.
std::string constantGraph(double value, const std::string& id = "c") {
    return graph(2, node(id, "constant", "", out("out", 1), R"({"value":)" + std::to_string(value) + "}"), src(1));
}

std::string gainGraph(double db, const std::string& extraParams = "") {
    return graph(2,
                 node("g", "gain", in("in", src(0)), out("out", 1),
                      R"({"gainDb":)" + std::to_string(db) + extraParams + "}"),
                 src(1));
}

// A stereo effect with its host side; renders blocks in place.
struct EffectRig {
    RecordingHostSide host;
    tshost::EffectProcessor p{host};

    EffectRig() { host.pending = &p.pendingSlots(); }

    // Renders a block over (left, right) in place; mainInputs as the bus gives.
    void block(std::vector<float>& left, std::vector<float>& right, int mainInputs = 2,
               const float* scL = nullptr, const float* scR = nullptr) {
        float* channels[2] = {left.data(), right.data()};
        p.processBlock({channels, 2, mainInputs, scL, scR, static_cast<int>(left.size())}, 0.0);
    }

    // Renders `total` samples of a constant input; returns the left output.
    std::vector<float> run(int total, float input = 0.0f, int n = kBlock) {
        std::vector<float> out;
        for (int done = 0; done < total; done += n) {
            std::vector<float> l(static_cast<size_t>(n), input), r(static_cast<size_t>(n), input);
            block(l, r);
            out.insert(out.end(), l.begin(), l.end());
        }
        return out;
    }
};

TEST(EffectLayouts, AcceptedAndRefused) {
    struct Case {
        int in, out, sidechain;
        bool accepted;
    };
    const Case cases[] = {{2, 2, 0, true},  {1, 1, 0, true},  {1, 2, 0, true},  {2, 1, 0, false},
                          {0, 2, 0, false}, {2, 3, 0, false}, {2, 0, 0, false}, {2, 2, 1, true},
                          {2, 2, 2, true},  {2, 2, 3, false}, {3, 3, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(tshost::effectLayoutSupported(c.in, c.out, c.sidechain), c.accepted)
            << c.in << " in, " << c.out << " out, " << c.sidechain << " sidechain";
}

TEST(EffectBlock, WithoutAGraphTheInputPassesBitForBit) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    std::vector<float> l(kBlock), r(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        l[static_cast<size_t>(i)] = std::sin(0.1f * static_cast<float>(i)) * 1e-3f;
        r[static_cast<size_t>(i)] = -0.7f + 1e-7f * static_cast<float>(i);
    }
    const std::vector<float> wasL = l, wasR = r;
    rig.block(l, r);
    EXPECT_EQ(l, wasL);
    EXPECT_EQ(r, wasR);
}

// The second output channel of a mono input carries no input (or the
// sidechain's first channel): a dry block gives it the input instead.
TEST(EffectBlock, ADryMonoInputReachesBothOutputs) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    std::vector<float> l(kBlock, 0.25f), r(kBlock, 0.9f);
    rig.block(l, r, 1);
    EXPECT_EQ(l, std::vector<float>(kBlock, 0.25f));
    EXPECT_EQ(r, std::vector<float>(kBlock, 0.25f));
}

TEST(EffectBlock, TheFirstGraphFadesInLinearly) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(1.0)));
    std::vector<float> out = rig.run(4096);
    for (int k : {0, 1, 1024, 2047}) EXPECT_FLOAT_EQ(out[static_cast<size_t>(k)], k / 2048.0f) << k;
    EXPECT_EQ(out[2048], 1.0f);
    EXPECT_EQ(out[4095], 1.0f);
}

TEST(EffectBlock, ASwapCrossfadesWithTheSineCosineLaw) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(1.0)));
    rig.run(4096);
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(0.5, "c2")));
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 2048);
    std::vector<float> out = rig.run(4096);
    for (int k : {0, 512, 1024, 2047}) {
        const double t = (1.0 - (2048 - k) / 2048.0) * 1.5707963;
        EXPECT_NEAR(out[static_cast<size_t>(k)], 0.5 * std::sin(t) + std::cos(t), 1e-5) << k;
    }
    EXPECT_FLOAT_EQ(out[2048], 0.5f);
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 0);
}

TEST(EffectBlock, AnOverLongBlockPassesDryAndKeepsTheFade) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(1.0)));
    std::vector<float> l(kBlock * 2, 0.25f), r(kBlock * 2, 0.25f);
    rig.block(l, r);
    EXPECT_EQ(l, std::vector<float>(kBlock * 2, 0.25f));
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 2048);
}

TEST(EffectBlock, AGraphPreparedForSmallerBlocksIsNotAskedForMore) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(1.0)));
    rig.p.restoreState(R"({"pcof":{"broken":true}})");  // the next prepare's rebuild fails
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock * 4));
    std::vector<float> l(kBlock * 4, 0.25f), r(kBlock * 4, 0.25f);
    rig.block(l, r);
    EXPECT_EQ(l, std::vector<float>(kBlock * 4, 0.25f));
}

TEST(EffectBlock, AMonoMainInputFeedsBothSidesAndTheSidechainStaysOut) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(gainGraph(0.0)));
    rig.run(4096);
    std::vector<float> sidechain(kBlock, 0.9f);
    std::vector<float> l(kBlock, 0.25f), r(kBlock, 0.9f);  // channel 1 holds the sidechain's left
    rig.block(l, r, 1, sidechain.data(), sidechain.data());
    EXPECT_EQ(l, std::vector<float>(kBlock, 0.25f));
    EXPECT_EQ(r, std::vector<float>(kBlock, 0.25f));
}

TEST(EffectBuild, APushBeforePrepareIsStoredOnlyWhenItIsAJsonObject) {
    EffectRig rig;
    EXPECT_FALSE(rig.p.loadPcofText("{not json"));
    EXPECT_EQ(rig.p.lastBuildError().rfind("JSON parse: ", 0), 0u) << rig.p.lastBuildError();
    EXPECT_FALSE(rig.p.loadPcofText("[1,2]"));
    EXPECT_TRUE(rig.p.storedDocument().empty());
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(1.0)));
    EXPECT_EQ(rig.p.currentGraph(), nullptr);
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    EXPECT_NE(rig.p.currentGraph(), nullptr);
}

TEST(EffectBuild, PushPathsSameTextValuesOnlyAndStructure) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(gainGraph(0.0)));
    rig.run(4096);
    const tshost::GraphRuntime* first = rig.p.currentGraph();

    EXPECT_TRUE(rig.p.loadPcofText(gainGraph(0.0)));  // the same text: nothing happens
    EXPECT_EQ(rig.p.currentGraph(), first);
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 0);

    EXPECT_TRUE(rig.p.loadPcofText(gainGraph(-6.0)));  // values only: written in place
    EXPECT_EQ(rig.p.currentGraph(), first);
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 0);
    std::vector<float> out = rig.run(16384, 1.0f);
    EXPECT_NEAR(out.back(), std::pow(10.0, -6.0 / 20.0), 1e-4);

    EXPECT_TRUE(rig.p.loadPcofText(constantGraph(0.5)));  // another structure: a new graph
    EXPECT_NE(rig.p.currentGraph(), first);
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 2048);

    const tshost::GraphRuntime* second = rig.p.currentGraph();
    EXPECT_FALSE(rig.p.loadPcofText("{\"buffers\":"));
    EXPECT_EQ(rig.p.lastBuildError().rfind("JSON parse: ", 0), 0u) << rig.p.lastBuildError();
    EXPECT_EQ(rig.p.currentGraph(), second);
}

// The values-only update writes what the build reads: a node's "paramSet"
// when it has one (its "params" are then not read at all).
TEST(EffectBuild, ParamSetValuesAreWrittenInPlaceAndNewNamesAreBuilt) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    const auto withSet = [](const std::string& name, double db, double paramsDb) {
        return graph(2,
                     R"({"id":"g","op":"gain","inputs":[)" + in("in", src(0)) + R"(],"outputs":[)" + out("out", 1) +
                         R"(],"params":{"gainDb":)" + std::to_string(paramsDb) + R"(},"paramSet":[{"k":")" + name +
                         R"(","v":)" + std::to_string(db) + "}]}",
                     src(1));
    };
    ASSERT_TRUE(rig.p.loadPcofText(withSet("gainDb", 0.0, -20.0)));
    rig.run(4096, 0.5f);
    const tshost::GraphRuntime* first = rig.p.currentGraph();
    ASSERT_TRUE(rig.p.loadPcofText(withSet("gainDb", -6.0, 0.0)));
    EXPECT_EQ(rig.p.currentGraph(), first);
    EXPECT_NEAR(rig.run(24000, 0.5f).back(), 0.5f * std::pow(10.0f, -6.0f / 20.0f), 1e-4f);
    // A parameter the document stops giving would keep playing: built instead.
    ASSERT_TRUE(rig.p.loadPcofText(withSet("trim", -6.0, 0.0)));
    EXPECT_NE(rig.p.currentGraph(), first);
}

// A selector pushed in a values-only update ("uniBi" with no input plays -1
// in mode 0 and 0.5 in mode 1) plays from the next block on, up and down,
// without a glide through the modes between, and builds no new graph.
TEST(EffectBuild, AValuesOnlyPushOfASelectorPlaysAtTheNextBlockAndBuildsNothing) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    const auto uniBi = [](int mode) {
        return graph(2, node("u", "uniBi", "", out("out", 1), R"({"mode":)" + std::to_string(mode) + "}"), src(1));
    };
    ASSERT_TRUE(rig.p.loadPcofText(uniBi(0)));
    rig.run(4096);
    const tshost::GraphRuntime* running = rig.p.currentGraph();
    for (const int mode : {1, 0, 1}) {
        ASSERT_TRUE(rig.p.loadPcofText(uniBi(mode)));
        const std::vector<float> out = rig.run(kBlock);
        const float expected = mode == 1 ? 0.5f : -1.0f;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](float x) { return x == expected; })) << "mode " << mode;
        rig.p.timerTick();
        EXPECT_EQ(rig.p.currentGraph(), running);
        EXPECT_EQ(rig.p.fadeSamplesLeft(), 0);
    }
}

TEST(EffectBuild, ShortcutsNeedTheRunningGraphToBeTheStoredOne) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(1.0)));
    rig.run(4096);
    // A restored document that does not build leaves the constant graph running.
    const std::string unbuildable = graph(2, node("x", "noSuchOp", "", out("out", 1)), src(1));
    rig.p.restoreState(R"({"pcof":)" + unbuildable + "}");
    const tshost::GraphRuntime* running = rig.p.currentGraph();
    ASSERT_NE(running, nullptr);
    EXPECT_FALSE(rig.p.loadPcofText(rig.p.storedDocument()));  // built, and its failure reported
    EXPECT_EQ(rig.p.currentGraph(), running);
}

TEST(EffectBuild, PreRollSettlesTheNewGraphOnTheLast100Ms) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    rig.run(9600, 0.5f);  // 200 ms of input into the ring
    const std::string slowDetector =
        graph(2, node("e", "envelope", in("in", src(0)), out("env", 1), R"({"attack":1000})"), src(1));
    ASSERT_TRUE(rig.p.loadPcofText(slowDetector));
    std::vector<float> out = rig.run(2048, 0.5f);
    // 100 ms of pre-roll and 2048 samples at a 1 s attack; without the pre-roll it would read -0.0209.
    const double expected = -0.5 * (1.0 - std::exp(-(4800.0 + 2048.0) / 48000.0));
    EXPECT_NEAR(out[2047], expected, 2e-3);
}

TEST(EffectBuild, LatencyIsReportedAtTheSwap) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    rig.host.latency = -1;
    ASSERT_TRUE(rig.p.loadPcofText(graph(2, node("d", "z1", in("in", src(0)), out("out", 1)), src(1))));
    EXPECT_EQ(rig.host.latency, 1);
}

// The graph fading out stays while the fade renders it, whatever the ticks;
// the first tick after the fade has ended deletes it.
TEST(EffectBuild, AReplacedGraphGoesAtTheTickAfterItsFade) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(1.0)));
    rig.run(kBlock);
    ASSERT_TRUE(rig.p.loadPcofText(constantGraph(0.5, "c2")));
    rig.p.timerTick();
    rig.p.timerTick();
    EXPECT_EQ(rig.p.retiredEngineCount(), 1);  // no block has rendered the fade yet
    rig.run(4096);
    rig.p.timerTick();
    EXPECT_EQ(rig.p.retiredEngineCount(), 0);
}

TEST(EffectBuild, OverlayMovesReachTheGraphAndSurviveARebuild) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(gainGraph(0.0)));
    rig.p.setNodeParam("g", "gainDb", -20.0, -1);
    EXPECT_NEAR(rig.run(16384, 1.0f).back(), 0.1, 1e-4);
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));  // rebuilt from state with the overlay
    EXPECT_NEAR(rig.run(16384, 1.0f).back(), 0.1, 1e-4);
    ASSERT_TRUE(rig.p.loadPcofText(gainGraph(0.0)));  // the same text undoes the page's moves
    EXPECT_TRUE(rig.p.overlay().empty());
    EXPECT_NEAR(rig.run(16384, 1.0f).back(), 1.0, 1e-4);
}

// A page move that asks an op for more memory than it was built with (a
// longer comb line) is limited while the graph plays; a build from state
// carries the overlay and holds it.
TEST(EffectBuild, AnOverlayThatSizesAnOpTakesEffectAtTheNextBuild) {
    // Feed-forward comb with unit gain: the input plus one echo.
    const std::string comb = graph(2,
                                   node("c", "comb", in("in", src(0)), out("out", 1),
                                        R"({"mode":0,"g":1,"maxDelayMs":500,"delayMs":400})"),
                                   src(1));
    // Where a click is heard again, after the ramps of the last moves have settled.
    auto echoAfterClick = [](EffectRig& rig) {
        rig.run(16384);
        std::vector<int> heard;
        for (int at = 0; at < 80000; at += kBlock) {
            std::vector<float> l(kBlock, 0.0f), r(kBlock, 0.0f);
            if (at == 0) l[0] = r[0] = 1.0f;
            rig.block(l, r);
            for (int i = 0; i < kBlock; ++i)
                if (std::fabs(l[static_cast<size_t>(i)]) > 0.5f) heard.push_back(at + i);
        }
        return heard;
    };
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(comb));
    rig.p.setNodeParam("c", "maxDelayMs", 2000.0, -1);
    rig.p.setNodeParam("c", "delayMs", 1500.0, -1);
    EXPECT_EQ(echoAfterClick(rig), (std::vector<int>{0, 24000}));  // the 500 ms line it was built with
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));                      // rebuilt from state with the overlay
    EXPECT_EQ(echoAfterClick(rig), (std::vector<int>{0, 72000}));
}

TEST(EffectAutomation, HostMovesReachTheRunningGraph) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(gainGraph(0.0)));
    rig.p.setAutoMapJson(R"([{"slot":3,"targets":[{"node":"g","param":"gainDb","lo":-40,"hi":0}]}])");
    rig.host.move(3, 0.5f);
    EXPECT_NEAR(rig.run(16384, 1.0f).back(), 0.1, 1e-4);
    EXPECT_EQ(rig.p.autoValuesJson(), "[[3,0.500000]]");
}

// What the host's slot sent to the gain plays again from the first sample of
// every new graph, before its pre-roll: after a re-prepare at the same or
// another rate or block size, and in a fresh processor restored from the
// saved state, whatever the value (0.5 included).
TEST(EffectAutomation, EveryNewGraphPlaysWhatTheSlotSentFromItsFirstSample) {
    struct Rebuild {
        const char* what;
        double rate;
        int block;
        bool fresh;  // a new processor restored from the state, then prepared
    };
    const Rebuild rebuilds[] = {{"re-prepared", kRate, kBlock, false},
                                {"re-prepared at 96 kHz", 96000.0, kBlock, false},
                                {"re-prepared for 64-sample blocks", kRate, 64, false},
                                {"restored into a fresh processor", kRate, kBlock, true}};
    for (const float v : {0.0f, 0.5f, 1.0f})
        for (const Rebuild& r : rebuilds) {
            EffectRig rig;
            ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
            ASSERT_TRUE(rig.p.loadPcofText(gainGraph(0.0)));
            rig.p.setAutoMapJson(R"([{"slot":0,"targets":[{"node":"g","param":"gainDb","lo":-24,"hi":0}]}])");
            rig.host.move(0, v);
            // The gain's glide ends exactly on its value within a second.
            const float before = rig.run(48000, 1.0f).back();
            ASSERT_NEAR(20.0 * std::log10(before), -24.0 + 24.0 * v, 1e-4) << v;

            EffectRig fresh;
            EffectRig& played = r.fresh ? fresh : rig;
            if (r.fresh) fresh.p.restoreState(rig.p.stateJson());
            ASSERT_TRUE(played.p.prepare(r.rate, r.block));
            const std::vector<float> after = played.run(4096, 1.0f, r.block);
            float worst = 0.0f;
            for (float x : after) worst = std::max(worst, std::abs(x - before));
            EXPECT_EQ(worst, 0.0f) << r.what << ", slot at " << v;
        }
}

TEST(EffectAutoGain, SwitchAndAnswer) {
    EffectRig rig;
    EXPECT_EQ(rig.p.autoGainJson(), R"({"on":0,"db":0.000})");
    rig.p.setAutoGain(true);
    EXPECT_EQ(rig.p.autoGainJson(), R"({"on":1,"db":0.000})");
}

// A build from the page or the saved state takes over the automatic gain; a
// build from the developer live file plays its document as written.
TEST(EffectAutoGain, RestoredOnBuildsButNotOnTheLiveFile) {
    const std::string doc = graph(2, node("tsAutoGain", "gain", in("in", src(0)), out("out", 1), R"({"gainDb":0})"),
                                  src(1));
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    rig.p.restoreState(R"({"v":1,"pcof":)" + doc + R"(,"agOn":1,"agDb":-6.0206})");
    EXPECT_NEAR(rig.run(16384, 1.0f).back(), 0.5, 1e-3);
    ASSERT_TRUE(rig.p.loadLiveDocument(doc));
    EXPECT_NEAR(rig.run(16384, 1.0f).back(), 1.0, 1e-3);
    EXPECT_TRUE(rig.p.autoGainOn());  // the switch itself is kept for the next build
}

// A saved correction the automatic gain could never have reached is held to
// its +-12 dB (0 dB when it is no number), so neither the gain nor the saved
// state takes an infinite value (-1e308 is -inf as a float).
TEST(EffectAutoGain, ARestoredCorrectionStaysWithinItsRange) {
    const std::string doc = graph(2, node("tsAutoGain", "gain", in("in", src(0)), out("out", 1), R"({"gainDb":0})"),
                                  src(1));
    struct Case {
        const char* saved;
        const char* kept;
        double level;
    };
    for (const Case& c : {Case{"1e30", "12.0000", 3.9811}, Case{"-1e308", "-12.0000", 0.2512},
                          Case{R"("nan")", "0.0000", 1.0}, Case{"-6.0206", "-6.0206", 0.5}}) {
        EffectRig rig;
        ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
        rig.p.restoreState(R"({"v":1,"pcof":)" + doc + R"(,"agOn":1,"agDb":)" + c.saved + "}");
        EXPECT_NE(rig.p.stateJson().find(std::string(R"("agDb":)") + c.kept), std::string::npos) << c.saved;
        EXPECT_NEAR(rig.run(4096, 1.0f).back(), c.level, 1e-3 * c.level) << c.saved;
    }
}

// ------------------------------------------------------------------ state

TEST(EffectState, TheDefaultStateText) {
    EffectRig rig;
    EXPECT_EQ(rig.p.stateJson(), R"({"v":1,"pcof":null,"ui":null,"params":[],"autoMap":null,"agOn":0,"agDb":0.0000})");
}

TEST(EffectState, OverlayEntriesAreEscapedAndFinite) {
    EffectRig rig;
    rig.p.setNodeParam("tsAutoGain", "gainDb", 0.5, -1);
    rig.p.setNodeParam("a\"b", "p", std::nan(""), 1);
    const std::string text = rig.p.stateJson();
    EXPECT_NE(text.find(R"(["tsAutoGain","gainDb",-1,0.5])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(["a\"b","p",1,0])"), std::string::npos) << text;
    EffectRig back;
    back.p.restoreState(text);
    EXPECT_EQ(back.p.overlay().size(), 2u);
    EXPECT_EQ(back.p.stateJson(), text);
}

TEST(EffectState, RoundTripKeepsDocumentUiOverlayMapAndGain) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.loadPcofText("{ \"buffers\": [0, 1], \"nodes\": [], \"terminals\": {} }"));
    rig.p.setUiState(R"({"tab":2})");
    rig.p.setNodeParam("g", "gainDb", -3.0, -1);
    rig.p.setAutoMapJson(R"([{"slot":0,"targets":[{"node":"g","param":"gainDb"}]}])");
    rig.p.setAutoGain(true);
    const std::string saved = rig.p.stateJson();

    EffectRig back;
    back.p.restoreState(saved);
    EXPECT_EQ(back.p.storedDocument(), R"({"buffers":[0,1],"nodes":[],"terminals":{}})");
    EXPECT_EQ(back.p.uiState(), R"({"tab":2})");
    EXPECT_EQ(back.p.overlay().size(), 1u);
    EXPECT_TRUE(back.p.autoGainOn());
    EXPECT_EQ(back.p.autoValuesJson(), "[[0,0.500000]]");
}

// The framework saves no parameter values: a moved slot and "bypass" travel
// in the state, after the members above, and only when one has moved.
TEST(EffectState, HostParameterValuesAndBypassComeBack) {
    EffectRig rig;
    rig.host.move(9, 0.125f);
    rig.host.bypass = true;
    const std::string saved = rig.p.stateJson();
    EXPECT_NE(saved.find(R"("agDb":0.0000,"hostParams":{"slots":[[9,0.125]],"bypass":1}})"), std::string::npos)
        << saved;

    EffectRig back;
    back.p.restoreState(saved);
    EXPECT_EQ(back.host.values[9], 0.125f);
    EXPECT_EQ(back.host.values[10], 0.5f);
    EXPECT_TRUE(back.host.bypass);
    EXPECT_EQ(back.p.stateJson(), saved);
    // A state without them puts every value back to its default.
    back.p.restoreState(R"({"v":1})");
    EXPECT_EQ(back.host.values[9], 0.5f);
    EXPECT_FALSE(back.host.bypass);
}

TEST(EffectState, RestoreReadsLenientlyAndSkipsOnlyABadMember) {
    EffectRig rig;
    rig.p.setUiState(R"({"keep":1})");
    rig.p.setNodeParam("n", "p", 1.0, -1);
    rig.p.restoreState(R"({"ui":{"new":1},"params":7})");  // "params" a number: skipped, the rest restored
    EXPECT_EQ(rig.p.uiState(), R"({"new":1})");
    EXPECT_TRUE(rig.p.overlay().empty());
    rig.p.restoreState(R"({"ui":{"new":2},"params":[null,["n","p",0,0.5]]})");
    EXPECT_EQ(rig.p.uiState(), R"({"new":2})");
    EXPECT_EQ(rig.p.overlay().size(), 1u);
    rig.p.restoreState("not json");
    EXPECT_EQ(rig.p.uiState(), R"({"new":2})");

    rig.p.restoreState(R"({"ui":"text","params":[["n","p","2","0.25"],[1,2],["short"]],"agOn":true,"agDb":"-1.5"})");
    EXPECT_EQ(rig.p.uiState(), "");
    ASSERT_EQ(rig.p.overlay().size(), 1u);
    EXPECT_EQ(rig.p.overlay().begin()->second.ch, 2);
    EXPECT_DOUBLE_EQ(rig.p.overlay().begin()->second.value, 0.25);
    EXPECT_TRUE(rig.p.autoGainOn());
    EXPECT_FLOAT_EQ(rig.p.autoGainDb(), -1.5f);

    rig.p.restoreState("{}");
    EXPECT_FALSE(rig.p.autoGainOn());
}

TEST(EffectState, OnlyTextsOfTheRightKindAreEmbedded) {
    EffectRig rig;
    rig.p.setUiState("not json {");
    EXPECT_NE(rig.p.stateJson().find(R"("ui":null)"), std::string::npos);
}

}  // namespace
