// Pitch and artefact level of every shifter at +-1, +-7 and +-12 semitones on
// a 440 Hz sine and a 110 Hz sawtooth: the strongest partial's pitch by the
// interpolated DFT peak, and the energy outside +-3 bins of the expected
// partials over the total (dB), each under the bound its row states. The
// same measure on librubberband's real-time shifter is the oracle of the
// shifted pitch.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <rubberband/RubberBandStretcher.h>

#include "ops/common/helpers.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using Signal = std::vector<float>;
constexpr double kFs = 48000.0;
// Welch average of eight Hann windows of 4096 (bins of 11.7 Hz) from 0.68 s on.
constexpr int kLength = 65536, kFrom = 32768, kWindow = 4096, kWindows = 8;

Signal source(bool saw) {
    Signal s(kLength);
    double phase = 0;
    for (int i = 0; i < kLength; ++i) {
        const double f = saw ? 110.0 : 440.0;
        s[i] = static_cast<float>(saw ? 0.4 * (2.0 * phase - 1.0) : 0.5 * std::sin(kelm::dsp::kTwoPi * phase));
        phase += f / kFs;
        phase -= std::floor(phase);
    }
    return s;
}

struct Measure { double cents, artefactDb; };

Measure measure(const Signal& out, double f0, double ratio, bool saw) {
    std::vector<double> p(kWindow, 0.0);
    for (int w = 0; w < kWindows; ++w) {
        Signal seg(out.begin() + kFrom + w * kWindow, out.begin() + kFrom + (w + 1) * kWindow);
        for (int i = 0; i < kWindow; ++i) seg[i] *= static_cast<float>(0.5 - 0.5 * std::cos(kelm::dsp::kTwoPi * i / kWindow));
        const auto part = tstest::powerSpectrum(seg);
        for (int i = 0; i < kWindow; ++i) p[i] += part[i];
    }
    const double binHz = kFs / kWindow;
    std::size_t k = 1;
    for (std::size_t i = 1; i < p.size() / 2; ++i) if (p[i] > p[k]) k = i;
    const double a = std::log(p[k - 1] + 1e-30), b = std::log(p[k] + 1e-30), c = std::log(p[k + 1] + 1e-30);
    const double peakHz = (k + 0.5 * (a - c) / (a - 2 * b + c)) * binHz;
    const double target = f0 * ratio;
    // The strongest partial of the saw is its fundamental; of the sine, the sine.
    const double cents = 1200.0 * std::log2(peakHz / target);
    double inside = 0, total = 0;
    for (std::size_t i = 1; i < p.size() / 2; ++i) {
        total += p[i];
        const double partial = i * binHz / target;
        const double nearest = std::max(1.0, std::round(partial));
        const bool isPartial = saw || nearest == 1.0;
        if (isPartial && std::fabs(i * binHz - nearest * target) <= 3 * binHz) inside += p[i];
    }
    return {cents, 10.0 * std::log10(std::max(total - inside, 1e-30) / total)};
}

// Bounds per op: artefact level for the sine and the saw, and the sine's pitch
// error in cents (the granular shifter's 30 Hz grain sidebands move its peak
// by up to a semitone, so its pitch is not bounded here).
struct Row { const char* key; const char* param; bool ratioParam; bool cents; double sineDb, sawDb, maxCents; };

