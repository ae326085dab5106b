// "yin", "pyin" and "goertzel": readings of tones, sawtooths, noise and
// silence, their sizes and clamps, the shared YIN core and pYIN's priors, and
// libaubio's YIN as the oracle of the tracked pitch on steady tones.

#include <gtest/gtest.h>

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ops/analysis/pyin_tables.h"
#include "ops/analysis/yin_difference.h"
#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;

TEST(Goertzel, ReadsTheAmplitudeOfAWholeNumberOfCyclesPerBlock) {
    OpDriver op = preparedOp("goertzel", kFs, {{"freq", 937.5}});
    EXPECT_EQ(op.latency(), 512);
    const Signal x = sine(2048, 937.5, kFs, 0.5);
    const Signal mag = op.render(2048, {x.data()}, 128);
    EXPECT_EQ(peakAbs(mag, 0, 511), 0.0);
    EXPECT_NEAR(mag[511], 0.5, 1e-4);
    EXPECT_NEAR(mag.back(), 0.5, 1e-4);
    // 1000 Hz is 32/3 cycles per block: close to the amplitude, not exact.
    OpDriver leaky = preparedOp("goertzel", kFs);
    const Signal y = sine(2048, 1000.0, kFs, 0.5);
    const float reading = leaky.render(2048, {y.data()}, 128).back();
    EXPECT_NEAR(reading, 0.5, 0.1);
    EXPECT_GT(std::fabs(reading - 0.5), 1e-3);
}

TEST(Goertzel, BlockLengthAndFrequencyClamp) {
    struct Case {
        double blockN;
        int latency;
    };
    for (const Case& c : {Case{10.0, 16}, Case{10000.0, 8192}, Case{100.5, 101}}) {
        OpDriver op = preparedOp("goertzel", kFs, {{"blockN", c.blockN}});
        EXPECT_EQ(op.latency(), c.latency);
    }
    // Above Nyquist reads as Nyquist: an alternating signal of amplitude 0.25
    // gives 2 |sum| / N = 0.5 on a 2-periodic input.
    OpDriver op = preparedOp("goertzel", kFs, {{"freq", 1e6}, {"blockN", 64}});
    Signal alt(128);
    for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = (i % 2 ? -0.25f : 0.25f);
    EXPECT_NEAR(op.render(128, {alt.data()}).back(), 0.5, 1e-3);
}

// aubio's YIN over the same steady tone: its pitch after a second of it.
double aubioYinHz(const Signal& x, double fs) {
    const uint_t window = 2048, hop = 512;
    std::unique_ptr<aubio_pitch_t, void (*)(aubio_pitch_t*)> pitch(
        new_aubio_pitch("yin", window, hop, static_cast<uint_t>(fs)), del_aubio_pitch);
    aubio_pitch_set_unit(pitch.get(), "Hz");
    std::unique_ptr<fvec_t, void (*)(fvec_t*)> in(new_fvec(hop), del_fvec), out(new_fvec(1), del_fvec);
    for (std::size_t from = 0; from + hop <= x.size(); from += hop) {
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(from), hop, in->data);
        aubio_pitch_do(pitch.get(), in.get(), out.get());
    }
    return out->data[0];
}

TEST(Yin, SteadyTonesAgreeWithAubio) {
    for (double hz : {80.0, 110.0, 220.0, 330.0, 440.0, 660.0, 880.0}) {
        SCOPED_TRACE(hz);
        const Signal x = sine(static_cast<int>(kFs), hz, kFs, 0.5);
        const auto outs = preparedOp("yin", kFs).renderAll(static_cast<int>(x.size()), {x.data()}, 128);
        const double aubio = aubioYinHz(x, kFs);
        EXPECT_NEAR(outs[0].back(), aubio, 0.005 * aubio);
        EXPECT_NEAR(outs[0].back(), hz, 0.005 * hz);
        EXPECT_GT(outs[1].back(), 0.9f);
    }
}

TEST(Yin, SilentUntilTheFirstAnalysisAndOnSilence) {
    OpDriver op = preparedOp("yin", kFs);
    EXPECT_EQ(op.latency(), 1200);
    const Signal x = sine(4800, 220.0, kFs, 0.5);
    const auto outs = op.renderAll(4800, {x.data()}, 128);
    // Nothing before the first analysis, on the 1200th sample.
    EXPECT_EQ(peakAbs(outs[0], 0, 1199), 0.0);
    EXPECT_EQ(peakAbs(outs[1], 0, 1199), 0.0);
    EXPECT_NEAR(outs[0][2399], 220.0, 2.0);
    // A silent stretch reads 0 again.
    const Signal silence = filled(4800, 0.0f);
    EXPECT_EQ(op.render(4800, {silence.data()}, 128).back(), 0.0f);
}

