#pragma once
// Small builders for graph documents in tests.

#include <sstream>
#include <string>

namespace tstest::pcof {

// An id or a name with a number ("x12"), appended piece by piece: GCC 12 at
// -O3 reads `"x" + std::to_string(i)` as an overlapping copy (-Wrestrict).
inline std::string numbered(const char* prefix, int i) {
    std::string text = prefix;
    text += std::to_string(i);
    return text;
}

inline std::string src(int idx) { return R"({"bufferIdx":)" + std::to_string(idx) + "}"; }

inline std::string in(const std::string& port, const std::string& sources) {
    return R"({"port":")" + port + R"(","sources":[)" + sources + "]}";
}

inline std::string out(const std::string& port, int idx) {
    return R"({"port":")" + port + R"(","bufferIdx":)" + std::to_string(idx) + "}";
}

inline std::string node(const std::string& id, const std::string& op, const std::string& inputs,
                        const std::string& outputs, const std::string& params = "{}") {
    return R"({"id":")" + id + R"(","op":")" + op + R"(","inputs":[)" + inputs + R"(],"outputs":[)" + outputs +
           R"(],"params":)" + params + "}";
}

// A document with `buffers` buffers, input terminal on buffer 0, one output
// terminal summing outputSources; extra is appended inside the root object.
inline std::string graph(int buffers, const std::string& nodes, const std::string& outputSources,
                         const std::string& extra = "") {
    std::string pool;
    for (int i = 0; i < buffers; ++i) pool += i ? ",0" : "0";
    return R"({"buffers":[)" + pool + R"(],"nodes":[)" + nodes +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[)" + outputSources + "]}]}" + extra +
           "}";
}

// An instrument voice graph whose level follows the MIDI source `source`
// (read by the op `sourceOp`): a sine at the note's pitch times 0.05 + 0.1 x
// the source, so -26.02 dB at 0 and -16.48 dB at 1. The built-in envelope
// shapes it (a 0.1 s attack and release).
inline std::string levelFollowsSourceGraph(const std::string& sourceOp, const std::string& source) {
    const std::string nodes =
        node("osc", "sineOsc", "", out("out", 1), R"({"freq":440})") + "," + node("src", sourceOp, "", out("out", 2)) +
        "," + node("lvl", "modScaleBias", in("in", src(2)), out("out", 3), R"({"scale":0.1,"bias":0.05})") + "," +
        node("vca", "combine", in("a", src(1)) + "," + in("b", src(3)), out("out", 4));
    return graph(5, nodes, src(4),
                 R"(,"instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}],)"
                 R"("midiSources":[{"nodeId":"src","source":")" + source + R"("}]})");
}

// The in-graph compressor: the "envelope" detector hears the input, the
// "tessaro" curve turns its level into a gain change, and "gain" applies that
// change to the input. Times in ms, levels in dB.
struct CompressorSettings {
    double thresholdDb = -18.0;
    double ratio = 4.0;
    double kneeDb = 6.0;
    double attackMs = 0.1;
    double releaseMs = 200.0;
};

inline std::string compressorGraph(const CompressorSettings& c = {}) {
    std::ostringstream detector, curve;
    detector << R"({"attack":)" << c.attackMs << R"(,"release":)" << c.releaseMs << "}";
    curve << R"({"thresholdDb":)" << c.thresholdDb << R"(,"ratio":)" << c.ratio << R"(,"kneeDb":)" << c.kneeDb << "}";
    return graph(4,
                 node("det", "envelope", in("in", src(0)), out("env", 1), detector.str()) + "," +
                     node("curve", "tessaro", in("env", src(1)), out("gr", 2), curve.str()) + "," +
                     node("vca", "gain", in("in", src(0)) + "," + in("gainMod", src(2)), out("out", 3)),
                 src(3));
}

}  // namespace tstest::pcof
