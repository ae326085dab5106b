// Tape hysteresis alone: the Jiles-Atherton solver (pinning 27000 x width),
// a tone one-pole, an 8 Hz DC blocker and a trim. A reset magnetises the
// model with 200 ms of bias alone; that warm-up depends only on bias, width,
// tone and the rate, so its end state is computed once for every instance of
// those settings and rate (the voices of a graph share one) and a reset copies
// it. The audio thread never runs the warm-up: a reset there after a change of
// those settings leaves the model unmagnetised, as created, until the next
// build warms up for the new ones. (Starting from the last warm-up instead is
// closer after a small change but far off after a large one: with the bias
// taken to 0 its remanence plays 20 dB above the signal.)

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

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

    void process(const float* in, float* out, int n) {
        if (!out) return;
        State& s = state_;
        const double pinning = sat::HysteresisSolver::kPinning * width_;
        for (int i = 0; i < n; ++i) {
            double y = solver_.step(s.solver, dsp::inputAt(in, i), drive_, bias_, pinning);
            s.tone += (y - s.tone) * toneCoeff_;
            s.dcOut = dcPole_ * s.dcOut + (s.tone - s.dcIn);
            s.dcIn = s.tone;
            out[i] = static_cast<float>(dsp::flushDenormal(s.dcOut * trim_));
        }
        s.solver.flush();
        s.tone = dsp::flushDenormal(s.tone);
        s.dcOut = dsp::flushDenormal(s.dcOut);
        if (!s.solver.finite() || !std::isfinite(s.tone) || !std::isfinite(s.dcOut) || !std::isfinite(s.dcIn))
            s = State{};
    }

private:
    struct State {
        sat::HysteresisState solver;
        double tone = 0.0, dcIn = 0.0, dcOut = 0.0;
    };
    // What the warm-up depends on.
    struct Settings {
        double rate, bias, width, toneCoeff;
        bool operator==(const Settings&) const = default;
    };

    Settings settings() const { return {fs_, bias_, width_, toneCoeff_}; }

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
