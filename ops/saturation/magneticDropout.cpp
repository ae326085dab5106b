// Magnetic tape dropouts: a biased tanh drive written into a 4096-sample
// line read 1200 samples back (the reported latency) with 480 samples of wow
// at 0.4 Hz and 80 of flutter at 6 Hz, a trapezoidal high-frequency loss, and
// random dropouts (Poisson arrivals at "dropoutRate" per second, 8 ms fade,
// 5 .. 40 ms hold, 12 ms recovery) down to 1 - depth. The generator restarts
// at every reset, so the dropout pattern repeats, and the first sample after a
// reset starts a dropout. Parameters are stored as sent and cleaned per block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/stored_params.h"
#include "ops/saturation/smoothed.h"
#include "ops/common/delay_line.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Saturates the input into a delay line, reads it back at a wobbling distance, darkens it with a
// one-pole low-pass, multiplies it by a dropout envelope and mixes it with the input. setParam
// only stores raw values; process cleans them at the start of each block, turns all but the
// dropout rate into glide targets, and then runs the chain sample by sample. The envelope is a
// small state machine fed by the random generator, and it carries its stage and counters from
// block to block.
class MagneticDropoutOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    // Must exceed the longest read: 1200 + 480 + 80 + 1 = 1761 samples, plus the neighbour needed
    // for interpolation.
    static constexpr int kLineLength = 4096;
    static constexpr int kLatency = 1200;
    static constexpr uint32_t kSeed = 0x12345678u;

    // The stage lengths are fixed here in whole samples: at 48 kHz the fade is 384, the recovery
    // 576 and the hold 240 to 1920.
    explicit MagneticDropoutOp_Rt(double sampleRate)
        : fs_(sampleRate),
          smoothCoeff_(dsp::onePoleCoeff(0.01, sampleRate)),
          fadeSteps_(static_cast<int>(dsp::truncToInt(0.008 * sampleRate, 0, dsp::kIntMax, 0))),
          recoverySteps_(static_cast<int>(dsp::truncToInt(0.012 * sampleRate, 0, dsp::kIntMax, 0))),
          shortestHold_(static_cast<int>(dsp::truncToInt(0.005 * sampleRate, 0, dsp::kIntMax, 0))),
          longestHold_(static_cast<int>(dsp::truncToInt(0.04 * sampleRate, 0, dsp::kIntMax, 0))),
          line_(kLineLength) {}

    int latency() const { return kLatency; }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "driveDb") == 0)
            raw_.driveDb = value;
        else if (std::strcmp(name, "wow") == 0)
            raw_.wow = value;
        else if (std::strcmp(name, "flutter") == 0)
            raw_.flutter = value;
        else if (std::strcmp(name, "loss") == 0)
            raw_.loss = value;
        else if (std::strcmp(name, "dropoutRate") == 0)
            raw_.dropoutRate = value;
        else if (std::strcmp(name, "dropoutDepth") == 0)
            raw_.dropoutDepth = value;
        else if (std::strcmp(name, "mix") == 0)
            raw_.mix = value;
        else if (std::strcmp(name, "output") == 0)
            raw_.outputDb = value;
    }

    void reset() {
        line_.clear();
        wowPhase_ = flutterPhase_ = 0.0;
        loss_.reset();
        stage_ = Stage::Idle;
        dropGain_ = 1.0;
        stepCounter_ = holdLength_ = countdown_ = 0;
        rng_.state = kSeed;
        // The targets are only worked out in process, so the glides cannot be snapped here;
        // clearing the flag makes the next block do it.
        primed_ = false;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        double rate = std::clamp(sat::finiteOr(raw_.dropoutRate, 1.0), 0.0, 10.0);
        drive_.target = dsp::dbToGain(std::clamp(sat::finiteOr(raw_.driveDb, 0.0), -12.0, 12.0));
        wow_.target = std::clamp(sat::finiteOr(raw_.wow, 0.3), 0.0, 1.0);
        flutter_.target = std::clamp(sat::finiteOr(raw_.flutter, 0.25), 0.0, 1.0);
        lossAmount_.target = std::clamp(sat::finiteOr(raw_.loss, 0.4), 0.0, 1.0);
        depth_.target = std::clamp(sat::finiteOr(raw_.dropoutDepth, 0.7), 0.0, 1.0);
        mix_.target = std::clamp(sat::finiteOr(raw_.mix, 1.0), 0.0, 1.0);
        outGain_.target = dsp::dbToGain(std::clamp(sat::finiteOr(raw_.outputDb, 0.0), -12.0, 12.0));
        // Pointers, so that the loops below snap and step the members themselves.
        auto smoothed = {&drive_, &wow_, &flutter_, &lossAmount_, &depth_, &mix_, &outGain_};
        // The first block after construction or a reset starts on its targets instead of gliding
        // in from old values.
        if (!primed_)
            for (auto* s : smoothed) s->snap();
        primed_ = true;
        // Subtracting the bias point's own output makes silence write exactly 0. The bias leaves
        // the curve lopsided, with limits near +0.85 and -1.15.
        const double restPoint = std::tanh(0.15);
        const double wowStep = dsp::kTwoPi * 0.4 / fs_, flutterStep = dsp::kTwoPi * 6.0 / fs_;
        for (int i = 0; i < n; ++i) {
            for (auto* s : smoothed) s->step(smoothCoeff_);
            double x = dsp::inputAt(in, i);
            line_.push(std::tanh(x * drive_.value + 0.15) - restPoint);
            // The two sines swing the delay between 640 and 1760 samples around the reported
            // latency, so the read stays behind the write.
            double delay = kLatency + wow_.value * std::sin(wowPhase_) * 480.0 + flutter_.value * std::sin(flutterPhase_) * 80.0;
            double v = line_.readLinear(delay + 1.0);  // 1: the sample just written
            // The loss cutoff is held to 0.45 fs, where the trapezoidal one-pole stays stable.
            double g = dsp::tptGain(std::min(18000.0 * std::exp(-4.0 * lossAmount_.value), 0.45 * fs_), fs_);
            double y = loss_.lowpass(g / (1.0 + g), v);
            // A rate of 0 ends a running dropout at once and freezes the countdown, which resumes
            // when the rate rises again.
            double gain = rate > 0.0 ? dropoutGain(rate) : idle();
            auto mix = dsp::equalPowerMix(mix_.value);
            double o = outGain_.value * (mix.dry * x + mix.wet * y * gain);
            out[i] = static_cast<float>(std::clamp(std::isfinite(o) ? dsp::flushDenormal(o) : 0.0, -4.0, 4.0));
            wowPhase_ += wowStep;
            if (wowPhase_ >= dsp::kTwoPi) wowPhase_ -= dsp::kTwoPi;
            flutterPhase_ += flutterStep;
            if (flutterPhase_ >= dsp::kTwoPi) flutterPhase_ -= dsp::kTwoPi;
        }
        // Keeps a non-finite filter state from carrying over into the next block.
        loss_.s = std::isfinite(loss_.s) ? dsp::flushDenormal(loss_.s) : 0.0;
    }

