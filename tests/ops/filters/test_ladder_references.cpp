// The four-pole ladder low-passes against stored renders of their own output,
// so that work on their speed keeps their sound. Each op of referenceOps()
// plays at 44.1, 48 and 96 kHz: noise, a saw and a click at its defaults and
// at its top resonance (where it self-oscillates, if it can); noise at each
// parameter's two ends (one at a time); and, where it has a cutoff modulation
// input, noise and the saw with that input moving, since the modulated path is
// code of its own. Another op joins with a row of that table.
//
// A case renders 0.5 s in 512-sample blocks as a stereo node, both channels
// fed alike and each held to the one stored render. Stored are its first 1024
// samples (the click's ring, the first block edges) and its last 2048 (where
// drift in a self-oscillation has grown most), as support/stored_render.h
// stores them. A case passes while 10 log10(sum (y - ref)^2 / sum ref^2)
// over the stored samples is at most -120 dB; a silent reference must render
// silent. The worst figure of each op is recorded as the property "worstDb"
// and printed.
//
// A case may be chaotic: the op, forced while it self-oscillates, carries a
// change of one ulp in one input sample to a difference of a few dB by the
// end of the render, so no rewrite that rounds differently can hold its
// waveform there. A case is taken for chaotic only when the op as built shows
// it: a render with one input sample moved by one ulp differs from the render
// itself by more than the limit over the stored tail. Such a case holds its
// head (before the difference has grown) to the limit, and its tail to what a
// listener hears: its level within kChaoticLevelDb and its strongest line
// within kChaoticPitch of the stored render's. (Renders of the op with one
// input sample moved by an ulp, at 51 places through the render, spread by
// 2 to 3 dB in level and by 10% in the frequency of that line, 1001 to 1109 Hz
// in "cem3320Filter" at 44.1 kHz; a few put their strongest line near 108 Hz.)
//
// To store the renders again after a deliberate change of sound, run the test
// with TS_LADDER_REFERENCE_WRITE=1 in the environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"
#include "support/stored_render.h"

namespace {

using namespace tstest;

constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr double kSeconds = 0.5;
constexpr int kBlock = 512;
constexpr StoredLayout kStored{1024, 2048};
constexpr double kLimitDb = -120.0;
// A click into a self-oscillating op still rings above kRingingDb at the end,
// less than kRingDropDb below its level a quarter of the render earlier. (The
// diode ladder's top Q sits on the threshold of its linearised loop: its ring
// settles near -60 dBFS and falls by 2 dB a second at most; at Q 15 it falls
// by more than 10 dB a second.)
constexpr double kRingingDb = -70.0, kRingDropDb = 1.0;
constexpr double kChaoticLevelDb = 3.0, kChaoticPitch = 0.1;
// The input samples moved by one ulp to tell a chaotic case.
constexpr int kNudgedSamples[] = {100, 5000};

// One end of a parameter's range at a time. `needsModulation`: the parameter
// acts only on the modulation input, so its ends play with that input moving.
struct ParamRange {
    const char* name;
    double lo, hi;
    bool needsModulation = false;
};

struct ReferenceOp {
    const char* key;
    std::vector<ParamRange> ranges;
    ParamList topResonance;          // resonance or Q at its top
    bool selfOscillates;             // whether a click rings on there
    const char* modInput = nullptr;  // the cutoff modulation port, if any
    ParamList modulated = {};        // what lets the modulation input act
    double modAmplitude = 0.0;       // of the 2 Hz sine fed to modInput
};

// The forward-Euler ladders ("otaLadder", "ssm2040Filter") reach a feedback
// of 4 at their top resonance; their discrete loop needs more to oscillate
// (4.6 at a cutoff of 1 kHz, 5.3 at 2 kHz, at 48 kHz), so there they ring
// down. "cem3320Filter" self-oscillates already at its defaults (feedback
// 5.4), and fed the saw at 44.1 and 48 kHz it is chaotic: one ulp less in one
// input sample makes a difference of -2 dB and -7 dB by the end.
// Values past a range's end play that end: the ladder's cutoff is designed at
// most at half the oversampled rate less 100 Hz and the OTA ladder's at 0.49
// fs, whatever the rate. The ladder leaves its drive and trim unbounded; the
// table plays them over 0 .. 8 and -24 .. +12 dB. A drive of 0 (and the OTA
// ladder's trim of 0) renders silence.
const std::vector<ReferenceOp>& referenceOps() {
    static const std::vector<ReferenceOp> ops{
        {"ladder",
         {{"cutoff", 20, 1e6}, {"resonance", 0, 1.2}, {"drive", 0, 8}, {"trim", -24, 12}},
         {{"resonance", 1.2}},
         true},
        {"diodeLadder",
         {{"normFreq", 0, 1}, {"Q", 0.7, 20}, {"drive", 0, 1}, {"trim", -24, 12}, {"fmDepth", 0, 1, true}},
         {{"Q", 20}},
         true,
         "cv",
         {{"fmDepth", 0.3}},
         1.0},
        {"otaLadder",
         {{"cutoff", 20, 1e6}, {"resonance", 0, 1}, {"drive", 0.5, 4}, {"trim", 0, 4}},
         {{"resonance", 1}},
         false,
         "cutoffMod",
         {},
         2.0},
        {"cem3320Filter",
         {{"cutoff", 20, 20000}, {"resonance", 0, 1}, {"drive", 0, 4}, {"compensation", 0, 1}},
         {{"resonance", 1}},
         true,
         "cutoffMod",
         {},
         2.0},
        {"ssm2040Filter",
         {{"cutoff", 20, 20000}, {"resonance", 0, 1}, {"drive", 0, 4}},
         {{"resonance", 1}},
         false,
         "cutoffMod",
         {},
         2.0},
    };
    return ops;
}

enum class Input { Noise, Saw, Click };

const char* nameOf(Input input) {
    switch (input) {
        case Input::Noise: return "noise";
        case Input::Saw: return "saw";
        case Input::Click: return "click";
    }
    return "";
}

Signal inputSignal(Input input, int length, double rate) {
    switch (input) {
        case Input::Noise: return noise(length, 0.5f, 11);
        case Input::Saw: {
            // A plain 110 Hz ramp from -0.5 to 0.5, aliases and all.
            Signal s(static_cast<std::size_t>(length));
            for (std::size_t i = 0; i < s.size(); ++i) {
                const double cycles = 110.0 * static_cast<double>(i) / rate;
                s[i] = static_cast<float>(cycles - std::floor(cycles) - 0.5);
            }
            return s;
        }
        case Input::Click: return impulse(length, 0, 1.0f);
    }
    return {};
}

struct Case {
    std::string name;
    ParamList params;
    Input input;
    bool modulated = false;
    bool ringsOn = false;  // a click that must still ring at the end
};

bool sameSetting(const ParamList& a, const ParamList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return std::strcmp(x.first, y.first) == 0 && x.second == y.second;
    });
}

