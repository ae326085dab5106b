#pragma once
// Small builders for graph documents in tests.

#include <string>

namespace tstest::pcof {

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

}  // namespace tstest::pcof
