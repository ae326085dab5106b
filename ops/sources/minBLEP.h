#pragma once
// Saw whose falling step at each wrap is corrected by a minimum-phase
// band-limited step (minBLEP): a table of (minimum-phase step - ideal step),
// 32 points per sample over eight samples, added from the step on at its
// fractional position. Up to eight corrections run at once.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class MinBLEPOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kOversample = 32;
    static constexpr int kSpanSamples = 8;
    static constexpr int kTableSize = kOversample * kSpanSamples;  // 256
    // Two zeros past the end (T[256], T[257]): a read at the last points needs no test.
    using Table = std::array<float, kTableSize + 2>;

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit MinBLEPOp_Rt(double sampleRate) : sampleRate_(sampleRate), table_(residualTable()) {
        increment_ = incrementFor(freqHz_);
    }

    // The table depends on nothing, so one build serves every instance.
    static const Table& residualTable() {
        static const Table table = buildResidualTable();
        return table;
    }

    // Both are stored unchecked: a NaN "freq" plays 0.01 Hz, +inf one Hz
    // below Nyquist, and a non-finite "amp" is the gain.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = value;
            increment_ = incrementFor(value);
        } else if (std::strcmp(name, "amp") == 0) {
            ampLinear_ = value;
        }
    }

    void reset() {
        phase_ = 0.0;
        slots_ = {};
    }

    void process(const float* freqMod, float* out, int n) {
        if (!out) return;
        const double gain = ampLinear_;
        double increment = increment_;
        double phase = phase_;
        for (int i = 0; i < n; ++i) {
            if (freqMod) increment = incrementFor(freqMod[i] + freqHz_);
            phase += increment;
            if (phase >= 1.0 || phase < 0.0) {
                const bool wrapped = phase >= 1.0;
                phase = dsp::wrapPhase(phase);
                if (wrapped) startCorrection(increment > 0.0 ? phase / increment : 0.0);
            }
            out[i] = static_cast<float>((2.0 * phase - 1.0 + correctionSum()) * gain);
        }
        phase_ = phase;
        increment_ = increment;
    }

private:
    // One correction in progress. Its read position (offset + age) * 32 moves
    // by exactly 32 points per sample, so the table index starts at the whole
    // part of offset * 32 and the interpolation fraction stays fixed.
    struct Slot {
        int age = 0;          // output samples since the step
        int index = 0;        // table index at age 0
        double fraction = 0;  // interpolation weight of the next point
        float height = 0.0f;  // -2 for the saw's wrap
        bool active = false;
    };

    // 0.01 Hz (NaN too) up to one Hz below Nyquist, in cycles per sample.
    double incrementFor(double hz) const {
        const double f = hz > 0.01 ? std::min(hz, 0.5 * sampleRate_ - 1.0) : 0.01;
        return f / sampleRate_;
    }

    // The first free slot takes the step; with none free it is dropped.
    // offset: how far the step lies before this sample, 0 .. 1 of a sample.
    void startCorrection(double offset) {
        for (Slot& s : slots_) {
            if (!s.active) {
                const double position = static_cast<float>(offset) * kOversample;
                const int64_t index = dsp::floorToInt(position, 0, kOversample, 0);
                s = {0, static_cast<int>(index), position - index, -2.0f, true};
                return;
            }
        }
    }

    double correctionSum() {
        double sum = 0.0;
        for (Slot& s : slots_) {
            if (!s.active) continue;
            if (s.age >= kSpanSamples) {
                s.active = false;
                continue;
            }
            const int k = s.index + kOversample * s.age;
            const double lo = table_[k], hi = table_[k + 1];
            sum += (lo + (hi - lo) * s.fraction) * s.height;
            ++s.age;
        }
        return sum;
    }

    // Minimum-phase step by the real cepstrum (homomorphic) method, in double
    // precision with N = 512: Blackman-windowed sinc with eight zero crossings
    // each side, its log magnitude folded onto positive quefrencies, back to a
    // minimum-phase impulse, integrated and normalised to a unit step.
    static Table buildResidualTable() {
        constexpr int N = 512;
        using Complex = std::complex<double>;
        const dsp::FftPlan<double> fft(N);
        std::vector<Complex> x(N), bins(N);
        for (int i = 0; i < N; ++i) {
            const double t = (i - 256) / 32.0;
            const double sinc = t == 0.0 ? 1.0 : std::sin(dsp::kPi * t) / (dsp::kPi * t);
            const double window = 0.42 - 0.5 * std::cos(dsp::kTwoPi * i / 511.0) + 0.08 * std::cos(2.0 * dsp::kTwoPi * i / 511.0);
            x[i] = window * sinc / 32.0;
        }
        fft.forward(x.data(), bins.data());
        for (Complex& b : bins) b = std::log(std::max(1e-30, std::abs(b)));
        fft.inverse(bins.data(), x.data());  // real cepstrum, times N
        for (int k = 0; k < N; ++k) {
            double c = x[k].real() / N;
            if (k >= 1 && k < N / 2) c *= 2.0;
            if (k > N / 2) c = 0.0;
            x[k] = c;
        }
        fft.forward(x.data(), bins.data());
        for (Complex& b : bins) b = std::polar(std::exp(b.real()), b.imag());
        fft.inverse(bins.data(), x.data());  // minimum-phase impulse, times N
        std::vector<double> re(N);
        for (int k = 0; k < N; ++k) re[k] = x[k].real() / N;
        double sum = 0.0;
        for (int k = 0; k < N; ++k) {
            sum += re[k];
            re[k] = sum;
        }
        const double norm = re[N - 1] != 0.0 ? re[N - 1] : 1.0;
        Table table{};
        for (int k = 0; k < kTableSize; ++k) table[k] = static_cast<float>(re[k] / norm - 1.0);
        return table;
    }

    const double sampleRate_;
    const Table& table_;
    // parameters
    double freqHz_ = 440.0;  // raw, the base "freqMod" adds to
    double ampLinear_ = 1.0;
    // state
    double increment_ = 0.0;  // cycles per sample; the last "freqMod" value stays in force
    double phase_ = 0.0;      // cycles
    std::array<Slot, 8> slots_{};
};

}  // namespace kelm::ops
