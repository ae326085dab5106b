// Meter taps, the tap spectrum and automatic gain: measured on the audio thread
// after every chunk, read on the message thread.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "runtime/graph_runtime.h"

namespace tshost {

namespace {

constexpr double kPowerFloor = 1e-9;
constexpr double kAutoGainSmoothingSeconds = 0.1;
constexpr double kAutoGainLimitDb = 12.0;
constexpr double kAutoGainDeadBandDb = 0.75;
constexpr float kSpectrumFloorDb = -140.0f;
// A full-scale sine centred on a bin sums to 512 * 0.5 (Hann mean) / 2 (one of
// the two conjugate bins) = 128 in magnitude: dividing by it reads 0 dB.
constexpr float kSpectrumFullScale = 128.0f;

// Lock-free "keep the larger": the drain may exchange the value with 0 at any
// moment; this chunk's reading then lands in the next drain's period.
void raiseTo(std::atomic<float>& stored, float value) {
    float current = stored.load(std::memory_order_relaxed);
    while (value > current && !stored.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

void lowerTo(std::atomic<float>& stored, float value) {
    float current = stored.load(std::memory_order_relaxed);
    while (value < current && !stored.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

struct ChannelLevel {
    float peak = 0.0f;
    double sumSquares = 0.0;
};

// A non-finite sample reads as 0 (by its exponent bits: an integer test).
float finiteOrZero(float v) { return (std::bit_cast<uint32_t>(v) & 0x7f800000u) == 0x7f800000u ? 0.0f : v; }

// Largest |x| over the chunk, non-finite samples passed over. Compared as
// magnitude bits (for floats of one sign the same order as their values), an
// integer maximum that vectorises.
float peakOf(const float* x, int n) {
    int32_t largest = 0;
    for (int i = 0; i < n; ++i) {
        const int32_t magnitude = std::bit_cast<int32_t>(x[i]) & 0x7fffffff;
        largest = std::max(largest, magnitude < 0x7f800000 ? magnitude : 0);
    }
    return std::bit_cast<float>(largest);
}

using DoublePair = double __attribute__((vector_size(16)));
using FloatQuad = float __attribute__((vector_size(16)));
using IntQuad = int32_t __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));

// Four samples with the non-finite ones zeroed (a mask from the exponent bits).
FloatQuad finiteQuad(const float* x) {
    FloatQuad v;
    std::memcpy(&v, x, sizeof v);
    const IntQuad bits = std::bit_cast<IntQuad>(v);
    const IntQuad finite = (bits & 0x7f800000) != 0x7f800000;
    return std::bit_cast<FloatQuad>(bits & finite);
}

// Sum of squares in double, non-finite samples passed over (adding 0 leaves a
// sum as it is). Four samples a step into two pairs of partial sums, so the
// additions do not wait on one chain; the result differs from a sum in sample
// order only in the last bits.
double sumOfSquares(const float* x, int n) {
    DoublePair front = {0.0, 0.0};
    DoublePair back = {0.0, 0.0};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const FloatQuad v = finiteQuad(x + i);
        const DoublePair lo = __builtin_convertvector(FloatPair{v[0], v[1]}, DoublePair);
        const DoublePair hi = __builtin_convertvector(FloatPair{v[2], v[3]}, DoublePair);
        front += lo * lo;
        back += hi * hi;
    }
    const DoublePair pairs = front + back;
    double sum = pairs[0] + pairs[1];
    for (; i < n; ++i) {
        const double v = finiteOrZero(x[i]);
        sum += v * v;
    }
    return sum;
}

// Peak and sum of squares of each channel over the chunk.
std::array<ChannelLevel, 2> measure(const float* left, const float* right, int n) {
    return {ChannelLevel{peakOf(left, n), sumOfSquares(left, n)}, ChannelLevel{peakOf(right, n), sumOfSquares(right, n)}};
}

// Lowest finite sample, at most 0.
float lowest(const float* x, int n, float start) {
    for (int i = 0; i < n; ++i)
        if (std::isfinite(x[i]) && x[i] < start) start = x[i];
    return start;
}

constexpr int kFrame = GraphRuntime::kSpectrumFrame;

// Symmetric Hann window over the frame, built once at start-up (never on the audio thread).
const std::array<float, kFrame> kHann = [] {
    std::array<float, kFrame> w{};
    const float step = static_cast<float>(kelm::dsp::kTwoPi / (kFrame - 1));
    for (int i = 0; i < kFrame; ++i) w[i] = 0.5f - 0.5f * std::cos(step * static_cast<float>(i));
    return w;
}();

// One plan for every tap, made at start-up with the window.
const kelm::dsp::FftPlan<float> kSpectrumFft(kFrame);

// Hann-windowed 512-point spectrum of a frame, the first `bins` of its 256 bins in dB.
void spectrumDb(const float* frame, float* dst, int bins) {
    std::complex<float> windowed[kFrame];
    std::complex<float> spectrum[kFrame];
    for (int i = 0; i < kFrame; ++i) windowed[i] = frame[i] * kHann[i];
    kSpectrumFft.forward(windowed, spectrum);
    for (int k = 0; k < bins; ++k) {
        const float magnitude = std::abs(spectrum[k]);
        const float db = 20.0f * std::log10(magnitude / kSpectrumFullScale + 1e-9f);
        dst[k] = std::max(kSpectrumFloorDb, db);
    }
}

// The mono mix of a chunk appended to the tap's frame (a non-finite sample
// enters as 0); each frame filled is published whole.
void appendMono(GraphRuntime::MeterTap& tap, const float* left, const float* right, int n) {
    for (int i = 0; i < n;) {
        const int run = std::min(n - i, kFrame - tap.ringPos);
        float* dst = tap.ring + tap.ringPos;
        for (int j = 0; j < run; ++j) {
            const float mono = (left[i + j] + right[i + j]) * 0.5f;
            dst[j] = finiteOrZero(mono);
        }
        i += run;
        tap.ringPos += run;
        if (tap.ringPos == kFrame) {
            tap.ringPos = 0;
            tap.frame.write(tap.ring, kFrame);
            tap.spectrumValid.store(true, std::memory_order_release);
        }
    }
}

bool isOutputTapKey(const std::string& key) { return key != "tsIn" && key.find('#') == std::string::npos; }

}  // namespace

void GraphRuntime::measureTaps(int n) {
    if (n <= 0) return;
    double powerIn = -1.0;
    double powerOut = -1.0;
    for (auto& tapPtr : meterTaps) {
        MeterTap& tap = *tapPtr;
        const float* left = buffers[tap.bufferIdx][0].data();
        const float* right = buffers[tap.bufferIdx][1].data();

        const auto [l, r] = measure(left, right, n);
        raiseTo(tap.peakL, l.peak);
        raiseTo(tap.peakR, r.peak);

        const uint32_t drains = tap.drainRequests.load(std::memory_order_acquire);
        if (drains != tap.drainsSeen) {
            tap.drainsSeen = drains;
            tap.sumSqL = tap.sumSqR = 0.0;
            tap.count = 0;
        }
        tap.sumSqL += l.sumSquares;
        tap.sumSqR += r.sumSquares;
        tap.count += n;
        const float rms[2] = {static_cast<float>(std::sqrt(tap.sumSqL / static_cast<double>(tap.count))),
                              static_cast<float>(std::sqrt(tap.sumSqR / static_cast<double>(tap.count)))};
        tap.rms.write(rms, 2);

        const double power = (l.sumSquares + r.sumSquares) / (2.0 * n);
        if (tap.key == "tsIn")
            powerIn = power;
        else if (isOutputTapKey(tap.key))
            powerOut = power;

        if (!tap.grBuffers.empty()) {
            float grL = 0.0f;
            float grR = 0.0f;
            for (int idx : tap.grBuffers) {
                if (idx < 0 || idx >= numBuffers) continue;  // never read outside the pool
                grL = lowest(buffers[idx][0].data(), n, grL);
                grR = lowest(buffers[idx][1].data(), n, grR);
            }
            lowerTo(tap.grL, grL);
            lowerTo(tap.grR, grR);
        }

        appendMono(tap, left, right, n);
    }
    runAutoGain(powerIn, powerOut, n);
}

void GraphRuntime::runAutoGain(double powerIn, double powerOut, int n) {
    if (powerIn > kPowerFloor && powerOut > kPowerFloor) {
        const double a = 1.0 - std::exp(n / (sampleRate * -kAutoGainSmoothingSeconds));
        agPowerIn = agPowerIn > 0.0 ? agPowerIn + a * (powerIn - agPowerIn) : powerIn;
        agPowerOut = agPowerOut > 0.0 ? agPowerOut + a * (powerOut - agPowerOut) : powerOut;
    }
    if (!(agPowerIn > kPowerFloor && agPowerOut > kPowerFloor)) return;

    const double targetDb =
        std::clamp(10.0 * std::log10(agPowerIn / agPowerOut), -kAutoGainLimitDb, kAutoGainLimitDb);
    const bool on = autoGainOn.load(std::memory_order_acquire);
    double gainDb = autoGainDb.load(std::memory_order_relaxed);
    if (autoGainChanged.exchange(false, std::memory_order_acq_rel)) {
        gainDb = on ? targetDb : 0.0;
    } else if (on && std::fabs(targetDb - gainDb) > kAutoGainDeadBandDb) {
        const double maxStepDb = n / sampleRate;  // at most 1 dB per second
        gainDb += std::clamp(targetDb - gainDb, -maxStepDb, maxStepDb);
    } else {
        return;
    }
    autoGainDb.store(static_cast<float>(gainDb), std::memory_order_relaxed);
    setParam("tsAutoGain", "gainDb", static_cast<float>(gainDb), -1);
}

void GraphRuntime::drainMeters(std::vector<MeterOut>& out) {
    out.clear();
    for (auto& tapPtr : meterTaps) {
        MeterTap& tap = *tapPtr;
        MeterOut reading;
        reading.key = &tap.key;
        reading.peakL = tap.peakL.exchange(0.0f, std::memory_order_relaxed);
        reading.peakR = tap.peakR.exchange(0.0f, std::memory_order_relaxed);
        reading.grL = tap.grL.exchange(0.0f, std::memory_order_relaxed);
        reading.grR = tap.grR.exchange(0.0f, std::memory_order_relaxed);
        float rms[2];
        tap.rms.read(rms, 2);
        reading.rmsL = rms[0];
        reading.rmsR = rms[1];
        out.push_back(reading);
        tap.drainRequests.fetch_add(1, std::memory_order_release);
    }
}

bool GraphRuntime::readSpectrum(const std::string& key, float* dst, int n) {
    for (auto& tapPtr : meterTaps) {
        MeterTap& tap = *tapPtr;
        if (tap.key != key) continue;
        const bool valid = tap.spectrumValid.load(std::memory_order_acquire);
        if (n < 1 || !valid || !dst) return valid && n < 1;
        float frame[kFrame];
        tap.frame.read(frame, kFrame);
        spectrumDb(frame, dst, std::min(n, kSpectrumBins));
        return true;
    }
    return false;
}

void GraphRuntime::setAutoGainEnabled(bool on) {
    autoGainOn.store(on, std::memory_order_release);
    autoGainChanged.store(true, std::memory_order_release);
}

void GraphRuntime::restoreAutoGain(bool on, float db) {
    autoGainOn.store(on, std::memory_order_release);
    autoGainDb.store(db, std::memory_order_relaxed);
    setParam("tsAutoGain", "gainDb", on ? db : 0.0f, -1);
}

}  // namespace tshost
