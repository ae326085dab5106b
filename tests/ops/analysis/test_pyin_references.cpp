// "pyin" against stored renders of its own output, so that work on its speed
// keeps what it tracks. At 44.1, 48 and 96 kHz it hears noise, sines at four
// pitches in turn, a sung-like tone (six harmonics, a vibrato of 50 cents at
// 5.5 Hz) and a note with silence around it, at its defaults and at each
// parameter's two ends (one at a time), for a second in 128-sample blocks.
//
// The outputs change only on the sample that completes a hop, and hold until
// the next: a test checks that they do, and stores one value per hop of each
// output ("f0", then "voicedProb", then "voicedFlag"), all of the render, in
// one file per case. A case passes while each output keeps
// 10 log10(sum (y - ref)^2 / sum ref^2) at or below -120 dB; a silent
// reference must render silent, and "voicedFlag" must match value for value
// (the decoded path voices the same hops). The worst figure of each output is
// printed and recorded as a property.
//
// To store the renders again after a deliberate change of what the op
// outputs, run the test with TS_PYIN_REFERENCE_WRITE=1 in the environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
constexpr double kSeconds = 1.0;
constexpr int kBlock = 128;
constexpr double kLimitDb = -120.0;
constexpr int kOutputs = 3;
constexpr const char* kOutputNames[kOutputs] = {"f0", "voicedProb", "voicedFlag"};

enum class Input { Noise, Sines, Sung, Note };
constexpr Input kInputs[] = {Input::Noise, Input::Sines, Input::Sung, Input::Note};

const char* nameOf(Input input) {
    switch (input) {
        case Input::Noise: return "noise";
        case Input::Sines: return "sines";
        case Input::Sung: return "sung";
        case Input::Note: return "note";
    }
    return "";
}

// Harmonics 1..count of a tone whose frequency follows hz(i), at amplitude
// amplitude / h, each harmonic's phase the running sum of its frequency.
template <class Frequency>
Signal harmonicTone(int length, double rate, int count, double amplitude, Frequency hz) {
    Signal s(static_cast<std::size_t>(length));
    double phase = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h <= count; ++h) v += amplitude / h * std::sin(h * phase);
        s[i] = static_cast<float>(v);
        phase += 2.0 * M_PI * hz(i) / rate;
    }
    return s;
}

Signal inputSignal(Input input, int length, double rate) {
    switch (input) {
        case Input::Noise: return noise(length, 0.5f, 11);
        case Input::Sines: {
            // Four pitches in turn, none on the centre of a 20-cent bin.
            constexpr double kPitches[] = {98.0, 261.6, 415.3, 784.0};
            Signal s;
            const int part = length / 4;
            for (int k = 0; k < 4; ++k) {
                const Signal tone = sine(k < 3 ? part : length - 3 * part, kPitches[k], rate, 0.4);
                s.insert(s.end(), tone.begin(), tone.end());
            }
            return s;
        }
        case Input::Sung:
            return harmonicTone(length, rate, 6, 0.3, [rate](std::size_t i) {
                const double t = static_cast<double>(i) / rate;
                return 196.0 * std::exp2(0.5 / 12.0 * std::sin(2.0 * M_PI * 5.5 * t));
            });
        case Input::Note: {
            // 0.25 s of silence, a 294 Hz note of 0.45 s with 10 ms fades, silence.
            Signal s(static_cast<std::size_t>(length), 0.0f);
            const int start = static_cast<int>(0.25 * rate), count = static_cast<int>(0.45 * rate);
            const int fade = static_cast<int>(0.01 * rate);
            const Signal tone = harmonicTone(count, rate, 3, 0.4, [](std::size_t) { return 294.0; });
            for (int i = 0; i < count; ++i) {
                const int edge = std::min(i, count - 1 - i);
                const double gain = edge < fade ? 0.5 - 0.5 * std::cos(M_PI * edge / fade) : 1.0;
                s[static_cast<std::size_t>(start + i)] = static_cast<float>(gain * tone[static_cast<std::size_t>(i)]);
            }
            return s;
        }
    }
    return {};
}

struct Setting {
    std::string name;
    ParamList params;
};

// The defaults, then each parameter's two ends.
std::vector<Setting> settings(double rate) {
    struct Range {
        const char* name;
        double lo, hi;
    };
    const Range ranges[] = {{"f0Min", 20, 500},     {"f0Max", 200, rate / 4}, {"windowMs", 10, 200},
                            {"hopMs", 1, 50},       {"prior", 0, 4},          {"yinTrust", 0, 1},
                            {"selfTrans", 0, 1},    {"lagFrames", 1, 64}};
    std::vector<Setting> all{{"defaults", {}}};
    for (const Range& r : ranges) {
        all.push_back({std::string(r.name) + "_min", {{r.name, r.lo}}});
        all.push_back({std::string(r.name) + "_max", {{r.name, r.hi}}});
    }
    return all;
}

