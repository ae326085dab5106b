#pragma once
// Pieces both vocoders share: how a block's ports are read and written, the mix ramp, the
// modulator's level normaliser, the unvoiced (sibilance) detector, and the
// substitute noise (32-bit xorshift, optional pink filter, one-pole colour low-pass).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ops/common/helpers.h"

namespace kelm::ops::vocoder {

inline constexpr uint32_t kNoiseSeed = 0x9e3779b9u;

// a_f = exp(-2 pi f / fs) for a cutoff, a_T = exp(-1/(T fs)) for a time constant.
inline double cutoffCoeff(double hz, double fs) { return std::exp(-dsp::kTwoPi * hz / fs); }
inline double timeCoeff(double seconds, double fs) { return std::exp(-1.0 / (seconds * fs)); }

// One block's ports. The modulator H is the left input, or the mean of both when
// a distinct right input is connected; the right carrier is the left one unless a
// distinct one is connected. The output goes to the first connected port, and its
// right side to the second when both are connected.
class BlockPorts {
public:
    struct Frame { double mL, mR, H, cL, cR; };

    BlockPorts(const float* inL, const float* inR, const float* carL, const float* carR, float* outL, float* outR)
        : monoModulator(!inR || inR == inL), separateCarrier(carR && carR != carL), inL_(inL), inR_(inR),
          carL_(carL), carR_(carR), primary_(outL ? outL : outR), secondary_(outL ? outR : nullptr) {}

    Frame at(int i) const {
        Frame f;
        f.mL = dsp::inputAt(inL_, i);
        f.mR = inR_ ? inR_[i] : f.mL;
        f.H = monoModulator ? f.mL : 0.5 * (f.mL + f.mR);
        f.cL = dsp::inputAt(carL_, i);
        f.cR = separateCarrier ? carR_[i] : f.cL;
        return f;
    }

    // The dry/wet blend of sample i.
    void write(int i, double dryL, double dryR, double wetL, double wetR, double mix) const {
        primary_[i] = static_cast<float>(dsp::flushDenormal(dryL + mix * (wetL - dryL)));
        if (secondary_) secondary_[i] = static_cast<float>(dsp::flushDenormal(dryR + mix * (wetR - dryR)));
    }

    const bool monoModulator, separateCarrier;

private:
    const float *inL_, *inR_, *carL_, *carR_;
    float *primary_, *secondary_;
};

// "mix" moves linearly across each block from the value the last block ended on;
// the first block after a reset starts at its target.
class MixRamp {
public:
    void reset() { last_ = -1.0; }
    void start(double target, int n) {
        if (last_ < 0.0) last_ = target;
        step_ = (target - last_) / std::max(n, 1);
        value_ = last_;
        last_ = target;
    }
    double next() { return value_ += step_; }

private:
    double last_ = -1.0, step_ = 0.0, value_ = 0.0;
};

// Modulator level f (300 ms) and the automatic gain h that moves towards
// 0.1 / f within 0.1..10: K = H h is the normalised modulator.
struct LevelNormaliser {
    double level = 0.0, gain = 1.0;
    void reset() { level = 0.0, gain = 1.0; }
    double step(double h, double a300) {
        level = level * a300 + std::fabs(h) * (1.0 - a300);
        gain += (std::clamp(0.1 / (level + 0.0001), 0.1, 10.0) - gain) * (1.0 - a300);
        return h * gain;
    }
};

// Energy above 4 kHz (peak follower, 5 ms release) against the envelope below 800 Hz (10 ms).
struct UnvoicedDetector {
    double high = 0.0, highEnv = 0.0, low = 0.0, lowEnv = 0.0;
    struct Coeffs { double a4k, a5ms, a800, a10ms; };

    void reset() { high = highEnv = low = lowEnv = 0.0; }
    void step(double k, const Coeffs& c) {
        high = high * c.a4k + k * (1.0 - c.a4k);
        const double x = std::fabs(k - high);
        highEnv = x > highEnv ? x : highEnv * c.a5ms + (1.0 - c.a5ms) * x;
        low = low * c.a800 + k * (1.0 - c.a800);
        lowEnv = lowEnv * c.a10ms + std::fabs(low) * (1.0 - c.a10ms);
    }
    static bool exceeds(double hi, double lo, double sense) { return hi > (lo + 0.000001) * (4.0 - 3.5 * sense); }
    bool unvoiced(double sense) const { return exceeds(highEnv, lowEnv, sense); }
};

// White noise in -1..1 from a 32-bit xorshift (13, 17, 5), optionally pinked
// (three one-pole sections), then coloured by a one-pole low-pass.
struct NoiseSource {
    uint32_t word = kNoiseSeed;
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, colour = 0.0;

    void reset() {
        word = kNoiseSeed;
        p0 = p1 = p2 = colour = 0.0;
    }
    double next(bool pink, double colourCoeff) {
        word ^= word << 13;
        word ^= word >> 17;
        word ^= word << 5;
        double white = 2.0 * word / 4294967296.0 - 1.0;
        if (pink) {
            p0 = 0.99765 * p0 + 0.099046 * white;
            p1 = 0.963 * p1 + 0.2965164 * white;
            p2 = 0.57 * p2 + 1.0526913 * white;
            white = 0.2 * (p0 + p1 + p2 + 0.1848 * white);
        }
        colour = colour * colourCoeff + white * (1.0 - colourCoeff);
        return colour;
    }
};

// Integer parameter rules of the vocoders: a non-finite value gives the range's lowest value.
inline int roundedParam(double v, int lo, int hi) {
    return std::isfinite(v) ? static_cast<int>(dsp::roundToInt(v, lo, hi, lo)) : lo;
}
// "Rounded up at .5": x + 0.5 truncated toward zero.
inline int roundedUpParam(double v, int lo, int hi) {
    return std::isfinite(v) ? static_cast<int>(dsp::truncToInt(v + 0.5, lo, hi, lo)) : lo;
}

}  // namespace kelm::ops::vocoder
