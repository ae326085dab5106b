// "fuzzFace" where its circuit moves fastest: stereo noise at +-0.5 (each
// channel its own), a 220 Hz sine at -6 dBFS and the walk from the starting
// voltages to the operating point at the start of every render, at the
// defaults and at the top of every parameter, at 44.1, 48 and 96 kHz. Every
// Newton solve of both channels must meet its stop test, and the output must
// be what the converged circuit gives: within -120 dB of the same circuit
// written plainly below in long double and solved to steps below 1e-13 V.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ops/saturation/fuzzFace.h"
#include "support/signal_measure.h"
#include "support/stored_render.h"

namespace {

using namespace tstest;
using Real = long double;

// One channel of the op in long double, from the circuit's equations: the
// supply -9 V, Q1 (emitter at ground, base V1, collector V2), Q2 (emitter V4,
// base V2, collector V3), Ebers-Moll with the Early effect; each sample solved
// by Newton's method with dense elimination and partial pivoting, each step
// held to 0.2 V (so the exponentials cannot run away) and no iteration limit
// short of 2000.
class PlainFuzz {
public:
    explicit PlainFuzz(Real rate)
        : g1_(4.4e-6L * rate), g2_(4e-5L * rate), smooth_(1.0L - std::exp(-1.0L / (0.032L * rate))),
          highpassCoeff_(0.005L / (1.0L / rate + 0.005L)) {}

    bool converged() const { return converged_; }

    // One sample; the parameters are the targets the smoothing approaches.
    Real process(Real x, Real fuzzTarget, Real volumeTarget, Real mixTarget, Real outputTarget) {
        mix_ += (mixTarget - mix_) * smooth_;
        output_ += (outputTarget - output_) * smooth_;
        fuzz_ += (fuzzTarget - fuzz_) * smooth_;
        volume_ += (volumeTarget - volume_) * smooth_;
        const Real v3 = solve(0.3L * x, std::clamp(fuzz_, 0.005L, 0.995L));
        highpass_ = (highpass_ + v3 - highpassPrevIn_) * highpassCoeff_;
        highpassPrevIn_ = v3;
        const Real wet = volume_ * 0.125L * std::pow(10.0L, output_ / 20.0L);
        const Real quarterTurn = std::acos(-1.0L) / 2.0L;
        const Real y = x * std::cos(mix_ * quarterTurn) + highpass_ * wet * std::sin(mix_ * quarterTurn);
        return std::clamp(y, -2.0L, 2.0L);
    }

private:
    static constexpr Real kVt = 0.02585L, kEarly = 102.0L, kIs1 = 8.58e-8L, kIs2 = 1.208e-7L;

    static Real junctionExp(Real u) { return std::exp(std::clamp(u / kVt, -40.0L, 40.0L)); }

    Real solve(Real vin, Real p) {
        const Real rUpper = (1.0L - p) * 1000.0L, rLower = p * 1000.0L;
        const Real inputDen = 1.0L + 10000.0L * g1_;
        for (int iteration = 0; iteration < 2000; ++iteration) {
            const auto& [v1, v2, v3, v4, v5] = v_;
            const Real eF1 = junctionExp(-v1), eR1 = junctionExp(v2 - v1);
            const Real eF2 = junctionExp(v4 - v2), eR2 = junctionExp(v3 - v2);
            const Real iF1 = kIs1 * (eF1 - 1.0L), iR1 = kIs1 * (eR1 - 1.0L);
            const Real iF2 = kIs2 * (eF2 - 1.0L), iR2 = kIs2 * (eR2 - 1.0L);
            const Real gF1 = kIs1 / kVt * eF1, gR1 = kIs1 / kVt * eR1;
            const Real gF2 = kIs2 / kVt * eF2, gR2 = kIs2 / kVt * eR2;
            const Real early1 = std::max(0.1L, 1.0L - v2 / kEarly);
            const Real early2 = std::max(0.1L, 1.0L + (v4 - v3) / kEarly);
            const Real dEarly1 = 1.0L - v2 / kEarly > 0.1L ? -1.0L / kEarly : 0.0L;
            const Real dEarly2 = 1.0L + (v4 - v3) / kEarly > 0.1L ? 1.0L / kEarly : 0.0L;
            const Real i1 = (g1_ * (v1 - vin) + j1_) / inputDen;
            const Real i2 = g2_ * v5 - j2_;
            // Currents leaving each node, and their derivatives.
            std::array<Real, 5> f{
                (v1 - v4) / 100000.0L + i1 - iF1 / 86.0L - iR1 / 21.0L,
                (v2 + 9.0L) / 33000.0L - 85.0L / 86.0L * iF1 * early1 + iR1 - iF2 / 121.0L - iR2 / 21.0L,
                (v3 + 9.0L) / 8670.0L - 120.0L / 121.0L * iF2 * early2 + iR2,
                (v4 - v1) / 100000.0L + (v4 - v5) / rUpper + iF2 * early2 - 20.0L / 21.0L * iR2,
                i2 + (v5 - v4) / rUpper + v5 / rLower,
            };
            std::array<std::array<Real, 5>, 5> j{};
            j[0] = {1.0L / 100000.0L + g1_ / inputDen + gF1 / 86.0L + gR1 / 21.0L, -gR1 / 21.0L, 0.0L,
                    -1.0L / 100000.0L, 0.0L};
            j[1] = {85.0L / 86.0L * gF1 * early1 - gR1,
                    1.0L / 33000.0L - 85.0L / 86.0L * iF1 * dEarly1 + gR1 + gF2 / 121.0L + gR2 / 21.0L,
                    -gR2 / 21.0L, -gF2 / 121.0L, 0.0L};
            j[2] = {0.0L, 120.0L / 121.0L * gF2 * early2 - gR2, 1.0L / 8670.0L + 120.0L / 121.0L * iF2 * dEarly2 + gR2,
                    -120.0L / 121.0L * (gF2 * early2 + iF2 * dEarly2), 0.0L};
            j[3] = {-1.0L / 100000.0L, -gF2 * early2 + 20.0L / 21.0L * gR2, -iF2 * dEarly2 - 20.0L / 21.0L * gR2,
                    1.0L / 100000.0L + 1.0L / rUpper + gF2 * early2 + iF2 * dEarly2, -1.0L / rUpper};
            j[4] = {0.0L, 0.0L, 0.0L, -1.0L / rUpper, g2_ + 1.0L / rUpper + 1.0L / rLower};
            const std::array<Real, 5> step = newtonStep(j, f);
            Real largest = 0.0L;
            for (Real d : step) largest = std::max(largest, std::fabs(d));
            const Real scale = largest > 0.2L ? 0.2L / largest : 1.0L;
            for (std::size_t k = 0; k < 5; ++k) v_[k] += scale * step[k];
            if (largest < 1e-13L) break;
            if (iteration == 1999) converged_ = false;
        }
        j1_ = ((10000.0L * g1_ - 1.0L) * j1_ + 2.0L * g1_ * (vin - v_[0])) / inputDen;
        j2_ = 2.0L * g2_ * v_[4] - j2_;
        return v_[2];
    }

