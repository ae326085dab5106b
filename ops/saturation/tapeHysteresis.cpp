// Tape hysteresis alone: the Jiles-Atherton solver (pinning 27000 x width),
// a tone one-pole, an 8 Hz DC blocker and a trim. A reset magnetises the
// model with 200 ms of bias alone; that warm-up depends only on bias, width,
// tone and the rate, so its end state is computed once for every instance of
// those settings and rate (the voices of a graph share one) and a reset copies
// it. The audio thread never runs the warm-up: a reset there after a change of
// those settings leaves the model unmagnetised, as created, until the next
// build warms up for the new ones. (Starting from the last warm-up instead is
// closer after a small change but far off after a large one: with the bias
// taken to 0 its remanence plays 20 dB above the signal.) The left and right
// instances of a stereo node step their solvers in the lanes of one chain.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "ops/common/double_pair.h"
#include "ops/common/helpers.h"
#include "ops/common/shared_results.h"
#include "ops/saturation/tape_hysteresis.h"
#include "runtime/audio_thread.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TapeHysteresisOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kWarmUpBlock = 256;

    explicit TapeHysteresisOp_Rt(double sampleRate)
        : fs_(sampleRate),
          solver_(sampleRate),
          dcPole_(1.0 - dsp::kTwoPi * 8.0 / sampleRate),
          warmUpSamples_(static_cast<int>(dsp::truncToInt(std::ceil(0.2 * sampleRate), 0, dsp::kIntMax, 0))) {
        setTone(12000.0);
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "drive") == 0)
            drive_ = std::clamp(value, 0.0, 10.0);
        else if (std::strcmp(name, "bias") == 0)
            bias_ = std::clamp(value, 0.0, 10.0);
        else if (std::strcmp(name, "width") == 0)
            width_ = std::clamp(value, 0.2, 3.0);
        else if (std::strcmp(name, "tone") == 0)
            setTone(std::min(std::max(value, 1000.0), 0.49 * fs_));
        else if (std::strcmp(name, "trim") == 0)
            trim_ = std::clamp(value, 0.0, 4.0);
    }

    void reset() {
        const Settings now = settings();
        if (!(warmed_ && warmedFor_ == now) && !tshost::AudioThreadScope::active()) {
            warmed_ = warmUps().obtain(now, [this](State& end) { end = warmUp(); });
            warmedFor_ = now;
        }
        state_ = warmed_ && warmedFor_ == now ? *warmed_ : State{};
    }

    // Flattened, as is the pair call: a slope called rather than inlined
    // would spill the chain's live values around each call.
    [[gnu::flatten]] void process(const float* in, float* out, int n) {
        if (!out) return;
        TapeHysteresisOp_Rt* self = this;
        processLanes<double>(&self, &in, &out, n);
    }

    // The two instances of a stereo node in one chain, each in a lane. A side
    // without output (which does not advance) renders as process() renders
    // it, apart; so do instances made for different rates.
    [[gnu::flatten]] void processPair(TapeHysteresisOp_Rt& right, const float* const* in, float* const* out, int n) {
        if (!out[0] || !out[1] || fs_ != right.fs_) {
            process(in[0], out[0], n);
            right.process(in[1], out[1], n);
            return;
        }
        TapeHysteresisOp_Rt* ops[2] = {this, &right};
        processLanes<dsp::DoublePair>(ops, in, out, n);
    }