TEST(PitchArtefacts, EveryShifterWithinItsBounds) {
    const Row rows[] = {
        {"cleanPitchShiftMono", "pitch", false, false, -30.0, -12.0, 8.0},
        {"pitchShift", "pitch", true, false, -20.0, -17.0, 5.0},
        {"pitchFormant", "pitch", false, false, -24.0, -22.0, 5.0},
        {"wsolaPitchShift", "pitch", false, false, -38.0, -26.0, 5.0},
        {"granularPitchShifter", "pitch", false, false, -18.0, -17.0, 1200.0},
        {"microDetune", "cents", false, true, -38.0, -22.0, 5.0},
    };
    std::printf("%-22s %6s %-5s %9s %10s\n", "op", "semis", "src", "cents", "artefactDb");
    for (const Row& row : rows) {
        for (double semis : {-12.0, -7.0, -1.0, 1.0, 7.0, 12.0}) {
            if (row.cents && std::fabs(semis) > 7) continue;
            const double ratio = std::exp2(semis / 12.0);
            for (bool saw : {false, true}) {
                const double value = row.ratioParam ? ratio : row.cents ? semis * 100.0 : semis;
                auto op = tstest::preparedOp(row.key, kFs, {{row.param, value}});
                auto in = source(saw);
                std::vector<const float*> ins{in.data()};
                if (op.inputCount() == 2) ins.push_back(in.data());
                auto out = op.renderAll(kLength, ins, 128)[0];
                const auto m = measure(out, saw ? 110.0 : 440.0, ratio, saw);
                std::printf("%-22s %6.0f %-5s %9.2f %10.1f\n", row.key, semis, saw ? "saw" : "sine", m.cents, m.artefactDb);
                SCOPED_TRACE(testing::Message() << row.key << " " << semis << (saw ? " saw" : " sine"));
                EXPECT_LT(m.artefactDb, saw ? row.sawDb : row.sineDb);
                if (!saw) {
                    EXPECT_LT(std::fabs(m.cents), row.maxCents);
                }
            }
        }
    }
}

// librubberband (real-time, finer engine) shifting the same source in 128-sample blocks.
Signal rubberbandShift(const Signal& in, double ratio) {
    using RubberBand::RubberBandStretcher;
    RubberBandStretcher stretcher(static_cast<std::size_t>(kFs), 1,
                                  RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner, 1.0, ratio);
    constexpr int kBlock = 128;
    stretcher.setMaxProcessSize(kBlock);
    Signal out;
    out.reserve(in.size());
    float chunk[kBlock];
    float* const outs[] = {chunk};
    for (std::size_t i = 0; i + kBlock <= in.size(); i += kBlock) {
        const float* const ins[] = {in.data() + i};
        stretcher.process(ins, kBlock, false);
        while (stretcher.available() > 0) {
            const auto got = stretcher.retrieve(outs, std::min<std::size_t>(kBlock, static_cast<std::size_t>(stretcher.available())));
            out.insert(out.end(), chunk, chunk + got);
        }
    }
    out.resize(in.size(), 0.0f);
    return out;
}

// The shifted pitch of the phase-vocoder shifters against librubberband's on
// the same source, for a table of shifts; librubberband itself lands within a
// few cents of the exact ratio (the measure reads a 55 Hz fundamental about 6
// cents low), so the oracle is checked too.
TEST(PitchArtefacts, ShiftedPitchMatchesRubberband) {
    struct Op { const char* key; bool ratioParam; bool saw; double maxCents; };
    const Op ops[] = {
        {"cleanPitchShiftMono", false, false, 3.0},
        {"cleanPitchShiftStereo", false, false, 3.0},
        {"cleanPitchShiftMono", false, true, 8.0},
        {"cleanPitchShiftStereo", false, true, 8.0},
        {"pitchShift", true, false, 5.0},
        {"pitchShift", true, true, 5.0},
    };
    std::printf("%-22s %6s %-5s %10s %10s\n", "op", "semis", "src", "op cents", "rb cents");
    for (double semis : {-12.0, -7.0, -3.0, 1.0, 5.0, 12.0}) {
        const double ratio = std::exp2(semis / 12.0);
        for (bool saw : {false, true}) {
            const double f0 = saw ? 110.0 : 440.0;
            const auto in = source(saw);
            const double oracle = measure(rubberbandShift(in, ratio), f0, ratio, saw).cents;
            EXPECT_LT(std::fabs(oracle), 8.0) << "librubberband " << semis << (saw ? " saw" : " sine");
            for (const Op& op : ops) {
                if (op.saw != saw) continue;
                auto driver = tstest::preparedOp(op.key, kFs, {{"pitch", op.ratioParam ? ratio : semis}});
                std::vector<const float*> ins{in.data()};
                if (driver.inputCount() == 2) ins.push_back(in.data());
                const double cents = measure(driver.renderAll(kLength, ins, 128)[0], f0, ratio, saw).cents;
                std::printf("%-22s %6.0f %-5s %10.2f %10.2f\n", op.key, semis, saw ? "saw" : "sine", cents, oracle);
                EXPECT_LT(std::fabs(cents - oracle), op.maxCents) << op.key << " " << semis << (saw ? " saw" : " sine");
            }
        }
    }
}

}  // namespace
