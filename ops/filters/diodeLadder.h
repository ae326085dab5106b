#pragma once
// Four-pole diode-ladder low-pass with its coupling networks: two first-order
// sections before the input tanh, three on the output and six in the
// resonance feedback. The ladder core is linear, discretised with the
// trapezoidal rule at twice the rate between the 63-tap half-band pair
// (latency 31). Resonance is normalised: "Q" 20 puts the loop gain on the
// oscillation threshold of the linearised model, read from a 41-point table of
// critical gains built for the rate at construction (once per rate, shared).

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>

#include "ops/common/filter_design.h"
#include "ops/common/halfband_fir.h"
#include "ops/common/shared_results.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Solves A X = B for a 4x4 A and C right-hand columns by Gaussian elimination
// with partial pivoting; B is overwritten by X. T is double or complex.
template <class T, std::size_t C>
void solve4x4(std::array<std::array<T, 4>, 4> a, std::array<std::array<T, C>, 4>& b) {
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (int r = col + 1; r < 4; ++r) {
            const T f = a[r][col] / a[col][col];
            for (int c = col; c < 4; ++c) a[r][c] -= f * a[col][c];
            for (std::size_t c = 0; c < C; ++c) b[r][c] -= f * b[col][c];
        }
    }
    for (int row = 3; row >= 0; --row) {
        for (std::size_t c = 0; c < C; ++c) {
            T sum = b[row][c];
            for (int k = row + 1; k < 4; ++k) sum -= a[row][k] * b[k][c];
            b[row][c] = sum / a[row][row];
        }
    }
}

class DiodeLadderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cv"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kTableSize = 41;
    using KcritTable = std::array<double, kTableSize>;
    static constexpr double kLog10Of20 = 1.3010299956639813;
    static constexpr double kFeedbackScale = 18.7;
    static constexpr double kOutputScale = 1.06;

    using Matrix = std::array<std::array<double, 4>, 4>;

    // First-order coupling section: bilinear transform, not pre-warped, of
    // (s + wz)/(s + wp); y = c0 x + c1 xPrev - a yPrev.
    struct CouplingSection {
        double c0 = 1.0, c1 = 0.0, a = 0.0;
        double xPrev = 0.0, yPrev = 0.0;

        static CouplingSection design(double zeroRadPerSec, double poleRadPerSec, double period) {
            const double tz = zeroRadPerSec * period / 2.0, tp = poleRadPerSec * period / 2.0;
            return {(1.0 + tz) / (1.0 + tp), -(1.0 - tz) / (1.0 + tp), -(1.0 - tp) / (1.0 + tp)};
        }
        double step(double x) {
            const double y = c0 * x + c1 * xPrev - a * yPrev;
            xPrev = x;
            yPrev = y;
            return y;
        }
        std::complex<double> response(std::complex<double> zInv) const { return (c0 + c1 * zInv) / (1.0 + a * zInv); }
        void clear() { xPrev = yPrev = 0.0; }
    };

    // Coupling sections in signal order: input 0-1, output 2-4, feedback 5-10.
    static constexpr int kInputSections = 2, kOutputSections = 3, kFeedbackSections = 6;

    explicit DiodeLadderOp_Rt(double sampleRate)
        : oversampledRateHz_(sampleRate > 0.0 ? 2.0 * sampleRate : 96000.0),
          phases_(dsp::HalfbandPhases::fromTaps(dsp::halfbandKaiserTaps())) {
        designCoupling();
        kcrit_ = criticalGains().obtain(oversampledRateHz_, [this](KcritTable& table) { buildKcritTable(table); });
        recomputeCoefs();
    }

    // Every value is clamped and stored clamped; infinities land on the
    // limits, NaN is ignored (it would pass the clamps into the coefficients).
    void setParam(const char* name, double value) {
        if (std::isnan(value)) return;
        if (std::strcmp(name, "normFreq") == 0) {
            baseNormFreq_ = currentNormFreq_ = std::clamp(value, 0.0, 1.0);
            recomputeCoefs();
        } else if (std::strcmp(name, "Q") == 0) {
            q_ = std::clamp(value, 0.7, 20.0);
            recomputeCoefs();
        } else if (std::strcmp(name, "drive") == 0) {
            drive_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trimDb_ = std::clamp(value, -24.0, 12.0);
        } else if (std::strcmp(name, "fmDepth") == 0) {
            fmDepth_ = std::clamp(value, 0.0, 1.0);
        }
    }

    int latency() const { return dsp::kHalfbandPairLatency; }

    void reset() {
        x_.fill(0.0);
        for (auto& s : sections_) s.clear();
        feedback_ = 0.0;
        previousDrive_ = 0.0;
        interpolator_.clear();
        decimator_.clear();
    }

    void process(const float* in, const float* cv, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double trim = dsp::dbToGain(trimDb_);
        const bool modulated = cv && fmDepth_ != 0.0;
        for (int i = 0; i < n; ++i) {
            if (modulated) {
                currentNormFreq_ = std::clamp(baseNormFreq_ + fmDepth_ * dsp::modulationAt(cv, i), 0.0, 1.0);
                recomputeCoefs();
            }
            const auto up = interpolator_.process(phases_, in[i]);
            const double first = ladderStep(up.first);
            const double second = ladderStep(up.second);
            out[i] = static_cast<float>(decimator_.process(phases_, first, second) * trim);
        }
        if (!stateFinite()) reset();
    }

    // Critical gain of table entry i, for tests.
    double criticalGain(int i) const { return (*kcrit_)[static_cast<std::size_t>(i)]; }
    double feedbackGain() const { return k_; }