    // -J^-1 f by Gaussian elimination with partial pivoting.
    static std::array<Real, 5> newtonStep(std::array<std::array<Real, 5>, 5> a, std::array<Real, 5> f) {
        for (std::size_t col = 0; col < 5; ++col) {
            std::size_t pivot = col;
            for (std::size_t row = col + 1; row < 5; ++row)
                if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
            std::swap(a[col], a[pivot]);
            std::swap(f[col], f[pivot]);
            for (std::size_t row = col + 1; row < 5; ++row) {
                const Real factor = a[row][col] / a[col][col];
                for (std::size_t k = col; k < 5; ++k) a[row][k] -= factor * a[col][k];
                f[row] -= factor * f[col];
            }
        }
        std::array<Real, 5> x{};
        for (std::size_t i = 5; i-- > 0;) {
            Real sum = f[i];
            for (std::size_t k = i + 1; k < 5; ++k) sum -= a[i][k] * x[k];
            x[i] = sum / a[i][i];
        }
        for (Real& d : x) d = -d;
        return x;
    }

    const Real g1_, g2_, smooth_, highpassCoeff_;
    Real fuzz_ = 0.7L, volume_ = 0.7L, mix_ = 1.0L, output_ = 0.0L;
    std::array<Real, 5> v_{-0.1L, -0.7L, -4.5L, -0.5L, -0.25L};
    Real j1_ = 0.0L, j2_ = 0.0L, highpass_ = 0.0L, highpassPrevIn_ = 0.0L;
    bool converged_ = true;
};

struct Setting {
    const char* name;
    double fuzz, volume, mix, output;
};
constexpr Setting kDefaults{"defaults", 0.7, 0.7, 1.0, 0.0};
constexpr Setting kTop{"top", 1.0, 1.0, 1.0, 12.0};

enum class Input { Noise, Sine };

TEST(FuzzFaceConvergence, EverySolveMeetsItsStopTestAndGivesTheConvergedCircuit) {
    constexpr double kSeconds = 0.1, kLimitDb = -120.0;
    constexpr int kBlock = 128;
    double worstDb = -1000.0;
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (const Setting& setting : {kDefaults, kTop})
            for (Input input : {Input::Noise, Input::Sine}) {
                const std::string name = std::string(setting.name) + (input == Input::Noise ? " noise" : " sine") +
                                         " at " + std::to_string(static_cast<int>(rate)) + " Hz";
                SCOPED_TRACE(name);
                const int length = static_cast<int>(std::lround(kSeconds * rate));
                const std::array<Signal, 2> in =
                    input == Input::Noise
                        ? std::array<Signal, 2>{noise(length, 0.5f, 21), noise(length, 0.5f, 22)}
                        : std::array<Signal, 2>{sine(length, 220.0, rate, 0.5), sine(length, 220.0, rate, 0.5, 1.0)};
                kelm::ops::FuzzFaceOp_Rt op(rate);
                op.setParam("fuzz", setting.fuzz);
                op.setParam("volume", setting.volume);
                op.setParam("mix", setting.mix);
                op.setParam("output", setting.output);
                std::array<Signal, 2> out{Signal(in[0].size()), Signal(in[0].size())};
                for (int at = 0; at < length; at += kBlock)
                    op.process(in[0].data() + at, in[1].data() + at, out[0].data() + at, out[1].data() + at,
                               std::min(kBlock, length - at));
                EXPECT_EQ(op.convergedSolves(), op.iterationStats().solves) << "solves that missed the stop test";
                EXPECT_EQ(op.iterationStats().solves, 2u * static_cast<uint64_t>(length));
                for (std::size_t side = 0; side < 2; ++side) {
                    PlainFuzz plain(rate);
                    Signal expected(in[side].size());
                    for (std::size_t i = 0; i < expected.size(); ++i)
                        expected[i] = static_cast<float>(
                            plain.process(in[side][i], setting.fuzz, setting.volume, setting.mix, setting.output));
                    ASSERT_TRUE(plain.converged());
                    const double db = differenceDb(out[side], expected);
                    EXPECT_LE(db, kLimitDb) << (side == 0 ? "left" : "right");
                    worstDb = std::max(worstDb, db);
                }
                RecordProperty(name + " mean iterations", std::to_string(op.iterationStats().meanIterations()));
            }
    std::printf("[ converged ] fuzzFace: worst difference from the long-double circuit %.1f dB\n", worstDb);
}

}  // namespace

