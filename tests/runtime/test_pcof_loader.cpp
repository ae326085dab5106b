#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "runtime/graph_runtime.h"

namespace {

using tshost::GraphRuntime;

const std::string kOut = R"("terminals":{"outputs":[{"sources":[{"bufferIdx":0}]}]})";

std::string doc(const std::string& body) { return "{" + body + "}"; }

// A loaded document that every refusal must leave in place.
const std::string kPrevious =
    doc(R"("label":"prev","buffers":[0,1],"nodes":[{"id":"a","op":"gain","outputs":[{"port":"out","bufferIdx":1}]}],)"
        R"("meterTaps":[{"key":"m","node":"a"}],)" + kOut);

struct RefusalCase {
    const char* name;
    std::string text;
    std::string error;  // whole message, or its prefix when it ends with '*'
};

class PcofRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(PcofRefusal, FailsWithItsMessageAndKeepsThePreviousDocument) {
    const auto& c = GetParam();
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(kPrevious, error)) << error;
    EXPECT_FALSE(rt.loadPcofText(c.text, error));
    if (!c.error.empty() && c.error.back() == '*')
        EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
    else
        EXPECT_EQ(error, c.error);
    EXPECT_EQ(rt.label, "prev");
    EXPECT_EQ(rt.numBuffers, 2);
    ASSERT_EQ(rt.nodes.size(), 1u);
    EXPECT_EQ(rt.nodes[0].id, "a");
    ASSERT_EQ(rt.meterTaps.size(), 1u);
    EXPECT_EQ(rt.outputTerminals.size(), 1u);
}

const std::string kRaw = "input is a RAW GRAPH (has 'wires'), not a compiled PCOF \u2014 run buildPCOF first";
const std::string kNotCompiled =
    "not a compiled PCOF (terminals/nodes missing or wrong shape \u2014 needs buildPCOF)";

