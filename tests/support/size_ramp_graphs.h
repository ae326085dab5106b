#pragma once
// Graphs of the ops whose memory follows a size, for renders that move that
// size while the runtime plays: a chain of spectrum-stream nodes, or one node
// on the input, with the size's name and the value the document builds with
// and the one written later.

#include <string>
#include <utility>
#include <vector>

#include "support/pcof_builder.h"

namespace tstest {

struct SizeRamp {
    const char* name;
    std::string document;
    std::vector<const char*> nodes;  // the nodes whose size moves together
    const char* param;
    double built, other;
};

// Output ports wired to buffers from `first` on.
inline std::string wiredOutputs(const std::vector<const char*>& ports, int first) {
    std::string wired;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) wired += ',';
        wired += pcof::out(ports[i], first + static_cast<int>(i));
    }
    return wired;
}

// Spectrum-stream nodes in a row from the input, each built with "size"
// `built` and its own settings: the first takes the input, each next one the
// spectrum before; the last one's first output is heard.
inline SizeRamp streamChain(const char* name, const std::vector<std::pair<const char*, std::vector<const char*>>>& ops,
                            const std::string& settings, int built, int other) {
    using namespace pcof;
    static const char* const kIds[] = {"a", "b", "c"};
    std::string nodes, inputs = in("in", src(0));
    std::vector<const char*> ids;
    int buffer = 1;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto& [op, ports] = ops[i];
        if (i) nodes += ',';
        nodes += node(kIds[i], op, inputs, wiredOutputs(ports, buffer),
                      "{\"size\":" + std::to_string(built) + settings + "}");
        ids.push_back(kIds[i]);
        inputs = in("real", src(buffer)) + "," + in("imag", src(buffer + 1));
        buffer += static_cast<int>(ports.size());
    }
    const int heard = buffer - static_cast<int>(ops.back().second.size());
    return {name, graph(buffer, nodes, src(heard)), ids, "size", static_cast<double>(built), static_cast<double>(other)};
}

// One node "n" on the input, its first output heard.
inline SizeRamp oneNode(const char* op, const std::vector<const char*>& ports, const char* param, double built,
                        double other, const std::string& settings = "") {
    using namespace pcof;
    const std::string params = "{\"" + std::string(param) + "\":" + std::to_string(built) + settings + "}";
    const int buffers = static_cast<int>(ports.size()) + 1;
    return {op, graph(buffers, node("n", op, in("in", src(0)), wiredOutputs(ports, 1), params), src(1)), {"n"}, param,
            built, other};
}

}  // namespace tstest
