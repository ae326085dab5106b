// Stereo tape machine: per channel the closed-form tape curve or the
// Jiles-Atherton hysteresis model (crossfaded over 30 ms; each runs only while
// it is heard), a program compressor (-15 dBFS, 1.6:1, 8 dB knee), a head-bump
// peak, a high-frequency loss whose cutoff falls with drive (to 0.42 of
// "hfHz" at drive 10), an 8 Hz DC blocker and a trim; then a mid/side width.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/double_pair.h"
#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/tape_curve.h"
#include "ops/saturation/tape_hysteresis.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Renders both channels together: the hysteresis solvers advance as a pair, then each channel
// blends that result with the closed-form curve and passes through compressor, bump filter, treble
// loss, DC blocker and trim on its own, before the two meet again in the width stage. The fade is
// shared and must be advanced before the solver and processSample read it. Solver states live in
// lanes during the loop and go back to the channels afterwards, where all states are flushed and
// checked.
class TapeMachineOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    // A default-built Channel is the cleared state that reset and the non-finite check assign, so
    // a new field needs an initialiser here, and a recursive one belongs in that check too.
    struct Channel {
        sat::HysteresisState solver;
        dsp::BiquadTDF2 bump;
        double hfLoss = 0.0, dcIn = 0.0, dcOut = 0.0, envelope = 0.0;
    };

    explicit TapeMachineOp_Rt(double sampleRate)
        : fs_(sampleRate),
          solver_(sampleRate),
          fadeStep_(1.0 / (0.03 * sampleRate)),
          dcPole_(1.0 - dsp::kTwoPi * 8.0 / sampleRate),
          attackCoeff_(dsp::onePoleCoeff(0.005, sampleRate)),
          releaseCoeff_(dsp::onePoleCoeff(0.18, sampleRate)) {
        recomputeBump();
    }

    // Both channels share these coefficients; their filter memories are kept, so a parameter
    // change does not restart the filters.
    void recomputeBump() { bumpCoeffs_ = dsp::cookbookPeaking(dsp::cookbookW0(bumpHz_, fs_), bumpQ_, bumpDb_); }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "mode") == 0) {
            int mode = value >= 0.5 ? 1 : 0;
            // Sending the current mode again must not clear a solver that is being heard.
            if (mode == mode_) return;
            mode_ = mode;
            // The solver may have stood still since it was last heard, so it starts without that
            // old state. Leaving the model clears nothing, as it still sounds during the fade out.
            if (mode_ == 1)
                for (auto& ch : channels_) ch.solver.clearSolver();
        } else if (std::strcmp(name, "drive") == 0) {
            drive_ = std::clamp(value, 0.0, 10.0);
        } else if (std::strcmp(name, "bias") == 0) {
            bias_ = std::clamp(value, 0.0, 10.0);
        } else if (std::strcmp(name, "width") == 0) {
            width_ = std::clamp(value, 0.0, 2.0);
        } else if (std::strcmp(name, "bumpHz") == 0) {
            bumpHz_ = std::clamp(value, 10.0, 0.49 * fs_);
            recomputeBump();
        } else if (std::strcmp(name, "bumpDb") == 0) {
            bumpDb_ = std::clamp(value, -12.0, 12.0);
            recomputeBump();
        } else if (std::strcmp(name, "bumpQ") == 0) {
            bumpQ_ = std::clamp(value, 0.1, 10.0);
            recomputeBump();
        } else if (std::strcmp(name, "hfHz") == 0) {
            // Only stored, because the cutoff in use also depends on drive and is worked out once
            // per process call.
            hfHz_ = std::clamp(value, 200.0, 0.49 * fs_);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_ = std::clamp(value, 0.0, 4.0);
        }
    }

    void reset() {
        channels_ = {};
        // Puts the fade at the end that belongs to the mode, so no crossfade follows a reset.
        fade_ = mode_;
    }

    // Both channels' solvers run in the lanes of one chain. Flattened: a
    // slope called rather than inlined would spill the chain's live values
    // around each call.
    [[gnu::flatten]] void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        // With a single output missing both channels still run, since the width stage needs the
        // two of them.
        if (!outL && !outR) return;
        const double driveShare = std::clamp((drive_ - 1.0) / 9.0, 0.0, 1.0);
        // Drive up to 1 leaves the cutoff alone; at 5.5 the share is 0.5 and 16000 Hz becomes
        // 13680 Hz.
        const double hfHz = hfHz_ * (1.0 - 0.58 * driveShare * driveShare);
        // A coefficient of 1 passes the signal through. The 16000 Hz default meets this at low
        // rates such as 22.05 kHz.
        const double hfCoeff = hfHz >= fs_ / 2.0 ? 1.0 : 1.0 - std::exp(-dsp::kTwoPi * hfHz / fs_);
        sat::HysteresisState* solvers[2] = {&channels_[0].solver, &channels_[1].solver};
        sat::HysteresisLanes<dsp::DoublePair> lanes = sat::HysteresisLanes<dsp::DoublePair>::of(solvers);
        const sat::HysteresisDrive<dsp::DoublePair> field{dsp::pairOf(drive_, drive_), dsp::pairOf(bias_, bias_),
                                                          dsp::pairOf(sat::HysteresisSolver::kPinning,
                                                                      sat::HysteresisSolver::kPinning)};
        for (int i = 0; i < n; ++i) {
            // The clamps land exactly on 0 and 1, which the tests that skip the solver or the
            // curve rely on. A mode change during a fade turns it round from where it is.
            fade_ = mode_ ? std::min(1.0, fade_ + fadeStep_) : std::max(0.0, fade_ - fadeStep_);
            const dsp::DoublePair x = dsp::pairOf(dsp::inputAt(inL, i), dsp::inputAt(inR, i));
            // While the fade is 0 the solver stands still.
            const dsp::DoublePair h = fade_ > 0.0 ? solver_.step(lanes, x, field) : dsp::DoublePair{};
            // Kept current even while the solver stands still, so on restarting it finds the
            // sample just before and not an old one.
            lanes.previousIn = x;
            double yl = processSample(channels_[0], x[0], h[0], hfCoeff);
            double yr = processSample(channels_[1], x[1], h[1], hfCoeff);
            // Width 0 gives mono, 1 leaves the channels as they are. With yl = 1, yr = 0 and width
            // 2, the outputs are 1.5 and -0.5.
            double mid = 0.5 * (yl + yr), side = 0.5 * (yl - yr) * width_;
            if (outL) outL[i] = static_cast<float>(mid + side);
            if (outR) outR[i] = static_cast<float>(mid - side);
        }
        lanes.store(solvers);
        for (auto& ch : channels_) {
            ch.solver.flush();
            for (double* v : {&ch.bump.s1, &ch.bump.s2, &ch.hfLoss, &ch.dcOut, &ch.envelope}) *v = dsp::flushDenormal(*v);
            bool finite = ch.solver.finite() && ch.bump.finite() && std::isfinite(ch.hfLoss) &&
                          std::isfinite(ch.dcIn) && std::isfinite(ch.dcOut) && std::isfinite(ch.envelope);
            // Clears the failed channel alone; the other keeps its state.
            if (!finite) ch = Channel{};
        }
    }

