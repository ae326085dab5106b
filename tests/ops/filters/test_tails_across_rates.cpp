// Resonant filters at settings whose tails die away at 96 kHz: they die away
// at every rate a host may run, 22.05 to 192 kHz, and what self-oscillates at
// its top resonance still does at every rate. Noise at +-0.5 for 0.5 s, then
// silence for 2 s (or up to a case's own length); read is the peak of the
// last 0.5 s.
//
// "ms20Filter" solves its low-pass's return within the sample at a gain of 1
// whatever the drive, so the rest of it, drive - 1, comes back a sample late:
// past the line g (drive - 1) = k a high cutoff at 22.05 to 48 kHz rang on at
// a resonance of 0.46, and its top resonance rang on at drives over 1 at every
// rate. Past the line its drive is mirrored under it: the top resonance (k =
// 0.01) then rings long, and has died after 12 s.
// "ladder" takes its feedback a step late, which puts its loop over the line
// at k (1 + G)^2 = 4 rather than at its top k = 4: a cutoff near half the
// oversampled rate rang on at a resonance of 0.39 at 22.05 kHz, and 5 kHz at
// a resonance of 1 at 22.05 to 48 kHz.

#include <gtest/gtest.h>

#include "support/host_rates.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kNoiseSeconds = 0.5, kTotalSeconds = 2.5, kReadSeconds = 0.5;
// A tail is gone below -100 dBFS; a self-oscillation holds above -40 dBFS.
constexpr double kGone = 1e-5, kHeld = 0.01;

struct TailCase {
    const char* key;
    ParamList params;
    bool selfOscillates;
    double totalSeconds = kTotalSeconds;
};

const TailCase kCases[] = {
    {"ms20Filter", {{"cutoff", 10659.1}, {"diodeType", 0.554017}, {"drive", 3.73617}, {"resonance", 0.459768}}, false},
    {"ms20Filter", {{"cutoff", 7119.1}, {"diodeType", 2.28113}, {"drive", 1.51921}, {"resonance", 0.941837}}, false},
    {"ms20Filter", {{"cutoff", 5000}, {"diodeType", 2}, {"drive", 4}, {"resonance", 1}}, false, 12.0},
    {"ladder", {{"cutoff", 18507.4}, {"drive", 0.410712}, {"resonance", 0.391635}, {"trim", 19.4464}}, false},
    {"ladder", {{"cutoff", 5000}, {"resonance", 1}}, false},
    {"ladder", {{"cutoff", 1000}, {"resonance", 1.2}}, true},
    {"ladder", {{"cutoff", 18507.4}, {"resonance", 1.2}}, true},
};

double lastPeak(const TailCase& c, double rate) {
    const int length = static_cast<int>(c.totalSeconds * rate);
    Signal in = noise(static_cast<int>(kNoiseSeconds * rate), 0.5f, 1);
    in.resize(static_cast<std::size_t>(length), 0.0f);
    const Signal out = preparedOp(c.key, rate, c.params).render(length, {in.data()}, 512);
    return peakAbs(out, out.size() - static_cast<std::size_t>(kReadSeconds * rate));
}

TEST(TailsAcrossRates, DieAwayAtEveryRateWhereTheyDoAt96kHzAndTheTopStillRings) {
    for (const TailCase& c : kCases)
        for (double rate : kHostRates) {
            SCOPED_TRACE(testing::Message() << c.key << " case " << (&c - kCases) << " at " << rate << " Hz");
            const double peak = lastPeak(c, rate);
            if (c.selfOscillates)
                EXPECT_GT(peak, kHeld);
            else
                EXPECT_LT(peak, kGone);
        }
}

}  // namespace
