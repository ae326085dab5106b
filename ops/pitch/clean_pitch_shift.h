#pragma once
// The clean pitch shifter shared by "cleanPitchShiftMono" (one channel) and
// "cleanPitchShiftStereo" (two channels with linked phases): frames of 2048
// every 512 samples under an asymmetric window pair (analysis peak late,
// synthesis peak early: latency 1025), an odd-frequency real transform whose
// 1024 bins sit at (k + 1/2) fs / 2048, spectral peaks found against a
// smoothed spectrum and translated (not stretched) to their frequency times
// the ratio with a smooth offset curve between peaks, phases propagated from
// frame to frame and locked to the neighbouring bins of the same peak.
//
// Overlap-add is normalised by the windows as they meet at each output
// position (an output sample at synthesis position j carries the analysis
// window at j + D), so a steady sine at unity pitch comes out at unity level.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "ops/common/phase_vocoder.h"

namespace kelm::ops::cps_Rt {

using Complex = std::complex<double>;

// Approximate confined Gaussian window, its peak moved to u = -skew by a
// warp that keeps both ends in place, then reshaped by its own size.
inline void buildAcgWindow(std::vector<double>& w, int length, double overlap, double skew, bool periodic) {
    w.assign(static_cast<std::size_t>(length), 0.0);
    const double sigma = 0.3 / std::sqrt(overlap);
    const double a = 0.0625 / (sigma * sigma);
    auto G = [a](double r) { return std::exp(-a * r * r); };
    const double c = G(1) / (G(1) + G(3));
    const double s = 1.0 / (G(0) - 2.0 * c * G(2));
    const double f = length % 2 == 1 ? 1.0 : (periodic ? 0.0 : 2.0);
    for (int j = 0; j < length; ++j) {
        const double u = (2.0 * j + f) / length - 1.0;
        const double r = (u + skew) / (u * skew + 1.0);
        double v = (G(r) - c * (G(r - 2) + G(r + 2))) * s;
        if (skew != 0.0) v *= std::sqrt((1.0 + skew) / ((2.0 * v - 1.0) * skew + 1.0));
        w[static_cast<std::size_t>(j)] = v;
    }
}

// Odd-frequency transform X[k] = sum x[m] e^(-2 pi i m (k + 1/2) / N), k < N/2,
// through an N/2-point complex transform with pre- and post-twiddles; ifft
// gives x[m] = 2 Re sum X[k] e^(+2 pi i m (k + 1/2) / N) (fft then ifft: N x).
class ModFFT {
public:
    explicit ModFFT(int size)
        : n_(size), half_(size / 2), fft_(size / 2), t1_(static_cast<std::size_t>(size / 2)),
          t2_(static_cast<std::size_t>(size / 4 + 1)), z_(static_cast<std::size_t>(size / 2)), Z_(static_cast<std::size_t>(size / 2)) {
        for (int j = 0; j < half_; ++j) t1_[j] = std::polar(1.0, -dsp::kTwoPi * j / n_);
        for (int j = 0; j <= n_ / 4; ++j) t2_[j] = Complex(0, -1) * std::polar(1.0, -dsp::kTwoPi * (j + 0.5) / n_);
    }

    void fft(const double* x, Complex* X) {
        for (int j = 0; j < half_; ++j) z_[j] = Complex(x[2 * j], x[2 * j + 1]) * t1_[j];
        fft_.forward(z_.data(), Z_.data());
        for (int j = 0; j <= n_ / 4; ++j) {
            const int m = half_ - 1 - j;
            const Complex F = (Z_[j] + std::conj(Z_[m])) * 0.5;
            const Complex E = (Z_[j] - std::conj(Z_[m])) * 0.5 * t2_[j];
            X[j] = F + E;
            X[m] = std::conj(F - E);
        }
    }

