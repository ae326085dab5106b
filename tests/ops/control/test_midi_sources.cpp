/*
 * Exercises the six MIDI source ops along two paths. Most tests drive a lone op, where setting
 * "value" plays the part of the runtime. The last one loads a one-node graph and sends values
 * through setMidiSource, so that the binding by source name is covered too. Both paths share one
 * table of op keys, source names and defaults, and each op or graph is built afresh so that no
 * held value leaks into the next case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::filled;
using tstest::preparedOp;

// The key picks the op and the initial value is what it outputs before anything has been set.
struct Source {
    const char* key;
    const char* source;  // the name the runtime's MIDI-source call binds
    float initial;
};
// The runtime test indexes this table in step with its own arrays of names and values, so a new or
// moved row has to be matched there.
const Source kSources[] = {
    {"midiNoteSource", "note", 60.0f},          {"midiVelocitySource", "velocity", 1.0f},
    {"noteGateSource", "gate", 0.0f},           {"midiModWheelSource", "modWheel", 0.0f},
    {"midiPitchBendSource", "pitchBend", 0.0f}, {"midiAftertouchSource", "aftertouch", 0.0f},
};


TEST(MidiSources, OutputTheirDefaultUntilAValueIsSet) {
    for (const auto& s : kSources) {
        auto op = preparedOp(s.key);
        ASSERT_TRUE(op.registered()) << s.key;
        EXPECT_EQ(op.render(64), filled(64, s.initial)) << s.key;
    }
}

TEST(MidiSources, ClampTheValueToTheirRange) {
    struct Case {
        const char* key;
        double value;
        float expected;
    };
    // The range differs by source: notes run 0 to 127, pitch bend -2 to 2, the rest stop at 0 or
    // 1. 64.5 comes back unrounded, and 1e30 is finite, so it clamps instead of being dropped.
    const Case cases[] = {
        {"midiNoteSource", 200.0, 127.0f},      {"midiNoteSource", -4.0, 0.0f},
        {"midiNoteSource", 64.5, 64.5f},        {"midiVelocitySource", 1.7, 1.0f},
        {"midiVelocitySource", 0.35, 0.35f},    {"noteGateSource", 5.0, 1.0f},
        {"noteGateSource", -1.0, 0.0f},         {"midiModWheelSource", 0.25, 0.25f},
        {"midiModWheelSource", 1e30, 1.0f},     {"midiPitchBendSource", -3.0, -2.0f},
        {"midiPitchBendSource", 2.5, 2.0f},     {"midiPitchBendSource", -1.25, -1.25f},
        {"midiAftertouchSource", -1e30, 0.0f},  {"midiAftertouchSource", 0.9, 0.9f},
    };
    for (const auto& c : cases) {
        auto op = preparedOp(c.key);
        op.setParam("value", c.value);
        EXPECT_EQ(op.render(16), filled(16, c.expected)) << c.key << " value " << c.value;
    }
}

TEST(MidiSources, DropNonFiniteValuesAndOtherNames) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& s : kSources) {
        auto op = preparedOp(s.key);
        // 0.5 is inside the range of each source and differs from each default, so a clamped or
        // restored value could not pass for it.
        op.setParam("value", 0.5);
        for (double bad : {nan, inf, -inf}) op.setParam("value", bad);
        // Names must match exactly, case included. Had one of these been accepted, the output
        // would show 0.125.
        for (const char* other : {"valu", "values", "Value", "note", ""}) op.setParam(other, 0.125);
        EXPECT_EQ(op.render(16), filled(16, 0.5f)) << s.key;
    }
}

TEST(MidiSources, NewValueShowsAsAStepAtTheNextBlock) {
    auto op = preparedOp("midiModWheelSource");
    op.setParam("value", 0.2);
    auto first = op.render(32);
    op.setParam("value", 0.9);
    auto second = op.render(32);
    EXPECT_EQ(first, filled(32, 0.2f));
    EXPECT_EQ(second, filled(32, 0.9f)) << "no smoothing inside the block";
}

TEST(MidiSources, KeepTheirValueThroughResetAndNoteHooks) {
    for (const auto& s : kSources) {
        auto op = preparedOp(s.key);
        op.setParam("value", 1.0);
        op.reset();
        op.trigger();
        op.release();
        EXPECT_EQ(op.render(8), filled(8, 1.0f)) << s.key;
    }
}

// One graph per source: the op is bound to its own source name, and the
// runtime sends every source a different value; only the matching one lands.
TEST(MidiSources, RuntimeDeliversEachSourceToTheOpBoundToIt) {
    // The values are all different and within range, so a wrongly delivered one shows up and none
    // is altered by clamping.
    const double sent[] = {72.0, 0.8, 1.0, 0.3, -1.5, 0.6};
    const char* const names[] = {"note", "velocity", "gate", "modWheel", "pitchBend", "aftertouch"};
    for (int k = 0; k < 6; ++k) {
        const auto& s = kSources[k];
        SCOPED_TRACE(s.key);
        const std::string doc = std::string(R"({"buffers": [0], "nodes": [{"id": "src", "op": ")") + s.key +
                                R"(", "outputs": [{"port": "out", "bufferIdx": 0}]}],
            "terminals": {"outputs": [{"sources": [{"bufferIdx": 0}]}]},
            "instrument": {"midiSources": [{"nodeId": "src", "source": ")" + s.source + R"("}]}})";
        tshost::GraphRuntime rt;
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
        ASSERT_TRUE(rt.prepare(48000.0, 64, error)) << error;
        std::vector<float> left(64), right(64);
        rt.process(nullptr, nullptr, left.data(), right.data(), 64);
        // Before any source has been sent, the graph plays the op's default.
        EXPECT_EQ(left, filled(64, s.initial));

        for (int j = 0; j < 6; ++j) rt.setMidiSource(names[j], sent[j]);
        rt.reset();  // a new note resets the graph; the held values stay
        rt.process(nullptr, nullptr, left.data(), right.data(), 64);
        EXPECT_EQ(left, filled(64, static_cast<float>(sent[k])));
        EXPECT_EQ(right, left);
    }
}

}  // namespace
