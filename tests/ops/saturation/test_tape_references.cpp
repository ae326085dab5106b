// The Jiles-Atherton tape ops against stored renders of their own output, so
// that work on the solver's speed keeps their sound. Each case plays at 44.1,
// 48 and 96 kHz: noise, a sine and a click at the defaults and with every
// parameter at the top of its range; noise at each parameter's two ends (one
// at a time); "tapeHysteresis" also at its narrowest, hardest-driven loop,
// and "tapeMachine" in both modes and across a change of mode each way (the
// 30 ms fade runs both models).
//
// A case renders 0.3 s in 256-sample blocks as a stereo node after a reset.
// "tapeHysteresis" has both instances fed alike, each side held to the one
// stored render; "tapeMachine" has its two channels fed differently (its
// width mixes them), each side held to a render of its own. Stored are the
// first 1024 samples and the last 2048, as support/stored_render.h stores
// them. A case passes while 10 log10(sum (y - ref)^2 / sum ref^2) over the
// stored samples is at most -120 dB; a silent reference must render silent.
// A reference below kResidueDb (-100 dBFS) holds no sound but the residue of
// the arithmetic: with "drive" 0, "tapeHysteresis" plays the bias alone, and
// all that passes its DC blocker is the end of the warm-up's DC decay (-118
// to -152 dBFS over the first 1024 samples) and rounding noise near
// -212 dBFS, which any reordering of the solver's operations draws anew.
// Such a case is held by the level of its difference, at most
// kResidueDifferenceDb. The worst figure of each op over its sounding cases
// is recorded as the property "worstDb" and printed.
//
// To store the renders again after a deliberate change of sound, run the test
// with TS_TAPE_REFERENCE_WRITE=1 in the environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"
#include "support/stored_render.h"