TEST(Yin, NoiseHasLowConfidence) {
    const Signal x = noise(static_cast<int>(kFs), 0.5f, 17);
    const auto outs = preparedOp("yin", kFs).renderAll(static_cast<int>(x.size()), {x.data()}, 128);
    EXPECT_LT(outs[1].back(), 0.5f);
}

TEST(Yin, WindowSizes) {
    struct Case {
        double fs, windowMs;
        int latency;
    };
    for (const Case& c : {Case{48000.0, 1.0, 240}, Case{48000.0, 500.0, 9600}, Case{4000.0, 5.0, 32}}) {
        OpDriver op = preparedOp("yin", c.fs, {{"windowMs", c.windowMs}});
        EXPECT_EQ(op.latency(), c.latency);
    }
    // A lowest pitch beyond the window is limited by it, and still tracks a tone.
    OpDriver op = preparedOp("yin", kFs, {{"f0Min", 10.0}, {"windowMs", 5.0}, {"f0Max", 20.0}});
    const Signal x = sine(9600, 300.0, kFs, 0.5);
    const Signal f0 = op.render(9600, {x.data()}, 128);
    EXPECT_TRUE(allFinite(f0));
}

TEST(YinCore, DifferenceEqualsThePlainSumBitForBit) {
    const Signal x = noise(400, 0.8f, 5);
    for (int tauMax : {1, 7, 8, 9, 23, 150}) {
        for (int window : {1, 33, 200}) {
            SCOPED_TRACE(testing::Message() << "tauMax " << tauMax << " window " << window);
            std::vector<float> d(static_cast<std::size_t>(tauMax + 1));
            kelm::dsp::yinDifference(x.data(), window, tauMax, d.data());
            EXPECT_EQ(d[0], 0.0f);
            for (int tau = 1; tau <= tauMax; ++tau) {
                float sum = 0.0f;
                for (int j = 0; j < window; ++j) sum += (x[j] - x[j + tau]) * (x[j] - x[j + tau]);
                ASSERT_EQ(bitsOf(d[static_cast<std::size_t>(tau)]), bitsOf(sum)) << tau;
            }
        }
    }
}

// The difference function by transform keeps the direct sum's value to
// within the sum's own rounding, and where the difference is within the
// transform's rounding of zero (a whole-sample period, a constant) it is the
// direct sum itself.
TEST(YinCore, TransformDifferenceMatchesTheDirectSum) {
    Signal periodic(3000);
    for (std::size_t i = 0; i < periodic.size(); ++i)
        periodic[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * static_cast<double>(i % 50) / 50.0));
    struct Case {
        const char* name;
        Signal x;
        int window, tauMax;
    };
    const Case cases[] = {{"noise", noise(3000, 0.5f, 5), 2227, 600},
                          {"sine", sine(3000, 220.0, kFs, 0.5), 2000, 900},
                          {"whole-sample period", periodic, 2227, 600},
                          {"constant", filled(3000, 0.25f), 1000, 999},
                          {"short", noise(40, 0.5f, 8), 32, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelm::dsp::YinTransform transform;
        kelm::dsp::DeferredRequest held;
        held.begin();
        ASSERT_GE(transform.fit(c.window + c.tauMax, held), c.window + c.tauMax);
        std::vector<float> direct(static_cast<std::size_t>(c.tauMax + 1)), fast(direct.size(), -1.0f);
        kelm::dsp::yinDifference(c.x.data(), c.window, c.tauMax, direct.data());
        transform.difference(c.x.data(), c.window, c.tauMax, fast.data());
        EXPECT_EQ(fast[0], 0.0f);
        for (int tau = 1; tau <= c.tauMax; ++tau) {
            // A difference of 0 (the period's multiples, the constant) must be 0.
            const float b = direct[static_cast<std::size_t>(tau)];
            ASSERT_NEAR(fast[static_cast<std::size_t>(tau)], b, 1e-5f * b) << tau;
        }
    }
}

