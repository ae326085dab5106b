// "wsolaPitchShift" against stored renders of its own output, so that work on
// its speed keeps its sound and the grain offsets its search picks. Each case
// plays at 44.1, 48 and 96 kHz: noise, a sine, a saw, a click, steps and a
// tone at a quarter of the rate at the defaults and at both ends of the pitch
// range; noise at a few pitches between and at the dry end of the mix.
//
// The noise is stereo, each channel its own, so the search (on the mid
// signal) and the two channels' grains are held apart. The saw repeats every
// 100 samples exactly, so windows whole periods apart hold the same samples
// and the search meets exact ties (the lowest offset wins); the steps are a
// tone at half the sample rate and then a constant, where windows two samples
// apart, then all windows, hold the same samples. The tone at a quarter of
// the rate repeats every 4 samples but for the last bits at its zero
// crossings (sin(pi k) is not 0 in floating point), so windows 4 samples
// apart score alike but for their last bits: offsets that only the direct
// sums tell apart. The channels of these three carry the same noise with
// opposite signs, in multiples of 1/128, so that the mid signal is the saw,
// the steps or the tone (some of its last bits lost) while the grains cut
// from the channels tell tied offsets apart. The sine's period is not a whole
// number of samples, so its candidates one period apart score nearly alike.
// The click comes after silence: the search meets silent windows and a silent
// template. The sine and the click feed both channels alike.
//
// A case renders 6144 samples in 128-sample blocks; its whole render is
// stored (left, then right where the channels differ), since an offset picked
// differently anywhere changes the grains from there on. A case passes while
// 10 log10(sum (y - ref)^2 / sum ref^2) is at most -120 dB. The worst figure
// is recorded as the property "worstDb" and printed.
//
// To store the renders again after a deliberate change of sound, run the test
// with TS_WSOLA_REFERENCE_WRITE=1 in the environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"
#include "support/stored_render.h"

namespace {

using namespace tstest;

constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr int kFrames = 6144;
constexpr int kBlock = 128;
constexpr int kSawPeriod = 100;
constexpr int kClickAt = 3000;
constexpr int kStepAt = 3000;
constexpr double kLimitDb = -120.0;

enum class Input { Noise, Sine, Saw, Click, Steps, Quarter };

const char* nameOf(Input input) {
    switch (input) {
        case Input::Noise: return "noise";
        case Input::Sine: return "sine";
        case Input::Saw: return "saw";
        case Input::Click: return "click";
        case Input::Steps: return "steps";
        case Input::Quarter: return "quarter";
    }
    return "";
}

// Noise in multiples of 1/128 within +-0.25.
Signal coarseNoise() {
    Signal s = noise(kFrames, 1.0f, 13);
    for (float& v : s) v = std::round(v * 32.0f) / 128.0f;
    return s;
}

// The left and the right input: mid + side and mid - side.
std::vector<Signal> fedApart(const Signal& mid, const Signal& side) {
    Signal left(mid), right(mid);
    for (std::size_t i = 0; i < mid.size(); ++i) {
        left[i] += side[i];
        right[i] -= side[i];
    }
    return {left, right};
}

// The left and the right input.
std::vector<Signal> inputOf(Input input, double rate) {
    switch (input) {
        case Input::Noise: return {noise(kFrames, 0.5f, 11), noise(kFrames, 0.5f, 12)};
        case Input::Sine: {
            const Signal s = sine(kFrames, 440.0, rate, 0.5);
            return {s, s};
        }
        case Input::Saw: {
            Signal s(kFrames);
            for (int i = 0; i < kFrames; ++i)
                s[static_cast<std::size_t>(i)] = static_cast<float>(i % kSawPeriod - kSawPeriod / 2) / 128.0f;
            return fedApart(s, coarseNoise());
        }
        case Input::Click: {
            const Signal s = impulse(kFrames, kClickAt, 1.0f);
            return {s, s};
        }
        case Input::Steps: {
            Signal s(kFrames, 0.25f);
            for (int i = 0; i < kStepAt; i += 2) s[static_cast<std::size_t>(i)] = -0.25f;
            return fedApart(s, coarseNoise());
        }
        case Input::Quarter: return fedApart(sine(kFrames, rate / 4, rate, 0.5), coarseNoise());
    }
    return {};
}

struct Case {
    std::string setting;
    ParamList params;
    Input input;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (Input input : {Input::Noise, Input::Sine, Input::Saw, Input::Click, Input::Steps, Input::Quarter}) {
        all.push_back({"defaults", {}, input});
        all.push_back({"pitch_min", {{"pitch", -24.0}}, input});
        all.push_back({"pitch_max", {{"pitch", 24.0}}, input});
    }
    for (double pitch : {-12.0, -5.0, 7.0, 12.0})
        all.push_back({"pitch_" + std::to_string(static_cast<int>(pitch)), {{"pitch", pitch}}, Input::Noise});
    all.push_back({"mix_min", {{"mix", 0.0}}, Input::Noise});
    return all;
}

// The stored part: the whole left render, then the right one where the
// channels are fed apart.
Signal renderCase(const Case& c, double rate) {
    OpDriver op("wsolaPitchShift", rate, 2);
    for (const auto& [name, value] : c.params) op.setParam(name, value);
    op.reset();
    const std::vector<Signal> in = inputOf(c.input, rate);
    const std::vector<Signal> out = op.renderAll(kFrames, {in[0].data(), in[1].data()}, kBlock);
    Signal stored = out[0];
    if (in[0] != in[1]) stored.insert(stored.end(), out[1].begin(), out[1].end());
    return stored;
}

TEST(WsolaReference, RendersTheStoredOutputs) {
    const bool write = writingStoredRenders("TS_WSOLA_REFERENCE_WRITE");
    double worstDb = -std::numeric_limits<double>::infinity();
    int compared = 0;
    for (double rate : kRates) {
        for (const Case& c : cases()) {
            const std::string name =
                "wsolaPitchShift_" + std::to_string(static_cast<int>(rate)) + "_" + c.setting + "_" + nameOf(c.input);
            SCOPED_TRACE(name);
            const Signal now = renderCase(c, rate);
            ASSERT_TRUE(allFinite(now));
            EXPECT_GT(energy(now), 0.0);
            // The whole render is stored: it is no longer than head and tail.
            const StoredLayout layout{static_cast<int>(now.size()), 0};
            const std::string path = storedRenderPath("ops/pitch/reference", name);
            const int rendered = static_cast<int>(now.size());
            if (write) {
                ASSERT_TRUE(storeRender(path, rendered, layout, now)) << path;
                continue;
            }
            Signal ref;
            ASSERT_TRUE(loadRender(path, rendered, layout, ref)) << "no stored render of this length: " << path;
            const double db = differenceDb(now, ref);
            EXPECT_LE(db, kLimitDb);
            worstDb = std::max(worstDb, db);
            ++compared;
        }
    }
    if (write) return;
    char summary[32];
    std::snprintf(summary, sizeof summary, "%.1f", worstDb);
    RecordProperty("worstDb", summary);
    std::printf("[ reference ] wsolaPitchShift: worst difference %s dB over %d renders\n", summary, compared);
}

}  // namespace