    void ifft(const Complex* X, double* x) {
        for (int j = 0; j <= n_ / 4; ++j) {
            const int m = half_ - 1 - j;
            const double a = X[j].real(), b = X[j].imag(), d = X[m].real(), e = X[m].imag();
            const double tr = t2_[j].real(), ti = t2_[j].imag();
            const double h = (a - d) * tr + (b + e) * ti;
            const double g = (b + e) * tr - (a - d) * ti;
            Z_[j] = Complex(a + d + h, b - e + g);
            Z_[m] = Complex(a + d - h, -(b - e - g));
        }
        fft_.inverse(Z_.data(), z_.data());
        for (int j = 0; j < half_; ++j) {
            const Complex v = z_[j] * std::conj(t1_[j]);
            x[2 * j] = v.real();
            x[2 * j + 1] = v.imag();
        }
    }

private:
    int n_, half_;
    dsp::FftPlan<double> fft_;
    dsp::AlignedBuffer<Complex> t1_, t2_, z_, Z_;
};

// Spectral processing of one frame for Channels (1 or 2) channels.
template <int Channels>
class Engine {
public:
    static constexpr int kFrame = 2048, kHop = 512, kBins = kFrame / 2;
    static constexpr int kLock = 4;                                   // lround(N / hop)
    static constexpr double kSmoothing = 1.0 / ((kFrame / kHop) / 2.0 + 1.0);  // 1/3
    static constexpr double kHold = 0.3;  // share of the way between peaks held at a peak's offset

    Engine() {
        for (int k = 0; k < kBins; ++k) hopRotation_[k] = std::polar(1.0, dsp::kTwoPi * kHop * (k + 0.5) / kFrame);
        reset();
    }

    void setRatio(double ratio) { ratio_ = ratio; }

    void reset() {
        for (int c = 0; c < Channels; ++c) {
            X_[c].fill(0.0);
            Xprev_[c].fill(0.0);
            Y_[c].fill(0.0);
            P_[c].fill(0.0);
            Pt_[c].fill(0.0);
            A_[c].fill(0.0);
        }
    }

    // Works in place on the spectra (kBins bins each).
    void processSpectrum(std::array<Complex*, Channels> spectra) {
        for (int c = 0; c < Channels; ++c) {
            for (int k = 0; k < kBins; ++k) {
                Y_[c][k] *= hopRotation_[k];
                X_[c][k] = spectra[c][k];
                P_[c][k] = std::norm(X_[c][k]);
            }
        }
        for (int k = 0; k < kBins; ++k) {
            double sum = 0.0;
            for (int c = 0; c < Channels; ++c) sum += P_[c][k];
            power_[k] = sum;
        }
        findPeaks();
        updateOutputMap();
        for (int c = 0; c < Channels; ++c) {
            for (int k = 0; k < kBins; ++k) {
                const double p = pos_[k];
                const double T = lerp(P_[c], p) * std::max(gain_[k], 0.0);
                A_[c][k] = lerp(X_[c], p);
                const Complex B = lerp(Xprev_[c], p);
                const double phi = dsp::kTwoPi * kHop * (p + 0.5) / kFrame;
                const Complex R = A_[c][k] * std::conj(B * std::polar(1.0, phi));
                Y_[c][k] *= R / (std::max(T, Pt_[c][k]) + 1e-15);
                Pt_[c][k] = T;
            }
        }
        for (int k = 0; k < kBins; ++k) lock(k);
        for (int c = 0; c < Channels; ++c) {
            Xprev_[c] = X_[c];
            std::copy_n(Y_[c].data(), kBins, spectra[c]);
        }
    }

private:
    using Bins = std::array<Complex, kBins>;
    using Powers = std::array<double, kBins>;

    template <class V>
    static auto lerp(const std::array<V, kBins>& v, double p) {
        const double f = std::floor(p);
        const auto i = dsp::floorToInt(f, -2, kBins + 2, -2);
        auto at = [&](int64_t j) { return (j >= 0 && j < kBins) ? v[static_cast<std::size_t>(j)] : V{}; };
        return at(i) + (at(i + 1) - at(i)) * (p - f);
    }

    // Runs of bins above the smoothed summed power are peaks; each is moved
    // from its power-weighted centre w to ratio (w + 1/2) - 1/2.
    void findPeaks() {
        Powers& S = smoothed_;
        S = power_;
        double s = 0.0;
        for (int pass = 0; pass < 4; ++pass) {
            if (pass % 2 == 0) {
                for (int k = kBins - 1; k >= 0; --k) S[k] = s += kSmoothing * (S[k] - s);
            } else {
                for (int k = 0; k < kBins; ++k) S[k] = s += kSmoothing * (S[k] - s);
            }
        }
        peakCount_ = 0;
        for (int k = 0; k < kBins;) {
            if (!(power_[k] > S[k])) {
                ++k;
                continue;
            }
            int top = k;
            for (; k < kBins && power_[k] > S[k]; ++k) {
                if (power_[k] > power_[top]) top = k;
            }
            const double w = peakPosition(top);
            peakSource_[peakCount_] = w;
            peakTarget_[peakCount_] = ratio_ * (w + 0.5) - 0.5;
            ++peakCount_;
        }
    }

