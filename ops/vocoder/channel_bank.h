#pragma once
// Band filters of the channel vocoder: the five bank definitions and the
// cascade of identical trapezoidal state-variable stages every band runs.

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <iterator>

namespace kelm::ops::vocoder {

inline constexpr int kMaxBands = 64, kMaxStages = 5;

enum class BandType { BandPass = 0, LowPass = 1, HighPass = 2 };

struct BankDef {
    int bands, stages;
    double q;
    std::array<double, kMaxBands> centreHz;
    std::array<int, kMaxBands> types;
    std::array<double, kMaxBands> bandQ;  // used when the first entry is above 0
};

// One band: `stages` trapezoidal SVF stages (g = tan(pi f / fs), damping k),
// each stage's output the next one's input; state holds two values per stage.
// Band-pass k bp (k = 1/Q), low-pass lp, high-pass x - sqrt2 bp - lp (k = sqrt2):
// each stage a second-order Butterworth for the low- and high-pass bands.
struct SvfStage {
    double k = 0, a1 = 1, a2 = 0, a3 = 0;
    BandType type = BandType::BandPass;
    SvfStage() = default;
    SvfStage(double g, double damping, BandType t) : k(damping), a1(1.0 / (1.0 + g * (g + damping))), a2(g * a1), a3(g * a2), type(t) {}
};

inline double runSvfCascade(const SvfStage& c, double* state, int stages, double x) {
    const double k = c.k, a1 = c.a1, a2 = c.a2, a3 = c.a3;
    const BandType type = c.type;
    double* s = state;
    for (int st = 0; st < stages; ++st, s += 2) {
        const double d = x - s[1];
        const double bp = a1 * s[0] + a2 * d;
        const double lp = s[1] + a2 * s[0] + a3 * d;
        s[0] = 2.0 * bp - s[0];
        s[1] = 2.0 * lp - s[1];
        switch (type) {
            case BandType::BandPass: x = k * bp; break;
            case BandType::LowPass: x = lp; break;
            case BandType::HighPass: x = x - std::sqrt(2.0) * bp - lp; break;
        }
    }
    return x;
}

// A whole bank of bands run at once, stage by stage with the bands innermost
// (so the loop vectorises), each band the same arithmetic as runSvfCascade:
// a stage's output is cx x + cbp bp + clp lp, the band type's combination
// with coefficients 0, 1, -1, k or -sqrt2, which gives the same values.
// State: for stage st, entries [2 st kMaxBands, +kMaxBands) and the next kMaxBands.
struct SvfBank {
    std::array<double, kMaxBands> a1{}, a2{}, a3{}, cx{}, cbp{}, clp{};

    void set(int band, const SvfStage& c) {
        const auto b = static_cast<std::size_t>(band);
        a1[b] = c.a1, a2[b] = c.a2, a3[b] = c.a3;
        cx[b] = c.type == BandType::HighPass ? 1.0 : 0.0;
        cbp[b] = c.type == BandType::BandPass ? c.k : c.type == BandType::HighPass ? -std::sqrt(2.0) : 0.0;
        clp[b] = c.type == BandType::BandPass ? 0.0 : c.type == BandType::LowPass ? 1.0 : -1.0;
    }

    // out[b] for bands 0..bands-1 from the common input x.
    void run(double* state, int bands, int stages, double x, double* out) const {
        for (int b = 0; b < bands; ++b) out[b] = x;
        for (int st = 0; st < stages; ++st) {
            double* s0 = state + 2 * st * kMaxBands;
            double* s1 = s0 + kMaxBands;
            for (int b = 0; b < bands; ++b) {
                const double in = out[b];
                const double d = in - s1[b];
                const double bp = a1[b] * s0[b] + a2[b] * d;
                const double lp = s1[b] + a2[b] * s0[b] + a3[b] * d;
                s0[b] = 2.0 * bp - s0[b];
                s1[b] = 2.0 * lp - s1[b];
                out[b] = cx[b] * in + cbp[b] * bp + clp[b] * lp;
            }
        }
    }
};

inline const std::array<BankDef, 5>& channelBanks() {
    static const std::array<BankDef, 5> table = [] {
        std::array<BankDef, 5> b{};
        auto fill = [](BankDef& d, int bands, int stages, double q, std::initializer_list<double> hz) {
            d.bands = bands;
            d.stages = stages;
            d.q = q;
            std::copy(hz.begin(), hz.end(), d.centreHz.begin());
        };
        fill(b[0], 16, 5, 3.19, {140, 185, 270, 367, 444, 539, 653, 791, 958, 1161, 1406, 1703, 2064, 2700, 4000, 5388});
        b[0].types[0] = static_cast<int>(BandType::LowPass);
        b[0].types[15] = static_cast<int>(BandType::HighPass);
        fill(b[1], 10, 2, 2.73, {200, 280, 400, 600, 900, 1300, 2000, 2800, 4000, 6000});
        fill(b[2], 20, 4, 3.19, {205, 249, 303, 367, 444, 539, 653, 791, 958, 1161, 1406, 1703, 2064, 2500, 3030, 3670, 4447, 5388, 6528, 7888});
        fill(b[3], 0, 1, 1.0, {});
        fill(b[4], 20, 3, 4.12, {141, 233, 340, 435, 557, 684, 813, 981, 1158, 1374, 1570, 1866, 2163, 2495, 2842, 3396, 3992, 4751, 5843, 7326});
        const double q4[] = {1.17, 1.78, 2.54, 2.39, 2.9, 3.16, 3.31, 3.72, 3.77, 4.12, 4.17, 4.53, 5.29, 5.29, 5.34, 5.19, 5.39, 6.41, 6.11, 6.36};
        std::copy(std::begin(q4), std::end(q4), b[4].bandQ.begin());
        return b;
    }();
    return table;
}

}  // namespace kelm::ops::vocoder
