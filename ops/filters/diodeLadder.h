#pragma once
// Four-pole diode-ladder low-pass with its coupling networks: two first-order
// sections before the input tanh, three on the output and six in the
// resonance feedback. The ladder core is linear, discretised with the
// trapezoidal rule at twice the rate between the 63-tap half-band pair
// (latency 31). Resonance is normalised: "Q" 20 puts the loop gain on the
// oscillation threshold of the linearised model, read from a 41-point table of
// critical gains built for the rate at construction (once per rate, shared).
//
// The tanh is the loop's only nonlinearity: everything from its output to the
// next step's tanh argument (the ladder's last row, six feedback sections) is
// linear. A step therefore first works out, from what the last step left, all
// of that path but the term in this step's tanh output; once the tanh is
// known, each state and the next argument take it through one multiply and
// one add. The step is written once for V = double (one channel) and
// V = DoublePair (a stereo node's two instances stepped together); each lane
// of a pair gives bit for bit what a channel gives on its own.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>

#include "ops/common/double_pair.h"
#include "ops/common/filter_design.h"
#include "ops/common/halfband_fir.h"
#include "ops/common/shared_results.h"
#include "ops/common/tanh_double.h"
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
        std::complex<double> response(std::complex<double> zInv) const { return (c0 + c1 * zInv) / (1.0 + a * zInv); }
        void clear() { xPrev = yPrev = 0.0; }
    };

    // Coupling sections in signal order: input 0-1, output 2-4, feedback 5-10.
    static constexpr int kInputSections = 2, kOutputSections = 3, kFeedbackSections = 6;
    static constexpr int kFirstFeedback = kInputSections + kOutputSections, kLastSection = 10;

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
            if (recomputeCoefs()) restartFeedback();
        } else if (std::strcmp(name, "Q") == 0) {
            q_ = std::clamp(value, 0.7, 20.0);
            if (recomputeCoefs()) restartFeedback();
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
        feedback_ = previousDrive_ = feedbackRest_ = feedbackDrive_ = 0.0;
        oversampling_.clear();
    }

    // Flattened, as is processPair: a tanh or a step called rather than
    // inlined would spill every live value around each call.
    [[gnu::flatten]] void process(const float* in, const float* cv, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double trim = dsp::dbToGain(trimDb_);
        const bool modulated = cv && fmDepth_ != 0.0;
        Loop<double> loop = Loop<double>::of(*this);
        Coefficients<double> c = Coefficients<double>::of(*this);
        dsp::HalfbandChannel* channel = &oversampling_;
        dsp::runOversampled<double>(phases_, &channel, &in, &out, &trim, n, [&](int i, double& first, double& second) {
            if (modulated) {
                currentNormFreq_ = std::clamp(baseNormFreq_ + fmDepth_ * dsp::modulationAt(cv, i), 0.0, 1.0);
                if (recomputeCoefs()) loop.restartFeedback(k_);
                c = Coefficients<double>::of(*this);
            }
            first = loop.step(first, c);
            second = loop.step(second, c);
        });
        loop.store(*this, 0);
        if (!stateFinite()) reset();
    }

    // The two instances of a stereo node in one chain (in: "in", "cv" of the
    // left, then of the right). A side without input or output, or with its
    // cutoff modulated (the coefficients then change every sample, which
    // costs far more than the chain), renders as process() renders it, apart.
    [[gnu::flatten]] void processPair(DiodeLadderOp_Rt& right, const float* const* in, float* const* out, int n) {
        const bool apart = !in[0] || !in[2] || !out[0] || !out[1] || (in[1] && fmDepth_ != 0.0) ||
                           (in[3] && right.fmDepth_ != 0.0);
        if (apart) {
            process(in[0], in[1], out[0], n);
            right.process(in[2], in[3], out[1], n);
            return;
        }
        const double trims[2] = {dsp::dbToGain(trimDb_), dsp::dbToGain(right.trimDb_)};
        const float* inputs[2] = {in[0], in[2]};
        Loop<dsp::DoublePair> loop = Loop<dsp::DoublePair>::of(*this, right);
        const Coefficients<dsp::DoublePair> c = Coefficients<dsp::DoublePair>::of(*this, right);
        dsp::HalfbandChannel* channels[2] = {&oversampling_, &right.oversampling_};
        dsp::runOversampled<dsp::DoublePair>(phases_, channels, inputs, out, trims, n,
                                             [&](int, dsp::DoublePair& first, dsp::DoublePair& second) {
                                                 first = loop.step(first, c);
                                                 second = loop.step(second, c);
                                             });
        loop.store(*this, 0);
        loop.store(right, 1);
        if (!stateFinite()) reset();
        if (!right.stateFinite()) right.reset();
    }

    // Critical gain of table entry i, for tests.
    double criticalGain(int i) const { return (*kcrit_)[static_cast<std::size_t>(i)]; }
    double feedbackGain() const { return k_; }