namespace {

using namespace tstest;

constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr double kSeconds = 0.3;
constexpr int kBlock = 256;
constexpr StoredLayout kStored{1024, 2048};
constexpr double kLimitDb = -120.0;
constexpr double kResidueDb = -100.0, kResidueDifferenceDb = -200.0;
// Where a change of mode falls, in blocks, for the mode-change cases.
constexpr int kFirstSwitchBlock = 20, kSecondSwitchBlock = 40;

// One end of a parameter's range at a time; values past an end play that end.
struct ParamRange {
    const char* name;
    double lo, hi;
};

struct ReferenceOp {
    const char* key;
    ParamList base;  // what every case of the op starts from
    std::vector<ParamRange> ranges;
    std::vector<std::pair<const char*, ParamList>> settings;  // named settings met by noise, sine and click
    bool stereoFed;  // the two channels fed different signals, each side stored
};

const std::vector<ReferenceOp>& referenceOps() {
    static const std::vector<ReferenceOp> ops{
        {"tapeHysteresis",
         {},
         {{"drive", 0, 10}, {"bias", 0, 10}, {"width", 0.2, 3}, {"tone", 1000, 1e6}, {"trim", 0, 4}},
         {{"defaults", {}},
          {"top", {{"drive", 10}, {"bias", 10}, {"width", 3}, {"tone", 1e6}, {"trim", 4}}},
          {"narrow", {{"drive", 10}, {"bias", 10}, {"width", 0.2}}}},
         false},
        {"tapeMachine",
         {{"mode", 1}},
         {{"drive", 0, 10},
          {"bias", 0, 10},
          {"width", 0, 2},
          {"bumpHz", 10, 1e6},
          {"bumpDb", -12, 12},
          {"bumpQ", 0.1, 10},
          {"hfHz", 200, 1e6},
          {"trim", 0, 4}},
         {{"defaults", {}},
          {"top",
           {{"drive", 10}, {"bias", 10}, {"width", 2}, {"bumpHz", 1e6}, {"bumpDb", 12}, {"bumpQ", 10},
            {"hfHz", 1e6}, {"trim", 4}}},
          {"curve", {{"mode", 0}}}},
         true},
    };
    return ops;
}

enum class Input { Noise, Sine, Click };

const char* nameOf(Input input) {
    switch (input) {
        case Input::Noise: return "noise";
        case Input::Sine: return "sine";
        case Input::Click: return "click";
    }
    return "";
}

// The signal of one side; the right side differs from the left (another seed,
// a fifth higher, a later click).
Signal inputSignal(Input input, int length, double rate, int side) {
    switch (input) {
        case Input::Noise: return noise(length, 0.5f, 11 + static_cast<unsigned>(side));
        case Input::Sine: return sine(length, side == 0 ? 220.0 : 330.0, rate, 0.5);
        case Input::Click: return impulse(length, 100 * side, 1.0f);
    }
    return {};
}

struct Case {
    std::string name;
    ParamList params;
    Input input;
    // Mode values set at kFirstSwitchBlock and kSecondSwitchBlock; none when empty.
    std::vector<double> modeSwitches = {};
};

std::vector<Case> casesOf(const ReferenceOp& op) {
    std::vector<Case> cases;
    for (const auto& [name, params] : op.settings)
        for (Input input : {Input::Noise, Input::Sine, Input::Click})
            cases.push_back({std::string(name) + "_" + nameOf(input), params, input});
    for (const ParamRange& range : op.ranges)
        for (const bool top : {false, true})
            cases.push_back({std::string(range.name) + (top ? "_max" : "_min") + "_noise",
                             {{range.name, top ? range.hi : range.lo}},
                             Input::Noise});
    if (op.stereoFed) {
        cases.push_back({"modeOnOff_noise", {{"mode", 0}}, Input::Noise, {1, 0}});
        cases.push_back({"modeOffOn_sine", {}, Input::Sine, {0, 1}});
    }
    return cases;
}

// Renders the case as the runtime renders a stereo node; returns the left
// and the right output.
std::vector<Signal> renderCase(const ReferenceOp& ref, const Case& c, double rate) {
    const int length = static_cast<int>(std::lround(kSeconds * rate));
    OpDriver op(ref.key, rate, 2);
    for (const auto& [name, value] : ref.base) op.setParam(name, value);
    for (const auto& [name, value] : c.params) op.setParam(name, value);
    op.reset();
    const Signal left = inputSignal(c.input, length, rate, 0);
    const Signal right = ref.stereoFed ? inputSignal(c.input, length, rate, 1) : left;
    std::vector<Signal> sides(2);
    int done = 0;
    for (int block = 0; done < length; ++block) {
        const std::size_t switchAt = block == kFirstSwitchBlock ? 0 : block == kSecondSwitchBlock ? 1 : 2;
        if (switchAt < c.modeSwitches.size()) op.setParam("mode", c.modeSwitches[switchAt]);
        const int n = std::min(kBlock, length - done);
        const auto out = op.renderAll(n, {left.data() + done, right.data() + done}, n);
        for (int side = 0; side < 2; ++side) sides[side].insert(sides[side].end(), out[side].begin(), out[side].end());
        done += n;
    }
    return sides;
}

std::string referencePath(const ReferenceOp& op, double rate, const Case& c, int side) {
    std::string name = std::string(op.key) + "_" + std::to_string(static_cast<int>(rate)) + "_" + c.name;
    if (op.stereoFed) name += side == 0 ? "_left" : "_right";
    return storedRenderPath("ops/saturation/reference", name);
}

void PrintTo(const ReferenceOp& op, std::ostream* os) { *os << op.key; }

class TapeReference : public ::testing::TestWithParam<ReferenceOp> {};

TEST_P(TapeReference, RendersTheStoredOutputs) {
    const ReferenceOp& op = GetParam();
    const bool write = writingStoredRenders("TS_TAPE_REFERENCE_WRITE");
    double worstDb = -std::numeric_limits<double>::infinity();
    int compared = 0;
    for (double rate : kRates) {
        for (const Case& c : casesOf(op)) {
            SCOPED_TRACE(std::string(op.key) + " at " + std::to_string(static_cast<int>(rate)) + " Hz, " + c.name);
            const std::vector<Signal> sides = renderCase(op, c, rate);
            const int rendered = static_cast<int>(sides[0].size());
            if (!op.stereoFed) {
                ASSERT_EQ(sides[1], sides[0]) << "both instances render alike";
            }
            for (int side = 0; side < 2; ++side) {
                ASSERT_TRUE(allFinite(sides[side]));
                const std::string path = referencePath(op, rate, c, op.stereoFed ? side : 0);
                const Signal now = kStored.of(sides[side]);
                if (write) {
                    if (op.stereoFed || side == 0) {
                        ASSERT_TRUE(storeRender(path, rendered, kStored, now)) << path;
                    }
                    continue;
                }
                Signal ref;
                ASSERT_TRUE(loadRender(path, rendered, kStored, ref))
                    << "no stored render of this length and layout: " << path;
                if (energy(ref) == 0.0) {
                    EXPECT_EQ(energy(now), 0.0) << "the stored render is silent";
                    continue;
                }
                if (rmsDb(ref) < kResidueDb) {
                    Signal difference(now.size());
                    for (std::size_t i = 0; i < now.size(); ++i) difference[i] = now[i] - ref[i];
                    EXPECT_LT(rmsDb(difference), kResidueDifferenceDb) << "side " << side << ", a reference of residue";
                    continue;
                }
                const double db = differenceDb(now, ref);
                EXPECT_LE(db, kLimitDb) << "side " << side;
                worstDb = std::max(worstDb, db);
                ++compared;
            }
        }
    }
    if (write) return;
    char summary[96];
    std::snprintf(summary, sizeof summary, "%.1f", worstDb);
    RecordProperty("worstDb", summary);
    std::printf("[ reference ] %s: worst difference %s dB over %d sounding renders (left and right)\n", op.key,
                summary, compared);
}

INSTANTIATE_TEST_SUITE_P(TapeSolvers, TapeReference, ::testing::ValuesIn(referenceOps()),
                         [](const ::testing::TestParamInfo<ReferenceOp>& info) { return std::string(info.param.key); });

}  // namespace