private:
    enum class Stage { Idle, FadeDown, Hold, Recovery };

    double idle() {
        stage_ = Stage::Idle;
        return dropGain_ = 1.0;
    }

    // One sample of the dropout envelope; returns the gain.
    double dropoutGain(double rate) {
        const double depth = depth_.value;
        // A new dropout needs both an expired countdown and an idle envelope, so dropouts never
        // overlap; one that falls due during another starts on the first sample after it.
        if (countdown_ <= 0 && stage_ == Stage::Idle) {
            double r1 = dsp::LcgRng::stepFrom(rng_.state) * (1.0 / 4294967296.0);
            // Exponential interval in 64 bits, held to the int range: a rate
            // near 0 asks for billions of samples, i.e. almost never.
            double interval = -std::log(std::max(1e-6, r1)) * fs_ / rate;
            countdown_ = static_cast<int>(std::max<int64_t>(1, dsp::truncToInt(interval, 1, dsp::kIntMax, 1)));
            double r2 = rng_.nextTwo() * (1.0 / 4294967296.0);
            // r2 = 0.5 at 48 kHz gives 240 + 840 = 1080 samples, or 22.5 ms.
            holdLength_ = shortestHold_ + static_cast<int>(dsp::truncToInt(r2 * (longestHold_ - shortestHold_), 0,
                                                                           dsp::kIntMax, 0));
            stepCounter_ = fadeSteps_;
            stage_ = Stage::FadeDown;
        }
        // Runs in every stage, so it can pass below 0 while a dropout outlasts its interval.
        --countdown_;
        switch (stage_) {
            case Stage::Idle: break;
            case Stage::FadeDown:
                // At depth 0.7 the gain falls from 1 to 0.3 in equal steps; the max stops it at
                // the floor if rounding or a gliding depth would carry it past.
                dropGain_ = std::max(1.0 - depth, dropGain_ - depth / std::max(1, fadeSteps_));
                // Testing for below 2 makes a stage last exactly its count, while a count of 0
                // still takes one sample.
                if (stepCounter_ < 2) {
                    stage_ = Stage::Hold;
                    stepCounter_ = holdLength_;
                } else {
                    --stepCounter_;
                }
                break;
            case Stage::Hold:
                if (stepCounter_ < 2) {
                    stage_ = Stage::Recovery;
                    stepCounter_ = recoverySteps_;
                } else {
                    --stepCounter_;
                }
                break;
            case Stage::Recovery:
                dropGain_ = std::min(1.0, dropGain_ + depth / std::max(1, recoverySteps_));
                if (stepCounter_ < 2) {
                    stage_ = Stage::Idle;
                    // Forced to 1 because the steps may not add up to it: the depth can have
                    // glided lower since the fade.
                    dropGain_ = 1.0;
                }
                --stepCounter_;
                break;
        }
        return dropGain_;
    }

    // The defaults equal the fallbacks process uses for non-finite values.
    struct RawParams {
        double driveDb = 0.0, wow = 0.3, flutter = 0.25, loss = 0.4, dropoutRate = 1.0, dropoutDepth = 0.7, mix = 1.0,
               outputDb = 0.0;
    };

    const double fs_;
    const double smoothCoeff_;  // 10 ms
    const int fadeSteps_, recoverySteps_, shortestHold_, longestHold_;
    RawParams raw_;
    sat::Smoothed<double> drive_{1.0}, wow_{0.3}, flutter_{0.25}, lossAmount_{0.4}, depth_{0.7}, mix_{1.0},
        outGain_{1.0};
    dsp::DelayLine<double> line_;
    double wowPhase_ = 0.0, flutterPhase_ = 0.0;
    dsp::ZdfOnePole loss_;
    Stage stage_ = Stage::Idle;
    double dropGain_ = 1.0;
    // In samples: what is left of the current stage, the hold drawn for this dropout, and the wait
    // until the next may start.
    int stepCounter_ = 0, holdLength_ = 0, countdown_ = 0;
    dsp::LcgRng rng_{kSeed};
    bool primed_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_magneticDropout(Registry& r) {
    registerOp<kelm::ops::MagneticDropoutOp_Rt>(r, "magneticDropout");
}
}  // namespace tshost