// The hop in samples, as the op rounds it.
int hopOf(double rate, const ParamList& params) {
    float hopMs = 5.8f;
    for (const auto& [name, value] : params)
        if (std::string(name) == "hopMs") hopMs = static_cast<float>(value);
    return std::max(1, static_cast<int>(std::lround(static_cast<float>(rate) * hopMs * 0.001f)));
}

// One value per hop of each output, in turn: the value each analysis sets,
// read on the sample that completes its hop.
Signal perHop(const std::vector<Signal>& outputs, int hop) {
    Signal values;
    for (const Signal& out : outputs)
        for (std::size_t i = static_cast<std::size_t>(hop - 1); i < out.size(); i += static_cast<std::size_t>(hop))
            values.push_back(out[i]);
    return values;
}

// Whether every output holds its value from one hop's last sample to the sample before the next's.
bool holdsBetweenHops(const std::vector<Signal>& outputs, int hop) {
    for (const Signal& out : outputs)
        for (std::size_t i = 1; i < out.size(); ++i)
            if (static_cast<int>(i % static_cast<std::size_t>(hop)) != hop - 1 && bitsOf(out[i]) != bitsOf(out[i - 1]))
                return false;
    return true;
}

std::string referencePath(double rate, const Setting& s, Input input) {
    return storedRenderPath("ops/analysis/reference",
                            "pyin_" + std::to_string(static_cast<int>(rate)) + "_" + s.name + "_" + nameOf(input));
}

TEST(PyinReference, RendersTheStoredOutputs) {
    const bool write = writingStoredRenders("TS_PYIN_REFERENCE_WRITE");
    std::array<double, kOutputs> worstDb;
    worstDb.fill(-std::numeric_limits<double>::infinity());
    std::array<std::string, kOutputs> worstCase;
    int compared = 0;
    for (double rate : kRates) {
        const int length = static_cast<int>(std::lround(kSeconds * rate));
        for (const Setting& s : settings(rate)) {
            const int hop = hopOf(rate, s.params);
            for (Input input : kInputs) {
                SCOPED_TRACE(std::to_string(static_cast<int>(rate)) + " Hz, " + s.name + ", " + nameOf(input));
                const Signal x = inputSignal(input, length, rate);
                OpDriver op = preparedOp("pyin", rate, s.params);
                const std::vector<Signal> outputs = op.renderAll(length, {x.data()}, kBlock);
                ASSERT_TRUE(holdsBetweenHops(outputs, hop));
                const Signal values = perHop(outputs, hop);
                const StoredLayout layout{static_cast<int>(values.size()), 0};
                const std::string path = referencePath(rate, s, input);
                if (write) {
                    ASSERT_TRUE(storeRender(path, static_cast<int>(values.size()), layout, values)) << path;
                    continue;
                }
                Signal ref;
                ASSERT_TRUE(loadRender(path, static_cast<int>(values.size()), layout, ref))
                    << "no stored render of this length: " << path;
                const std::size_t hops = values.size() / kOutputs;
                for (int k = 0; k < kOutputs; ++k) {
                    SCOPED_TRACE(kOutputNames[k]);
                    const auto from = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(k) * hops);
                    const Signal now(values.begin() + from, values.begin() + from + static_cast<std::ptrdiff_t>(hops));
                    const Signal stored(ref.begin() + from, ref.begin() + from + static_cast<std::ptrdiff_t>(hops));
                    if (k == 2) {
                        EXPECT_EQ(now, stored) << "the voiced hops";
                    }
                    if (energy(stored) == 0.0) {
                        EXPECT_EQ(energy(now), 0.0) << "the stored output is silent";
                        continue;
                    }
                    const double db = differenceDb(now, stored);
                    EXPECT_LE(db, kLimitDb);
                    if (db > worstDb[static_cast<std::size_t>(k)]) {
                        worstDb[static_cast<std::size_t>(k)] = db;
                        worstCase[static_cast<std::size_t>(k)] =
                            std::to_string(static_cast<int>(rate)) + " Hz, " + s.name + ", " + nameOf(input);
                    }
                }
                ++compared;
            }
        }
    }
    if (write) return;
    for (int k = 0; k < kOutputs; ++k) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.1f", worstDb[static_cast<std::size_t>(k)]);
        RecordProperty(std::string("worstDb_") + kOutputNames[k], figure);
        std::printf("[ reference ] pyin %s: worst difference %s dB over %d renders (%s)\n", kOutputNames[k], figure,
                    compared, worstCase[static_cast<std::size_t>(k)].c_str());
    }
}

}  // namespace
