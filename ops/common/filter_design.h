#pragma once
// Second-order and first-order filter building blocks shared by the filter,
// equaliser, dynamics and saturation ops: the Audio EQ Cookbook designs (as
// pure functions returning coefficients normalised by a0), first-order
// bilinear sections, direct-form-I and transposed-direct-form-II runners
// templated on the sample type, and the trapezoidal (zero-delay)
// state-variable and one-pole steps.

#include <cmath>
#include <limits>
#include <type_traits>

#include "ops/common/helpers.h"

namespace kelm::dsp {

// Normalised biquad coefficients: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
template <class T>
struct BasicBiquadCoeffs {
    T b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

    bool finite() const {
        return std::isfinite(b0) && std::isfinite(b1) && std::isfinite(b2) && std::isfinite(a1) && std::isfinite(a2);
    }
};
using BiquadCoeffs = BasicBiquadCoeffs<double>;

// Divides the unnormalised cookbook coefficients by a0.
template <class T>
BasicBiquadCoeffs<T> normalised(T b0, T b1, T b2, T a0, T a1, T a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// w0 = 2 pi f / fs for the cookbook designs.
inline double cookbookW0(double hz, double sampleRate) { return kTwoPi * hz / sampleRate; }

// cookbookW0 of a frequency held at 0.49 fs at most: a design at or past
// Nyquist has a pole on or outside the unit circle.
inline double cookbookW0BelowNyquist(double hz, double sampleRate) {
    return cookbookW0(std::min(hz, 0.49 * sampleRate), sampleRate);
}

// The designs run in the precision of w0 (float designs use the float sine and
// cosine); the second argument converts to it.
template <class T>
using Same = std::type_identity_t<T>;

// Cookbook low-pass (RBJ): H(s) = 1 / (s^2 + s/Q + 1).
template <class T>
BasicBiquadCoeffs<T> cookbookLowpass(T w0, Same<T> q) {
    T c = std::cos(w0), alpha = std::sin(w0) / (T(2) * q);
    return normalised<T>((T(1) - c) / T(2), T(1) - c, (T(1) - c) / T(2), T(1) + alpha, T(-2) * c, T(1) - alpha);
}

// Cookbook high-pass (RBJ): H(s) = s^2 / (s^2 + s/Q + 1).
template <class T>
BasicBiquadCoeffs<T> cookbookHighpass(T w0, Same<T> q) {
    T c = std::cos(w0), alpha = std::sin(w0) / (T(2) * q);
    return normalised<T>((T(1) + c) / T(2), -(T(1) + c), (T(1) + c) / T(2), T(1) + alpha, T(-2) * c, T(1) - alpha);
}

// Cookbook band-pass with 0 dB peak (RBJ): H(s) = (s/Q) / (s^2 + s/Q + 1).
template <class T>
BasicBiquadCoeffs<T> cookbookBandpass(T w0, Same<T> q) {
    T c = std::cos(w0), alpha = std::sin(w0) / (T(2) * q);
    return normalised<T>(alpha, T(0), -alpha, T(1) + alpha, T(-2) * c, T(1) - alpha);
}

// Cookbook notch (RBJ): H(s) = (s^2 + 1) / (s^2 + s/Q + 1).
template <class T>
BasicBiquadCoeffs<T> cookbookNotch(T w0, Same<T> q) {
    T c = std::cos(w0), alpha = std::sin(w0) / (T(2) * q);
    return normalised<T>(T(1), T(-2) * c, T(1), T(1) + alpha, T(-2) * c, T(1) - alpha);
}

// Cookbook all-pass (RBJ): H(s) = (s^2 - s/Q + 1) / (s^2 + s/Q + 1).
template <class T>
BasicBiquadCoeffs<T> cookbookAllpass(T w0, Same<T> q) {
    T c = std::cos(w0), alpha = std::sin(w0) / (T(2) * q);
    return normalised<T>(T(1) - alpha, T(-2) * c, T(1) + alpha, T(1) + alpha, T(-2) * c, T(1) - alpha);
}

// Cookbook peaking EQ (RBJ): H(s) = (s^2 + s A/Q + 1) / (s^2 + s/(A Q) + 1), A = 10^(gainDb/40).
template <class T>
BasicBiquadCoeffs<T> cookbookPeaking(T w0, Same<T> q, Same<T> gainDb) {
    T c = std::cos(w0), alpha = std::sin(w0) / (T(2) * q), a = std::pow(T(10), gainDb / T(40));
    return normalised<T>(T(1) + alpha * a, T(-2) * c, T(1) - alpha * a, T(1) + alpha / a, T(-2) * c,
                         T(1) - alpha / a);
}

// Cookbook shelf alpha for slope S: sin(w0)/2 sqrt((A + 1/A)(1/S - 1) + 2).
inline double cookbookShelfAlpha(double w0, double a, double slope) {
    return std::sin(w0) / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
}

// Cookbook shelf alpha for a quality factor: sin(w0) / (2 Q).
inline double cookbookShelfAlphaQ(double w0, double q) { return std::sin(w0) / (2.0 * q); }

// Cookbook low shelf (RBJ) with the given alpha, A = 10^(gainDb/40):
// H(s) = A (s^2 + sqrt(A)/Q s + A) / (A s^2 + sqrt(A)/Q s + 1).
inline BiquadCoeffs cookbookLowShelf(double w0, double gainDb, double alpha) {
    double c = std::cos(w0), a = std::pow(10.0, gainDb / 40.0), beta = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) - (a - 1.0) * c + beta), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                      a * ((a + 1.0) - (a - 1.0) * c - beta), (a + 1.0) + (a - 1.0) * c + beta,
                      -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - beta);
}

