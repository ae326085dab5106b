// The shared saturation pieces on their own: curves against their closed
// forms, the Koren slope against finite differences, the root finder and the
// linear solver against known answers, and the uniform lookup table's grid
// and read rule.

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ops/common/lookup_table.h"
#include "ops/saturation/circuit_solver.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/supply_sag.h"
#include "ops/saturation/tape_curve.h"
#include "support/signal_measure.h"

namespace {

using namespace kelm::sat;

TEST(SaturationShapers, RationalTanhMeetsTanhNearZeroAndOneAtThree) {
    EXPECT_DOUBLE_EQ(rationalTanh(3.0), 1.0);
    EXPECT_FLOAT_EQ(rationalTanh(3.0f), 1.0f);
    EXPECT_NEAR(rationalTanh(0.01), std::tanh(0.01), 1e-7);
    // Float in, float arithmetic out, agreeing with the double curve to float precision.
    for (float u : {-2.5f, -0.3f, 0.7f, 2.9f}) EXPECT_NEAR(rationalTanh(u), rationalTanh(double(u)), 1e-6);
}

TEST(SaturationShapers, AntiderivativesDifferentiateToTheirCurves) {
    const double h = 1e-6;
    for (double t : {0.1, 0.5, 1.0})
        for (double v : {-2.0, -0.3, 0.05, 0.4, 1.7}) {
            double slope = (hardClipAntiderivative(v + h, t) - hardClipAntiderivative(v - h, t)) / (2 * h);
            EXPECT_NEAR(slope, std::clamp(v, -t, t), 1e-6) << t << " " << v;
        }
    for (double z : {-30.0, -12.5, -3.0, 0.2, 11.9, 12.1, 40.0}) {
        double slope = (lnCosh(z + h) - lnCosh(z - h)) / (2 * h);
        EXPECT_NEAR(slope, std::tanh(z), 1e-6) << z;
    }
    // The large-argument branch joins the exact curve at |z| = 12.
    EXPECT_NEAR(lnCosh(12.0), std::log(std::cosh(12.0)), 1e-10);
}

TEST(SaturationShapers, KorenSlopeMatchesFiniteDifferences) {
    const KorenTube<double> tube{100.0, 1.4, 1060.0, 600.0, 300.0};
    const double h = 1e-5;
    for (double vp : {20.0, 150.0, 300.0})
        for (double vg : {-4.0, -1.5, 0.0, 3.0}) {
            KorenSlope k = korenPlateCurrentSlope(tube, vp, vg);
            EXPECT_DOUBLE_EQ(k.ip, korenPlateCurrent(tube, vp, vg));
            double dVp = (korenPlateCurrent(tube, vp + h, vg) - korenPlateCurrent(tube, vp - h, vg)) / (2 * h);
            double dVg = (korenPlateCurrent(tube, vp, vg + h) - korenPlateCurrent(tube, vp, vg - h)) / (2 * h);
            EXPECT_NEAR(k.dIpdVp, dVp, 1e-9 + 1e-5 * std::fabs(dVp));
            EXPECT_NEAR(k.dIpdVg, dVg, 1e-9 + 1e-5 * std::fabs(dVg));
        }
    // Cut off far below the grid base: no current.
    EXPECT_EQ(korenPlateCurrent(tube, 250.0, -500.0), 0.0);
}

TEST(SaturationShapers, LangevinSeriesJoinsTheClosedForm) {
    auto series = [](double z) { return z / 3.0 - z * z * z / 45.0; };
    EXPECT_EQ(langevin(0.99e-4), series(0.99e-4));
    // Just above the switch the closed form subtracts two values near 1e4, so
    // it is good to a few of their ulps (about 2e-12 each), not to 1e-12.
    EXPECT_NEAR(langevin(1.01e-4), series(1.01e-4), 1e-11);
    EXPECT_NEAR(langevin(50.0), 1.0 - 1.0 / 50.0, 1e-12);
    EXPECT_EQ(langevin(-2.0), -langevin(2.0));
}

TEST(CircuitSolver, BracketedNewtonFindsRootsFromAnyGuess) {
    // x^3 - 2 on [0, 2]: the cube root of 2; a poor guess at 0 has a zero slope there.
    auto f = [](double x) { return ValueSlope{x * x * x - 2.0, 3.0 * x * x}; };
    for (double guess : {0.0, 0.5, 1.9, 5.0}) {
        RootResult r = solveBracketed(f, 0.0, 2.0, guess, 1e-14, 100);
        EXPECT_TRUE(r.converged);
        EXPECT_NEAR(r.x, std::cbrt(2.0), 1e-13) << guess;
        EXPECT_LT(r.iterations, 60);
    }
    // A kinked function (slope jumps) still converges through bisection.
    auto kink = [](double x) { return ValueSlope{x < 0.3 ? 10.0 * (x - 0.3) : 0.1 * (x - 0.3), x < 0.3 ? 10.0 : 0.1}; };
    EXPECT_NEAR(solveBracketed(kink, 0.0, 1.0, 0.9, 1e-12, 200).x, 0.3, 1e-11);
    // The iteration cap is honoured.
    EXPECT_EQ(solveBracketed(f, 0.0, 2.0, 1.9, 0.0, 3).iterations, 3);
}

TEST(CircuitSolver, GaussianEliminationPivotsAndSpotsSingularSystems) {
    // A zero in the first pivot position needs a row swap.
    std::array<std::array<double, 3>, 3> a{{{0.0, 2.0, 1.0}, {1.0, 1.0, 1.0}, {2.0, 1.0, 3.0}}};
    const std::array<double, 3> x{2.0, 1.0, 3.0};
    std::array<double, 3> b{};
    for (std::size_t r = 0; r < 3; ++r) b[r] = a[r][0] * x[0] + a[r][1] * x[1] + a[r][2] * x[2];
    ASSERT_TRUE(solveLinear(a, b));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(b[i], x[i], 1e-12);
    std::array<std::array<double, 2>, 2> singular{{{1.0, 2.0}, {2.0, 4.0}}};
    std::array<double, 2> rhs{1.0, 2.0};
    EXPECT_FALSE(solveLinear(singular, rhs));
}

// The fuzz network's solve against a known answer on Jacobians the op met
// (its operating point, and Q1 cut off with Q2 saturated in hard clipping) and
// on random matrices of the same shape whose rows 0 and 4 dominate as the
// circuit's do. Entries outside the shape are never read (NaN there changes
// nothing).
TEST(CircuitSolver, FuzzNetworkSolveMatchesTheKnownAnswer) {
    using Matrix = std::array<std::array<double, 5>, 5>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto withNanOutsideTheShape = [nan](Matrix a) {
        a[0][2] = a[0][4] = a[1][4] = a[2][0] = a[2][4] = a[4][0] = a[4][1] = a[4][2] = nan;
        return a;
    };
    const auto check = [&](const Matrix& a, const std::array<double, 5>& x, double tolerance) {
        std::array<double, 5> b{};
        for (std::size_t r = 0; r < 5; ++r)
            for (std::size_t c = 0; c < 5; ++c) b[r] += a[r][c] * x[c];
        double largest = 0.0;
        for (double v : x) largest = std::max(largest, std::fabs(v));
        std::array<double, 5> sparse = b;
        ASSERT_TRUE(solveFuzzNetwork(withNanOutsideTheShape(a), sparse));
        for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(sparse[i], x[i], tolerance * largest) << i;
    };
    const Matrix operatingPoint{{
        {0.0002217322756458054, -5.6994346194564093e-16, 0, -1.0000000000000001e-05, 0},
        {0.0095672716294702611, 0.00018540013441243537, -9.4538305984935777e-25, -0.00015269001657235908, 0},
        {0, 0.019082442079330429, 0.00011998265207948536, -0.019087084477661359, 0},
        {-1.0000000000000001e-05, -0.019241462429991515, -4.6810849836848365e-06, 0.022589476848308535,
         -0.0033333333333333327},
        {0, 0, 0, -0.0033333333333333327, 1.9247619047619049},
    }};
    const Matrix hardClipping{{
        {0.00010995267494035605, -6.7147240509167976e-25, 0, -1.0000000000000001e-05, 0},
        {8.7320043218314206e-11, 0.0093734593621274554, -0.0076909435303775661, -0.0016522136328203001, 0},
        {0, 0.036766541469544944, 0.16167539994939661, -0.19832660116519302, 0},
        {-1.0000000000000001e-05, -0.046109787963318133, -0.15386953487825147, 0.20332265617490294,
         -0.0033333333333333327},
        {0, 0, 0, -0.0033333333333333327, 1.9247619047619049},
    }};
    for (const Matrix& a : {operatingPoint, hardClipping}) {
        check(a, {0.01, -0.02, 0.3, -0.05, 0.004}, 1e-10);
        check(a, {-1e-7, 2e-7, 5e-8, 1e-7, -3e-8}, 1e-10);
    }
    uint32_t seed = 99;
    const auto uniform = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return 2.0 * (seed >> 8) / 16777216.0 - 1.0;
    };
    for (int trial = 0; trial < 500; ++trial) {
        Matrix a{};
        for (std::size_t c : {1u, 3u}) a[0][c] = uniform();
        for (std::size_t c : {0u, 1u, 2u, 3u}) a[1][c] = uniform();
        for (std::size_t c : {1u, 2u, 3u}) a[2][c] = uniform();
        for (std::size_t c = 0; c < 5; ++c) a[3][c] = uniform();
        a[4][3] = uniform();
        a[0][0] = 1.0 + std::fabs(a[0][1]) + std::fabs(a[0][3]) + std::fabs(uniform());
        a[4][4] = 1.0 + std::fabs(a[4][3]) + std::fabs(uniform());
        a[1][1] += 3.0;  // keeps the random 3 x 3 well conditioned
        a[2][2] += 3.0;
        a[3][3] += 3.0;
        check(a, {uniform(), uniform(), uniform(), uniform(), uniform()}, 1e-12);
    }
    // A singular 3 x 3 (rows 1 and 2 equal once x0 and x4 are gone) and a zero pivot are refused.
    Matrix singular{{{1, 0, 0, 0, 0}, {0, 1, 2, 3, 0}, {0, 1, 2, 3, 0}, {0, 4, 5, 7, 0}, {0, 0, 0, 0, 1}}};
    std::array<double, 5> rhs{1, 1, 1, 1, 1};
    EXPECT_FALSE(solveFuzzNetwork(singular, rhs));
    singular[1][1] = 2.0;
    singular[0][0] = 0.0;
    rhs = {1, 1, 1, 1, 1};
    EXPECT_FALSE(solveFuzzNetwork(singular, rhs));
}