private:
    double cutoffHz(double normFreq) const {
        return std::clamp(2.0 * std::pow(10.0, 3.0 * normFreq + 1.0), 20.0, oversampledRateHz_ / 2.0 - 100.0);
    }
    double integratorGain(double hz) const { return std::clamp(std::tan(dsp::kPi * hz / oversampledRateHz_), 1e-9, 1e9); }

    // A of the trapezoidal ladder step A x_new = (2I - A) x_old + (-2m, 0, 0, 0) v.
    static Matrix ladderMatrix(double g) {
        const double m = 1.681792830507429 * g;   // 2^(3/4) g
        const double h = 0.8408964152537145 * g;  // 2^(-1/4) g
        return {{{1.0 + m, -m, 0.0, 0.0},
                 {-h, 1.0 + 2.0 * h, -h, 0.0},
                 {0.0, -h, 1.0 + 2.0 * h, -h},
                 {0.0, 0.0, -h, 1.0 + 2.0 * h}}};
    }

    void designCoupling() {
        const double period = 1.0 / oversampledRateHz_;
        const double zeroPole[11][2] = {
            {0.0, 97.5}, {109.9, 578.1},                                                // input
            {0.0, 38.5}, {0.0, 4.45}, {34.0, 20.0},                                     // output
            {0.0, 97.5}, {0.0, 38.5}, {0.0, 4.45}, {0.0, 578.1}, {46.5, 20.0}, {4.4, 7.41}};  // feedback
        for (int i = 0; i < 11; ++i)
            sections_[static_cast<std::size_t>(i)] = CouplingSection::design(zeroPole[i][0], zeroPole[i][1], period);
    }

    // Response around the feedback loop at f, including the feedback value's
    // one-step delay: 18.7 F(z) (1 + z^-1)/2 w3, w = (A z - (2I - A))^-1 (-2m, 0, 0, 0).
    std::complex<double> loopGain(double hz, double g) const {
        using Complex = std::complex<double>;
        const Complex z = std::polar(1.0, dsp::kTwoPi * hz / oversampledRateHz_), zInv = 1.0 / z;
        const Matrix a = ladderMatrix(g);
        std::array<std::array<Complex, 4>, 4> m{};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) m[r][c] = a[r][c] * z - ((r == c ? 2.0 : 0.0) - a[r][c]);
        std::array<std::array<Complex, 1>, 4> w{{{-2.0 * 1.681792830507429 * g}, {0.0}, {0.0}, {0.0}}};
        solve4x4(m, w);
        Complex feedback = 1.0;
        for (int i = 0; i < kFeedbackSections; ++i)
            feedback *= sections_[static_cast<std::size_t>(kInputSections + kOutputSections + i)].response(zInv);
        return kFeedbackScale * feedback * ((1.0 + zInv) / 2.0) * w[3][0];
    }

    // The table depends only on the rate: instances at one rate share it.
    static dsp::SharedResults<double, KcritTable>& criticalGains() {
        static dsp::SharedResults<double, KcritTable> tables;
        return tables;
    }

    // Per table frequency, the smallest 1/|L| where the loop phase crosses 0
    // (imaginary part changing sign with a positive real part) within two
    // octaves of the cutoff; 0.25 when there is none.
    void buildKcritTable(KcritTable& kcrit) const {
        constexpr int kPoints = 49;
        for (int i = 0; i < kTableSize; ++i) {
            const double fc = std::min(oversampledRateHz_ / 2.0 - 100.0, std::pow(10.0, 3.0 * i / 40.0 + kLog10Of20));
            const double g = integratorGain(fc);
            const double lo = fc / 4.0, hi = std::min(0.45 * oversampledRateHz_, 4.0 * fc);
            std::array<double, kPoints> freq{};
            std::array<std::complex<double>, kPoints> gain{};
            for (int j = 0; j < kPoints; ++j) {
                freq[j] = lo * std::pow(hi / lo, j / 48.0);
                gain[j] = loopGain(freq[j], g);
            }
            double best = 0.0;
            for (int j = 0; j + 1 < kPoints; ++j) {
                const bool crosses = (gain[j].imag() < 0.0) != (gain[j + 1].imag() < 0.0) &&
                                     gain[j].imag() != 0.0 && gain[j + 1].imag() != 0.0;
                if (!crosses || !(gain[j].real() > 0.0 || gain[j + 1].real() > 0.0)) continue;
                double a = freq[j], b = freq[j + 1];
                const bool loNegative = gain[j].imag() < 0.0;
                for (int step = 0; step < 50; ++step) {
                    const double mid = std::sqrt(a * b);
                    ((loopGain(mid, g).imag() < 0.0) == loNegative ? a : b) = mid;
                }
                const std::complex<double> at = loopGain(std::sqrt(a * b), g);
                if (at.real() > 0.0) {
                    const double candidate = 1.0 / std::abs(at);
                    if (best == 0.0 || candidate < best) best = candidate;
                }
            }
            kcrit[static_cast<std::size_t>(i)] = best > 0.0 ? best : 0.25;
        }
    }

    void recomputeCoefs() {
        const double fc = cutoffHz(currentNormFreq_);
        const double p = (std::log10(fc) - kLog10Of20) / 3.0 * 40.0;
        const KcritTable& kcrit = *kcrit_;
        double critical;
        if (p <= 0.0) {
            critical = kcrit[0];
        } else if (p >= 40.0) {
            critical = kcrit[40];
        } else {
            const auto i = static_cast<std::size_t>(dsp::floorToInt(p, 0, 39, 0));
            critical = kcrit[i] + (kcrit[i + 1] - kcrit[i]) * (p - static_cast<double>(i));
        }
        k_ = std::clamp((q_ - 0.7) / 19.3, 0.0, 1.0) * critical;

        // State matrix A^-1 (2I - A) and input vector A^-1 (-2m, 0, 0, 0): five solves at once.
        const double g = integratorGain(fc);
        const Matrix a = ladderMatrix(g);
        std::array<std::array<double, 5>, 4> rhs{};
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) rhs[r][c] = (r == c ? 2.0 : 0.0) - a[r][c];
            rhs[r][4] = r == 0 ? -2.0 * 1.681792830507429 * g : 0.0;
        }
        solve4x4(a, rhs);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) stateMatrix_[r][c] = rhs[r][c];
            inputVector_[r] = rhs[r][4];
        }
    }

    // One oversampled step.
    double ladderStep(double s) {
        double v = s;
        for (int i = 0; i < kInputSections; ++i) v = sections_[static_cast<std::size_t>(i)].step(v);
        const double driven = std::tanh(drive_ * v + k_ * feedback_);
        const double average = (previousDrive_ + driven) / 2.0;
        previousDrive_ = driven;
        std::array<double, 4> next{};
        for (int r = 0; r < 4; ++r) {
            double sum = 0.0;
            for (int c = 0; c < 4; ++c) sum += stateMatrix_[r][c] * x_[c];
            next[r] = sum + inputVector_[r] * average;
        }
        x_ = next;
        double y = x_[3];
        for (int i = 0; i < kOutputSections; ++i) y = sections_[static_cast<std::size_t>(kInputSections + i)].step(y);
        double fb = x_[3];
        for (int i = 0; i < kFeedbackSections; ++i)
            fb = sections_[static_cast<std::size_t>(kInputSections + kOutputSections + i)].step(fb);
        feedback_ = fb * kFeedbackScale;
        return y * kOutputScale;
    }

    bool stateFinite() const {
        for (double v : x_)
            if (!std::isfinite(v)) return false;
        for (const auto& s : sections_)
            if (!std::isfinite(s.xPrev) || !std::isfinite(s.yPrev)) return false;
        return std::isfinite(feedback_) && std::isfinite(previousDrive_) && interpolator_.finite() &&
               decimator_.finite();
    }

    const double oversampledRateHz_;
    const dsp::HalfbandPhases phases_;
    // parameters
    double currentNormFreq_ = 0.4;  // modulated by "cv"
    double baseNormFreq_ = 0.4;
    double fmDepth_ = 0.0;
    double q_ = 4.0;
    double drive_ = 1.0;
    double trimDb_ = 0.0;
    // coefficients
    double k_ = 0.0;
    Matrix stateMatrix_{};
    std::array<double, 4> inputVector_{};
    std::shared_ptr<const KcritTable> kcrit_;
    // state
    std::array<double, 4> x_{};  // x_[3] is the (inverted) ladder output
    std::array<CouplingSection, 11> sections_{};
    double feedback_ = 0.0;
    double previousDrive_ = 0.0;
    dsp::HalfbandInterpolator interpolator_;
    dsp::HalfbandDecimator decimator_;
};

}  // namespace kelm::ops
