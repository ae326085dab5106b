// "kellyLochbaum": the tube's level at every taper and length, and its taper
// moved under a running signal. Scattered as pressure waves, a tube of N
// sections whose junctions all reflect k raises its output by
// ((1 + k) / (1 - k))^((N - 1) / 2): some 700 dB at taper 0.99 and 32 sections,
// past the float range at 512 sections from a taper of 0.2, and a move of the
// taper let that loose as infinities. The op scatters power-normalised waves:
// the same resonances, at the level of a tube without taper. With no taper the
// tube plays the stored sound of the op from before, bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/node_moves.h"

namespace {

using namespace tstest;

// The tube as its difference equations give it, in pressure waves (double
// precision), its output scaled by ((1 - k) / (1 + k))^((N - 1) / 2).
Signal normalisedPressureTube(const Signal& in, int sections, double taper, double glottis, double lip, double damp) {
    std::vector<double> f(static_cast<std::size_t>(sections)), b(f.size()), nf(f.size()), nb(f.size());
    const double scale = std::pow((1.0 - taper) / (1.0 + taper), (sections - 1) / 2.0);
    double lipPrev = 0.0;
    Signal out;
    for (float x : in) {
        const std::size_t last = f.size() - 1;
        for (std::size_t m = 0; m < last; ++m) {
            const double d = (f[m] - b[m + 1]) * taper;
            nf[m + 1] = f[m] + d;
            nb[m] = b[m + 1] + d;
        }
        nf[0] = b[0] * glottis + x;
        nb[last] = lip * ((1.0 - damp / 2.0) * f[last] + damp / 2.0 * lipPrev);
        lipPrev = f[last];
        out.push_back(static_cast<float>(f[last] * scale));
        std::swap(f, nf);
        std::swap(b, nb);
    }
    return out;
}

TEST(KellyLochbaumLevel, PlaysThePressureTubeScaledToTheLevelWithoutTaper) {
    struct Case {
        int sections;
        double taper, glottis, lip, damp;
    };
    const Signal x = noise(4800, 0.5f, 4);
    for (Case c : {Case{32, 0.3, -0.9, -0.85, 0.05}, Case{32, -0.3, -0.9, -0.85, 0.05}, Case{8, 0.7, 0.5, -0.99, 0.5},
                   Case{60, -0.1, -0.99, 0.9, 0.0}}) {
        SCOPED_TRACE(testing::Message() << c.sections << " sections, taper " << c.taper);
        OpDriver tube = preparedOp("kellyLochbaum", 48000.0,
                                   {{"length", c.sections}, {"taper", c.taper}, {"glottis", c.glottis}, {"lip", c.lip},
                                    {"damp", c.damp}});
        const Signal out = tube.render(4800, {x.data()});
        const Signal want = normalisedPressureTube(x, c.sections, c.taper, c.glottis, c.lip, c.damp);
        // Float waves against double ones: within -80 dB of the output's level.
        double error = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) error = std::max(error, std::fabs(double(out[i]) - want[i]));
        EXPECT_LT(error, 1e-4 * peakAbs(want));
        EXPECT_GT(peakAbs(want), 0.05);
    }
}

TEST(KellyLochbaumLevel, EveryTaperAndLengthPlaysAtTheLevelOfATube) {
    const Signal x = noise(48000, 0.5f, 8);
    for (int sections : {4, 32, 512})
        for (double taper : {-0.99, -0.5, 0.0, 0.2, 0.5, 0.99}) {
            SCOPED_TRACE(testing::Message() << sections << " sections, taper " << taper);
            OpDriver tube = preparedOp("kellyLochbaum", 48000.0, {{"length", sections}, {"taper", taper}});
            const Signal out = tube.render(48000, {x.data()});
            EXPECT_TRUE(allFinite(out));
            // Within the peak the tube without taper can reach, its ends
            // reflecting 0.9 and 0.85: 1 / (1 - 0.9 x 0.85) times the input's
            // (the pressure waves reached 1e35 at taper 0.99, and infinity).
            EXPECT_LT(peakAbs(out), 0.5 / (1.0 - 0.9 * 0.85));
        }
}

// The reported move, which went non-finite, both ways, and a longer tube.
TEST(KellyLochbaumMove, TaperStaysWithinTwiceTheLoudestSteadyPeak) {
    expectMovesWithinTwiceTheSteadyPeak("kellyLochbaum", {
                                                             {{}, "taper", 0.99, -0.99},
                                                             {{}, "taper", -0.99, 0.99},
                                                             {{{"length", 200}}, "taper", 0.99, -0.99},
                                                         });
}

// Rendered by the op before it scattered normalised waves: no taper, every
// other setting held or moved (the length, a whole number, in one step at the
// block of its write).
TEST(KellyLochbaumLevel, WithoutTaperTheTubePlaysTheStoredSound) {
    expectStoredRenders("kellyLochbaum",
                        {
                            {44100.0, {}, {}, 0xd1fb285114bf04c5ull},
                            {96000.0,
                             {{"length", 512}, {"glottis", 0.99}, {"lip", -0.99}, {"damp", 0}},
                             {},
                             0x677c332ba5b9f37dull},
                            {48000.0,
                             {{"length", 7}},
                             {{12032, "glottis", 0.5}, {24000, "length", 40}, {30016, "lip", 0.3}, {36032, "damp", 1}},
                             0x252a44179018a429ull},
                        });
}

TEST(KellyLochbaumMove, SoundsTheSameInBlocksOf64And512) {
    expectSameInBlocksOf64And512({"kellyLochbaum", {{"taper", 0.9}}}, {{4096, "taper", -0.99},
                                                                        {4608, "lip", 0.9},
                                                                        {12288, "taper", 0.99},
                                                                        {12800, "length", 100}});
}

TEST(KellyLochbaumMove, SoundsTheSameWhateverTheOrderOfWrites) {
    expectSameWhateverTheOrderOfWrites("kellyLochbaum", {{"taper", 0.95}},
                                       {{"taper", -0.6}, {"length", 20}, {"glottis", 0.4}});
}

}  // namespace
