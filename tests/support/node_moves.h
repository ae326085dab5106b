#pragma once
// An op as the one node of a graph runtime, its settings moved as a host moves
// them: the parameters are listed in the document, so that a later write
// glides as the runtime glides it (a new value every 64-sample chunk), and
// each write is made before the block it names. The input terminal feeds the
// op's "in"; the sidechain terminal can feed one modulation input, stepped in
// the signal.
// What a move plays is held against the op's steady peaks at the settings it
// moves between, on the same input; what settings that never move play is
// pinned by a hash of every sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/param_orders.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace tstest {

// A host's write before the block that starts at sample `at`.
struct HostWrite {
    int at;
    const char* name;
    double value;
};

struct MovedNode {
    const char* key;
    ParamList params;               // listed in the document
    const char* modPort = nullptr;  // fed by the sidechain terminal
};

struct StereoSignal {
    Signal left, right;
};

inline std::string paramsJson(const ParamList& params) {
    std::ostringstream text;
    text.precision(17);
    text << '{';
    for (std::size_t i = 0; i < params.size(); ++i)
        text << (i ? "," : "") << '"' << params[i].first << "\":" << params[i].second;
    text << '}';
    return text.str();
}

// Buffer 0 is the input terminal, 1 the sidechain terminal, 2 the output.
inline std::string movedNodeDocument(const MovedNode& node) {
    using namespace pcof;
    // Appended piece by piece: GCC 12 at -O3 reads `"," + in(...)` as an overlapping copy (-Wrestrict).
    std::string inputs = in("in", src(0));
    if (node.modPort) {
        inputs += ',';
        inputs += in(node.modPort, src(1));
    }
    std::string document = R"({"buffers":[0,0,0],"nodes":[)";
    document += pcof::node("n", node.key, inputs, out("out", 2), paramsJson(node.params));
    document += R"(],"terminals":{"inputs":[{"bufferIdx":0}],"sidechains":[{"bufferIdx":1}],"outputs":[{"sources":[)";
    document += src(2);
    document += "]}]}}";
    return document;
}

// Renders `input` (both channels) in blocks of `block`; `mod` (empty: silence)
// reaches the modulation input.
inline StereoSignal renderMovedNode(const MovedNode& node, double fs, const Signal& input,
                                    const std::vector<HostWrite>& writes = {}, const Signal& mod = {},
                                    int block = 64) {
    tshost::GraphRuntime rt;
    std::string error;
    EXPECT_TRUE(rt.loadPcofText(movedNodeDocument(node), error)) << error;
    EXPECT_TRUE(rt.prepare(fs, 512, error)) << error;
    const int n = static_cast<int>(input.size());
    const Signal silence(input.size(), 0.0f);
    const Signal& side = mod.empty() ? silence : mod;
    StereoSignal out{Signal(input.size()), Signal(input.size())};
    auto next = writes.begin();
    for (int i = 0; i < n; i += block) {
        for (; next != writes.end() && next->at <= i; ++next) rt.setParam("n", next->name, next->value);
        const int m = std::min(block, n - i);
        rt.process(input.data() + i, input.data() + i, out.left.data() + i, out.right.data() + i, m,
                   side.data() + i, side.data() + i);
    }
    return out;
}

// FNV-1a over the bits of every sample, left then right.
inline uint64_t hashOf(const StereoSignal& s) {
    uint64_t h = 14695981039346656037ull;
    for (const Signal* channel : {&s.left, &s.right})
        for (float v : *channel) {
            uint32_t bits = bitsOf(v);
            for (int b = 0; b < 4; ++b, bits >>= 8) {
                h ^= bits & 0xffu;
                h *= 1099511628211ull;
            }
        }
    return h;
}

inline double peakOf(const StereoSignal& s, std::size_t from) {
    return std::max(peakAbs(s.left, from), peakAbs(s.right, from));
}

inline bool allFinite(const StereoSignal& s) { return allFinite(s.left) && allFinite(s.right); }

// What one move plays: the peak after it, and the loudest steady peak it is
// held against.
struct MovePeaks {
    double after = 0.0;
    double steady = 0.0;
    bool finite = true;
};

