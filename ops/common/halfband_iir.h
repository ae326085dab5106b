#pragma once
// Oversampling by polyphase IIR half-band filters: an elliptic half-band
// designed as two parallel chains of first-order allpass sections (each in the
// squared delay, run at the lower rate), the 2x up- and down-samplers built
// from it, and a cascade of up to three of them for 2x, 4x and 8x.
//
// Design (transition band 0.01 of the 2x rate, 100 dB stop band): the order
// follows from the elliptic modulus q as ceil(ln(a^2/16) / ln q), made odd;
// an order-N half-band has (N - 1)/2 allpass coefficients. At 0.01 / 100 dB the
// order is 25 and the 12 coefficients split 6 + 6 between the two paths.

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::dsp {

inline constexpr int kMaxHalfbandCoeffs = 16;

struct HalfbandDesign {
    int order = 0;
    int count = 0;  // allpass coefficients in use
    std::array<double, kMaxHalfbandCoeffs> coeffs{};
};

// Elliptic half-band allpass coefficients for a stop band of `attenuationDb`
// and a transition band `transitionBw` (of the 2x rate). `count` coefficients
// are computed (at most 16); the full design uses (order - 1)/2.
inline HalfbandDesign designHalfband(double attenuationDb, double transitionBw, int count) {
    HalfbandDesign d;
    const double k = std::pow(std::tan((1.0 - 2.0 * transitionBw) * kPi / 4.0), 2.0);
    const double kk = std::pow(1.0 - k * k, 0.25);
    const double e = 0.5 * (1.0 - kk) / (1.0 + kk);
    const double e4 = e * e * e * e;
    const double q = e * (1.0 + e4 * (2.0 + e4 * (15.0 + 150.0 * e4)));
    const double p = std::pow(10.0, -attenuationDb / 10.0);
    const double a = p / (1.0 - p);
    const double rounded = std::ceil(std::log(a * a / 16.0) / std::log(q));
    d.order = rounded < 2.0 ? 3 : static_cast<int>(truncToInt(rounded, 0, 1 << 20, 3)) | 1;
    d.count = std::clamp(count, 0, kMaxHalfbandCoeffs);
    for (int i = 0; i < d.count; ++i) {
        const double c = i + 1.0;
        double num = 0.0, den = 0.0;
        for (int j = 0; j < 64; ++j) {
            const double term = ((j & 1) ? -1.0 : 1.0) * std::pow(q, j * (j + 1.0)) *
                                std::sin((2.0 * j + 1.0) * c * kPi / d.order);
            num += term;
            if (std::fabs(term) <= 1e-100) break;
        }
        for (int j = 1; j < 64; ++j) {
            const double term = ((j & 1) ? -1.0 : 1.0) * std::pow(q, double(j) * j) * std::cos(2.0 * j * c * kPi / d.order);
            den += term;
            if (std::fabs(term) <= 1e-100) break;
        }
        const double w = std::pow(q, 0.25) * num / (den + 0.5);
        const double w2 = w * w;
        const double x = std::sqrt((1.0 - w2 / k) * (1.0 - w2 * k)) / (w2 + 1.0);
        d.coeffs[static_cast<std::size_t>(i)] = (1.0 - x) / (1.0 + x);
    }
    return d;
}

// The oversamplers' design: transition 0.01, 100 dB stop band.
inline HalfbandDesign designHalfband(int count) { return designHalfband(100.0, 0.01, count); }

// The full-order design: (order - 1)/2 coefficients.
inline HalfbandDesign designHalfband() { return designHalfband((designHalfband(0).order - 1) / 2); }

// One path of chained allpass sections y = c (s - y_prev) + s_prev; the even
// path takes coefficients 0, 2, 4, ..., the odd path 1, 3, 5, ...
struct AllpassPath {
    static constexpr int kMaxSections = kMaxHalfbandCoeffs / 2;
    std::array<double, kMaxSections> in{}, out{};

    double run(const HalfbandDesign& d, int parity, double s) {
        for (int c = parity, i = 0; c < d.count; c += 2, ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            const double y = d.coeffs[static_cast<std::size_t>(c)] * (s - out[k]) + in[k];
            in[k] = s;
            out[k] = y;
            s = y;
        }
        return s;
    }
    void clear() {
        in.fill(0.0);
        out.fill(0.0);
    }
    void flush() {
        for (double& v : in) v = flushDenormal(v);
        for (double& v : out) v = flushDenormal(v);
    }
    bool finite() const {
        return std::all_of(in.begin(), in.end(), [](double v) { return std::isfinite(v); }) &&
               std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); });
    }
};

// 2x up-sampler: both paths take the low-rate sample; the even path gives the
// first high-rate sample, the odd path the second.
struct HalfbandUp2 {
    AllpassPath even, odd;
    void process(const HalfbandDesign& d, double x, double* twoOut) {
        twoOut[0] = even.run(d, 0, x);
        twoOut[1] = odd.run(d, 1, x);
    }
};

// 2x down-sampler: of each high-rate pair the odd path takes the first, the
// even path the second; the low-rate sample is their mean.
struct HalfbandDown2 {
    AllpassPath even, odd;
    double process(const HalfbandDesign& d, const double* twoIn) {
        return 0.5 * (even.run(d, 0, twoIn[1]) + odd.run(d, 1, twoIn[0]));
    }
};

// Up to three 2x stages in cascade: 1x, 2x, 4x or 8x.
class HalfbandCascade {
public:
    static constexpr int kMaxStages = 3;
    static constexpr int kMaxFactor = 1 << kMaxStages;

    explicit HalfbandCascade(const HalfbandDesign& design) : design_(design) {}

    void setStages(int stages) { stages_ = std::clamp(stages, 0, kMaxStages); }
    int stages() const { return stages_; }
    int factor() const { return 1 << stages_; }

    // One low-rate sample into factor() high-rate samples in `work`.
    void up(double x, double* work) {
        work[0] = x;
        for (int s = 0, len = 1; s < stages_; ++s, len *= 2) {
            double tmp[kMaxFactor];
            for (int i = 0; i < len; ++i) upStage_[static_cast<std::size_t>(s)].process(design_, work[i], tmp + 2 * i);
            std::copy_n(tmp, 2 * len, work);
        }
    }

    // factor() high-rate samples in `work` (overwritten) back to one low-rate sample.
    double down(double* work) {
        for (int s = stages_ - 1, len = factor(); s >= 0; --s, len /= 2)
            for (int i = 0; i < len / 2; ++i)
                work[i] = downStage_[static_cast<std::size_t>(s)].process(design_, work + 2 * i);
        return work[0];
    }

    void clear() {
        for (auto& st : upStage_) st.even.clear(), st.odd.clear();
        for (auto& st : downStage_) st.even.clear(), st.odd.clear();
    }
    // Tiny values flushed in every stage, used or not; a non-finite state cleared.
    void tidy() {
        bool finite = true;
        for (auto& st : upStage_) finite = finite && st.even.finite() && st.odd.finite();
        for (auto& st : downStage_) finite = finite && st.even.finite() && st.odd.finite();
        if (!finite) clear();
        for (auto& st : upStage_) st.even.flush(), st.odd.flush();
        for (auto& st : downStage_) st.even.flush(), st.odd.flush();
    }

private:
    const HalfbandDesign design_;
    int stages_ = 0;
    std::array<HalfbandUp2, kMaxStages> upStage_{};
    std::array<HalfbandDown2, kMaxStages> downStage_{};
};

}  // namespace kelm::dsp