std::vector<Case> casesOf(const ReferenceOp& op) {
    std::vector<Case> cases;
    for (Input input : {Input::Noise, Input::Saw, Input::Click}) {
        cases.push_back({std::string("defaults_") + nameOf(input), {}, input});
        cases.push_back({std::string("topResonance_") + nameOf(input), op.topResonance, input, false,
                         op.selfOscillates && input == Input::Click});
    }
    for (const ParamRange& range : op.ranges) {
        for (const bool top : {false, true}) {
            const ParamList params{{range.name, top ? range.hi : range.lo}};
            // The top resonance already meets the noise.
            if (sameSetting(params, op.topResonance) && !range.needsModulation) continue;
            cases.push_back({std::string(range.name) + (top ? "_max" : "_min") + "_noise", params, Input::Noise,
                             range.needsModulation});
        }
    }
    if (op.modInput != nullptr)
        for (Input input : {Input::Noise, Input::Saw})
            cases.push_back({std::string("modulated_") + nameOf(input), op.modulated, input, true});
    return cases;
}

int portIndex(const OpDriver& op, const char* port) {
    const auto& ports = op.info().inPorts;
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (ports[i] == port) return static_cast<int>(i);
    throw std::runtime_error(std::string("no input port ") + port);
}

// Renders the case as the runtime renders a stereo node, both channels fed
// alike: whether the op steps its two instances apart or together, each side
// must match the one stored render. Returns the left and the right output.
// `nudgeAt`: the input sample moved by one ulp (toward zero, or off zero), or -1.
std::vector<Signal> renderCase(const ReferenceOp& ref, const Case& c, double rate, int nudgeAt = -1) {
    const int length = static_cast<int>(std::lround(kSeconds * rate));
    OpDriver op(ref.key, rate, 2);
    for (const auto& [name, value] : c.params) op.setParam(name, value);
    op.reset();
    Signal input = inputSignal(c.input, length, rate);
    if (nudgeAt >= 0) {
        float& x = input[static_cast<std::size_t>(nudgeAt)];
        x = x == 0.0f ? std::nextafter(0.0f, 1.0f) : std::nextafter(x, 0.0f);
    }
    const Signal modulation = sine(length, 2.0, rate, ref.modAmplitude);
    const int perSide = op.inputCount() / 2;
    std::vector<const float*> in(static_cast<std::size_t>(op.inputCount()), nullptr);
    for (int side = 0; side < 2; ++side) {
        in[static_cast<std::size_t>(side * perSide + portIndex(op, "in"))] = input.data();
        if (c.modulated) in[static_cast<std::size_t>(side * perSide + portIndex(op, ref.modInput))] = modulation.data();
    }
    return op.renderAll(length, in, kBlock);
}