    // The true frequency of the run's strongest bin from its phase advance over
    // the hop (summed over the channels), as a bin position. (The power-weighted
    // mean of the run is pulled by the lobe's cut-off flanks and by neighbouring
    // partials: at a 110 Hz sawtooth by up to a tenth of a bin, which the
    // translation turned into tens of cents.)
    double peakPosition(int top) const {
        Complex turn = 0.0;
        for (int c = 0; c < Channels; ++c) turn += X_[c][top] * std::conj(Xprev_[c][top]);
        if (std::norm(turn) <= 1e-30) return top;
        return top + dsp::binOffsetFromPhase(std::arg(turn), 0.0, std::arg(hopRotation_[top]), static_cast<double>(kFrame) / kHop);
    }

    static int ceilIndex(double t) { return static_cast<int>(dsp::truncToInt(std::ceil(t), -1, kBins + 1, 0)); }

    // Each peak keeps its own offset over the nearest 30 % of the way to its
    // neighbours, so its whole main lobe is translated alike; the offset
    // changes only across the middle 40 %. (Changing it from the peak on bent
    // the upper half of the lobes of closely spaced partials: a 110 Hz
    // sawtooth's fundamental came out up to 130 cents off.) Every output bin
    // also records the peak it is nearest to (region), for the locking.
    void updateOutputMap() {
        const int m = peakCount_;
        if (m == 0) {
            for (int k = 0; k < kBins; ++k) pos_[k] = k, gain_[k] = 1.0, region_[k] = 0;
            return;
        }
        for (int k = 0, i = 0; k < kBins; ++k) {
            while (i + 1 < m && k - peakTarget_[i] > peakTarget_[i + 1] - k) ++i;
            region_[k] = i;
        }
        const double* w = peakSource_.data();
        const double* t = peakTarget_.data();
        for (int k = 0; k < std::min(kBins, ceilIndex(t[0])); ++k) pos_[k] = k + (w[0] - t[0]), gain_[k] = 1.0;
        for (int i = 1; i < m; ++i) {
            const double da = w[i - 1] - t[i - 1], db = w[i] - t[i], span = t[i] - t[i - 1], inner = (1.0 - 2.0 * kHold) * span;
            for (int k = std::max(0, ceilIndex(t[i - 1])); k < std::min(kBins, ceilIndex(t[i])); ++k) {
                const double u = std::clamp((k - t[i - 1] - kHold * span) / inner, 0.0, 1.0);
                pos_[k] = k + da + (db - da) * u * u * (3.0 - 2.0 * u);
                gain_[k] = 1.0 + 6.0 * u * (1.0 - u) * (db - da) / inner;
            }
        }
        const int from = static_cast<int>(dsp::floorToInt(t[m - 1], 0, kBins, 0));
        for (int k = from; k < kBins; ++k) pos_[k] = k + (w[m - 1] - t[m - 1]), gain_[k] = 1.0;
    }

    // Output phasor with the target power: from neighbours turned by the input's phase differences.
    static Complex scaled(const Complex& v, const Complex& fallback, double targetPower) {
        const double vp = std::norm(v);
        if (vp <= 1e-15) return fallback * std::sqrt(targetPower / (std::norm(fallback) + 1e-15));
        return v * std::sqrt(targetPower / vp);
    }

    void lock(int k) {
        const int d = (Channels == 2 && Pt_[0][k] < Pt_[Channels - 1][k]) ? Channels - 1 : 0;
        const auto& Xd = X_[d];
        auto& Yd = Y_[d];
        const auto& Ad = A_[d];
        Complex F = 0.0;
        // Only neighbours of the same peak: below about 200 Hz the bin L away is
        // already the next partial, at another offset, and locking to it pulled
        // all partials to one common offset.
        auto near = [&](int j) { return region_[j] == region_[k]; };
        if (k >= 1 && near(k - 1)) F += Yd[k - 1] * Ad[k] * std::conj(lerp(Xd, pos_[k] - 1));
        if (k >= kLock && near(k - kLock)) F += Yd[k - kLock] * Ad[k] * std::conj(lerp(Xd, pos_[k] - kLock));
        if (k <= kBins - 2 && near(k + 1)) F += Yd[k + 1] * std::conj(Ad[k + 1]) * lerp(Xd, pos_[k + 1] - 1);
        if (k < kBins - kLock && near(k + kLock)) F += Yd[k + kLock] * std::conj(Ad[k + kLock]) * lerp(Xd, pos_[k + kLock] - kLock);
        Yd[k] = scaled(F, Ad[k], Pt_[d][k]);
        if constexpr (Channels == 2) {
            const int o = 1 - d;
            // Equal channels stay equal exactly (the rebuilt phasor would differ by rounding and the guards).
            if (A_[o][k] == Ad[k] && Pt_[o][k] == Pt_[d][k]) {
                Y_[o][k] = Yd[k];
            } else {
                const Complex Q = Yd[k] * A_[o][k] * std::conj(Ad[k]);
                Y_[o][k] = scaled(Q, A_[o][k], Pt_[o][k]);
            }
        }
    }