private:
    // The rest of a channel's sample after the hysteresis model's output h
    // (0 while the fade is 0).
    double processSample(Channel& ch, double x, double h, double hfCoeff) {
        const double s = fade_ < 1.0 ? sat::tapeCurve(0.686306 * drive_ * x) : 0.0;
        double y = h * fade_ + s * (1.0 - fade_);
        double level = std::fabs(y);
        ch.envelope += (level - ch.envelope) * (level > ch.envelope ? attackCoeff_ : releaseCoeff_);
        // Soft-knee compression: threshold -15 dBFS, ratio 1.6:1, knee 8 dB.
        double overDb = 8.685889638065035 * std::log(ch.envelope + 1e-9) + 15.0;
        // The slope -0.375 is 1/1.6 - 1. An envelope of 1 is 15 dB over and gets -5.625 dB. The
        // knee gives -0.375 dB at the threshold and meets the straight line at +4 with -1.5 dB.
        double gainDb = overDb <= -4.0 ? 0.0 : overDb >= 4.0 ? -0.375 * overDb : -0.375 * (overDb + 4.0) * (overDb + 4.0) / 16.0;
        y *= dsp::dbToGain(gainDb);
        double bumped = ch.bump.step(bumpCoeffs_, y);
        ch.hfLoss += (bumped - ch.hfLoss) * hfCoeff;
        // Passes on changes of hfLoss, so dcIn must still hold the previous sample's value here.
        ch.dcOut = dcPole_ * ch.dcOut + (ch.hfLoss - ch.dcIn);
        ch.dcIn = ch.hfLoss;
        return dsp::flushDenormal(ch.dcOut * trim_);
    }

    const double fs_;
    const sat::HysteresisSolver solver_;
    const double fadeStep_;  // 30 ms across
    const double dcPole_;    // 8 Hz
    const double attackCoeff_, releaseCoeff_;
    double drive_ = 1.0, bias_ = 5.0, width_ = 1.0, bumpHz_ = 75.0, bumpDb_ = 2.5, bumpQ_ = 1.2, hfHz_ = 16000.0,
           trim_ = 1.0;
    int mode_ = 0;
    double fade_ = 0.0;
    dsp::BiquadCoeffs bumpCoeffs_;
    std::array<Channel, 2> channels_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tapeMachine(Registry& r) { registerOp<kelm::ops::TapeMachineOp_Rt>(r, "tapeMachine"); }
}  // namespace tshost