std::string referencePath(const std::string& key, double rate, const Case& c) {
    return storedRenderPath("ops/filters/reference", key + "_" + std::to_string(static_cast<int>(rate)) + "_" + c.name);
}

// Whether the op carries a one-ulp change of one input sample past the limit
// by the end of the render.
bool chaotic(const ReferenceOp& op, const Case& c, double rate, const Signal& render) {
    const Signal tail = kStored.tailOf(kStored.of(render));
    for (int at : kNudgedSamples)
        if (differenceDb(kStored.tailOf(kStored.of(renderCase(op, c, rate, at)[0])), tail) > kLimitDb) return true;
    return false;
}

void PrintTo(const ReferenceOp& op, std::ostream* os) { *os << op.key; }

class LadderReference : public ::testing::TestWithParam<ReferenceOp> {};

TEST_P(LadderReference, RendersTheStoredOutputs) {
    const ReferenceOp& op = GetParam();
    const bool write = writingStoredRenders("TS_LADDER_REFERENCE_WRITE");
    double worstDb = -std::numeric_limits<double>::infinity();
    int compared = 0;
    for (double rate : kRates) {
        for (const Case& c : casesOf(op)) {
            SCOPED_TRACE(std::string(op.key) + " at " + std::to_string(static_cast<int>(rate)) + " Hz, " + c.name);
            const std::vector<Signal> sides = renderCase(op, c, rate);
            const Signal& left = sides[0];
            ASSERT_TRUE(allFinite(left));
            if (c.ringsOn) {
                const std::size_t tail = static_cast<std::size_t>(kStored.tail);
                const double endDb = rmsDb(left, left.size() - tail);
                EXPECT_GT(endDb, kRingingDb) << "the click still rings at the end";
                EXPECT_GT(endDb, rmsDb(left, left.size() / 2 - tail, left.size() / 2) - kRingDropDb)
                    << "the ring holds its level";
            }
            const std::string path = referencePath(op.key, rate, c);
            const int rendered = static_cast<int>(left.size());
            if (write) {
                ASSERT_EQ(sides[1], left) << "both channels render alike";
                ASSERT_TRUE(storeRender(path, rendered, kStored, kStored.of(left))) << path;
                continue;
            }
            Signal ref;
            ASSERT_TRUE(loadRender(path, rendered, kStored, ref)) << "no stored render of this length and layout: " << path;
            if (energy(ref) != 0.0 && differenceDb(kStored.of(left), ref) > kLimitDb &&
                chaotic(op, c, rate, left)) {
                for (const Signal& side : sides) {
                    const Signal now = kStored.of(side);
                    EXPECT_LE(differenceDb(kStored.headOf(now), kStored.headOf(ref)), kLimitDb)
                        << "the head of a chaotic case";
                    EXPECT_NEAR(rmsDb(kStored.tailOf(now)), rmsDb(kStored.tailOf(ref)), kChaoticLevelDb)
                        << "its tail's level";
                    const double lineHz = strongestLine(kStored.tailOf(ref), rate).hz;
                    EXPECT_NEAR(strongestLine(kStored.tailOf(now), rate).hz, lineHz, kChaoticPitch * lineHz)
                        << "its tail's strongest line";
                }
                std::printf("[ reference ] %s at %d Hz, %s: chaotic, held by its head and its tail's measures\n",
                            op.key, static_cast<int>(rate), c.name.c_str());
                continue;
            }
            for (const Signal& side : sides) {
                const Signal now = kStored.of(side);
                if (energy(ref) == 0.0) {
                    EXPECT_EQ(energy(now), 0.0) << "the stored render is silent";
                    continue;
                }
                const double db = differenceDb(now, ref);
                EXPECT_LE(db, kLimitDb);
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

INSTANTIATE_TEST_SUITE_P(FourPoleLadders, LadderReference, ::testing::ValuesIn(referenceOps()),
                         [](const ::testing::TestParamInfo<ReferenceOp>& info) { return std::string(info.param.key); });

}  // namespace