    double ratio_ = 1.0;
    std::array<Complex, kBins> hopRotation_{};
    // per channel
    std::array<Bins, Channels> X_{}, Xprev_{}, Y_{}, A_{};
    std::array<Powers, Channels> P_{}, Pt_{};
    // per bin
    Powers power_{}, smoothed_{}, pos_{}, gain_{};
    std::array<double, kBins> peakSource_{}, peakTarget_{};
    std::array<int, kBins> region_{};
    int peakCount_ = 0;
};

// Framing, windows and overlap-add around the engine, Channels channels.
template <int Channels>
class Stft {
public:
    static constexpr int kFrame = 2048, kHop = 512, kBins = kFrame / 2;
    static constexpr int kAccumulator = 8192, kMask = kAccumulator - 1;
    static constexpr double kSkew = 0.5;

    Stft() : modFft_(kFrame) {
        buildAcgWindow(synthesisWindow_, kFrame, static_cast<double>(kFrame) / kHop, kSkew, true);
        analysisWindow_.assign(synthesisWindow_.rbegin(), synthesisWindow_.rend());
        analysisPeak_ = static_cast<int>(std::max_element(analysisWindow_.begin(), analysisWindow_.end()) - analysisWindow_.begin());
        synthesisPeak_ = static_cast<int>(std::max_element(synthesisWindow_.begin(), synthesisWindow_.end()) - synthesisWindow_.begin());
        latency_ = kFrame + synthesisPeak_ - analysisPeak_;
        offset_ = analysisPeak_ - synthesisPeak_;
        // Windows as they meet: output at synthesis position j carries analysis position j + D.
        norm_.fill(0.0);
        for (int j = 0; j + offset_ < kFrame; ++j)
            norm_[static_cast<std::size_t>(j % kHop)] += synthesisWindow_[static_cast<std::size_t>(j)] * analysisWindow_[static_cast<std::size_t>(j + offset_)];
        for (auto& v : input_) v.assign(kFrame, 0.0);
        for (auto& v : accumulator_) v.assign(kAccumulator, 0.0);
        frame_.assign(kFrame, 0.0);
        for (auto& s : spectrum_) s.assign(kBins, Complex{});
    }

    int latency() const { return latency_; }
    Engine<Channels>& engine() { return engine_; }

    void reset() {
        engine_.reset();
        for (auto& v : input_) std::fill(v.begin(), v.end(), 0.0);
        for (auto& v : accumulator_) std::fill(v.begin(), v.end(), 0.0);
        sampleCount_ = frameCount_ = 0;
        fill_ = hopCounter_ = writeIndex_ = 0;
    }