private:
    struct State {
        sat::HysteresisState solver;
        double tone = 0.0, dcIn = 0.0, dcOut = 0.0;

        // Tiny values flushed; a state left non-finite starts again cleared.
        void endBlock() {
            solver.flush();
            tone = dsp::flushDenormal(tone);
            dcOut = dsp::flushDenormal(dcOut);
            if (!solver.finite() || !std::isfinite(tone) || !std::isfinite(dcOut) || !std::isfinite(dcIn))
                *this = State{};
        }
    };
    // What the warm-up depends on.
    struct Settings {
        double rate, bias, width, toneCoeff;
        bool operator==(const Settings&) const = default;
    };

    Settings settings() const { return {fs_, bias_, width_, toneCoeff_}; }

    // The instances' chains stepped together, one in each lane of V; all
    // made for the same rate.
    template <class V>
    static void processLanes(TapeHysteresisOp_Rt* const* ops, const float* const* in, float* const* out, int n) {
        constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));
        sat::HysteresisState* solvers[kLanes];
        sat::HysteresisDrive<V> drive{};
        V toneCoeff{}, trim{}, tone{}, dcIn{}, dcOut{};
        for (int l = 0; l < kLanes; ++l) {
            TapeHysteresisOp_Rt& op = *ops[l];
            solvers[l] = &op.state_.solver;
            dsp::setLane(drive.drive, l, op.drive_);
            dsp::setLane(drive.bias, l, op.bias_);
            dsp::setLane(drive.pinning, l, sat::HysteresisSolver::kPinning * op.width_);
            dsp::setLane(toneCoeff, l, op.toneCoeff_);
            dsp::setLane(trim, l, op.trim_);
            dsp::setLane(tone, l, op.state_.tone);
            dsp::setLane(dcIn, l, op.state_.dcIn);
            dsp::setLane(dcOut, l, op.state_.dcOut);
        }
        const sat::HysteresisSolver& solver = ops[0]->solver_;
        const double dcPole = ops[0]->dcPole_;
        sat::HysteresisLanes<V> s = sat::HysteresisLanes<V>::of(solvers);
        for (int i = 0; i < n; ++i) {
            V x{};
            for (int l = 0; l < kLanes; ++l) dsp::setLane(x, l, dsp::inputAt(in[l], i));
            const V y = solver.step(s, x, drive);
            tone += (y - tone) * toneCoeff;
            dcOut = dcPole * dcOut + (tone - dcIn);
            dcIn = tone;
            const V scaled = dcOut * trim;
            for (int l = 0; l < kLanes; ++l) out[l][i] = static_cast<float>(dsp::flushDenormal(dsp::lane(scaled, l)));
        }
        s.store(solvers);
        for (int l = 0; l < kLanes; ++l) {
            State& st = ops[l]->state_;
            st.tone = dsp::lane(tone, l);
            st.dcIn = dsp::lane(dcIn, l);
            st.dcOut = dsp::lane(dcOut, l);
            st.endBlock();
        }
    }

    static dsp::SharedResults<Settings, State>& warmUps() {
        static dsp::SharedResults<Settings, State> results;
        return results;
    }

    void setTone(double hz) {
        toneCoeff_ = hz >= fs_ / 2.0 ? 1.0 : 1.0 - std::exp(-dsp::kTwoPi * hz / fs_);
    }

    // The end state of 200 ms of silence (bias alone) from a cleared state, in
    // blocks of 256, output thrown away.
    State warmUp() {
        state_ = State{};
        for (int done = 0; done < warmUpSamples_; done += kWarmUpBlock)
            process(nullptr, scratch_.data(), std::min(kWarmUpBlock, warmUpSamples_ - done));
        return state_;
    }

    const double fs_;
    const sat::HysteresisSolver solver_;
    const double dcPole_;  // 8 Hz
    const int warmUpSamples_;
    double drive_ = 1.0, bias_ = 5.0, width_ = 1.0, trim_ = 1.0;
    double toneCoeff_ = 1.0;
    State state_;
    // the warm-up this instance resets to, and the settings it was made for
    std::shared_ptr<const State> warmed_;
    Settings warmedFor_{};
    std::array<float, kWarmUpBlock> scratch_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tapeHysteresis(Registry& r) { registerOp<kelm::ops::TapeHysteresisOp_Rt>(r, "tapeHysteresis"); }
}  // namespace tshost