// The channels are solved as the lanes of one vector, each lane iterating and
// stopping by its own test: a channel renders the same bits whatever the other
// plays, whether that solves in fewer iterations, in more, or is held at the
// voltage limits (+10 dBFS).
TEST(FuzzFaceConvergence, EachChannelRendersTheSameWhateverTheOtherPlays) {
    constexpr double kRate = 48000.0;
    constexpr int kLength = 9600, kBlock = 128;
    const Signal left = noise(kLength, 0.5f, 31);
    auto render = [&](const Signal& right) {
        kelm::ops::FuzzFaceOp_Rt op(kRate);
        Signal outLeft(left.size()), outRight(left.size());
        for (int at = 0; at < kLength; at += kBlock)
            op.process(left.data() + at, right.data() + at, outLeft.data() + at, outRight.data() + at,
                       std::min(kBlock, kLength - at));
        return std::array<Signal, 2>{outLeft, outRight};
    };
    const std::array<Signal, 2> alike = render(left);
    ASSERT_EQ(alike[0], alike[1]);
    for (const Signal& right : {Signal(kLength, 0.0f), sine(kLength, 220.0, kRate, 0.1), sine(kLength, 3000.0, kRate, 3.16),
                                noise(kLength, 0.5f, 32)})
        EXPECT_EQ(render(right)[0], alike[0]);
}

// Past about +5 dBFS the input drives Q1's base toward the 0.5 V limit that
// keeps the exponentials finite, and the solve there cannot meet its stop
// test: it ends once the limit holds it still, a few iterations in, rather
// than at the cap. The circuit's output is the transistors' clipped swing by
// then, so it stays where the loudest converged input leaves it.
TEST(FuzzFaceConvergence, InputsPastTheVoltageLimitStopHeldAndStayAtTheClippedLevel) {
    constexpr double kRate = 48000.0;
    constexpr int kLength = 48000, kBlock = 128;
    struct Case {
        double amplitude;
        bool allConverge;
    };
    const auto render = [&](double amplitude, kelm::ops::FuzzFaceOp_Rt& op) {
        const Signal in = sine(kLength, 220.0, kRate, amplitude);
        Signal left(in.size()), right(in.size());
        for (int at = 0; at < kLength; at += kBlock)
            op.process(in.data() + at, in.data() + at, left.data() + at, right.data() + at, std::min(kBlock, kLength - at));
        return left;
    };
    kelm::ops::FuzzFaceOp_Rt fullScale(kRate);
    const double clippedDb = toDb(peakAbs(render(1.0, fullScale)));
    for (const Case& c : {Case{1.8, true}, Case{2.0, false}, Case{3.16, false}, Case{10.0, false}}) {
        SCOPED_TRACE("amplitude " + std::to_string(c.amplitude));
        kelm::ops::FuzzFaceOp_Rt op(kRate);
        const Signal out = render(c.amplitude, op);
        const uint64_t solves = op.iterationStats().solves;
        if (c.allConverge)
            EXPECT_EQ(op.convergedSolves(), solves);
        else
            EXPECT_LT(op.convergedSolves(), solves);
        EXPECT_LT(op.iterationStats().meanIterations(), 4.0) << "held solves end long before the cap";
        EXPECT_TRUE(allFinite(out));
        EXPECT_NEAR(toDb(peakAbs(out)), clippedDb, 0.5);
    }
}
