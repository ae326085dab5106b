#pragma once
// A bank of 32 single-cycle frames sweeping from a sine through odd-harmonic
// and square spectra to three-formant spectra, each frame at seven mip levels
// of 64 .. 1 harmonics, so a read at the right level never aliases. Built once
// per process by the first creation of the op and read-only afterwards.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "ops/common/fft.h"
#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops::wavetableMorphScannerV2 {

inline constexpr int kMips = 7;
inline constexpr int kFrames = 32;
inline constexpr int kFrameSize = 2048;
inline constexpr std::array<int, kMips> MIP_HARMONICS{64, 32, 16, 8, 4, 2, 1};

using Frame = std::array<float, kFrameSize>;
using Bank = std::array<std::array<Frame, kFrames>, kMips>;

// Indexed by harmonic number m = 1 .. harmonics; entry 0 is unused.
struct FrameSpectrum {
    std::vector<double> amplitudes;
    std::vector<double> phases;
};

namespace detail {

// Response of a resonance at F Hz, width B Hz, to harmonic m of a 100 Hz tone.
inline double resonance(int m, double F, double B) {
    const double x = 100.0 * m / F;
    const double d = (1.0 - x * x) * (1.0 - x * x) + (x * B / F) * (x * B / F);
    return d > 1e-24 ? 1.0 / std::sqrt(d) : 1.0;
}

inline double sine(int m) { return m == 1 ? 1.0 : 0.0; }
inline double tri(int m) { return m % 2 == 1 ? 0.8105694691387022 / (double(m) * m) : 0.0; }
inline double sqr(int m) { return m % 2 == 1 ? 1.2732395447351628 / m : 0.0; }
inline double saw(int m) { return 0.6366197723675814 / m; }

struct Formants {
    double f1, b1, f2, b2, f3, b3;
};

// The three moving resonances of group 3, piecewise linear in e over four segments.
inline Formants movingFormants(double e) {
    const int s = std::min(static_cast<int>(dsp::truncToInt(4.0 * e, 0, 3, 0)), 3);
    const double t = 4.0 * e - s;
    switch (s) {
        case 0: return {700 - 170 * t, 130 - 70 * t, 1220 + 460 * t, 70 + 20 * t, 2600 - 100 * t, 160 + 40 * t};
        case 1: return {530 - 130 * t, 60 - 10 * t, 1680 + 120 * t, 90 + 10 * t, 2500 + 70 * t, 200 - 60 * t};
        case 2: return {400 + 50 * t, 50 + 30 * t, 1800 - 700 * t, 100, 2570 - 220 * t, 140 - 60 * t};
        default: return {450 - 100 * t, 80 - 15 * t, 1100 + 150 * t, 100 + 10 * t, 2350 - 150 * t, 80 + 60 * t};
    }
}

}  // namespace detail

inline FrameSpectrum frameSpectrum(int frame, int harmonics) {
    using namespace detail;
    FrameSpectrum spectrum;
    const int h = std::max(harmonics, 0);
    spectrum.amplitudes.assign(static_cast<std::size_t>(h) + 1, 0.0);
    spectrum.phases.assign(static_cast<std::size_t>(h) + 1, 0.0);
    if (h < 1) return spectrum;
    const int g = std::min(frame / 8, 3);
    const double e = (frame - 8 * g) / 7.0;
    const double f = 1.0 - e;
    const Formants moving = movingFormants(e);
    for (int m = 1; m <= h; ++m) {
        double a = 0.0;
        switch (g) {
            case 0: a = (sine(m) * f + tri(m) * e) / m; break;
            case 1: a = (tri(m) * f + sqr(m) * e) / m; break;
            case 2: {
                const double r = resonance(m, 700, 130) * resonance(m, 1220, 70) * resonance(m, 2600, 160);
                a = (m * e + f) * (r * e + f) * (sqr(m) * f + saw(m) * e);
                break;
            }
            default:
                a = resonance(m, moving.f1, moving.b1) * resonance(m, moving.f2, moving.b2) *
                    resonance(m, moving.f3, moving.b3) * saw(m) * m;
                spectrum.phases[m] = -dsp::kPi * m * (m - 1) * e / h;
                break;
        }
        spectrum.amplitudes[m] = a;
    }
    return spectrum;
}

// Each frame is the harmonic sum sum_m a_m sin(2 pi m t + phi_m) over the
// positive amplitudes, divided by their sum: one inverse transform per frame,
// the sum being the imaginary part of sum_m a_m e^(i phi_m) e^(2 pi i m l / N).
inline void buildBank(Bank& bank) {
    const dsp::FftPlan<double> fft(kFrameSize);
    std::vector<std::complex<double>> bins(kFrameSize), samples(kFrameSize);
    for (int mip = 0; mip < kMips; ++mip) {
        const int h = MIP_HARMONICS[mip];
        for (int frame = 0; frame < kFrames; ++frame) {
            const FrameSpectrum spectrum = frameSpectrum(frame, h);
            std::fill(bins.begin(), bins.end(), std::complex<double>{});
            double norm = 0.0;
            for (int m = 1; m <= h; ++m) {
                if (!(spectrum.amplitudes[m] > 0.0)) continue;
                norm += spectrum.amplitudes[m];
                bins[m] = std::polar(spectrum.amplitudes[m], spectrum.phases[m]);
            }
            fft.inverse(bins.data(), samples.data());
            Frame& out = bank[mip][frame];
            for (int l = 0; l < kFrameSize; ++l) {
                const double v = norm > 0.0 ? samples[l].imag() / norm : 0.0;
                out[l] = static_cast<float>(std::clamp(v, -1.0, 1.0));
            }
        }
    }
}