// Cookbook high shelf (RBJ) with the given alpha, A = 10^(gainDb/40):
// H(s) = A (A s^2 + sqrt(A)/Q s + 1) / (s^2 + sqrt(A)/Q s + A).
inline BiquadCoeffs cookbookHighShelf(double w0, double gainDb, double alpha) {
    double c = std::cos(w0), a = std::pow(10.0, gainDb / 40.0), beta = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) + (a - 1.0) * c + beta), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                      a * ((a + 1.0) + (a - 1.0) * c - beta), (a + 1.0) - (a - 1.0) * c + beta,
                      2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - beta);
}

// Direct-form-I second-order section in the precision T, summed b0, b1, b2,
// a1, a2 in that order.
template <class T>
struct BasicBiquadDF1 {
    T x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    T step(const BasicBiquadCoeffs<T>& k, T x) { return store(x, k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2); }
    // The same, with an output below 1e-30 in magnitude stored and returned as 0.
    T stepFlushed(const BasicBiquadCoeffs<T>& k, T x) {
        return store(x, flushDenormal(k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2));
    }
    void reset() { x1 = x2 = y1 = y2 = 0; }
    bool finite() const { return std::isfinite(x1) && std::isfinite(x2) && std::isfinite(y1) && std::isfinite(y2); }
    // Finite, and the outputs small enough for a float: a state past the
    // float range writes infinities although it is finite in double.
    bool playable() const {
        constexpr T kMax = static_cast<T>(std::numeric_limits<float>::max());
        return finite() && std::fabs(y1) <= kMax && std::fabs(y2) <= kMax;
    }

private:
    T store(T x, T y) {
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};
using BiquadDF1 = BasicBiquadDF1<double>;

// First-order section y = b0 x + b1 x1 - a1 y1, normalised.
struct FirstOrderCoeffs {
    double b0 = 1.0, b1 = 0.0, a1 = 0.0;

    bool finite() const { return std::isfinite(b0) && std::isfinite(b1) && std::isfinite(a1); }
};

// Bilinear transform s = K (1 - z^-1)/(1 + z^-1) of H(s) = (n0 + n1 s)/(d0 + d1 s).
inline FirstOrderCoeffs bilinearFirstOrder(double n0, double n1, double d0, double d1, double k) {
    double a0 = d0 + d1 * k;
    return {(n0 + n1 * k) / a0, (n0 - n1 * k) / a0, (d0 - d1 * k) / a0};
}

// K of the plain bilinear transform, 2 fs: analog and digital frequencies agree only near DC.
inline double bilinearK(double sampleRate) { return 2.0 * sampleRate; }

// K pre-warped so that the analog angular frequency w (rad/s) maps exactly onto itself.
inline double prewarpedBilinearK(double w, double sampleRate) { return w / std::tan(w / (2.0 * sampleRate)); }

// First-order all-pass (k + z^-1)/(1 + k z^-1) from the pre-warped bilinear
// transform of (1 - s/wc)/(1 + s/wc): -90 degrees exactly at fc.
inline double firstOrderAllpassCoeff(double hz, double sampleRate) {
    double t = std::tan(kPi * hz / sampleRate);
    return (t - 1.0) / (t + 1.0);
}

// Transposed-direct-form-II first-order section in the precision T:
// y = b0 x + s, s = b1 x - a1 y.
template <class T>
struct BasicFirstOrderTDF2 {
    T s = 0;

    T step(const FirstOrderCoeffs& k, T x) {
        T y = T(k.b0) * x + s;
        s = T(k.b1) * x - T(k.a1) * y;
        return y;
    }
    void reset() { s = 0; }
    bool finite() const { return std::isfinite(s); }
};
using FirstOrderTDF2 = BasicFirstOrderTDF2<double>;

// Transposed-direct-form-II second-order section in the precision T:
// y = b0 x + s1, s1 = b1 x - a1 y + s2, s2 = b2 x - a2 y.
template <class T>
struct BasicBiquadTDF2 {
    T s1 = 0, s2 = 0;

    T step(const BasicBiquadCoeffs<T>& k, T x) {
        T y = k.b0 * x + s1;
        s1 = k.b1 * x - k.a1 * y + s2;
        s2 = k.b2 * x - k.a2 * y;
        return y;
    }
    void reset() { s1 = s2 = 0; }
    bool finite() const { return std::isfinite(s1) && std::isfinite(s2); }
};
using BiquadTDF2 = BasicBiquadTDF2<double>;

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
    // The integrator states below 1e-30 in magnitude stored as 0.
    void flushStates() {
        ic1 = flushDenormal(ic1);
        ic2 = flushDenormal(ic2);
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

// tptGain of a cutoff held to 20 Hz .. fs/2 - 100 Hz (the synthesiser filters'
// range, modulation included).
inline double limitedTptGain(double hz, double sampleRate) {
    const double maxHz = sampleRate / 2.0 - 100.0;
    return tptGain(hz < 20.0 ? 20.0 : std::min(hz, maxHz), sampleRate);
}

// A modulation sample (octaves or normalised cutoff) as the cutoff maths reads
// it: NaN would slip through every clamp, so it reads as no modulation;
// infinities land on the clamps.
inline double modulationAt(const float* mod, int i) {
    float v = mod[i];
    return std::isnan(v) ? 0.0 : static_cast<double>(v);
}

}  // namespace kelm::dsp
