#pragma once
// Curves shared by the saturation ops: the rational tanh approximation, the
// first-order antiderivatives used for antiderivative anti-aliasing, the Koren
// triode plate current, the Langevin magnetisation curve and the closed-form
// solve of a node that saturates as y/(1 + |y|).

#include <algorithm>
#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::sat {

// The rational tanh curve lives with the shared helpers (float and double).
using dsp::rationalTanh;

// The y with y + c·y/(1 + |y|) = p (c ≥ 0): a quadratic on each side of 0,
// the root taken that keeps the sign of p.
inline double softClipNodeSolve(double p, double c) {
    if (p >= 0.0) {
        double q = c + 1.0 - p;
        return (std::sqrt(std::max(0.0, q * q + 4.0 * p)) - q) / 2.0;
    }
    double q = c + p + 1.0;
    return (q - std::sqrt(std::max(0.0, q * q - 4.0 * p))) / 2.0;
}

// Antiderivative of the hard clipper at threshold t (clip(v) = v limited to
// -t .. t): v^2/2 inside, t |v| - t^2/2 outside, continuous at |v| = t.
inline double hardClipAntiderivative(double v, double t) {
    if (v > t) return t * v - 0.5 * t * t;
    if (v < -t) return -t * v - 0.5 * t * t;
    return 0.5 * v * v;
}

// ln cosh z, the antiderivative of tanh, as |z| + ln(1 + e^-2|z|) - ln 2 (one
// exp and one log1p, no overflow); past |z| = 12 the middle term (below
// 4e-11) is dropped.
inline double lnCosh(double z) {
    constexpr double kLn2 = 0.6931471805599453;
    double a = std::fabs(z);
    if (a > 12.0) return a - kLn2;
    return a + std::log1p(std::exp(-2.0 * a)) - kLn2;
}

// tanh with first-order antiderivative anti-aliasing: the divided difference
// (F(r) - F(r1)) / (r - r1) of F = ln cosh between successive inputs, or tanh
// of their midpoint where the difference is below 1e-7 (a constant input).
struct AntiderivativeTanh {
    double prevIn = 0.0;
    double prevF = 0.0;

    double step(double r) {
        double f = lnCosh(r);
        double dr = r - prevIn;
        double w = std::fabs(dr) < 1e-7 ? std::tanh(0.5 * (r + prevIn)) : (f - prevF) / dr;
        prevIn = r;
        prevF = f;
        return w;
    }
};

// Koren's triode model constants.
template <class T>
struct KorenTube {
    T mu, ex, kg1, kp, kvb;
};

// Guarded softplus ln(1 + e^h): h above 30, e^h below -30 (both exact to the
// type's precision there).
template <class T>
inline T korenSoftplus(T h) {
    if (h > T(30)) return h;
    if (h < T(-30)) return std::exp(h);
    return std::log(T(1) + std::exp(h));
}

// Koren plate current in amperes for plate voltage vp and grid voltage vg:
// h = kp (1/mu + vg / sqrt(kvb + vp^2)), E1 = vp / kp softplus(h),
// Ip = 2 E1^ex / kg1 for E1 > 0, else 0. Float tubes evaluate in float.
template <class T>
inline T korenPlateCurrent(const KorenTube<T>& t, T vp, T vg) {
    T h = t.kp * (T(1) / t.mu + vg / std::sqrt(t.kvb + vp * vp));
    T e1 = (vp / t.kp) * korenSoftplus(h);
    return e1 > T(0) ? T(2) * std::pow(e1, t.ex) / t.kg1 : T(0);
}

// Plate current with its partial derivatives, for the Newton solves.
struct KorenSlope {
    double ip, dIpdVp, dIpdVg;
};

inline KorenSlope korenPlateCurrentSlope(const KorenTube<double>& t, double vp, double vg) {
    double r2 = t.kvb + vp * vp;
    double r = std::sqrt(r2);
    double h = t.kp * (1.0 / t.mu + vg / r);
    double s, dsdh;
    if (h > 30.0) {
        s = h;
        dsdh = 1.0;
    } else if (h < -30.0) {
        s = dsdh = std::exp(h);
    } else {
        double e = std::exp(h);
        s = std::log(1.0 + e);  // as korenPlateCurrent, so both agree to the bit
        dsdh = e / (1.0 + e);
    }
    double e1 = (vp / t.kp) * s;
    if (!(e1 > 0.0)) return {0.0, 0.0, 0.0};
    double ip = 2.0 * std::pow(e1, t.ex) / t.kg1;
    double dIpdE1 = t.ex * ip / e1;
    double dhdVp = -t.kp * vg * vp / (r2 * r);
    double dhdVg = t.kp / r;
    double dE1dVp = s / t.kp + (vp / t.kp) * dsdh * dhdVp;
    double dE1dVg = (vp / t.kp) * dsdh * dhdVg;
    return {ip, dIpdE1 * dE1dVp, dIpdE1 * dE1dVg};
}

// Langevin function L(z) = coth z - 1/z, the classical paramagnetic
// magnetisation curve: slope 1/3 at 0, +-1 for large |z|. Below |z| = 1e-4
// the series z/3 - z^3/45 (error below 1e-18). Double precision: in float the
// difference of two nearly equal terms loses everything near 1e-4.
inline double langevin(double z) {
    if (std::fabs(z) < 1e-4) return z / 3.0 - z * z * z / 45.0;
    return 1.0 / std::tanh(z) - 1.0 / z;
}

}  // namespace kelm::sat
