// Transistor-ladder low-pass: four trapezoidal one-pole stages with tanh
// between them and a tanh at the input, resonance as negative feedback from
// the fourth stage's previous output (held where that step's delay alone
// would make the loop self-oscillate below its top resonance); run at twice
// the rate between the 63-tap half-band interpolator and decimator (latency
// 31 samples).
//
// Per oversampled step four tanh wait on each other (the input's and the
// first three stages'; the fourth stage's output is read unsaturated). The
// step is arranged so that each waits on the last through one multiply and
// one add: the trapezoidal stage d = G (in - s), y = s + d, s = y + d is
// reassociated as y = G in + (1 - G) s, whose second term is known before its
// input arrives, and the feedback k y4 is split into k (1 - G) s4, known
// early, and k G times the third stage's tanh. The state updates wait on
// nothing in that chain, so they run beside it; the half-band filters run
// over a block at a time, in loops of their own.
//
// The step is written once for V = double (one channel), V = DoublePair (a
// stereo node's left and right instances stepped together, two chains in the
// time of one) and V = DoubleQuad (the same node of two voices, which the
// runtime renders together); each lane gives bit for bit what a channel gives
// on its own.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/double_pair.h"
#include "ops/common/filter_design.h"
#include "ops/common/halfband_fir.h"
#include "ops/common/tanh_double.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

#if defined(__x86_64__)
// Read once, when the library loads.
const bool kMachineHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

class LadderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // tan stays finite just short of pi/2.
    static constexpr double kMaxTheta = 1.5706963267948966;
    // The feedback is (10/3) resonance, the resonance held to 0 .. 1.2.
    static constexpr double kFeedbackPerResonance = 10.0 / 3.0, kTopResonance = 1.2;
    static constexpr double kTopFeedback = kFeedbackPerResonance * kTopResonance;  // 4

    explicit LadderOp_Rt(double sampleRate)
        : oversampledRateHz_(sampleRate > 0.0 ? 2.0 * sampleRate : 96000.0),
          phases_(HalfbandPhases::fromTaps(halfbandKaiserTaps())) {
        recompute();
    }

    // Non-finite values are ignored: they would leave G or k NaN, or reach
    // the output through the drive and trim.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "cutoff") == 0) {
            cutoffHz_ = value;
            recompute();
        } else if (std::strcmp(name, "resonance") == 0) {
            resonance_ = value;
            recompute();
        } else if (std::strcmp(name, "drive") == 0) {
            drive_ = value;
        } else if (std::strcmp(name, "trim") == 0) {
            trimDb_ = value;
        }
    }

    int latency() const { return kHalfbandPairLatency; }

    void reset() {
        stages_.fill(0.0);
        lastOutput_ = feedbackRest_ = saturated3_ = 0.0;
        oversampling_.clear();
    }

    // Flattened, as are the pair and the four-instance calls: a tanh or a
    // step called rather than inlined would spill every live value around
    // each call.
    [[gnu::flatten]] void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        LadderOp_Rt* self = this;
        processLanes<double>(&self, &in, &out, n);
    }

    // The two instances of a stereo node in one chain. A side without input
    // or output renders as process() renders it, apart.
    [[gnu::flatten]] void processPair(LadderOp_Rt& right, const float* const* in, float* const* out, int n) {
        LadderOp_Rt* ops[2] = {this, &right};
        if (!connected(in, out, 2)) return processApart(ops, in, out, n, 2);
        processLanes<DoublePair>(ops, in, out, n);
    }

    // Two stereo nodes (two voices' left and right) in one pass, the four
    // chains in the lanes of a DoubleQuad: one AVX2 register where the machine
    // has them, else two pairs whose steps interleave. Both give the same bits.
    void processQuad(LadderOp_Rt& right, LadderOp_Rt& otherLeft, LadderOp_Rt& otherRight, const float* const* in,
                     float* const* out, int n) {
        LadderOp_Rt* ops[4] = {this, &right, &otherLeft, &otherRight};
        if (!connected(in, out, 4)) return processApart(ops, in, out, n, 4);
#if defined(__x86_64__)
        if (kMachineHasAvx2) return processQuadWide(ops, in, out, n);
#endif
        processLanes<DoubleQuad>(ops, in, out, n);
    }