private:
    double cutoffHz(double normFreq) const {
        return std::clamp(2.0 * std::pow(10.0, 3.0 * normFreq + 1.0), 20.0, oversampledRateHz_ / 2.0 - 100.0);
    }
    double integratorGain(double hz) const { return std::clamp(std::tan(dsp::kPi * hz / oversampledRateHz_), 1e-9, 1e9); }

    // Solves A X = B for the ladder's A, by the operations of solve4x4 less
    // those on its exact zeros, so with the same result: A is tridiagonal and
    // each pivot outweighs what lies below it (1 + m > h, and each later
    // pivot exceeds 1 + h), so the elimination never swaps rows and touches
    // one row below each pivot and one entry right of it.
    template <std::size_t C>
    static void solveLadder(Matrix a, std::array<std::array<double, C>, 4>& b) {
        for (std::size_t col = 0; col < 3; ++col) {
            const double f = a[col + 1][col] / a[col][col];
            a[col + 1][col + 1] -= f * a[col][col + 1];
            for (std::size_t c = 0; c < C; ++c) b[col + 1][c] -= f * b[col][c];
        }
        for (std::size_t c = 0; c < C; ++c) b[3][c] = b[3][c] / a[3][3];
        for (std::size_t row = 3; row-- > 0;)
            for (std::size_t c = 0; c < C; ++c) b[row][c] = (b[row][c] - a[row][row + 1] * b[row + 1][c]) / a[row][row];
    }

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

    // Returns whether k or the ladder's input gain into its output changed:
    // the split of the feedback held for the next step was made with them.
    bool recomputeCoefs() {
        const double oldK = k_, oldInputGain = inputVector_[3];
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
        solveLadder(a, rhs);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) stateMatrix_[r][c] = rhs[r][c];
            inputVector_[r] = rhs[r][4];
        }
        return k_ != oldK || inputVector_[3] != oldInputGain;
    }

    void restartFeedback() {
        feedbackRest_ = k_ * feedback_;
        feedbackDrive_ = 0.0;
    }

    // What one oversampled step reads, per lane: the coupling sections' and
    // the state matrix's coefficients, and the gains with which this step's
    // tanh output reaches each state and the next step's tanh argument.
    template <class V>
    struct Coefficients {
        V drive;
        V stateMatrix[4][4];
        V halfInput[4];  // half the input vector: the saturation's average enters as two halves
        V c0[11], c1[11], a[11];
        V sectionGain[kFeedbackSections];  // d(feedback section j's output)/d(tanh output)
        V loopFeedback;                    // k 18.7: the feedback gain on the last section's output
        V loopGain;                        // d(next tanh argument)/d(tanh output)

        static Coefficients of(const DiodeLadderOp_Rt& op) {
            Coefficients c;
            c.drive = op.drive_;
            for (int r = 0; r < 4; ++r) {
                for (int col = 0; col < 4; ++col) c.stateMatrix[r][col] = op.stateMatrix_[r][col];
                c.halfInput[r] = 0.5 * op.inputVector_[r];
            }
            for (int i = 0; i < 11; ++i) {
                const CouplingSection& s = op.sections_[static_cast<std::size_t>(i)];
                c.c0[i] = s.c0;
                c.c1[i] = s.c1;
                c.a[i] = s.a;
            }
            double gain = c.halfInput[3];
            for (int j = 0; j < kFeedbackSections; ++j) c.sectionGain[j] = gain *= c.c0[kFirstFeedback + j];
            c.loopFeedback = op.k_ * kFeedbackScale;
            c.loopGain = c.loopFeedback * gain;
            return c;
        }
        static Coefficients of(const DiodeLadderOp_Rt& left, const DiodeLadderOp_Rt& right) {
            const auto l = Coefficients<double>::of(left), r = Coefficients<double>::of(right);
            Coefficients c;
            c.drive = dsp::pairOf(l.drive, r.drive);
            for (int row = 0; row < 4; ++row) {
                for (int col = 0; col < 4; ++col)
                    c.stateMatrix[row][col] = dsp::pairOf(l.stateMatrix[row][col], r.stateMatrix[row][col]);
                c.halfInput[row] = dsp::pairOf(l.halfInput[row], r.halfInput[row]);
            }
            for (int i = 0; i < 11; ++i) {
                c.c0[i] = dsp::pairOf(l.c0[i], r.c0[i]);
                c.c1[i] = dsp::pairOf(l.c1[i], r.c1[i]);
                c.a[i] = dsp::pairOf(l.a[i], r.a[i]);
            }
            for (int j = 0; j < kFeedbackSections; ++j)
                c.sectionGain[j] = dsp::pairOf(l.sectionGain[j], r.sectionGain[j]);
            c.loopFeedback = dsp::pairOf(l.loopFeedback, r.loopFeedback);
            c.loopGain = dsp::pairOf(l.loopGain, r.loopGain);
            return c;
        }
    };

    // The op's state in registers during a block (see the state members).
    // Each coupling section's previous input is the previous output of the
    // section before it, or the ladder output, except the first input
    // section's: only that one is kept.
    template <class V>
    struct Loop {
        V x[4];
        V previousDrive;
        V inputPrev, yPrev[11];
        V feedbackRest, feedbackDrive;

        static Loop of(const DiodeLadderOp_Rt& op) {
            Loop loop;
            for (int r = 0; r < 4; ++r) loop.x[r] = op.x_[static_cast<std::size_t>(r)];
            loop.previousDrive = op.previousDrive_;
            loop.inputPrev = op.sections_[0].xPrev;
            for (int i = 0; i < 11; ++i) loop.yPrev[i] = op.sections_[static_cast<std::size_t>(i)].yPrev;
            loop.feedbackRest = op.feedbackRest_;
            loop.feedbackDrive = op.feedbackDrive_;
            return loop;
        }
        static Loop of(const DiodeLadderOp_Rt& left, const DiodeLadderOp_Rt& right) {
            const auto l = Loop<double>::of(left), r = Loop<double>::of(right);
            Loop loop;
            for (int row = 0; row < 4; ++row) loop.x[row] = dsp::pairOf(l.x[row], r.x[row]);
            loop.previousDrive = dsp::pairOf(l.previousDrive, r.previousDrive);
            loop.inputPrev = dsp::pairOf(l.inputPrev, r.inputPrev);
            for (int i = 0; i < 11; ++i) loop.yPrev[i] = dsp::pairOf(l.yPrev[i], r.yPrev[i]);
            loop.feedbackRest = dsp::pairOf(l.feedbackRest, r.feedbackRest);
            loop.feedbackDrive = dsp::pairOf(l.feedbackDrive, r.feedbackDrive);
            return loop;
        }
        void store(DiodeLadderOp_Rt& op, int side) const {
            for (int r = 0; r < 4; ++r) op.x_[static_cast<std::size_t>(r)] = dsp::lane(x[r], side);
            op.previousDrive_ = dsp::lane(previousDrive, side);
            for (int i = 0; i < 11; ++i) {
                op.sections_[static_cast<std::size_t>(i)].xPrev = dsp::lane(previousInput(i), side);
                op.sections_[static_cast<std::size_t>(i)].yPrev = dsp::lane(yPrev[i], side);
            }
            op.feedback_ = dsp::lane(yPrev[kLastSection], side) * kFeedbackScale;
            op.feedbackRest_ = dsp::lane(feedbackRest, side);
            op.feedbackDrive_ = dsp::lane(feedbackDrive, side);
        }
        // After the loop's gains changed within a block, as restartFeedback().
        void restartFeedback(double k) {
            feedbackRest = k * (yPrev[kLastSection] * kFeedbackScale);
            feedbackDrive = 0.0;
        }

        // Section i's input of the last step.
        V previousInput(int i) const {
            if (i == 0) return inputPrev;
            if (i == kInputSections || i == kFirstFeedback) return x[3];
            return yPrev[i - 1];
        }

        // One oversampled step with input s; returns the output network's value.
        V step(V s, const Coefficients<V>& c) {
            // What each section's last input and output contribute: c1 xPrev - a yPrev.
            V held[11];
            for (int i = 0; i < 11; ++i) held[i] = c.c1[i] * previousInput(i) - c.a[i] * yPrev[i];
            auto section = [&](int i, V in) { return yPrev[i] = c.c0[i] * in + held[i]; };
            inputPrev = s;
            V v = s;
            for (int i = 0; i < kInputSections; ++i) v = section(i, v);
            // The ladder's next state and the feedback sections' outputs, all
            // but their terms in the tanh output: rest + gain tanh.
            V ladderRest[4];
            for (int r = 0; r < 4; ++r)
                ladderRest[r] = ((c.stateMatrix[r][0] * x[0] + c.stateMatrix[r][1] * x[1]) +
                                 (c.stateMatrix[r][2] * x[2] + c.stateMatrix[r][3] * x[3])) +
                                c.halfInput[r] * previousDrive;
            V sectionRest[kFeedbackSections];
            V rest = ladderRest[3];
            for (int j = 0; j < kFeedbackSections; ++j)
                sectionRest[j] = rest = c.c0[kFirstFeedback + j] * rest + held[kFirstFeedback + j];
            const V drive = dsp::tanhDouble((c.drive * v + feedbackRest) + c.loopGain * feedbackDrive);
            for (int r = 0; r < 4; ++r) x[r] = ladderRest[r] + c.halfInput[r] * drive;
            for (int j = 0; j < kFeedbackSections; ++j)
                yPrev[kFirstFeedback + j] = sectionRest[j] + c.sectionGain[j] * drive;
            feedbackRest = c.loopFeedback * sectionRest[kFeedbackSections - 1];
            feedbackDrive = previousDrive = drive;
            V y = x[3];
            for (int i = 0; i < kOutputSections; ++i) y = section(kInputSections + i, y);
            return y * kOutputScale;
        }
    };

    bool stateFinite() const {
        for (double v : x_)
            if (!std::isfinite(v)) return false;
        for (const auto& s : sections_)
            if (!std::isfinite(s.xPrev) || !std::isfinite(s.yPrev)) return false;
        return std::isfinite(feedback_) && std::isfinite(previousDrive_) && std::isfinite(feedbackRest_) &&
               std::isfinite(feedbackDrive_) && oversampling_.finite();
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
    // The next step's feedback k feedback_ held as feedbackRest_ + loopGain
    // feedbackDrive_ (the last tanh output), so that the next tanh waits on the
    // last through one multiply and one add. After a change of the loop's
    // gains it is all in feedbackRest_ (feedbackDrive_ 0).
    double feedbackRest_ = 0.0, feedbackDrive_ = 0.0;
    dsp::HalfbandChannel oversampling_;
};

}  // namespace kelm::ops
