// "digitalStateVariableOscillator" across writes of "freq". The coupled form
// conserves a level that depends on its step k, so a pair carried unchanged
// into a new k plays louder or softer after every write: writes at random
// took it to thousands. After any writes the level is "amp", the frequency
// and phase go on from the write, and the default frequency, never written,
// plays the plain recursion sample for sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr const char* kKey = "digitalStateVariableOscillator";

// The step of the coupled form, as the op computes it.
double stepOf(double hz, double rate) { return 2.0 * std::sin(kPi / rate * hz); }

// The level of the pair (s, c) of the coupled form with step k: the form
// conserves s^2 + c^2 + k s c = A^2 (1 - k^2 / 4).
double levelOf(double s, double c, double k) { return std::sqrt((s * s + c * c + k * s * c) / (1.0 - 0.25 * k * k)); }

// ------------------------------------------------ writes through the runtime

struct WritePattern {
    const char* label;
    int hostBlock;      // samples per process call; "freq" is written before a block
    int writeEvery;     // samples between writes (a multiple of hostBlock)
    double loHz, hiHz;  // random uniform in lo .. hi, or a sweep from lo to hi each second
    bool sweep;
    double seconds;
    double amp;
};

void PrintTo(const WritePattern& p, std::ostream* os) { *os << p.label; }

class FreqWrites : public testing::TestWithParam<WritePattern> {};