// Built on the first call in the process (thread-safe one-time initialisation);
// later calls only test the flag. If the build throws, the next call tries again.
inline const Bank& getBank() {
    static const Bank& bank = *[] {
        static Bank storage{};
        buildBank(storage);
        return &storage;
    }();
    return bank;
}

inline double readFrame(const Frame& frame, double phase) {
    return tables::readCubic(frame.data(), kFrameSize, phase);
}

inline double frameLookup(int mip, int frame, double phase) {
    return readFrame(getBank()[std::clamp(mip, 0, kMips - 1)][std::clamp(frame, 0, kFrames - 1)], phase);
}

// Richest level whose harmonics of hz all stay below nyquistLimit:
// K = floor(nyquistLimit / hz) harmonics fit, and K >= H exactly when hz <= nyquistLimit / H.
struct MipThresholds {
    std::array<double, kMips - 1> maxHz{};

    explicit MipThresholds(double nyquistLimit) {
        for (int mip = 0; mip < kMips - 1; ++mip) maxHz[mip] = nyquistLimit / MIP_HARMONICS[mip];
    }

    int mipFor(double hz) const {
        for (int mip = 0; mip < kMips - 1; ++mip)
            if (hz <= maxHz[mip]) return mip;
        return kMips - 1;
    }
};

}  // namespace kelm::ops::wavetableMorphScannerV2

namespace kelm::ops {

class WavetableMorphScannerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"freqMod", "scanMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"octaveOffset", tshost::WholeNumbers{-2, 2}}, {"semitoneOffset", tshost::WholeNumbers{-12, 12}}}};

    explicit WavetableMorphScannerOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)),
          mips_(0.5 * sampleRate_ - 1.0),
          bank_(wavetableMorphScannerV2::getBank()) {}

    // A non-finite value is dropped whatever the name.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0) {
            freq_ = std::min(std::max(value, 0.01), 0.5 * sampleRate_ - 1.0);
        } else if (std::strcmp(name, "scan") == 0) {
            scan_ = std::clamp(value, 0.0, 31.0);
        } else if (std::strcmp(name, "smoothMs") == 0) {
            smoothMs_ = std::clamp(value, 0.0, 100.0);
        } else if (std::strcmp(name, "amp") == 0) {
            amp_ = std::clamp(value, 0.0, 4.0);
        } else if (std::strcmp(name, "detuneCents") == 0) {
            detuneCents_ = std::clamp(value, -100.0, 100.0);
        } else if (std::strcmp(name, "octaveOffset") == 0) {
            octaveOffset_ = static_cast<int>(dsp::roundToInt(value, -2, 2, 0));
        } else if (std::strcmp(name, "semitoneOffset") == 0) {
            semitoneOffset_ = static_cast<int>(dsp::roundToInt(value, -12, 12, 0));
        }
    }

    void reset() {
        phase_ = 0.0;
        scanSmoothed_ = scan_;
    }

    void process(const float* freqMod, const float* scanMod, float* out, int n) {
        using namespace wavetableMorphScannerV2;
        if (!out) return;
        const double top = 0.5 * sampleRate_ - 1.0;
        const double ratio = std::exp2((0.01 * detuneCents_ + 12.0 * octaveOffset_ + semitoneOffset_) / 12.0);
        const double f0 = std::min(top, std::max(ratio * freq_, 0.01));
        const bool smoothing = smoothMs_ > 0.0;
        const double c = smoothing ? 1.0 / (0.001 * smoothMs_ * sampleRate_ + 1.0) : 1.0;
        const int fixedMip = mips_.mipFor(f0);
        const double invRate = 1.0 / sampleRate_;
        double phase = phase_, smoothed = scanSmoothed_;
        for (int i = 0; i < n; ++i) {
            double u = f0;
            int mip = fixedMip;
            if (freqMod && std::isfinite(freqMod[i])) {
                u = std::min(top, std::max(freqMod[i] + f0, 0.01));
                mip = mips_.mipFor(u);
            }
            double s = scan_;
            if (scanMod && std::isfinite(scanMod[i])) s += scanMod[i];
            s = std::clamp(s, 0.0, 31.0);
            if (smoothing) s = smoothed + (s - smoothed) * c;
            smoothed = s;
            const int e = static_cast<int>(dsp::floorToInt(s, 0, 31, 0));
            const double w = s - e;
            const auto& level = bank_[mip];
            const double p0 = readFrame(level[std::max(e - 1, 0)], phase);
            const double p1 = readFrame(level[e], phase);
            const double p2 = readFrame(level[std::min(e + 1, 31)], phase);
            const double p3 = readFrame(level[std::min(e + 2, 31)], phase);
            out[i] = static_cast<float>(std::clamp(dsp::catmullRom(p0, p1, p2, p3, w), -1.0, 1.0) * amp_);
            phase = tables::stepPhase(phase, u * invRate);
        }
        phase_ = tables::flushTiny(phase);
        scanSmoothed_ = tables::flushTiny(smoothed);
    }

private:
    const double sampleRate_;
    const wavetableMorphScannerV2::MipThresholds mips_;
    const wavetableMorphScannerV2::Bank& bank_;
    double freq_ = 440.0;
    double scan_ = 0.0;
    double smoothMs_ = 0.0;
    double amp_ = 1.0;
    double detuneCents_ = 0.0;
    int octaveOffset_ = 0;
    int semitoneOffset_ = 0;
    double phase_ = 0.0;
    double scanSmoothed_ = 0.0;
};

}  // namespace kelm::ops