private:
    static constexpr int kLanesOf(int bytes) { return bytes / static_cast<int>(sizeof(double)); }

    static bool connected(const float* const* in, float* const* out, int count) {
        for (int i = 0; i < count; ++i)
            if (!in[i] || !out[i]) return false;
        return true;
    }
    static void processApart(LadderOp_Rt* const* ops, const float* const* in, float* const* out, int n,
                             int count) {
        for (int i = 0; i < count; ++i) ops[i]->process(in[i], out[i], n);
    }

#if defined(__x86_64__)
    [[gnu::flatten, gnu::target("avx2")]] void processQuadWide(LadderOp_Rt* const* ops, const float* const* in,
                                                               float* const* out, int n) {
        processLanes<DoubleQuad>(ops, in, out, n);
    }
#endif

    // The instances' chains stepped together, one in each lane of V.
    template <class V>
    [[gnu::flatten]] void processLanes(LadderOp_Rt* const* ops, const float* const* in, float* const* out, int n) {
        constexpr int kLanes = kLanesOf(sizeof(V));
        HalfbandChannel* channels[kLanes];
        double gains[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            ops[i]->updateTrim();
            channels[i] = &ops[i]->oversampling_;
            gains[i] = ops[i]->trimGain_;
        }
        Loop<V> loop = Loop<V>::of(ops);
        const Coefficients<V> c = Coefficients<V>::of(ops);
        runOversampled<V>(phases_, channels, in, out, gains, n,
                          [&](int, V& first, V& second) __attribute__((always_inline)) {
                              loop.step(first, c);
                              loop.step(second, c);
                          });
        for (int i = 0; i < kLanes; ++i) {
            loop.store(*ops[i], i);
            if (!ops[i]->stateFinite()) ops[i]->reset();
        }
    }

    // What one oversampled step reads, per lane.
    template <class V>
    struct Coefficients {
        V G, oneMinusG, drive, k, kG;

        static Coefficients of(const LadderOp_Rt* const* ops) {
            Coefficients c{};
            for (int i = 0; i < kLanesOf(sizeof(V)); ++i) {
                const LadderOp_Rt& op = *ops[i];
                setLane(c.G, i, op.G_);
                setLane(c.oneMinusG, i, 1.0 - op.G_);
                setLane(c.drive, i, op.drive_);
                setLane(c.k, i, op.k_);
                setLane(c.kG, i, op.k_ * op.G_);
            }
            return c;
        }
    };

    // The op's state in registers during a block (see the state members).
    // The feedback is subtracted, never negated, so a NaN keeps its sign
    // whichever way a compiler orders an addition's operands, and the lanes
    // render the same bits as each channel alone, NaN included.
    template <class V>
    struct Loop {
        std::array<V, 4> s;
        V feedbackRest, saturated3, last;

        static Loop of(const LadderOp_Rt* const* ops) {
            Loop loop{};
            for (int i = 0; i < kLanesOf(sizeof(V)); ++i) {
                const LadderOp_Rt& op = *ops[i];
                for (std::size_t j = 0; j < 4; ++j) setLane(loop.s[j], i, op.stages_[j]);
                setLane(loop.feedbackRest, i, op.feedbackRest_);
                setLane(loop.saturated3, i, op.saturated3_);
                setLane(loop.last, i, op.lastOutput_);
            }
            return loop;
        }
        void store(LadderOp_Rt& op, int side) const {
            for (std::size_t i = 0; i < 4; ++i) op.stages_[i] = lane(s[i], side);
            op.feedbackRest_ = lane(feedbackRest, side);
            op.saturated3_ = lane(saturated3, side);
            op.lastOutput_ = lane(last, side);
        }

        // One oversampled step: v, its input, becomes the fourth stage's output.
        [[gnu::always_inline]] void step(V& v, const Coefficients<V>& c) {
            const V rest1 = c.oneMinusG * s[0], rest2 = c.oneMinusG * s[1];
            const V rest3 = c.oneMinusG * s[2], rest4 = c.oneMinusG * s[3];
            V u = (c.drive * v - feedbackRest) - c.kG * saturated3;
            tanhInPlace(u);
            const V y1 = c.G * u + rest1;
            V x1 = y1;
            tanhInPlace(x1);
            const V y2 = c.G * x1 + rest2;
            V x2 = y2;
            tanhInPlace(x2);
            const V y3 = c.G * x2 + rest3;
            saturated3 = y3;
            tanhInPlace(saturated3);
            last = c.G * saturated3 + rest4;
            feedbackRest = c.k * rest4;
            s[0] = y1 + (y1 - s[0]);
            s[1] = y2 + (y2 - s[1]);
            s[2] = y3 + (y3 - s[2]);
            s[3] = last + (last - s[3]);
            v = last;
        }
    };

    // The feedback where the loop would hold a tone below its top. Each stage
    // is G (z + 1) / (z - (1 - 2G)) at rest, with phase -atan(tan(w/2) / g),
    // and the feedback arrives a step late: the loop's phase reaches -180
    // degrees where tan^2(w/2) = g^2 / (2g + 1), and its gain there reaches
    // 1 at k = 4 / (1 + G)^2. So the loop holds a tone where, and only where,
    // k (1 + G)^2 >= 4: at its top, k = 4, at any cutoff, as the circuit
    // does; but below the top too where the cutoff's share of the oversampled
    // rate, not the resonance, puts it over the line (at 22.05 kHz, a cutoff
    // of 18.5 kHz and a resonance of 0.39). Below the top such a k gives way
    // to 2% under the line (a loop gain of 0.98: a tail falls 120 dB within
    // about 1,400 / G oversampled steps, 0.45 s at a cutoff of 1 kHz); every
    // other k is kept exactly.
    static double heldFeedback(double k, double G) {
        const double widened = (1.0 + G) * (1.0 + G);
        return k < kTopFeedback && k * widened >= 4.0 ? 0.98 * 4.0 / widened : k;
    }

    // A new G or k takes up the feedback again from the last output: the
    // split held for the next step was made with the old ones.
    void recompute() {
        const double fc = std::min(oversampledRateHz_ / 2.0 - 100.0, std::max(cutoffHz_, 20.0));
        const double g = std::tan(std::min(kPi * fc / oversampledRateHz_, kMaxTheta));
        const double G = g / (1.0 + g);
        const double k = heldFeedback(kFeedbackPerResonance * std::min(std::max(resonance_, 0.0), kTopResonance), G);
        if (G == G_ && k == k_) return;
        G_ = G;
        k_ = k;
        feedbackRest_ = k_ * lastOutput_;
        saturated3_ = 0.0;
    }

    // A trim beyond about +6000 dB overflows; the last finite gain stays.
    void updateTrim() {
        const double trim = dbToGain(trimDb_);
        if (std::isfinite(trim)) trimGain_ = trim;
    }

    bool stateFinite() const {
        for (double s : stages_)
            if (!std::isfinite(s)) return false;
        return std::isfinite(lastOutput_) && std::isfinite(feedbackRest_) && std::isfinite(saturated3_) &&
               oversampling_.finite();
    }

    const double oversampledRateHz_;
    const HalfbandPhases phases_;
    // parameters
    double cutoffHz_ = 1000.0;
    double resonance_ = 0.0;
    double drive_ = 1.0;
    double trimDb_ = 0.0;
    // coefficients
    double G_ = 0.0;
    double k_ = 0.0;
    double trimGain_ = 1.0;
    // state: the stage integrators, the fourth stage's last output, and the
    // next step's feedback k lastOutput_ held as feedbackRest_ + kG saturated3_
    // (the third stage's tanh), so that it waits on that tanh through one
    // multiply and one add. After a change of G or k it is all in
    // feedbackRest_ (saturated3_ 0).
    std::array<double, 4> stages_{};
    double lastOutput_ = 0.0;
    double feedbackRest_ = 0.0, saturated3_ = 0.0;
    HalfbandChannel oversampling_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ladder(Registry& r) { registerOp<kelm::ops::LadderOp_Rt>(r, "ladder"); }
}  // namespace tshost
