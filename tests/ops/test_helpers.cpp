/*
 * Checks the small numeric helpers that audio code builds on: number conversion, parameter intake,
 * fast math, phase and interpolation, random generators and units. Edge cases are compared with
 * fixed expected values, while the approximations are swept over wide ranges and their worst error
 * is held against the standard library's result. Vector forms must reproduce the scalar results
 * exactly in each lane. The tests share no state, and the rotor tests also show the calling order:
 * set the step, then for each sample read the sine and advance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <limits>

#include "ops/common/helpers.h"
#include "ops/common/log2_exp2.h"
#include "ops/common/phase_rotor.h"
#include "ops/common/tanh_float.h"

namespace {

using namespace kelm::dsp;

TEST(SafeConversion, EveryDoubleMapsToADefinedInteger) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The limits are -100 and 100, and NaN gives the fallback -7. Ties round away from zero, so
    // -2.5 gives -3 and -0.5 gives -1, and even -1e-300 floors to -1.
    struct Case {
        double v;
        int64_t trunc, floor, round;
    } cases[] = {
        {2.5, 2, 2, 3},      {-2.5, -2, -3, -3},   {0.49, 0, 0, 0},        {-0.5, 0, -1, -1},
        {nan, -7, -7, -7},   {inf, 100, 100, 100}, {-inf, -100, -100, -100}, {1e300, 100, 100, 100},
        {99.9, 99, 99, 100}, {-1e-300, 0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(truncToInt(c.v, -100, 100, -7), c.trunc);
        EXPECT_EQ(floorToInt(c.v, -100, 100, -7), c.floor);
        EXPECT_EQ(roundToInt(c.v, -100, 100, -7), c.round);
    }
    // 4294967298 is 2^32 + 2, so the result needs 64 bits. 1e19 exceeds the int64_t maximum of
    // about 9.22e18 and gives the fallback instead of being clamped.
    EXPECT_EQ(truncOr(4294967298.7, -1), 4294967298);
    EXPECT_EQ(truncOr(1e19, -1), -1);
    EXPECT_EQ(truncOr(nan, -1), -1);
}

TEST(ParameterIntake, FiniteValuesAreClampedNonFiniteDropped) {
    double dst = 0.5;
    EXPECT_TRUE(setIfFinite(dst, 3.0, 0.0, 1.0));
    EXPECT_EQ(dst, 1.0);
    // A rejected value leaves the destination as it was, so the clamped 1.0 from above must
    // survive both calls.
    EXPECT_FALSE(setIfFinite(dst, std::nan(""), 0.0, 1.0));
    EXPECT_FALSE(setIfFinite(dst, -INFINITY, 0.0, 1.0));
    EXPECT_EQ(dst, 1.0);
    EXPECT_TRUE(switchOn(0.5));
    EXPECT_FALSE(switchOn(0.4999));
    EXPECT_FALSE(switchOn(std::nan("")));
    EXPECT_EQ(validRate(0.0), 48000.0);
    EXPECT_EQ(validRate(std::nan("")), 48000.0);
    EXPECT_EQ(validRate(44100.0), 44100.0);
}

TEST(StateHygiene, AllFiniteFindsAnyNaNOrInfinityInABlock) {
    const float largest = std::numeric_limits<float>::max();
    // The largest floats and the denormal 1e-45f are extreme but finite, so they must pass. Nine
    // samples put index 8 just past a multiple of eight, where a loop working in groups would have
    // its remainder.
    float block[9] = {0.0f, -0.0f, 1.0f, -largest, largest, 1e-45f, -3.0f, 0.5f, 2.0f};
    EXPECT_TRUE(allFinite(block, 9));
    EXPECT_TRUE(allFinite(nullptr, 64));
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        for (int at : {0, 4, 8}) {
            SCOPED_TRACE(at);
            float copy[9];
            std::copy(block, block + 9, copy);
            copy[at] = bad;
            EXPECT_FALSE(allFinite(copy, 9));
            // The bad sample sits directly after the end of this range, so reading one too far
            // would fail; at = 0 makes it an empty block.
            EXPECT_TRUE(allFinite(copy, at));  // only the samples before it
        }
    }
}

// tanhFloat against the double tanh rounded to a float, over a sweep of float
// bit patterns of both signs: at most one rounding step off; NaN stays NaN.
TEST(TanhFloat, WithinOneRoundingOfTheExactTanh) {
    int offByOne = 0, samples = 0;
    // Stepping through bit patterns covers each exponent equally, from zero to just below
    // infinity. Both signs together give about 1.04 million samples, so fewer than 1043 may be off
    // by one.
    for (uint32_t bits = 0; bits < 0x7f800000u; bits += 4099) {
        for (float u : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
            const float exact = static_cast<float>(std::tanh(static_cast<double>(u)));
            // Floats of one sign have consecutive bit patterns, so the integer difference counts
            // rounding steps: 0x3f7fffff is one step below 1.0f, 0x3f800000.
            const int32_t ulps = std::bit_cast<int32_t>(tanhFloat(u)) - std::bit_cast<int32_t>(exact);
            ASSERT_LE(std::abs(ulps), 1) << u;
            offByOne += ulps != 0;
            ++samples;
        }
    }
    EXPECT_LT(offByOne, samples / 1000);
    EXPECT_EQ(tanhFloat(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(tanhFloat(-std::numeric_limits<float>::infinity()), -1.0f);
    EXPECT_TRUE(std::isnan(tanhFloat(std::numeric_limits<float>::quiet_NaN())));
}

// The rotated sine follows std::sin of the caller's wrapped phase at rates up
// to a few kHz, and seats again at once after the caller's phase jumps.
TEST(PhaseRotor, RotatedSineFollowsTheExactSine) {
    for (double step : {kTwoPi * 0.05 / 48000.0, kTwoPi * 3.0 / 22050.0, kTwoPi * 2000.0 / 48000.0}) {
        SCOPED_TRACE(step);
        PhaseRotor rotor;
        rotor.setStep(step);
        double phase = 1.2345, worst = 0.0;
        for (int i = 0; i < 100000; ++i) {
            worst = std::max(worst, std::fabs(rotor.sine(phase) - std::sin(phase)));
            phase += step;
            // Wrapping by a full turn leaves the sine unchanged, so the rotor needs no restart
            // here, unlike at the jump below.
            if (phase >= kTwoPi) phase -= kTwoPi;
            rotor.advance();
            if (i == 5000) {
                phase = 4.0;
                rotor.restart();
            }
        }
        EXPECT_LT(worst, 1e-13);
    }
}

// Two lanes of a vector rotor give the bits of two scalar rotors fed the same
// phases (seats included), so an op may move its lines into lanes.
TEST(PhaseRotor, VectorLanesMatchScalarRotors) {
    using Pair = double __attribute__((vector_size(16)));
    const double step = kTwoPi * 0.7 / 48000.0;
    BasicPhaseRotor<Pair> lanes;
    std::array<PhaseRotor, 2> scalars;
    lanes.setStep(step);
    for (PhaseRotor& rotor : scalars) rotor.setStep(step);
    Pair phase{0.3, 5.9};
    for (int i = 0; i < 1000; ++i) {
        const Pair sines = lanes.sine(phase);
        for (int k = 0; k < 2; ++k) ASSERT_EQ(sines[k], scalars[k].sine(phase[k])) << "sample " << i;
        phase += step;
        // The comparison gives a mask per lane, so each lane wraps on its own.
        phase = phase >= kTwoPi ? phase - kTwoPi : phase;
        lanes.advance();
        for (PhaseRotor& rotor : scalars) rotor.advance();
    }
}

TEST(PolyBlep, ResidualAroundTheStep) {
    const double dt = 0.1;
    // The expected values fit -(1 - t / dt)^2 after the step and (1 - (1 - t) / dt)^2 before it.
    // At 0.05 that is -(1 - 0.5)^2 = -0.25, and at 0.95 it is 0.25.
    EXPECT_DOUBLE_EQ(polyBlepResidual(0.0, dt), -1.0);       // just after the step
    EXPECT_DOUBLE_EQ(polyBlepResidual(0.05, dt), -0.25);
    EXPECT_NEAR(polyBlepResidual(0.95, dt), 0.25, 1e-12);  // just before the step
    EXPECT_DOUBLE_EQ(polyBlepResidual(0.5, dt), 0.0);
    // The two halves meet continuously at the wrap: both tend to 0 away from it.
    EXPECT_NEAR(polyBlepResidual(0.0999999, dt), 0.0, 1e-6);
    EXPECT_NEAR(polyBlepResidual(0.9000001, dt), 0.0, 1e-6);
}

TEST(Interpolation, CatmullRomHitsItsPointsAndFollowsALine) {
    EXPECT_DOUBLE_EQ(catmullRom(3.0, 5.0, 7.0, 2.0, 0.0), 5.0);
    EXPECT_NEAR(catmullRom(3.0, 5.0, 7.0, 2.0, 0.999999999), 7.0, 1e-6);
    EXPECT_DOUBLE_EQ(catmullRom(0.0, 1.0, 2.0, 3.0, 0.25), 1.25);
    // The built-in % would give -1 here, which is no use as a buffer index.
    EXPECT_EQ(positiveMod(-1, 8), 7);
    EXPECT_EQ(positiveMod(-16, 8), 0);
    EXPECT_EQ(positiveMod(9, 8), 1);
    EXPECT_DOUBLE_EQ(wrapPhase(2.25), 0.25);
    EXPECT_DOUBLE_EQ(wrapPhase(-0.25), 0.75);
    // Adding 1 to -1e-20 rounds to exactly 1.0 in a double, so a plain x - floor(x) would leave
    // the range [0, 1).
    EXPECT_GE(wrapPhase(-1e-20), 0.0);
    EXPECT_LT(wrapPhase(-1e-20), 1.0);
}

TEST(EqualPowerMix, CentreIsMinus3Db) {
    auto g = equalPowerMix(0.5);
    EXPECT_NEAR(20.0 * std::log10(g.dry), -3.0103, 1e-3);
    EXPECT_NEAR(g.dry * g.dry + g.wet * g.wet, 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(equalPowerMix(0.0).wet, 0.0);
}

TEST(RandomGenerators, LcgMultiStepFormsMatchSingleSteps) {
    LcgRng a{12345}, b{12345};
    a.next();
    a.next();
    // b has not moved, so its state is still the seed. Two steps of s * A + C fold into one
    // multiply and one add, and unsigned wraparound keeps the match exact modulo 2^32.
    EXPECT_EQ(a.state, b.state * 389569705u + 1196435762u);
    a.next();
    b.state = 12345;
    EXPECT_EQ(a.state, b.state * 2940799637u - 775096599u);
    LcgRng two{777}, three{777}, single{777};
    single.next();
    EXPECT_EQ(LcgRng::stepFrom(777), single.state);
    single.next();
    EXPECT_EQ(two.nextTwo(), single.state);
    single.next();
    EXPECT_EQ(three.nextThree(), single.state);
    EXPECT_DOUBLE_EQ(LcgRng::bipolarOf(0x80000000u), 0.0);
    EXPECT_DOUBLE_EQ(LcgRng::bipolarOf(0u), -1.0);
    LcgRng u{0};
    for (int i = 0; i < 1000; ++i) {
        double x = u.unipolar();
        ASSERT_GE(x, 0.0);
        ASSERT_LT(x, 1.0);
    }
}

TEST(RandomGenerators, XorAddStartsFromItsSeedWords) {
    XorAddRng r;
    // The output is the old b read as a signed number over 2^31, about -0.1265. Then a becomes a ^
    // b = 0x88888888, and b adds that new a, wrapping to 0x78563411.
    EXPECT_DOUBLE_EQ(r.next(), static_cast<int32_t>(0xefcdab89u) / 2147483648.0);
    EXPECT_EQ(r.a, 0x67452301u ^ 0xefcdab89u);
    EXPECT_EQ(r.b, 0xefcdab89u + (0x67452301u ^ 0xefcdab89u));
}

TEST(Units, DecibelsSemitonesAndNotes) {
    EXPECT_NEAR(dbToGain(-6.0206), 0.5, 1e-5);
    EXPECT_NEAR(gainToDb(2.0), 6.0206, 1e-4);
    EXPECT_DOUBLE_EQ(semitonesToRatio(12.0), 2.0);
    EXPECT_DOUBLE_EQ(midiNoteToHz(69.0), 440.0);
    EXPECT_DOUBLE_EQ(msToSamples(10.0, 48000.0), 480.0);
    EXPECT_EQ(flushDenormal(1e-31), 0.0);
    EXPECT_EQ(flushDenormal(1e-29), 1e-29);
}

// The bounds log2_exp2.h states, over the whole range its callers use: log2Fast
// from the smallest normal number up, exp2Fast over [-1000, 1000].
TEST(Log2Exp2, WithinTheirStatedBoundsOfTheExactFunctions) {
    double worstLog2 = 0.0, worstExp2 = 0.0;
    // Multiplying instead of adding gives about 950 points in each octave across the exponent
    // range.
    for (double x = std::numeric_limits<double>::min(); x < 1e300; x *= 1.000731) {
        worstLog2 = std::max(worstLog2, std::fabs(log2Fast(x) - std::log2(x)));
    }
    for (double y = -1000.0; y <= 1000.0; y += 0.00737) {
        // The error is relative because the results run from 2^-1000 to 2^1000, where no absolute
        // bound would fit both ends.
        worstExp2 = std::max(worstExp2, std::fabs(exp2Fast(y) / std::exp2(y) - 1.0));
    }
    EXPECT_LT(worstLog2, 1e-11);
    EXPECT_LT(worstExp2, 1e-13);
    EXPECT_EQ(exp2Fast(0.0), 1.0);
    for (int k = -1000; k <= 1000; ++k) EXPECT_EQ(log2Fast(std::ldexp(1.0, k)), k);
    EXPECT_EQ(exp2Fast(5000.0), exp2Fast(1000.0));
    EXPECT_EQ(exp2Fast(-5000.0), exp2Fast(-1000.0));
}

// exp2Estrin within the same bound as exp2Fast, and each lane of a pair gives
// the bits the double gives, whatever the other lane holds.
TEST(Log2Exp2, Exp2EstrinHoldsTheBoundAndEachLaneOfAPairIsTheDouble) {
    double worst = 0.0;
    for (double y = -1000.0; y <= 1000.0; y += 0.00737) worst = std::max(worst, std::fabs(exp2Estrin(y) / std::exp2(y) - 1.0));
    EXPECT_LT(worst, 1e-13);
    EXPECT_EQ(exp2Estrin(0.0), 1.0);
    EXPECT_EQ(exp2Estrin(5000.0), exp2Estrin(1000.0));
    EXPECT_EQ(exp2Estrin(-5000.0), exp2Estrin(-1000.0));
    // The sweep passes the clamp at 1000 on both sides while the other lane stays within 60, so
    // one lane clamps beside one that does not.
    for (double y = -1100.0; y <= 1100.0; y += 0.0913) {
        const double other = std::sin(y) * 60.0;
        const DoublePair pair = exp2Estrin(DoublePair{y, other});
        ASSERT_EQ(std::bit_cast<uint64_t>(pair[0]), std::bit_cast<uint64_t>(exp2Estrin(y))) << y;
        ASSERT_EQ(std::bit_cast<uint64_t>(pair[1]), std::bit_cast<uint64_t>(exp2Estrin(other))) << other;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(exp2Estrin(DoublePair{nan, 1.0})[0]));
    EXPECT_EQ(exp2Estrin(DoublePair{nan, 1.0})[1], 2.0);
}

}  // namespace