    // One input sample per channel in, one shifted sample per channel out.
    void process(const std::array<double, Channels>& in, std::array<double, Channels>& out) {
        for (int c = 0; c < Channels; ++c) input_[c][static_cast<std::size_t>(writeIndex_)] = in[c];
        writeIndex_ = (writeIndex_ + 1) & (kFrame - 1);
        if (fill_ < kFrame) ++fill_;
        ++sampleCount_;
        if (++hopCounter_ >= kHop && fill_ == kFrame) {
            hopCounter_ = 0;
            processFrame();
        }
        if (sampleCount_ > latency_) {
            const int64_t p = sampleCount_ - latency_ - 1;
            const double norm = norm_[static_cast<std::size_t>(((p - offset_) % kHop + kHop) % kHop)];
            for (int c = 0; c < Channels; ++c) out[c] = dsp::flushDenormal(accumulator_[c][static_cast<std::size_t>(p & kMask)] / norm);
        } else {
            out.fill(0.0);
        }
    }

private:
    void processFrame() {
        const int pa = analysisPeak_, ps = synthesisPeak_;
        std::array<Complex*, Channels> spectra;
        for (int c = 0; c < Channels; ++c) {
            // Analysis peak turned to index 0, the wrapped part sign-flipped.
            for (int j = 0; j < kFrame; ++j) {
                const double v = analysisWindow_[static_cast<std::size_t>(j)] * input_[c][static_cast<std::size_t>((writeIndex_ + j) & (kFrame - 1))];
                if (j < pa) frame_[static_cast<std::size_t>(kFrame - pa + j)] = -v;
                else frame_[static_cast<std::size_t>(j - pa)] = v;
            }
            modFft_.fft(frame_.data(), spectrum_[c].data());
            spectra[c] = spectrum_[c].data();
        }
        engine_.processSpectrum(spectra);
        for (int c = 0; c < Channels; ++c) {
            modFft_.ifft(spectrum_[c].data(), frame_.data());
            auto& acc = accumulator_[c];
            for (int i = 0; i < kHop; ++i) acc[static_cast<std::size_t>((kFrame + offset_ + kHop * (frameCount_ - 1) + i) & kMask)] = 0.0;
            const int64_t base = offset_ + kHop * frameCount_;
            for (int j = 0; j < kFrame; ++j) {
                const double w = synthesisWindow_[static_cast<std::size_t>(j)] / kFrame;
                if (j < ps) acc[static_cast<std::size_t>((base + j) & kMask)] -= frame_[static_cast<std::size_t>(kFrame - ps + j)] * w;
                else acc[static_cast<std::size_t>((base + j) & kMask)] += frame_[static_cast<std::size_t>(j - ps)] * w;
            }
        }
        ++frameCount_;
        // A non-finite input: the engine and the overlap start afresh.
        double check = 0.0;
        for (int c = 0; c < Channels; ++c) check += accumulator_[c][static_cast<std::size_t>((offset_ + kHop * frameCount_) & kMask)] + spectrum_[c][1].real();
        if (!std::isfinite(check)) {
            engine_.reset();
            for (auto& v : accumulator_) std::fill(v.begin(), v.end(), 0.0);
            for (auto& v : input_) std::fill(v.begin(), v.end(), 0.0);
        }
    }

    ModFFT modFft_;
    Engine<Channels> engine_;
    std::vector<double> analysisWindow_, synthesisWindow_;
    int analysisPeak_ = 0, synthesisPeak_ = 0, latency_ = 0, offset_ = 0;
    std::array<double, kHop> norm_{};
    std::array<std::vector<double>, Channels> input_, accumulator_;
    std::vector<double> frame_;
    std::array<std::vector<Complex>, Channels> spectrum_;
    int64_t sampleCount_ = 0, frameCount_ = 0;
    int fill_ = 0, hopCounter_ = 0, writeIndex_ = 0;
};

// The op around the framing: parameters, the equal-power mix with the input
// delayed by the latency.
template <int Channels>
class CleanPitchShifter {
public:
    CleanPitchShifter() {
        for (auto& line : dry_) line.assign(static_cast<std::size_t>(stft_.latency()), 0.0);
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "pitch") == 0) {
            pitch_ = std::clamp(value, -24.0, 24.0);
            stft_.engine().setRatio(dsp::semitonesToRatio(pitch_));
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        stft_.reset();
        for (auto& line : dry_) std::fill(line.begin(), line.end(), 0.0);
        dryIndex_ = 0;
    }

    int latency() const { return stft_.latency(); }

    void run(const std::array<const float*, Channels>& in, const std::array<float*, Channels>& out, int n) {
        const double wet = mix_ <= 0.0 ? 0.0 : std::sin(dsp::kPi * mix_ / 2);
        const double dryGain = mix_ >= 1.0 ? 0.0 : std::cos(dsp::kPi * mix_ / 2);
        const int length = stft_.latency();
        std::array<double, Channels> x, y;
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < Channels; ++c) x[c] = dsp::inputAt(in[c], i);
            stft_.process(x, y);
            for (int c = 0; c < Channels; ++c) {
                auto& cell = dry_[c][static_cast<std::size_t>(dryIndex_)];
                const double dry = cell;
                cell = x[c];
                if (out[c]) out[c][i] = static_cast<float>(dry * dryGain + y[c] * wet);
            }
            if (++dryIndex_ == length) dryIndex_ = 0;
        }
    }

private:
    Stft<Channels> stft_;
    double pitch_ = 0.0, mix_ = 1.0;
    std::array<std::vector<double>, Channels> dry_;
    int dryIndex_ = 0;
};

}  // namespace kelm::ops::cps_Rt