INSTANTIATE_TEST_SUITE_P(
    Messages, PcofRefusal,
    testing::Values(
        RefusalCase{"topLevelArray", "[1,2]", "PCOF root is not a JSON object"},
        RefusalCase{"topLevelNumber", "5", "JSON parse: Expected an object or array"},
        RefusalCase{"badJson", "{\"nodes\":", "JSON parse: *"},
        RefusalCase{"repeatedKey", R"({"nodes":[],"nodes":[]})",
                    "JSON parse: This object already contains a member with the given name"},
        RefusalCase{"wiresFalse", doc(R"("wires":false,"nodes":[],)" + kOut), kRaw},
        RefusalCase{"wiresEmptyArray", doc(R"("wires":[],"nodes":[],)" + kOut), kRaw},
        RefusalCase{"noTerminals", doc(R"("nodes":[])"), kNotCompiled},
        RefusalCase{"terminalsArray", doc(R"("nodes":[],"terminals":[])"), kNotCompiled},
        RefusalCase{"nodesNull", doc(R"("nodes":null,)" + kOut), kNotCompiled},
        RefusalCase{"noNodes", doc(kOut), kNotCompiled},
        RefusalCase{"emptyTerminals", doc(R"("nodes":[],"terminals":{})"), "PCOF has no output terminal"},
        RefusalCase{"nodesNumber", doc(R"("nodes":5,)" + kOut), "malformed PCOF: Invalid type"},
        RefusalCase{"nodeString", doc(R"("nodes":["x"],)" + kOut), "malformed PCOF: This type is not an object"},
        RefusalCase{"inputsString", doc(R"("nodes":[{"id":"a","inputs":"x"}],)" + kOut),
                    "malformed PCOF: Invalid type"},
        RefusalCase{"tapNotObject", doc(R"("nodes":[],"meterTaps":[1],)" + kOut),
                    "malformed PCOF: This type is not an object"},
        RefusalCase{"pitchNodesNumber", doc(R"("nodes":[],"instrument":{"pitchNodes":3},)" + kOut),
                    "malformed PCOF: Invalid type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcofLoader, MissingFileNamesThePathUnchanged) {
    GraphRuntime rt;
    std::string error;
    EXPECT_FALSE(rt.loadPcofFile("/nonexistent/dir/graph.json", error));
    EXPECT_EQ(error, "cannot open /nonexistent/dir/graph.json");
}

TEST(PcofLoader, ReadsAFileWhole) {
    std::string path = testing::TempDir() + "pcof_loader_test.json";
    std::ofstream(path) << doc(R"("label":"file","nodes":[],)" + kOut);
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofFile(path, error)) << error;
    EXPECT_EQ(rt.label, "file");
    std::remove(path.c_str());
}

// Conversion rules for indices, numbers, flags and texts, read through the
// places a document uses them.
struct IndexCase {
    const char* json;
    int expected;
};

TEST(PcofLoader, BufferIndexRule) {
    const IndexCase cases[] = {{"2.9", 2},     {"-2.9", -2},  {"\"7\"", 7},   {"\" 12abc\"", 12}, {"\"-3\"", -3},
                               {"\"abc\"", -1}, {"\"\"", -1},  {"true", 1},    {"false", 0},       {"null", -1},
                               {"[1]", -1},     {"{}", -1},    {"4294967298", 2}, {"1e300", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        GraphRuntime rt;
        std::string error;
        std::string text = doc(std::string(R"("nodes":[],"terminals":{"outputs":[{"sources":[{"bufferIdx":)") +
                               c.json + "}]}]}");
        ASSERT_TRUE(rt.loadPcofText(text, error)) << error;
        ASSERT_EQ(rt.outputTerminals.size(), 1u);
        ASSERT_EQ(rt.outputTerminals[0].size(), 1u);
        EXPECT_EQ(rt.outputTerminals[0][0], c.expected);
    }
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(doc(R"("nodes":[],"terminals":{"outputs":[{"sources":[{}]}]})"), error));
    EXPECT_EQ(rt.outputTerminals[0][0], -1);
}

TEST(PcofLoader, ParameterValuesAndNames) {
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(
        doc(R"("nodes":[{"id":"a","paramSet":[{"k":"x"},{"k":"y","v":"2.5dB"},{"v":3},{"k":"t","v":true}],)"
            R"("params":{"ignored":1}},)"
            R"({"id":"b","paramSet":null,"params":{"n":1.5,"b":true,"s":"str"}},)"
            R"({"id":"c","paramSet":[],"params":{"n":1}},)"
            R"({"id":"d","params":[1,2]}],)" + kOut),
        error))
        << error;
    using P = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(rt.nodes[0].params, (P{{"x", 0.0}, {"y", 2.5}, {"", 3.0}, {"t", 1.0}}));
    // A boolean is 1 or 0, as the values-only update writes it; text is not a value.
    EXPECT_EQ(rt.nodes[1].params, (P{{"n", 1.5}, {"b", 1.0}}));
    EXPECT_TRUE(rt.nodes[2].params.empty());
    EXPECT_TRUE(rt.nodes[3].params.empty());
}

TEST(PcofLoader, BufferCountLabelAndVoiceInput) {
    struct Case {
        const char* buffers;
        int count;
    } cases[] = {{"[0,0,0]", 3}, {"{\"a\":1,\"b\":2}", 2}, {"7", 1}, {"\"x\"", 1}, {"true", 1}, {"null", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffers);
        GraphRuntime rt;
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(doc(std::string("\"buffers\":") + c.buffers + ",\"nodes\":[]," + kOut), error));
        EXPECT_EQ(rt.numBuffers, c.count);
    }
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(doc(R"("label":5,"voiceInput":"1","nodes":[],)" + kOut), error));
    EXPECT_EQ(rt.label, "");
    EXPECT_TRUE(rt.voiceInput);
}

TEST(PcofLoader, FlagRule) {
    struct Case {
        const char* json;
        bool expected;
    } cases[] = {{"\"true\"", true}, {"\"false\"", false}, {"\"1\"", true}, {"\"0\"", false}, {"1", true},
                 {"0", false},       {"0.5", true},        {"true", true}, {"false", false}, {"\"\"", false},
                 {"[true]", false},  {"null", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        GraphRuntime rt;
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(
            doc(std::string(R"("nodes":[],"instrument":{"graphHasOwnEnvelope":)") + c.json + "}," + kOut), error));
        EXPECT_TRUE(rt.isInstrument);
        EXPECT_EQ(rt.graphHasOwnEnvelope, c.expected);
    }
}

