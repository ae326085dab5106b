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

using FloatQuad = float __attribute__((vector_size(16)));
using IntQuad = int32_t __attribute__((vector_size(16)));

// Peak and sum of squares of one channel over the chunk in one pass, non-finite
// samples passed over (zeroed by a mask from their exponent bits). The peak is
// the largest magnitude compared as bits (for floats of one sign the same order
// as their values); the squares are summed in eight float lanes and the lanes
// in double, which for a chunk of a few hundred samples keeps the sum within
// 1e-6 of a double sum in sample order, far below what a meter shows.
ChannelLevel levelOf(const float* x, int n) {
    IntQuad peakA = {0, 0, 0, 0}, peakB = {0, 0, 0, 0};
    FloatQuad sumA = {0, 0, 0, 0}, sumB = {0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        IntQuad a, b;
        std::memcpy(&a, x + i, sizeof a);
        std::memcpy(&b, x + i + 4, sizeof b);
        a &= (a & 0x7f800000) != 0x7f800000;
        b &= (b & 0x7f800000) != 0x7f800000;
        const IntQuad magA = a & 0x7fffffff, magB = b & 0x7fffffff;
        peakA = peakA > magA ? peakA : magA;
        peakB = peakB > magB ? peakB : magB;
        const FloatQuad va = std::bit_cast<FloatQuad>(a), vb = std::bit_cast<FloatQuad>(b);
        sumA += va * va;
        sumB += vb * vb;
    }
    const IntQuad peaks = peakA > peakB ? peakA : peakB;
    int32_t largest = std::max(std::max(peaks[0], peaks[1]), std::max(peaks[2], peaks[3]));
    const FloatQuad sums = sumA + sumB;
    double sum = (static_cast<double>(sums[0]) + sums[1]) + (static_cast<double>(sums[2]) + sums[3]);
    for (; i < n; ++i) {
        const float v = kelm::dsp::finiteOrZero(x[i]);
        largest = std::max(largest, std::bit_cast<int32_t>(v) & 0x7fffffff);
        sum += static_cast<double>(v) * v;
    }
    return {std::bit_cast<float>(largest), sum};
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
            dst[j] = kelm::dsp::finiteOrZero(mono);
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

        const ChannelLevel l = levelOf(left, n);
        const ChannelLevel r = levelOf(right, n);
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

float GraphRuntime::autoGainInRange(double db) {
    return std::isnan(db) ? 0.0f : static_cast<float>(std::clamp(db, -kAutoGainLimitDb, kAutoGainLimitDb));
}

void GraphRuntime::restoreAutoGain(bool on, float db) {
    db = autoGainInRange(db);
    autoGainOn.store(on, std::memory_order_release);
    autoGainDb.store(db, std::memory_order_relaxed);
    setParam("tsAutoGain", "gainDb", on ? db : 0.0f, -1);
}

}  // namespace tshost
