#pragma once
// Instrument documents for the processor tests, built from library ops whose
// output is known exactly: "constant" levels and the one-sample "z1" delay.

#include <string>

namespace tstest::processor {

inline std::string constNode(const std::string& id, double value, int outBuffer) {
    return R"({"id":")" + id + R"(","op":"constant","inputs":[],"outputs":[{"port":"out","bufferIdx":)" +
           std::to_string(outBuffer) + R"(}],"params":{"value":)" + std::to_string(value) + "}}";
}

// A voice graph whose note plays node `id`'s constant.
inline std::string constVoice(const std::string& id, double value) {
    return R"({"buffers":[0,1],"nodes":[)" + constNode(id, value, 1) +
           R"(],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]},"instrument":{"graphHasOwnEnvelope":true}})";
}

// A voice graph that stays silent (no note is ever played in most tests).
inline std::string silentVoice() { return constVoice("v", 0.0); }

// A voice graph that plays its external input through a one-sample delay
// ("z1", so the graph reports a latency of 1).
inline std::string inputVoice(bool delayed) {
    const std::string node =
        delayed ? R"({"id":"d","op":"z1","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],"outputs":[{"port":"out","bufferIdx":1}],"params":{}})"
                : R"({"id":"g","op":"gain","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],"outputs":[{"port":"out","bufferIdx":1}],"params":{"gainDb":0}})";
    return R"({"buffers":[0,1],"nodes":[)" + node +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]},"voiceInput":true,)"
           R"("instrument":{"graphHasOwnEnvelope":true}})";
}

// A post-effect graph that outputs a constant level whatever the voices play.
inline std::string constFx(const std::string& id, double value) {
    return R"({"buffers":[0,1],"nodes":[)" + constNode(id, value, 1) +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})";
}

inline std::string delayFx() {
    return R"({"buffers":[0,1],"nodes":[{"id":"fd","op":"z1","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],"outputs":[{"port":"out","bufferIdx":1}],"params":{}}],)"
           R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})";
}

inline std::string split(const std::string& voice, const std::string& fx, const std::string& extra = "") {
    return R"({"tsSplit":1,"voice":)" + voice + (fx.empty() ? "" : R"(,"fx":)" + fx) + extra + "}";
}

// An engine whose whole output is the constant `value` from node `id`.
inline std::string constEngine(const std::string& id, double value) { return split(silentVoice(), constFx(id, value)); }

}  // namespace tstest::processor