TEST(PcofLoader, InstrumentBlock) {
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(
        doc(R"("nodes":[],"instrument":{"pitchNodes":[{"nodeId":"osc"},{"nodeId":"f","pitchParam":"cutoff"},)"
            R"({"pitchParam":"x"},{"nodeId":"o2","pitchParam":""}],)"
            R"("triggerNodes":[1,"env",null,""],"releaseNodes":{"a":"env"},)"
            R"("midiSources":[{"nodeId":"v","source":"velocity"},{"nodeId":"w"},{"source":"gate"}]},)" + kOut),
        error))
        << error;
    ASSERT_EQ(rt.pitchTargets.size(), 3u);
    EXPECT_EQ(rt.pitchTargets[0].pitchParam, "freq");
    EXPECT_EQ(rt.pitchTargets[1].pitchParam, "cutoff");
    EXPECT_EQ(rt.pitchTargets[2].nodeId, "o2");
    EXPECT_EQ(rt.pitchTargets[2].pitchParam, "freq");
    EXPECT_EQ(rt.triggerNodeIds, (std::vector<std::string>{"env"}));
    EXPECT_EQ(rt.releaseNodeIds, (std::vector<std::string>{"env"}));
    ASSERT_EQ(rt.midiSources.size(), 1u);
    EXPECT_EQ(rt.midiSources[0].source, "velocity");

    ASSERT_TRUE(rt.loadPcofText(doc(R"("nodes":[],"instrument":[1],)" + kOut), error));
    EXPECT_FALSE(rt.isInstrument);
    ASSERT_TRUE(rt.loadPcofText(doc(R"("nodes":[],"instrument":{},)" + kOut), error));
    EXPECT_TRUE(rt.isInstrument);
    EXPECT_FALSE(rt.graphHasOwnEnvelope);
}

TEST(PcofLoader, NodesGivenAsAnObjectLoadInMemberOrder) {
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(doc(R"("nodes":{"q":{"id":"first"},"a":{"id":"second"}},)" + kOut), error));
    ASSERT_EQ(rt.nodes.size(), 2u);
    EXPECT_EQ(rt.nodes[0].id, "first");
    EXPECT_EQ(rt.nodes[1].id, "second");
}

TEST(PcofLoader, OutputTerminalWithoutSourcesStillCounts) {
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(R"({"nodes":[],"terminals":{"outputs":[{"sources":[]}]}})", error)) << error;
    ASSERT_EQ(rt.outputTerminals.size(), 1u);
    EXPECT_TRUE(rt.outputTerminals[0].empty());
}

TEST(PcofLoader, MeterTapsResolveTheirBuffers) {
    GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(
        doc(R"("nodes":[{"id":"comp","outputs":[{"port":"out","bufferIdx":3},{"port":"gr","bufferIdx":4},{"port":"side","bufferIdx":5}]}],)"
            R"("terminals":{"inputs":[{"bufferIdx":1}],"outputs":[{"sources":[{"bufferIdx":3}]}]},)"
            R"("meterTaps":[{"node":"comp"},)"
            R"({"key":"in","terminal":"in"},)"
            R"({"key":"first","node":"comp","port":"nope"},)"
            R"({"key":"side","node":"comp","port":"side","grNodes":[{"node":"comp"},{"node":"comp","port":"zz"},{"node":"missing"}]},)"
            R"({"key":"lost","node":"nobody"}])"),
        error))
        << error;
    ASSERT_EQ(rt.meterTaps.size(), 3u);
    EXPECT_EQ(rt.meterTaps[0]->key, "in");
    EXPECT_EQ(rt.meterTaps[0]->bufferIdx, 1);
    EXPECT_EQ(rt.meterTaps[1]->key, "first");
    EXPECT_EQ(rt.meterTaps[1]->bufferIdx, 3);
    EXPECT_EQ(rt.meterTaps[2]->bufferIdx, 5);
    EXPECT_EQ(rt.meterTaps[2]->grBuffers, (std::vector<int>{4}));

    ASSERT_TRUE(rt.loadPcofText(doc(R"("nodes":[],"meterTaps":[{"key":"in","terminal":"in"}],)" + kOut), error));
    EXPECT_TRUE(rt.meterTaps.empty());
}

}  // namespace