TEST(PyinPriors, BetaTablesPeakWhereTheirFormulaDoes) {
    namespace tables = kelm::ops::pyin_tables_Rt;
    const auto table = tables::distTable();
    struct Case {
        int index;
        float largest;
        int argmax;  // threshold index u, t = 0.01 (u + 1)
    };
    for (const Case& c : {Case{1, 0.071877f, 5}, Case{2, 0.047528f, 8}, Case{3, 0.035332f, 12}, Case{4, 0.028135f, 16}}) {
        SCOPED_TRACE(c.index);
        const auto& prior = table[static_cast<std::size_t>(c.index)];
        const auto peak = std::max_element(prior.begin(), prior.end());
        EXPECT_NEAR(*peak, c.largest, 1e-6);
        EXPECT_EQ(peak - prior.begin(), c.argmax);
        EXPECT_EQ(prior.back(), 0.0f);
        double sum = 0.0;
        for (float w : prior) sum += w;
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    for (float w : table[0]) EXPECT_EQ(w, 0.01f);
}

TEST(Pyin, LatencyIsLagFramesHopsPlusTheWindow) {
    struct Case {
        double fs;
        const char* name;
        double value;
        int latency;
    };
    for (const Case& c : {Case{48000.0, "", 0.0, 4451}, Case{44100.0, "", 0.0, 4094},
                          Case{48000.0, "lagFrames", 1.0, 278 + 2227}, Case{48000.0, "lagFrames", 100.0, 64 * 278 + 2227},
                          Case{48000.0, "lagFrames", 0.9, 278 + 2227}, Case{48000.0, "hopMs", 0.0, 8 * 48 + 2227},
                          Case{48000.0, "windowMs", 500.0, 8 * 278 + 9600}, Case{48000.0, "windowMs", NAN, 4451}}) {
        SCOPED_TRACE(testing::Message() << c.fs << " " << c.name << " " << c.value);
        EXPECT_EQ(preparedOp("pyin", c.fs, {{c.name, c.value}}).latency(), c.latency);
    }
}

// The three outputs of "pyin" over a whole signal, in 128-sample blocks.
struct PyinRun {
    Signal f0, voicedProb, voicedFlag;
};

PyinRun runPyin(const Signal& x, const ParamList& params = {}, double fs = kFs) {
    OpDriver op = preparedOp("pyin", fs, params);
    auto outs = op.renderAll(static_cast<int>(x.size()), {x.data()}, 128);
    return {outs[0], outs[1], outs[2]};
}

double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

// The decoded bin's centre is refined at the bottom of its trough of d', so a
// pitch between bins reads true (at the centre's own lag 80 Hz read 80.54 Hz,
// 557.2 Hz read 551.7 Hz).
TEST(Pyin, SteadyTonesAndSawtoothsAgreeWithAubio) {
    struct Case {
        const char* shape;
        double hz;
    };
    // Notes of the 20-cent bin grid and pitches between its bins (80, 260,
    // 557.2 and 372.5 Hz sit 8 to 9 cents from the nearest bin).
    const Case cases[] = {{"sine", 80.0},  {"sine", 100.0}, {"sine", 110.0}, {"sine", 220.0}, {"sine", 260.0},
                          {"sine", 440.0}, {"sine", 557.2}, {"sine", 880.0}, {"saw", 82.4},   {"saw", 196.0},
                          {"saw", 372.5},  {"saw", 481.3},  {"saw", 720.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shape << " " << c.hz);
        const int n = static_cast<int>(kFs / 2);
        const Signal x = std::string(c.shape) == "sine" ? sine(n, c.hz, kFs, 0.5) : sawtooth(n, c.hz, kFs, 0.5);
        const PyinRun run = runPyin(x);
        const double aubio = aubioYinHz(x, kFs);
        EXPECT_NEAR(run.f0.back(), aubio, 0.005 * aubio);
        EXPECT_LT(std::fabs(cents(run.f0.back(), c.hz)), 3.0);
        EXPECT_EQ(run.voicedFlag.back(), 1.0f);
        // A clean trough collects the whole prior: voicedProb is yinTrust.
        EXPECT_NEAR(run.voicedProb.back(), 0.5f, 1e-5);
    }
}

TEST(Pyin, SilentUntilTheSecondNonSilentAnalysis) {
    // Hop 278, window 2227, tauMax 600: the analysis on sample 833 is the first
    // whose oldest 2227 samples reach the tone; it only starts the model.
    const Signal x = sine(4800, 220.0, kFs, 0.5);
    const PyinRun run = runPyin(x);
    EXPECT_EQ(peakAbs(run.f0, 0, 1110), 0.0);
    EXPECT_EQ(peakAbs(run.voicedFlag, 0, 1110), 0.0);
    EXPECT_EQ(peakAbs(run.voicedProb, 0, 1110), 0.0);
    EXPECT_EQ(run.voicedFlag[1111], 1.0f);
    EXPECT_GT(run.f0[1111], 0.0f);
}

// Share of the samples from..to whose decision is right.
double shareRight(const PyinRun& run, std::size_t from, std::size_t to, double hz) {
    int right = 0;
    for (std::size_t i = from; i < to; ++i) {
        const bool voiced = run.voicedFlag[i] == 1.0f;
        right += hz > 0.0 ? (voiced && std::fabs(cents(run.f0[i], hz)) < 10.0)
                          : (!voiced && run.f0[i] == 0.0f);
    }
    return static_cast<double>(right) / static_cast<double>(to - from);
}

TEST(Pyin, VoicingFollowsTonesNoiseAndSilence) {
    // 220 Hz, noise, a 330 Hz sawtooth, silence, 220 Hz again: 0.4 s each.
    const int part = 19200;
    Signal x;
    const Signal noisy = noise(part, 0.3f, 9);
    for (const Signal& s : {sine(part, 220.0, kFs, 0.5), noisy, sawtooth(part, 330.0, kFs, 0.4), filled(part, 0.0f),
                            sine(part, 220.0, kFs, 0.5)})
        x.insert(x.end(), s.begin(), s.end());
    const PyinRun run = runPyin(x);
    // A decision speaks for the window that ended lagFrames hops earlier; an
    // analysis holds its outputs for a hop.
    const std::size_t hop = 278, lagged = 8 * hop, span = 2227 + 600 + hop;
    const double expected[] = {220.0, 0.0, 330.0, -1.0, 220.0};
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const std::size_t start = static_cast<std::size_t>(k * part), end = start + part;
        if (expected[k] < 0.0) {
            // Silence is judged on the newest window at once: all outputs 0.
            EXPECT_EQ(peakAbs(run.f0, start + span, end), 0.0);
            EXPECT_EQ(peakAbs(run.voicedProb, start + span, end), 0.0);
            EXPECT_EQ(peakAbs(run.voicedFlag, start + span, end), 0.0);
        } else {
            EXPECT_GT(shareRight(run, start + lagged + span, std::min(end + lagged, x.size()), expected[k]), 0.97);
        }
    }
    // Noise has no clear trough: its voiced probability stays low.
    EXPECT_LT(run.voicedProb[part + part / 2 + lagged], 0.1f);
}

