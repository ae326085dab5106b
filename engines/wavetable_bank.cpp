/*
 * Adds up sine harmonics into a shared table of single-cycle waves and hands out a reference to
 * it. The first call builds the bank under a once-flag: buildFrame turns a frame index into
 * harmonic amplitudes and phases, sums them over one cycle and scales the result. The finished
 * bank is then published through an atomic pointer, which later calls read without touching the
 * once-flag.
 */
#include "engines/wavetable_bank.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "ops/common/helpers.h"

namespace ts_engine {

namespace {

constexpr double kTri = 0.8105694691387022;     // 8 / pi^2, triangle series
constexpr double kSquare = 1.2732395447351628;  // 4 / pi, square series
constexpr double kSaw = 0.6366197723675814;     // 2 / pi, saw series

// Second-order resonance weight of a harmonic at x Hz for a formant F with bandwidth B.
double resonance(double x, double f, double b) {
    const double r = x / f;
    // At x = f the first term vanishes and the weight is f / b, about 5.4 for 700 and 130; far
    // below f it tends to 1.
    const double radicand = (1.0 - r * r) * (1.0 - r * r) + (r * b / f) * (r * b / f);
    return radicand > 1e-24 ? 1.0 / std::sqrt(radicand) : 1.0;
}

struct Formants {
    // movingFormants fills these by position, so the order counts: the third formant comes after
    // both earlier bandwidths.
    double f1, f2, b1, b2, f3, b3;
};

// Three formants moving piecewise linearly through four vowels as o goes 0 .. 1.
Formants movingFormants(double o) {
    // Each segment starts on the values where the one before ends: at o = 0.25 both sides give
    // 530, 1680, 60, 90, 2500 and 200.
    if (o < 0.25) {
        const double u = 4.0 * o;
        return {700 - 170 * u, 1220 + 460 * u, 130 - 70 * u, 70 + 20 * u, 2600 - 100 * u, 160 + 40 * u};
    }
    if (o < 0.5) {
        const double u = 4.0 * (o - 0.25);
        return {530 - 130 * u, 1680 + 120 * u, 60 - 10 * u, 90 + 10 * u, 2500 + 70 * u, 200 - 60 * u};
    }
    if (o < 0.75) {
        const double u = 4.0 * (o - 0.5);
        return {400 + 50 * u, 1800 - 700 * u, 50 + 30 * u, 100, 2570 - 220 * u, 140 - 60 * u};
    }
    const double u = 4.0 * (o - 0.75);
    return {450 - 100 * u, 1100 + 150 * u, 80 - 15 * u, 100 + 10 * u, 2350 - 150 * u, 80 + 60 * u};
}

void buildFrame(float* out, int frame, int harmonics) {
    // Frame 13 is group 1 with o = 5/7; the last frame of a group reaches o = 1.
    const int group = frame / 8;
    const double o = (frame % 8) / 7.0;
    double amp[65] = {};
    double phi[65] = {};
    for (int k = 1; k <= harmonics; ++k) {
        const bool odd = (k % 2) == 1;
        const double tri = odd ? kTri / (double(k) * k) : 0.0;
        const double square = odd ? kSquare / k : 0.0;
        switch (group) {
            case 0: amp[k] = k == 1 ? (1.0 - o) + kTri * o : tri * o / k; break;
            case 1: amp[k] = (tri * (1.0 - o) + square * o) / k; break;
            case 2: {
                const double x = 100.0 * k;
                const double shape = resonance(x, 700, 130) * resonance(x, 1220, 70) * resonance(x, 2600, 160);
                // At o = 1 this reduces to kSaw * shape, which is the default case at o = 0, so
                // frames 23 and 24 join without a step.
                amp[k] = (k * o + 1.0 - o) * (shape * o + 1.0 - o) * (square * (1.0 - o) + (kSaw / k) * o);
                break;
            }
            default: {
                const Formants f = movingFormants(o);
                const double x = 100.0 * k;
                amp[k] = kSaw * resonance(x, f.f1, f.b1) * resonance(x, f.f2, f.b2) * resonance(x, f.f3, f.b3);
                phi[k] = -kelm::dsp::kPi * k * (k - 1) * o / harmonics;
            }
        }
    }
    double sum = 0.0;
    for (int k = 1; k <= harmonics; ++k)
        if (amp[k] > 0.0) sum += amp[k];
    // Dividing by the summed amplitudes bounds the wave to -1..1 whatever the phases; the clamp
    // below only catches rounding.
    const double norm = sum > 0.0 ? 1.0 / sum : 0.0;
    for (int j = 0; j < kWtFrameLen; ++j) {
        const double w = kelm::dsp::kTwoPi * j / kWtFrameLen;
        double s = 0.0;
        for (int k = 1; k <= harmonics; ++k)
            if (amp[k] > 0.0) s += amp[k] * std::sin(w * k + phi[k]);
        out[j] = static_cast<float>(std::clamp(norm * s, -1.0, 1.0));
    }
}

std::once_flag gBuilt;
std::unique_ptr<WavetableBank> gBank;
std::atomic<int> gBuilds{0};
// The finished bank, published after the build: the engines read the bank
// every sample, and a load is all that costs once it exists.
std::atomic<const WavetableBank*> gReady{nullptr};

}  // namespace

const WavetableBank& wavetableBank() {
    // Acquire pairs with the release store below, so a caller that sees the pointer also sees the
    // samples behind it.
    if (const WavetableBank* ready = gReady.load(std::memory_order_acquire)) return *ready;
    std::call_once(gBuilt, [] {
        auto bank = std::make_unique<WavetableBank>();
        for (int mip = 0; mip < kWtMips; ++mip)
            for (int frame = 0; frame < kWtFrames; ++frame)
                buildFrame(bank->samples[mip][frame], frame, kWtMipHarmonics[mip]);
        gBank = std::move(bank);
        gBuilds.fetch_add(1, std::memory_order_relaxed);
        gReady.store(gBank.get(), std::memory_order_release);
    });
    return *gBank;
}

int wavetableBankBuilds() { return gBuilds.load(std::memory_order_relaxed); }

}  // namespace ts_engine