TEST(UniformTable, GridAndLinearReadWithClampedEnds) {
    kelm::dsp::UniformTable<4096> t;
    t.setRange(-30.0, 20.0);
    t.fill([](double v) { return 2.0 * v + 1.0; });
    EXPECT_DOUBLE_EQ(t.pointAt(0), -30.0);
    EXPECT_DOUBLE_EQ(t.pointAt(4095), 20.0);
    EXPECT_NEAR(t.read(-1.2345), 2.0 * -1.2345 + 1.0, 1e-12);  // linear data reads back exactly
    EXPECT_EQ(t.read(-31.0), t[0]);
    EXPECT_EQ(t.read(25.0), t[4095]);
    EXPECT_EQ(t.read(NAN), t[0]);
    kelm::dsp::UniformTable<4096> sliced;
    sliced.setRange(-30.0, 20.0);
    for (std::size_t at = 0; at < 4096; at += 1000) sliced.fillSlice(at, at + 1000, [](double v) { return 2.0 * v + 1.0; });
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(sliced[i], t[i]);
}

TEST(ReservoirSag, ExactStepApproachesTheLoadedVoltageWithoutOvershoot) {
    ReservoirSag sag;
    sag.configure(1000.0, 1e-8, 48000.0);  // RD C2 fs = 0.48
    double v = 450.0, previous = v;
    for (int i = 0; i < 100; ++i) {
        v = sag.step(v, 450.0, 0.25, 1.0);
        EXPECT_LE(v, previous);
        EXPECT_GE(v, 200.0 - 1e-9);
        previous = v;
    }
    EXPECT_NEAR(v, 200.0, 1e-9);
    EXPECT_NEAR(sag.recharge(200.0, 450.0, 1000, 1.0), 450.0, 1e-9);
}

}  // namespace

