#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/mock_ops.h"
#include "support/pcof_builder.h"

namespace {

using tstest::MockRuntime;

using namespace tstest::pcof;

bool load(MockRuntime& rt, const std::string& text, std::string& error, double rate = 48000.0, int maxBlock = 256) {
    return rt.loadPcofText(text, error) && rt.prepare(rate, maxBlock, error);
}

struct PrepareRefusal {
    const char* name;
    std::string text;
    std::string error;
};

class PrepareRefuses : public testing::TestWithParam<PrepareRefusal> {};

TEST_P(PrepareRefuses, WithAMessageNamingTheCulprit) {
    MockRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(GetParam().text, error)) << error;
    tstest::callLog().clear();
    EXPECT_FALSE(rt.prepare(48000.0, 64, error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_FALSE(rt.isReady());
    EXPECT_TRUE(rt.preparedNodes().empty());
    EXPECT_TRUE(tstest::callLog().empty()) << "no instance may be created for a refused document";
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PrepareRefuses,
    testing::Values(
        PrepareRefusal{"unknownOp", graph(2, node("a", "noSuchOp", "", out("out", 1)), src(1)),
                       "no kernel registered for op 'noSuchOp'"},
        PrepareRefusal{"missingGrOutput", graph(2, node("c", "mockGr", "", out("out", 1)), src(1)),
                       "node c missing output port gr"},
        PrepareRefusal{"inputBeyondPool", graph(2, node("a", "mockGain", in("in", src(7)), out("out", 1)), src(1)),
                       "node a input port in reads buffer 7 outside the pool of 2 buffers"},
        PrepareRefusal{"missingInputIndex",
                       graph(2, node("a", "mockGain", in("in", "{}"), out("out", 1)), src(1)),
                       "node a input port in reads buffer -1 outside the pool of 2 buffers"},
        PrepareRefusal{"summedSourceBeyondPool",
                       graph(2, node("a", "mockGain", in("in", src(0) + "," + src(2)), out("out", 1)), src(1)),
                       "node a input port in reads buffer 2 outside the pool of 2 buffers"},
        PrepareRefusal{"outputBeyondPool", graph(2, node("a", "mockGain", "", out("out", 2)), src(1)),
                       "node a output port out writes buffer 2 outside the pool of 2 buffers"},
        PrepareRefusal{"outputTerminalBeyondPool", graph(2, node("a", "mockGain", "", out("out", 1)), src(5)),
                       "output terminal 0 uses buffer 5 outside the pool of 2 buffers"},
        PrepareRefusal{"inputTerminalBeyondPool",
                       R"({"buffers":[0],"nodes":[],"terminals":{"inputs":[{"bufferIdx":3}],"outputs":[{"sources":[]}]}})",
                       "input terminal 0 uses buffer 3 outside the pool of 1 buffers"},
        PrepareRefusal{"sidechainBeyondPool",
                       R"({"buffers":[0],"nodes":[],"terminals":{"sidechains":[{"bufferIdx":-4}],"outputs":[{"sources":[]}]}})",
                       "sidechain terminal 0 uses buffer -4 outside the pool of 1 buffers"},
        PrepareRefusal{"meterTapBeyondPool",
                       graph(2, node("a", "mockGain", "", out("out", 9)), src(1), R"(,"meterTaps":[{"key":"m","node":"a"}])"),
                       "node a output port out writes buffer 9 outside the pool of 2 buffers"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Prepare, RefusesBadRatesAndNegativeBlocks) {
    const double badRates[] = {0.0, -48000.0, std::nan(""), INFINITY};
    MockRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(graph(1, "", src(0)), error));
    for (double rate : badRates) {
        SCOPED_TRACE(rate);
        error.clear();
        EXPECT_FALSE(rt.prepare(rate, 64, error));
        EXPECT_NE(error.find("sample rate"), std::string::npos);
        EXPECT_FALSE(rt.isReady());
    }
    EXPECT_FALSE(rt.prepare(48000.0, -1, error));
    EXPECT_EQ(error, "maximum block size -1 is negative");
    EXPECT_TRUE(rt.prepare(48000.0, 0, error)) << error;
}

TEST(Prepare, AnEmptyGraphPreparesWithMinimalRoom) {
    MockRuntime rt;
    std::string error;
    ASSERT_TRUE(load(rt, graph(1, "", src(0)), error)) << error;
    EXPECT_TRUE(rt.isReady());
    EXPECT_EQ(rt.rampCapacity(), 64);
    EXPECT_EQ(rt.latency, 0);
}

TEST(Prepare, PortPlansScratchBuffersAndFirstEntryWins) {
    MockRuntime rt;
    std::string error;
    std::string nodes = node("a", "mockStereo", in("in", src(0) + "," + src(1)) + "," + in("in", src(2)) + "," +
                                                    in("side", src(1)),
                             out("out", 2)) +
                        "," + node("b", "mockGain", in("in", src(0) + "," + src(2)), out("out", 3)) + "," +
                        node("c", "mockGain", "", out("ignored", 1) + "," + out("out", 1));
    ASSERT_TRUE(load(rt, graph(4, nodes, src(3)), error)) << error;
    const auto& p = rt.preparedNodes();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].instanceCount, 1);
    EXPECT_EQ(p[0].inputs[0].kind, tshost::GraphRuntime::kSummed);
    EXPECT_EQ(p[0].inputs[0].bufferIdx, 4);
    EXPECT_EQ(p[0].inputs[1].kind, tshost::GraphRuntime::kOneBuffer);
    EXPECT_EQ(p[1].instanceCount, 2);
    EXPECT_EQ(p[1].inputs[0].bufferIdx, 5);
    EXPECT_EQ(p[2].inputs[0].kind, tshost::GraphRuntime::kUnconnected);
    EXPECT_EQ(p[2].outputs[0].bufferIdx, 1);
}

TEST(Prepare, SetsDocumentParametersOnEveryInstanceThenResets) {
    MockRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(graph(2, node("a", "mockGain", in("in", src(0)), out("out", 1), R"({"gain":2,"offset":1})"),
                                      src(1)),
                                error));
    tstest::callLog().clear();
    ASSERT_TRUE(rt.prepare(48000.0, 64, error));
    EXPECT_EQ(tstest::callLog(),
              (std::vector<std::string>{"set gain=2.000000", "set gain=2.000000", "set offset=1.000000",
                                        "set offset=1.000000", "reset", "reset"}));
    EXPECT_EQ(rt.rampCount(), 2);
    EXPECT_GE(rt.rampCapacity(), 2 + tshost::GraphRuntime::kAudioRampRoom);
}

