/*
 * Computes a voice sample by sample from the parameters stored by setParam(). For each block,
 * process() unpacks the chosen table row into a Routing and derives the gains and phase steps. For
 * each sample it then runs the operators from 6 down to 1, each reading the outputs its modulators
 * have just left in opOut_ and, on the feedback target, two older outputs of the feedback source.
 * Carrier outputs are summed and scaled. Phases, output history and the glided brightness carry
 * over between blocks until reset().
 */
#pragma once
// Six-operator phase-modulation voice: every operator is a sine whose phase
// takes the sum of its modulators' outputs of the same sample; one of 32
// routings (carriers, modulators, one feedback path) wires them. A "bright"
// factor, glided over 20 ms, scales every operator that is not a carrier.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops::sixOpFm_Rt {

// Row a - 1 for algorithm a. Entries 0 .. 6: the carriers, zero-terminated;
// 7 + 6 (p - 1) .. 12 + 6 (p - 1): the modulators of operator p, zero-terminated;
// 43: the feedback source; 44: the operator receiving the feedback.
inline constexpr int32_t ALGORITHMS[32][45] = {
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  5, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 1
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  5, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  2, 2},  // 2
    {1, 4, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 3
    {1, 4, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 6},  // 4
    {1, 3, 5, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 5
    {1, 3, 5, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 6},  // 6
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 5, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 7
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 5, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 4},  // 8
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 5, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  2, 2},  // 9
    {1, 4, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 6, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  3, 3},  // 10
    {1, 4, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 6, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 11
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 5, 6, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  2, 2},  // 12
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 5, 6, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 13
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  5, 6, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 14
    {1, 3, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  5, 6, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  2, 2},  // 15
    {1, 0, 0, 0, 0, 0, 0,  2, 3, 5, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 16
    {1, 0, 0, 0, 0, 0, 0,  2, 3, 5, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  2, 2},  // 17
    {1, 0, 0, 0, 0, 0, 0,  2, 3, 4, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  3, 3},  // 18
    {1, 4, 5, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 19
    {1, 2, 4, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 6, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  3, 3},  // 20
    {1, 2, 4, 5, 0, 0, 0,  3, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  3, 3},  // 21
    {1, 3, 4, 5, 0, 0, 0,  2, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 22
    {1, 2, 4, 5, 0, 0, 0,  0, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 23
    {1, 2, 3, 4, 5, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 24
    {1, 2, 3, 4, 5, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 25
    {1, 2, 4, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 6, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 26
    {1, 2, 4, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 6, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  3, 3},  // 27
    {1, 3, 6, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  5, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 5},  // 28
    {1, 2, 3, 5, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 29
    {1, 2, 3, 6, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0,  5, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  5, 5},  // 30
    {1, 2, 3, 4, 5, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 31
    {1, 2, 3, 4, 5, 6, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  6, 6},  // 32
};

// Modulators are numbered above their targets, so computing 6 down to 1 has every modulator ready.
inline constexpr int32_t EVAL_ORDER[6] = {6, 5, 4, 3, 2, 1};

}  // namespace kelm::ops::sixOpFm_Rt

namespace kelm::ops {

class SixOpFmAlgorithmRouterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"pitchMod", "brightMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"algorithm", tshost::WholeNumbers{1, 32}}, {"feedback", tshost::WholeNumbers{0, 7}}}};
    static constexpr int kOps = 6;

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit SixOpFmAlgorithmRouterOp_Rt(double sampleRate)
        : sampleRate_(sampleRate), brightCoef_(1.0 - std::exp(-1.0 / (0.02 * sampleRate))) {
        // A new voice is a plain sine at baseFreq_: operator 1 is the only one with a level, and
        // operator 2, its modulator in algorithm 1, contributes 0.
        ratio_.fill(1.0);
        level_.fill(0.0);
        level_[0] = 1.0;
        detune_.fill(0.0);
    }

    // Non-finite values are dropped for every name; "output" is otherwise stored unchecked.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "algorithm") == 0) {
            algorithm_ = static_cast<int>(dsp::roundToInt(value, 1, 32, 1));
        } else if (std::strcmp(name, "feedback") == 0) {
            feedback_ = static_cast<int>(dsp::roundToInt(value, 0, 7, 0));
        } else if (std::strcmp(name, "baseFreq") == 0) {
            baseFreq_ = std::min(std::max(value, 1.0), 8000.0);
        } else if (std::strcmp(name, "output") == 0) {
            outputDb_ = value;
        } else if (std::strcmp(name, "bright") == 0) {
            bright_ = std::clamp(value, 0.0, 2.0);
        } else {
            setOperatorParam(name, value);
        }
    }

    void reset() {
        opPhase_.fill(0.0);
        opPrev1_.fill(0.0);
        opPrev2_.fill(0.0);
        opOut_.fill(0.0);
        // Jumping to the target keeps a restarted voice from gliding in from the brightness of the
        // previous one.
        brightSmoothed_ = bright_;
    }

    void process(const float* pitchMod, const float* brightMod, float* out, int n) {
        if (!out) return;
        // algorithm_ counts from 1 and setParam() limits it to 32, which keeps the row index
        // within 0 .. 31.
        const Routing routing = routingOf(sixOpFm_Rt::ALGORITHMS[algorithm_ - 1]);
        const double gain = std::pow(10.0, outputDb_ / 20.0);
        // Feedback 7 gives pi / 2 radians per unit of output, so two past outputs of 1 bend the
        // phase by pi; feedback 4 gives about 0.90.
        const double fbScale = feedback_ / 7.0 * dsp::kPi * 0.5;
        std::array<double, kOps> radPerHz;
        // Phase step per Hz of f0, with the detune in cents. Ratio 2 without detune at 48000 Hz
        // gives about 0.000262, so 220 Hz advances the operator by about 0.0576 radians a sample.
        for (int p = 0; p < kOps; ++p)
            radPerHz[p] = ratio_[p] * std::exp2(detune_[p] / 1200.0) * dsp::kTwoPi / sampleRate_;
        for (int i = 0; i < n; ++i) {
            double f0 = baseFreq_;
            // The modulation is in Hz and added before the ratios, so all operators shift in
            // proportion. The floor of 1 Hz keeps the phases moving forwards, and a non-finite
            // sample leaves the base frequency.
            if (pitchMod && std::isfinite(pitchMod[i])) f0 = std::max(1.0, baseFreq_ + pitchMod[i]);
            brightSmoothed_ += (bright_ - brightSmoothed_) * brightCoef_;
            // With bright_ at 0 the remainder would otherwise keep shrinking into denormal
            // numbers; the snap ends the glide on the exact target.
            if (std::fabs(bright_ - brightSmoothed_) < 1e-30) brightSmoothed_ = bright_;
            double b = brightSmoothed_;
            if (brightMod && std::isfinite(brightMod[i])) b += brightMod[i];
            // brightMod acts without the glide and leaves the smoothed value undisturbed. The
            // limit applies to the sum, so a bright of 1.5 with a modulation of 1 gives 2.
            b = std::clamp(b, 0.0, 2.0);
            double sum = 0.0;
            for (int32_t op : sixOpFm_Rt::EVAL_ORDER) {
                const int p = op - 1;
                double m = 0.0;
                // Modulator outputs add up as radians. The modulators ran earlier in this same
                // sample, so opOut_ holds their new values and the chain has no delay.
                for (int k = 0; k < routing.modulatorCount[p]; ++k) m += opOut_[routing.modulators[p][k]];
                // Feedback uses the source's outputs of the two previous samples, even when source
                // and target differ: in algorithm 4 the target 6 runs before the source 4, whose
                // history has not been shifted yet. Adding two successive outputs damps the
                // sample-to-sample alternation that strong feedback can produce.
                if (feedback_ > 0 && p == routing.feedbackTarget)
                    m += (opPrev1_[routing.feedbackSource] + opPrev2_[routing.feedbackSource]) * fbScale;
                const double lvl = routing.carrier[p] ? level_[p] : level_[p] * b;
                const double o = std::sin(m + opPhase_[p]) * lvl;
                // The phase advances after the output is taken, so the first sample after reset()
                // uses phase 0. Wrapping keeps the phase small, so its precision does not fade
                // over long notes.
                opPhase_[p] = tables::wrapRadians(opPhase_[p] + f0 * radPerHz[p]);
                // The older value must move first, or both history slots would hold the new
                // output. The stored output includes level and, for modulators, brightness, so the
                // feedback depth follows them.
                opPrev2_[p] = opPrev1_[p];
                opPrev1_[p] = o;
                opOut_[p] = o;
                if (routing.carrier[p]) sum += o;
            }
            out[i] = static_cast<float>(sum * routing.norm * gain);
        }
        // Runs once per block: samples already written stay as they are, and the next block starts
        // from finite history.
        clearNonFiniteState();
    }

private:
    // One row of the table unpacked for the block (operators counted from 0).
    struct Routing {
        std::array<bool, kOps> carrier{};
        std::array<std::array<int, 5>, kOps> modulators{};
        std::array<int, kOps> modulatorCount{};
        int feedbackSource = 0;
        int feedbackTarget = 0;
        double norm = 1.0;
    };

    // Reads each list up to its first zero and turns operator numbers into indices. Algorithm 16
    // yields carrier 0 alone, modulators 1, 2 and 4 for operator index 0, and feedback from index
    // 5 to itself.
    static Routing routingOf(const int32_t* row) {
        Routing r;
        int carriers = 0;
        for (int k = 0; k < 7 && row[k] != 0; ++k, ++carriers) r.carrier[row[k] - 1] = true;
        // Dividing by the root of the carrier count keeps the power of unrelated carriers about
        // level across algorithms: one gives 1, four give 0.5.
        r.norm = carriers > 0 ? 1.0 / std::sqrt(static_cast<double>(carriers)) : 1.0;
        for (int p = 0; p < kOps; ++p) {
            // p counts from 0 here: for operator 4, p = 3 and the list begins at entry 25.
            const int32_t* list = row + 7 + 6 * p;
            for (int k = 0; k < 5 && list[k] != 0; ++k) r.modulators[p][r.modulatorCount[p]++] = list[k] - 1;
        }
        r.feedbackSource = row[43] - 1;
        r.feedbackTarget = row[44] - 1;
        return r;
    }

    // "op<N>Ratio", "op<N>Level", "op<N>Detune" with N a single digit 1 .. 6.
    void setOperatorParam(const char* name, double value) {
        // The tests run left to right, so name[2] is read only after "op" has matched, and a bare
        // "op" stops at its terminating zero before anything beyond it is read.
        if (std::strncmp(name, "op", 2) != 0 || name[2] < '1' || name[2] > '6') return;
        const int p = name[2] - '1';
        const char* field = name + 3;
        if (std::strcmp(field, "Ratio") == 0)
            ratio_[p] = std::clamp(value, 0.5, 31.0);
        else if (std::strcmp(field, "Level") == 0)
            level_[p] = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(field, "Detune") == 0)
            detune_[p] = std::clamp(value, -7.0, 7.0);
    }

    // Feedback keeps the last two outputs: a non-finite one is cleared so the voice plays on.
    void clearNonFiniteState() {
        for (int p = 0; p < kOps; ++p) {
            // One NaN or infinity makes the sum non-finite, so a single test covers three values.
            // Only that operator is cleared; the others keep their feedback history.
            if (!std::isfinite(opPrev1_[p] + opPrev2_[p] + opOut_[p])) {
                opPrev1_[p] = opPrev2_[p] = opOut_[p] = 0.0;
            }
        }
    }

    const double sampleRate_;
    // Share of the remaining distance covered per sample, about 0.00104 at 48000 Hz.
    const double brightCoef_;
    int algorithm_ = 1;
    int feedback_ = 0;
    double baseFreq_ = 220.0;
    double outputDb_ = 0.0;
    double bright_ = 1.0;
    double brightSmoothed_ = 1.0;
    std::array<double, kOps> ratio_{};
    std::array<double, kOps> level_{};
    std::array<double, kOps> detune_{};
    std::array<double, kOps> opPhase_{};
    std::array<double, kOps> opPrev1_{};
    std::array<double, kOps> opPrev2_{};
    std::array<double, kOps> opOut_{};
};

}  // namespace kelm::ops
