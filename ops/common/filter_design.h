#pragma once
// Second-order and first-order filter building blocks shared by the filter,
// equaliser, dynamics and saturation ops: the Audio EQ Cookbook designs (as
// pure functions returning coefficients normalised by a0), a direct-form-I
// section runner, and the trapezoidal (zero-delay) state-variable and
// one-pole steps.

#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::dsp {

// Normalised biquad coefficients: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct BiquadCoeffs {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    bool finite() const {
        return std::isfinite(b0) && std::isfinite(b1) && std::isfinite(b2) && std::isfinite(a1) && std::isfinite(a2);
    }
};

// Divides the unnormalised cookbook coefficients by a0.
inline BiquadCoeffs normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// w0 = 2 pi f / fs for the cookbook designs.
inline double cookbookW0(double hz, double sampleRate) { return kTwoPi * hz / sampleRate; }

// Cookbook low-pass (RBJ): H(s) = 1 / (s^2 + s/Q + 1).
inline BiquadCoeffs cookbookLowpass(double w0, double q) {
    double c = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
    return normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// Cookbook high-pass (RBJ): H(s) = s^2 / (s^2 + s/Q + 1).
inline BiquadCoeffs cookbookHighpass(double w0, double q) {
    double c = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
    return normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// Cookbook band-pass with 0 dB peak (RBJ): H(s) = (s/Q) / (s^2 + s/Q + 1).
inline BiquadCoeffs cookbookBandpass(double w0, double q) {
    double c = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
    return normalised(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// Cookbook notch (RBJ): H(s) = (s^2 + 1) / (s^2 + s/Q + 1).
inline BiquadCoeffs cookbookNotch(double w0, double q) {
    double c = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
    return normalised(1.0, -2.0 * c, 1.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// Cookbook all-pass (RBJ): H(s) = (s^2 - s/Q + 1) / (s^2 + s/Q + 1).
inline BiquadCoeffs cookbookAllpass(double w0, double q) {
    double c = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
    return normalised(1.0 - alpha, -2.0 * c, 1.0 + alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// Cookbook peaking EQ (RBJ), A = 10^(gainDb/40).
inline BiquadCoeffs cookbookPeaking(double w0, double q, double gainDb) {
    double c = std::cos(w0), alpha = std::sin(w0) / (2.0 * q), a = std::pow(10.0, gainDb / 40.0);
    return normalised(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

// Cookbook shelf alpha for slope S: sin(w0)/2 sqrt((A + 1/A)(1/S - 1) + 2).
inline double cookbookShelfAlpha(double w0, double a, double slope) {
    return std::sin(w0) / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
}

// Cookbook low shelf (RBJ) with the given alpha, A = 10^(gainDb/40).
inline BiquadCoeffs cookbookLowShelf(double w0, double gainDb, double alpha) {
    double c = std::cos(w0), a = std::pow(10.0, gainDb / 40.0), beta = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) - (a - 1.0) * c + beta), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                      a * ((a + 1.0) - (a - 1.0) * c - beta), (a + 1.0) + (a - 1.0) * c + beta,
                      -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - beta);
}

// Cookbook high shelf (RBJ) with the given alpha, A = 10^(gainDb/40).
inline BiquadCoeffs cookbookHighShelf(double w0, double gainDb, double alpha) {
    double c = std::cos(w0), a = std::pow(10.0, gainDb / 40.0), beta = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) + (a - 1.0) * c + beta), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                      a * ((a + 1.0) + (a - 1.0) * c - beta), (a + 1.0) - (a - 1.0) * c + beta,
                      2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - beta);
}

// Direct-form-I second-order section in double precision, summed b0, b1, b2,
// a1, a2 in that order.
struct BiquadDF1 {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    double step(const BiquadCoeffs& k, double x) {
        double y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    void reset() { x1 = x2 = y1 = y2 = 0.0; }
    bool finite() const { return std::isfinite(x1) && std::isfinite(x2) && std::isfinite(y1) && std::isfinite(y2); }
};

// Trapezoidal (topology-preserving) state-variable filter: g = tan(pi fc/fs),
// damping k = 1/Q.
struct TptSvfCoeffs {
    double a1 = 0.0, a2 = 0.0, a3 = 0.0, k = 0.0;

    static TptSvfCoeffs design(double g, double k) {
        TptSvfCoeffs c;
        c.k = k;
        c.a1 = 1.0 / (1.0 + g * (g + k));
        c.a2 = g * c.a1;
        c.a3 = g * c.a2;
        return c;
    }
};

struct TptSvfOutputs {
    double lp, bp, hp;
};

struct TptSvf {
    double ic1 = 0.0, ic2 = 0.0;

    TptSvfOutputs step(const TptSvfCoeffs& c, double x) {
        double d = x - ic2;
        double bp = c.a1 * ic1 + c.a2 * d;
        double lp = ic2 + c.a2 * ic1 + c.a3 * d;
        ic1 = 2.0 * bp - ic1;
        ic2 = 2.0 * lp - ic2;
        return {lp, bp, x - c.k * bp - lp};
    }
    void reset() { ic1 = ic2 = 0.0; }
    bool finite() const { return std::isfinite(ic1) && std::isfinite(ic2); }
};

// Zero-delay one-pole low-pass: G = g / (1 + g) with g = tan(pi fc/fs); the
// high-pass is x minus the low-pass.
struct ZdfOnePole {
    double s = 0.0;

    double lowpass(double G, double x) {
        double v = (x - s) * G;
        double y = v + s;
        s = y + v;
        return y;
    }
    void reset() { s = 0.0; }
};

// g = tan(pi fc / fs), the trapezoidal integrator gain.
inline double tptGain(double hz, double sampleRate) { return std::tan(kPi * hz / sampleRate); }

}  // namespace kelm::dsp