// `seconds` of noise at +-0.5; the subject (a parameter of the node, or its
// modulation input when `subject` names `node.modPort`) starts at `from` and
// moves to `to` halfway. The steady peaks are those of renders from reset at
// each setting, over the same second half of the same noise: at `from`, at
// `to` and, for a parameter, which glides, at nine values between.
inline MovePeaks measureMove(const MovedNode& node, const char* subject, double from, double to, double fs,
                             double seconds = 1.0) {
    const int length = static_cast<int>(seconds * fs);
    const int half = length / 2;
    const Signal input = noise(length, 0.5f, 11);
    const bool isInput = node.modPort && std::string(subject) == node.modPort;
    auto at = [&](double value) {
        MovedNode n = node;
        if (!isInput) n.params.emplace_back(subject, value);
        return n;
    };
    auto steadyPeak = [&](double value) {
        const Signal mod = isInput ? filled(length, static_cast<float>(value)) : Signal{};
        return peakOf(renderMovedNode(at(value), fs, input, {}, mod), static_cast<std::size_t>(half));
    };
    MovePeaks peaks;
    const int steps = isInput ? 1 : 10;
    for (int step = 0; step <= steps; ++step)
        peaks.steady = std::max(peaks.steady, steadyPeak(from + (to - from) * step / steps));
    StereoSignal moved;
    if (isInput) {
        Signal mod = filled(length, static_cast<float>(from));
        std::fill(mod.begin() + half, mod.end(), static_cast<float>(to));
        moved = renderMovedNode(at(from), fs, input, {}, mod);
    } else {
        moved = renderMovedNode(at(from), fs, input, {{half, subject, to}});
    }
    peaks.after = peakOf(moved, static_cast<std::size_t>(half));
    peaks.finite = allFinite(moved);
    return peaks;
}

// The rates every move is held at.
constexpr double kMoveRates[] = {44100.0, 48000.0, 96000.0};

struct MoveCase {
    ParamList fixed;      // the other settings, listed in the document
    const char* subject;  // a parameter, or the node's modulation input
    double from, to;
};

// Every move at every rate stays finite and within twice the loudest steady
// peak. A case whose subject is `modPort` steps that input.
inline void expectMovesWithinTwiceTheSteadyPeak(const char* key, const std::vector<MoveCase>& cases,
                                               const char* modPort = nullptr, double seconds = 1.0) {
    for (const MoveCase& c : cases)
        for (double fs : kMoveRates) {
            SCOPED_TRACE(testing::Message() << key << ' ' << paramsJson(c.fixed) << ' ' << c.subject << ' ' << c.from
                                            << " -> " << c.to << " at " << fs);
            const bool input = modPort && std::string(c.subject) == modPort;
            const MovePeaks p = measureMove({key, c.fixed, input ? modPort : nullptr}, c.subject, c.from, c.to, fs,
                                            seconds);
            EXPECT_TRUE(p.finite);
            EXPECT_LE(p.after, 2.0 * p.steady) << "steady " << p.steady;
        }
}

// A render stored before an op changed: one second of noise at +-0.5 through
// the node, with the writes made and the modulation input (if any) held at
// `modLevel`. Its hash must not change.
struct StoredRender {
    double fs;
    ParamList params;
    std::vector<HostWrite> writes;
    uint64_t hash;
    const char* modPort = nullptr;
    float modLevel = 0.0f;
};

inline void expectStoredRenders(const char* key, const std::vector<StoredRender>& table) {
    for (const StoredRender& r : table) {
        const int length = static_cast<int>(r.fs);
        const StereoSignal out = renderMovedNode({key, r.params, r.modPort}, r.fs, noise(length, 0.5f, 3), r.writes,
                                                 r.modPort ? filled(length, r.modLevel) : Signal{});
        const uint64_t now = hashOf(out);
        EXPECT_EQ(now, r.hash) << key << ' ' << paramsJson(r.params) << " at " << r.fs << " now stores 0x" << std::hex
                               << now;
    }
}

// Writes at multiples of 512 play the same in blocks of 64 and of 512.
inline void expectSameInBlocksOf64And512(const MovedNode& node, const std::vector<HostWrite>& writes) {
    const Signal x = noise(48128, 0.5f, 5);
    const StereoSignal a = renderMovedNode(node, 48000.0, x, writes, {}, 64);
    const StereoSignal b = renderMovedNode(node, 48000.0, x, writes, {}, 512);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

// Through the kernel table at every rate: the same writes before a block, in
// either order, play the same.
inline void expectSameWhateverTheOrderOfWrites(const char* key, const ParamList& start, const ParamList& writes) {
    const Signal x = noise(19200, 0.5f, 9);
    for (double fs : kMoveRates) {
        SCOPED_TRACE(testing::Message() << key << " at " << fs);
        std::vector<Signal> renders;
        for (const ParamList& order : bothOrders(writes)) {
            OpDriver op = preparedOp(key, fs, start);
            Signal out = op.render(6400, {x.data()});
            writeAll(op, order);
            Signal rest = op.render(12800, {x.data() + 6400});
            out.insert(out.end(), rest.begin(), rest.end());
            renders.push_back(out);
        }
        EXPECT_EQ(renders[0], renders[1]);
    }
}

}  // namespace tstest