// The runtime glides each write over 64-sample chunks. Afterwards the
// oscillator holds 440 Hz; its level then, and its peak all along, are "amp".
TEST_P(FreqWrites, LeaveTheLevelAtAmp) {
    using namespace tstest::pcof;
    const WritePattern& p = GetParam();
    for (double rate : kRates) {
        SCOPED_TRACE(rate);
        tshost::GraphRuntime rt;
        std::string error, params = R"({"freq":440,"amp":)";
        params += std::to_string(p.amp);
        params += "}";
        const std::string doc = graph(3, node("osc", kKey, "", out("sin", 1) + "," + out("cos", 2), params), src(1));
        ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
        ASSERT_TRUE(rt.prepare(rate, p.hostBlock, error)) << error;
        tshost::AudioThreadScope audio;
        kelm::dsp::LcgRng rng{17};
        std::vector<float> left(p.hostBlock), right(p.hostBlock);
        double peak = 0.0;
        const long total = static_cast<long>(p.seconds * rate);
        for (long done = 0; done < total; done += p.hostBlock) {
            if (done % p.writeEvery == 0) {
                const double t = std::fmod(done / rate, 1.0);
                rt.setParam("osc", "freq", p.sweep ? p.loHz * std::pow(p.hiHz / p.loHz, t)
                                                   : p.loHz + (p.hiHz - p.loHz) * rng.unipolar());
            }
            rt.process(nullptr, nullptr, left.data(), right.data(), p.hostBlock);
            peak = std::max(peak, peakAbs(left));
        }
        EXPECT_LE(peak, 1.01 * p.amp);

        rt.setParam("osc", "freq", 440.0);
        Signal held;
        for (long done = 0; done < static_cast<long>(0.3 * rate); done += p.hostBlock) {
            rt.process(nullptr, nullptr, left.data(), right.data(), p.hostBlock);
            held.insert(held.end(), left.begin(), left.end());
        }
        const std::size_t settled = held.size() / 2;
        EXPECT_NEAR(peakAbs(held, settled), p.amp, 0.01 * p.amp);
        EXPECT_NEAR(zeroCrossingHz(held, rate, settled), 440.0, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, FreqWrites,
    testing::Values(WritePattern{"random 0.01-20000 Hz every 64 samples", 64, 64, 0.01, 20000, false, 2, 1},
                    WritePattern{"random 0.01-20000 Hz every 512 samples", 512, 512, 0.01, 20000, false, 2, 1},
                    WritePattern{"random 100-4000 Hz every 8192 samples", 512, 8192, 100, 4000, false, 20, 1},
                    WritePattern{"sweep 200-2000 Hz each second", 512, 512, 200, 2000, true, 10, 1},
                    WritePattern{"random at amp 0.25", 64, 64, 0.01, 20000, false, 2, 0.25},
                    WritePattern{"random at amp 4", 64, 64, 0.01, 20000, false, 2, 4}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------- writes through the kernels

// After a first block at 440 Hz, each block at its own random frequency,
// written at once: at every block's end the pair of outputs holds the level
// "amp" for the block's step.
TEST(DigitalStateVariableOscillator, EveryBlockEndsAtTheLevelOfAmpWhateverTheWritesBefore) {
    for (double rate : kRates)
        for (int block : {1, 7, 64}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, blocks of " << block);
            OpDriver osc(kKey, rate);
            osc.setParam("amp", 0.7);
            osc.renderAll(block, {}, block);
            kelm::dsp::LcgRng rng{5};
            double worst = 0.0;
            for (int b = 0; b < 4000; ++b) {
                const double hz = 0.01 + 19999.99 * rng.unipolar();
                osc.setParam("freq", hz);
                const auto outs = osc.renderAll(block, {}, block);
                const double level = levelOf(outs[0].back(), outs[1].back(), stepOf(hz, rate));
                worst = std::max(worst, std::fabs(level / 0.7 - 1.0));
            }
            EXPECT_LT(worst, 0.01);
        }
}

// The ends of "freq", where k nears 0 and, at rates up to 40 kHz, 2 (fs/2,
// where the form degenerates: the pair seated there alternates, bounded): the
// level is "amp" whenever the frequency has left such an end again.
TEST(DigitalStateVariableOscillator, TheEndsOfTheRangeLeaveTheLevelAtAmp) {
    struct Case {
        double rate, topHz;
    };
    for (Case c : {Case{44100, 20000}, Case{96000, 20000}, Case{32000, 15999.99}, Case{32000, 16000}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, top " << c.topHz);
        OpDriver osc(kKey, c.rate);
        osc.setParam("amp", 2.0);
        bool finite = true;
        for (double hz : {0.01, c.topHz, 0.01, c.topHz, 440.0}) {
            osc.setParam("freq", hz);
            const auto outs = osc.renderAll(64, {}, 64);
            finite = finite && allFinite(outs[0]) && allFinite(outs[1]);
            if (hz != c.topHz) {
                EXPECT_NEAR(levelOf(outs[0].back(), outs[1].back(), stepOf(hz, c.rate)), 2.0, 0.02) << hz;
            }
        }
        EXPECT_TRUE(finite);
        EXPECT_NEAR(peakAbs(osc.render(int(c.rate / 10))), 2.0, 0.02);
    }
}

// The written frequency plays from the next block on, from the phase the
// pair had reached: the sine goes on as sin(t + n w) at the new step w.
TEST(DigitalStateVariableOscillator, AWrittenFrequencyGoesOnFromThePhaseReached) {
    struct Case {
        double fromHz, toHz;
    };
    for (double rate : kRates)
        for (Case c : {Case{440, 55}, Case{55, 3000}, Case{1000, 19000}, Case{19000, 0.01}, Case{0.01, 440}}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz: " << c.fromHz << " to " << c.toHz);
            OpDriver osc(kKey, rate);
            osc.setParam("freq", c.fromHz);
            const auto before = osc.renderAll(1237, {}, 64);
            // The phase of the last pair: s = A sin t, c + (k/2) s = A cos t cos(w/2).
            const double k = stepOf(c.fromHz, rate), s = before[0].back(), co = before[1].back();
            const double t = std::atan2(s * std::sqrt(1.0 - 0.25 * k * k), co + 0.5 * k * s);
            osc.setParam("freq", c.toHz);
            const Signal after = osc.render(static_cast<int>(rate / 2));
            const double w = 2.0 * std::asin(0.5 * stepOf(c.toHz, rate));
            double worst = 0.0;
            for (std::size_t n = 0; n < after.size(); ++n)
                worst = std::max(worst, std::fabs(after[n] - std::sin(t + (n + 1.0) * w)));
            EXPECT_LT(worst, 1e-4);
            if (c.toHz >= 20.0) {
                EXPECT_NEAR(zeroCrossingHz(after, rate), c.toHz, c.toHz * 1e-4);
            }
        }
}

// ------------------------------------------ where the pair starts

// The coupled form from (s, c) = (0, c0), as the op runs it from the start.
std::vector<Signal> plainPair(double hz, double rate, double amp, int n, double c0 = 1.0) {
    const double k = stepOf(hz, rate);
    double s = 0.0, c = c0;
    std::vector<Signal> outs(2, Signal(static_cast<std::size_t>(n)));
    for (int i = 0; i < n; ++i) {
        s += k * c;
        c -= k * s;
        outs[0][i] = static_cast<float>(amp * s);
        outs[1][i] = static_cast<float>(amp * c);
    }
    return outs;
}

// The default frequency, never written, plays the recursion from (0, 1) as it
// always has, in blocks of any size and after a reset.
TEST(DigitalStateVariableOscillator, TheDefaultFrequencyPlaysThePlainRecursionSampleForSample) {
    const int n = 20000;
    for (double rate : kRates) {
        SCOPED_TRACE(rate);
        const auto expected = plainPair(440.0, rate, 0.5, n);
        for (int block : {7, 64, 512}) {
            OpDriver osc(kKey, rate);
            osc.setParam("amp", 0.5);
            EXPECT_EQ(osc.renderAll(n, {}, block), expected) << "blocks of " << block;
            osc.reset();
            EXPECT_EQ(osc.renderAll(n, {}, block), expected) << "after a reset, blocks of " << block;
        }
    }
}

// A frequency written before the first block, or at a note start (a reset,
// then the note's frequency), starts at phase 0 on the level "amp": the
// recursion from (0, cos(w/2)), the same sample for sample in blocks of any
// size. The start (0, 1) would play 1/cos(w/2) louder: +17 dB at 20 kHz and
// 44.1 kHz, 80 dB at 15999.99 Hz and 32 kHz. Exactly at fs/2 it stays silent.
TEST(DigitalStateVariableOscillator, AWrittenFrequencyStartsOnTheLevelOfAmp) {
    struct Case {
        double rate, hz;
    };
    const int n = 20000;
    for (Case c : {Case{44100, 0.01}, Case{44100, 440}, Case{48000, 5000}, Case{96000, 20000}, Case{44100, 20000},
                   Case{32000, 15999.99}, Case{32000, 16000}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.hz << " Hz");
        const double k = stepOf(c.hz, c.rate);
        const auto expected = plainPair(c.hz, c.rate, 0.5, n, std::sqrt(std::max(0.0, 1.0 - 0.25 * k * k)));
        for (int block : {7, 64, 512}) {
            OpDriver osc(kKey, c.rate);
            osc.setParam("freq", c.hz).setParam("amp", 0.5);
            auto outs = osc.renderAll(n / 2, {}, block);
            osc.setParam("freq", c.hz);  // the same value again changes nothing
            const auto rest = osc.renderAll(n - n / 2, {}, block);
            for (int o = 0; o < 2; ++o) outs[o].insert(outs[o].end(), rest[o].begin(), rest[o].end());
            EXPECT_EQ(outs, expected) << "blocks of " << block;
            EXPECT_LE(peakAbs(outs[0]), 0.5 * 1.0001);
        }
        OpDriver note(kKey, c.rate);
        note.setParam("freq", 1234.5).setParam("amp", 0.5);
        note.renderAll(999, {}, 64);
        note.reset();
        note.setParam("freq", c.hz);
        EXPECT_EQ(note.renderAll(n, {}, 64), expected) << "at a note start";
    }
}

}  // namespace