TEST(Pyin, TrustZeroNeverVoices) {
    const Signal x = sine(static_cast<int>(kFs / 4), 220.0, kFs, 0.5);
    const PyinRun run = runPyin(x, {{"yinTrust", 0.0}});
    EXPECT_EQ(peakAbs(run.voicedFlag), 0.0);
    EXPECT_EQ(peakAbs(run.f0), 0.0);
}

TEST(Pyin, ClampedSettingsActLikeTheirLimits) {
    // A tone in noise, where the prior decides the voiced probability.
    Signal x = sine(static_cast<int>(kFs / 4), 440.0, kFs, 0.3);
    const Signal hiss = noise(static_cast<int>(x.size()), 0.2f, 3);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += hiss[i];
    struct Case {
        const char* name;
        double value, limit;
    };
    for (const Case& c : {Case{"prior", 2.9, 2.0}, Case{"prior", 7.0, 4.0}, Case{"f0Max", 100.0, 200.0},
                          Case{"lagFrames", 100.0, 64.0}, Case{"selfTrans", 2.0, 1.0}}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        const PyinRun a = runPyin(x, {{c.name, c.value}}), b = runPyin(x, {{c.name, c.limit}});
        EXPECT_EQ(a.f0, b.f0);
        EXPECT_EQ(a.voicedProb, b.voicedProb);
    }
    EXPECT_NE(runPyin(x, {{"prior", 1.0}}).voicedProb, runPyin(x, {{"prior", 4.0}}).voicedProb);
}

TEST(Pyin, ProcessAndSettingsDuringPlaybackTakeNoMemory) {
    OpDriver op = preparedOp("pyin", kFs);
    const Signal x = sine(16384, 220.0, kFs, 0.5);
    op.render(4096, {x.data()}, 128);
    std::vector<float> f0(128), prob(128), flag(128);
    std::vector<const float*> in{x.data()};
    const std::vector<float*> out{f0.data(), prob.data(), flag.data()};
    resetCountedAllocations();
    {
        tshost::AudioThreadScope audioThread;
        CountAllocations scope;
        op.setParam("selfTrans", 0.9);
        op.setParam("lagFrames", 64);
        for (int block = 32; block < 128; ++block) {
            in[0] = x.data() + block * 128;
            op.call(in, out, 128);
        }
        op.setParam("f0Min", 20.0);
        op.setParam("windowMs", 200.0);
        op.setParam("hopMs", 1.0);
    }
    EXPECT_EQ(countedAllocations(), 0);
    EXPECT_NEAR(f0.back(), 220.0f, 0.5f);
}

}  // namespace
