/*
 * The modulator passes through step one sample at a time; low-passed, band-passed and envelope
 * signals land in a set of rings that share one write position, so a single lag means the same
 * delay in each of them. analyse reads those rings, picks a lag and leaves four targets, towards
 * which step then glides the strengths on every full-rate sample. design has to run first, since
 * it supplies the filter and smoothing coefficients as well as the lag range. reset clears signal
 * state and leaves those coefficients alone.
 */
#pragma once
// Band voicing analyser of the LPC vocoder: how periodic the modulator is in
// four excitation bands (0-1, 1-2, 2-4 kHz and above 4 kHz). Once per frame
// it finds the pitch lag on a low-passed copy decimated to about 8 kHz and
// measures, at that lag, the normalised correlation of five band-passed
// signals, of their envelopes and of the envelope above about 3.8 kHz. The
// strengths (0 noise-like .. 1 periodic) are smoothed sample by sample:
// falling within about 5 ms, rising over about 60 ms.

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::ops::vocoder {

class BandVoicingAnalyser {
public:
    // The furthest read goes back window_ + maxLag_ samples, which must stay within kRing. The
    // decimated rate stays below 12 kHz, so that is at most about 240 + 200 = 440.
    static constexpr int kRing = 512, kBands = 5, kSections = 4;

    // The defaults pass the signal unchanged, so a section that isn't needed can stay in the fixed
    // chain of four.
    struct Section {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };

    // Decimation, lags and filters for the sample rate.
    void design(double fs) {
        // Adding 0.5 before truncating rounds to nearest: 48000 Hz gives 6 and a decimated rate of
        // 8000 Hz, 44100 Hz also gives 6 and a rate of 7350 Hz. Below 12 kHz every sample is kept.
        decimation_ = fs / 8000.0 < 1.5 ? 1 : static_cast<int>(dsp::truncToInt(fs / 8000.0 + 0.5, 1, 1 << 20, 1));
        const double fsd = fs / decimation_;
        // Lags count decimated samples. At 8000 Hz the shortest is 20 (2.5 ms) and the window 160
        // (20 ms), which also caps the longest lag at 160.
        minLag_ = static_cast<int>(dsp::truncToInt(0.0025 * fsd + 0.5, 0, kRing, 0));
        if (minLag_ < 5) minLag_ = 4;
        window_ = static_cast<int>(dsp::truncToInt(0.02 * fsd + 0.5, 0, kRing, 0));
        maxLag_ = std::min(200, window_);
        a3800_ = std::exp(-dsp::kTwoPi * 3800.0 / fs);
        a1000_ = std::exp(-dsp::kTwoPi * 1000.0 / fs);
        a300_ = std::exp(-dsp::kTwoPi * 300.0 / fs);
        a300d_ = std::exp(-dsp::kTwoPi * 300.0 / fsd);
        fall_ = std::exp(-1.0 / (0.005 * fs));
        rise_ = std::exp(-1.0 / (0.06 * fs));
        // Band 0: sixth-order Butterworth low-pass at 500 Hz (three biquads), then a pass section.
        const double bw[3] = {1.035276180410083, 1.414213562373095, 3.8637033051562737};
        for (int s = 0; s < 3; ++s) sections_[0][s] = lowpassBiquad(500.0, fsd, bw[s]);
        sections_[0][3] = Section{};
        const double edges[4][2] = {{500, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}};
        for (int b = 1; b < kBands; ++b) {
            const double lo = edges[b - 1][0], hi = edges[b - 1][1];
            // A biquad with Q = 1 followed by a first-order section makes a third-order
            // Butterworth slope, here for the lower edge and below for the upper one.
            sections_[b][0] = highpassBiquad(lo, fsd);
            sections_[b][1] = firstOrder(lo, fsd, true);
            // An upper edge too close to half the decimated rate is left out. At 8000 Hz the limit
            // is 3600 Hz, so the 3000-4000 Hz band runs without its low-pass.
            const bool lowpassFits = 0.45 * fsd > hi;
            sections_[b][2] = lowpassFits ? lowpassBiquad(hi, fsd, 2.0) : Section{};
            sections_[b][3] = lowpassFits ? firstOrder(hi, fsd, false) : Section{};
        }
    }

    void reset() {
        counter_ = position_ = 0;
        z1_ = z2_ = w1_ = w2_ = w3_ = high_ = 0.0;
        for (auto& r : rings_) r.fill(0.0);
        for (auto& b : state_) for (auto& s : b) s = {0.0, 0.0};
        envelope_.fill(0.0);
        target_.fill(0.0);
        strength_.fill(0.0);
    }

    // One full-rate sample of the normalised modulator.
    void step(double k) {
        z1_ = a3800_ * z1_ + (1.0 - a3800_) * k;
        z2_ = a3800_ * z2_ + (1.0 - a3800_) * z1_;
        w1_ = a1000_ * w1_ + (1.0 - a1000_) * k;
        w2_ = a1000_ * w2_ + (1.0 - a1000_) * w1_;
        w3_ = a1000_ * w3_ + (1.0 - a1000_) * w2_;
        // What lies above 3.8 kHz would not survive decimation, so it is rectified and smoothed at
        // the full rate and only its slow envelope is stored.
        high_ = a300_ * high_ + (1.0 - a300_) * std::fabs(k - z2_);
        if (++counter_ >= decimation_) {
            counter_ = 0;
            rings_[kPitchRing][static_cast<std::size_t>(position_)] = w3_;
            for (int b = 0; b < kBands; ++b) {
                double x = z2_;
                for (int s = 0; s < kSections; ++s) {
                    const Section& c = sections_[b][s];
                    auto& st = state_[b][s];
                    const double y = c.b0 * x + st[0];
                    // Transposed direct form II: st[0] must be updated before st[1], because it
                    // takes in the previous st[1].
                    st[0] = c.b1 * x - c.a1 * y + st[1];
                    st[1] = c.b2 * x - c.a2 * y;
                    x = y;
                }
                rings_[1 + b][static_cast<std::size_t>(position_)] = x;
                envelope_[b] = a300d_ * envelope_[b] + (1.0 - a300d_) * std::fabs(x);
                rings_[1 + kBands + b][static_cast<std::size_t>(position_)] = envelope_[b];
            }
            rings_[kHighRing][static_cast<std::size_t>(position_)] = high_;
            // Advances only after every ring has been written, so position_ is the next free slot
            // and position_ - 1 the newest sample.
            position_ = (position_ + 1) % kRing;
        }
        for (int i = 0; i < 4; ++i) {
            const double c = target_[i] < strength_[i] ? fall_ : rise_;
            strength_[i] = c * strength_[i] + (1.0 - c) * target_[i];
        }
    }

    // Pitch lag and band targets from the rings (once per analysis frame).
    void analyse() {
        int lag = minLag_;
        if (maxLag_ >= minLag_) {
            // Correlations lie within -1..1, so the first lag always replaces -2. The strict
            // comparison keeps the shortest lag on a tie; in silence every lag scores 0 and
            // minLag_ wins.
            double best = -2.0;
            for (int L = minLag_; L <= maxLag_; ++L) {
                double r = 0.0;
                if (!correlation(kPitchRing, L, r)) r = 0.0;
                if (r > best) best = r, lag = L;
            }
        }
        lastLag_ = lag;
        std::array<double, kBands> s{};
        for (int b = 0; b < kBands; ++b) {
            double r = 0.0;
            if (!correlation(1 + b, lag, r)) r = 0.0;
            if (b >= 1) {
                double re = 0.0;
                // Envelopes correlate more readily than waveforms, so they pay 0.1: a waveform at
                // 0.3 and an envelope at 0.55 give 0.45.
                re = correlation(1 + kBands + b, lag, re) ? re - 0.1 : -0.1;
                r = std::max(r, re);
            }
            s[b] = std::clamp(r, 0.0, 1.0);
        }
        double rh = 0.0;
        rh = correlation(kHighRing, lag, rh) ? rh - 0.1 : -0.1;
        // Five measured bands become four: the two below 1 kHz and the two between 2 and 4 kHz
        // each give their stronger value.
        target_ = {std::max(s[0], s[1]), s[2], std::max(s[3], s[4]), std::clamp(rh, 0.0, 1.0)};
    }

    const std::array<double, 4>& strengths() const { return strength_; }
    const std::array<double, 4>& targets() const { return target_; }
    int decimation() const { return decimation_; }
    int minLag() const { return minLag_; }
    int maxLag() const { return maxLag_; }
    int window() const { return window_; }
    int lastLag() const { return lastLag_; }

    // Flushes tiny filter states.
    void flush() {
        for (double* v : {&z1_, &z2_, &w1_, &w2_, &w3_, &high_}) *v = dsp::flushDenormal(*v);
        for (auto& b : state_) for (auto& s : b) s = {dsp::flushDenormal(s[0]), dsp::flushDenormal(s[1])};
        for (double& e : envelope_) e = dsp::flushDenormal(e);
    }

private:
    // Ring order: 0 pitch, 1-5 bands, 6-10 their envelopes, 11 the high envelope.
    static constexpr int kPitchRing = 0, kHighRing = 1 + 2 * kBands, kRings = 2 + 2 * kBands;

    // Normalised correlation of the last W decimated samples with those L earlier; false when degenerate.
    bool correlation(int ring, int lag, double& r) const {
        const auto& v = rings_[static_cast<std::size_t>(ring)];
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        for (int i = 1; i <= window_; ++i) {
            // The remainder of a negative index is negative in C++, hence the added kRing and
            // second remainder.
            const double x = v[static_cast<std::size_t>(((position_ - i) % kRing + kRing) % kRing)];
            const double y = v[static_cast<std::size_t>(((position_ - i - lag) % kRing + kRing) % kRing)];
            sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
        }
        const double w = window_;
        // Rounding can push a variance slightly below zero, so it is clamped before the root.
        // Constant or silent input ends up under the threshold and returns false with r untouched.
        const double den = std::sqrt(std::max(0.0, sxx - sx * sx / w)) * std::sqrt(std::max(0.0, syy - sy * sy / w));
        if (!(den > 1e-12)) return false;
        r = (sxy - sx * sy / w) / den;
        return true;
    }

    // Audio-cookbook biquads with alpha = sin(w) / q2 (q2 = 2Q), normalised by a0.
    static Section lowpassBiquad(double f, double fsd, double q2) {
        const double w = dsp::kTwoPi * f / fsd, cw = std::cos(w), alpha = std::sin(w) / q2, a0 = 1.0 + alpha;
        return {(1 - cw) / 2 / a0, (1 - cw) / a0, (1 - cw) / 2 / a0, -2 * cw / a0, (1 - alpha) / a0};
    }
    static Section highpassBiquad(double f, double fsd) {
        const double w = dsp::kTwoPi * f / fsd, cw = std::cos(w), alpha = std::sin(w) / 2.0, a0 = 1.0 + alpha;
        return {(1 + cw) / 2 / a0, -(1 + cw) / a0, (1 + cw) / 2 / a0, -2 * cw / a0, (1 - alpha) / a0};
    }
    static Section firstOrder(double f, double fsd, bool highpass) {
        const double t = std::tan(dsp::kPi * f / fsd);
        const double a1 = (t - 1) / (t + 1);
        // The zero b2 and a2 let a first-order section run through the same biquad loop.
        return highpass ? Section{1 / (1 + t), -1 / (1 + t), 0, a1, 0} : Section{t / (1 + t), t / (1 + t), 0, a1, 0};
    }

    // coefficients
    int decimation_ = 6, minLag_ = 20, maxLag_ = 160, window_ = 160;
    double a3800_ = 0, a1000_ = 0, a300_ = 0, a300d_ = 0, fall_ = 0, rise_ = 0;
    std::array<std::array<Section, kSections>, kBands> sections_{};
    // state
    int counter_ = 0, position_ = 0, lastLag_ = 0;
    double z1_ = 0, z2_ = 0, w1_ = 0, w2_ = 0, w3_ = 0, high_ = 0;
    std::array<std::array<double, kRing>, kRings> rings_{};
    std::array<std::array<std::array<double, 2>, kSections>, kBands> state_{};
    std::array<double, kBands> envelope_{};
    std::array<double, 4> target_{}, strength_{};
};

}  // namespace kelm::ops::vocoder
