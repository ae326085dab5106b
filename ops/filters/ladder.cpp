// Transistor-ladder low-pass: four trapezoidal one-pole stages with tanh
// between them and a tanh at the input, resonance as negative feedback from
// the fourth stage's previous output; run at twice the rate between the
// 63-tap half-band interpolator and decimator (latency 31 samples).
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
// The step is written once for V = double (one channel) and V = DoublePair (a
// stereo node's left and right instances stepped together, two chains in the
// time of one); each lane of a pair gives bit for bit what a channel gives on
// its own.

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

class LadderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // tan stays finite just short of pi/2.
    static constexpr double kMaxTheta = 1.5706963267948966;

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

    // Flattened, as is processPair: a tanh or a step called rather than
    // inlined would spill every live value around each call.
    [[gnu::flatten]] void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        updateTrim();
        Loop<double> loop = Loop<double>::of(*this);
        const Coefficients<double> c = Coefficients<double>::of(*this);
        HalfbandChannel* channel = &oversampling_;
        runOversampled<double>(phases_, &channel, &in, &out, &trimGain_, n, [&](int, double& first, double& second) {
            first = loop.step(first, c);
            second = loop.step(second, c);
        });
        loop.store(*this, 0);
        if (!stateFinite()) reset();
    }

    // The two instances of a stereo node in one chain. A side without input
    // or output renders as process() renders it, apart.
    [[gnu::flatten]] void processPair(LadderOp_Rt& right, const float* const* in, float* const* out, int n) {
        if (!in[0] || !in[1] || !out[0] || !out[1]) {
            process(in[0], out[0], n);
            right.process(in[1], out[1], n);
            return;
        }
        updateTrim();
        right.updateTrim();
        Loop<DoublePair> loop = Loop<DoublePair>::of(*this, right);
        const Coefficients<DoublePair> c = Coefficients<DoublePair>::of(*this, right);
        HalfbandChannel* channels[2] = {&oversampling_, &right.oversampling_};
        const double gains[2] = {trimGain_, right.trimGain_};
        runOversampled<DoublePair>(phases_, channels, in, out, gains, n,
                                   [&](int, DoublePair& first, DoublePair& second) {
                                       first = loop.step(first, c);
                                       second = loop.step(second, c);
                                   });
        loop.store(*this, 0);
        loop.store(right, 1);
        if (!stateFinite()) reset();
        if (!right.stateFinite()) right.reset();
    }

private:
    // What one oversampled step reads, per lane.
    template <class V>
    struct Coefficients {
        V G, oneMinusG, drive, k, kG;

        static Coefficients of(const LadderOp_Rt& op) {
            return {op.G_, 1.0 - op.G_, op.drive_, op.k_, op.k_ * op.G_};
        }
        static Coefficients of(const LadderOp_Rt& left, const LadderOp_Rt& right) {
            const auto l = Coefficients<double>::of(left), r = Coefficients<double>::of(right);
            return {pairOf(l.G, r.G), pairOf(l.oneMinusG, r.oneMinusG), pairOf(l.drive, r.drive), pairOf(l.k, r.k),
                    pairOf(l.kG, r.kG)};
        }
    };

    // The op's state in registers during a block (see the state members).
    // The feedback is subtracted, never negated, so a NaN keeps its sign
    // whichever way a compiler orders an addition's operands, and a pair of
    // channels renders the same bits as each channel alone, NaN included.
    template <class V>
    struct Loop {
        std::array<V, 4> s;
        V feedbackRest, saturated3, last;

        static Loop of(const LadderOp_Rt& op) {
            const auto& s = op.stages_;
            return {{s[0], s[1], s[2], s[3]}, op.feedbackRest_, op.saturated3_, op.lastOutput_};
        }
        static Loop of(const LadderOp_Rt& left, const LadderOp_Rt& right) {
            const auto l = Loop<double>::of(left), r = Loop<double>::of(right);
            Loop pair;
            for (std::size_t i = 0; i < 4; ++i) pair.s[i] = pairOf(l.s[i], r.s[i]);
            pair.feedbackRest = pairOf(l.feedbackRest, r.feedbackRest);
            pair.saturated3 = pairOf(l.saturated3, r.saturated3);
            pair.last = pairOf(l.last, r.last);
            return pair;
        }
        void store(LadderOp_Rt& op, int side) const {
            for (std::size_t i = 0; i < 4; ++i) op.stages_[i] = lane(s[i], side);
            op.feedbackRest_ = lane(feedbackRest, side);
            op.saturated3_ = lane(saturated3, side);
            op.lastOutput_ = lane(last, side);
        }

        // One oversampled step with input v; returns the fourth stage's output.
        V step(V v, const Coefficients<V>& c) {
            const V rest1 = c.oneMinusG * s[0], rest2 = c.oneMinusG * s[1];
            const V rest3 = c.oneMinusG * s[2], rest4 = c.oneMinusG * s[3];
            const V u = tanhDouble((c.drive * v - feedbackRest) - c.kG * saturated3);
            const V y1 = c.G * u + rest1;
            const V x1 = tanhDouble(y1);
            const V y2 = c.G * x1 + rest2;
            const V x2 = tanhDouble(y2);
            const V y3 = c.G * x2 + rest3;
            saturated3 = tanhDouble(y3);
            last = c.G * saturated3 + rest4;
            feedbackRest = c.k * rest4;
            s[0] = y1 + (y1 - s[0]);
            s[1] = y2 + (y2 - s[1]);
            s[2] = y3 + (y3 - s[2]);
            s[3] = last + (last - s[3]);
            return last;
        }
    };

    // A new G or k takes up the feedback again from the last output: the
    // split held for the next step was made with the old ones.
    void recompute() {
        const double fc = std::min(oversampledRateHz_ / 2.0 - 100.0, std::max(cutoffHz_, 20.0));
        const double g = std::tan(std::min(kPi * fc / oversampledRateHz_, kMaxTheta));
        const double G = g / (1.0 + g), k = (10.0 / 3.0) * std::min(std::max(resonance_, 0.0), 1.2);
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