TEST(Prepare, LatencyIsTheLongestPathToTheOutput) {
    auto gain = [](const std::string& id, int from, int to, int latency) {
        return node(id, "mockGain", in("in", src(from)), out("out", to), R"({"latency":)" + std::to_string(latency) + "}");
    };
    struct Case {
        const char* name;
        std::string text;
        int latency;
    } cases[] = {
        {"parallel", graph(3, gain("a", 0, 1, 100), src(1) + "," + src(0)), 100},
        {"series", graph(3, gain("a", 0, 1, 100) + "," + gain("b", 1, 2, 100), src(2)), 200},
        {"summedInput",
         graph(4, gain("a", 0, 1, 30) + "," + node("b", "mockGain", in("in", src(0) + "," + src(1)), out("out", 2), R"({"latency":5})"),
               src(2)),
         35},
        {"offPathIgnored", graph(3, gain("a", 0, 1, 500) + "," + gain("b", 0, 2, 7), src(2)), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockRuntime rt;
        std::string error;
        ASSERT_TRUE(load(rt, c.text, error)) << error;
        EXPECT_EQ(rt.latency, c.latency);
    }
}

TEST(Prepare, ResolvesInstrumentTargetsToTheFirstMatchingNode) {
    MockRuntime rt;
    std::string error;
    std::string nodes = node("env", "mockGain", "", out("out", 1)) + "," + node("env", "mockGain", "", out("out", 1));
    ASSERT_TRUE(load(rt, graph(2, nodes, src(1),
                               R"(,"instrument":{"triggerNodes":["env","ghost","env"],"releaseNodes":["env"],)"
                               R"("pitchNodes":[{"nodeId":"env"},{"nodeId":"ghost"}],"midiSources":[{"nodeId":"env","source":"gate"}]})"),
                     error))
        << error;
    EXPECT_EQ(rt.pitchTargets[0].nodeIndex, 0);
    EXPECT_EQ(rt.pitchTargets[1].nodeIndex, -1);
    EXPECT_EQ(rt.midiSources[0].nodeIndex, 0);
    tstest::callLog().clear();
    rt.triggerNote();
    // Two trigger entries resolve to node 0, each triggering both channel instances.
    EXPECT_EQ(tstest::callLog(), (std::vector<std::string>(4, "trigger")));
}

TEST(Prepare, RepreparingRecreatesInstancesAndReleaseClearsTargets) {
    MockRuntime rt;
    std::string error;
    ASSERT_TRUE(load(rt, graph(2, node("a", "mockGain", "", out("out", 1)), src(1),
                               R"(,"instrument":{"pitchNodes":[{"nodeId":"a"}]})"),
                     error));
    ASSERT_TRUE(rt.prepare(96000.0, 1024, error));
    EXPECT_EQ(rt.maxBlockSize(), 1024);
    EXPECT_EQ(rt.pitchTargets[0].nodeIndex, 0);
    rt.releaseInstances();
    EXPECT_FALSE(rt.isReady());
    EXPECT_EQ(rt.pitchTargets[0].nodeIndex, -1);
    EXPECT_TRUE(rt.preparedNodes().empty());
}

}  // namespace