namespace {

// A 1 kHz-ish sine of a prime cycle count through a shaper, alias to harmonic energy in dB.
template <class Shape>
double aliasDbThrough(Shape&& shape) {
    const std::size_t n = 8192, cycles = 1021;  // about 6 kHz at 48 kHz: aliases fold back between harmonics
    std::vector<float> out(n);
    for (int pass = 0; pass < 2; ++pass)  // the second pass starts from a settled shaper
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(shape(8.0 * std::sin(2.0 * M_PI * double(cycles) * double(i) / double(n))));
    return tstest::aliasToHarmonicDb(out, cycles);
}

}  // namespace

TEST(SaturationShapers, AntiderivativeTanhAliasesAtLeast5DbLessThanPlainTanh) {
    kelm::sat::AntiderivativeTanh adaa;
    double plain = aliasDbThrough([](double v) { return std::tanh(v); });
    double smoothed = aliasDbThrough([&](double v) { return adaa.step(v); });
    RecordProperty("plainDb", std::to_string(plain));
    RecordProperty("antiderivativeDb", std::to_string(smoothed));
    EXPECT_LT(smoothed, plain - 5.0);
    // A constant input reads tanh of itself, not a 0/0 difference.
    adaa.step(0.4);
    EXPECT_DOUBLE_EQ(adaa.step(0.4), std::tanh(0.4));
}

TEST(SaturationShapers, TapeCurveStaysFiniteAndMatchesItsDirectForm) {
    for (double u : {-3.0, -0.4, 0.0, 0.2, 1.5, 6.0}) {
        double l = std::exp(-0.75 * std::sqrt(std::fabs(u)));
        double direct = (std::exp(u) - std::exp(-u * (1.0 + l))) / (std::exp(u) + std::exp(-u));
        EXPECT_NEAR(kelm::sat::tapeCurve(u), direct, 1e-12) << u;
        EXPECT_NEAR(kelm::sat::tapeCurve(float(u)), direct, 1e-6) << u;
    }
    for (float u : {-1e4f, -700.0f, 700.0f, 1e30f}) EXPECT_TRUE(std::isfinite(kelm::sat::tapeCurve(u))) << u;
    EXPECT_NEAR(kelm::sat::tapeCurve(1e4), 1.0, 1e-12);
    EXPECT_GT(kelm::sat::tapeCurve(-1e4), -2.7);
}
