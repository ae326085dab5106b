// Tape echo with three playback heads at one, two and three times the head
// spacing. Tape speed wanders with wow (0.6 Hz) and flutter (27 Hz); the
// repeats pass a drive stage, a tone low-pass and a DC blocker before they are
// recorded again. The wet signal is the raw head sum, so the first echo is clean.

#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/helpers.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_tapeEcho3(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class TapeEcho3Op_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kWowHz = 0.6, kFlutterHz = 27.0;
    static constexpr double kWowDepth = 0.009, kFlutterDepth = 0.0008;

    explicit TapeEcho3Op_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          // Three heads at the longest spacing of 800 ms, 0.98 % speed deviation, plus 8.
          tape_(nextPowerOfTwo(ceilSamples(fs_ * 0.8 * 3.0 * 1.0098) + 8)),
          spacingCoeff_(1.0 - std::exp(-1.0 / (0.15 * fs_))),
          mixCoeff_(1.0 - std::exp(-1.0 / (0.03 * fs_))),
          dcPole_(1.0 - kTwoPi * 10.0 / fs_) {
        setTone(0.55);
        reset();
    }

    void setParam(const char* name, double value) {
        if (name == nullptr || !std::isfinite(value)) return;
        if (std::strcmp(name, "time") == 0) timeMs_ = std::clamp(value, 40.0, 800.0);
        else if (std::strcmp(name, "h1") == 0) heads_[0] = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "h2") == 0) heads_[1] = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "h3") == 0) heads_[2] = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "intensity") == 0) intensity_ = std::clamp(value, 0.0, 1.1);
        else if (std::strcmp(name, "drive") == 0) drive_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "tone") == 0) setTone(std::clamp(value, 0.0, 1.0));
        else if (std::strcmp(name, "wow") == 0) wow_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "flutter") == 0) flutter_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0) mixTarget_ = std::clamp(value, 0.0, 1.0);
    }

    void reset() {
        tape_.clear();
        spacing_ = fs_ * timeMs_ / 1000.0;
        wowPhase_ = flutterPhase_ = 0.0;
        tone_ = dcIn_ = dcOut_ = 0.0;
        mix_ = mixTarget_;
    }

    void process(const float* in, float* out, int n) {
        if (!out || n < 1) return;
        const double target = fs_ * timeMs_ / 1000.0;
        const double shape = 0.6 + 3.4 * drive_;
        const double feedback = intensity_ / std::max(heads_[0] + heads_[1] + heads_[2], 1.0);
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            spacing_ += (target - spacing_) * spacingCoeff_;
            const double d1 = spacing_ * (1.0 + kWowDepth * wow_ * std::sin(wowPhase_) +
                                          kFlutterDepth * flutter_ * std::sin(flutterPhase_));
            wowPhase_ = advance(wowPhase_, kTwoPi * kWowHz / fs_);
            flutterPhase_ = advance(flutterPhase_, kTwoPi * kFlutterHz / fs_);
            // Each head reads its delay plus one sample back.
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += heads_[k] * tape_.readLinear((k + 1) * d1 + 1.0);
            const double saturated = std::tanh(feedback * sum * shape) / shape;
            tone_ += (saturated - tone_) * toneCoeff_;
            dcOut_ = dcPole_ * dcOut_ + (tone_ - dcIn_);
            dcIn_ = tone_;
            tape_.push(static_cast<float>(flushDenormal(dcOut_) + x));
            mix_ += (mixTarget_ - mix_) * mixCoeff_;
            if (std::fabs(mix_ - mixTarget_) < 1e-30) mix_ = mixTarget_;
            const MixGains mix = equalPowerMix(mix_);
            out[i] = static_cast<float>(mix.dry * x + mix.wet * sum);
        }
        // The repeats feed back: a non-finite state starts again from silence.
        if (!std::isfinite(dcOut_ + tone_ + dcIn_) || !allFinite(out, n)) {
            tape_.clear();
            tone_ = dcIn_ = dcOut_ = 0.0;
        }
    }

private:
    static double advance(double phase, double step) {
        phase += step;
        return phase >= kTwoPi ? phase - kTwoPi : phase;
    }
    // Tone low-pass at 1200 x 10^tone Hz, below 0.45 of the rate.
    void setTone(double tone) { toneCoeff_ = 1.0 - std::exp(-kTwoPi * std::min(1200.0 * std::pow(10.0, tone), 0.45 * fs_) / fs_); }

    const double fs_;
    DelayLine<float> tape_;
    const double spacingCoeff_, mixCoeff_, dcPole_;
    double timeMs_ = 180.0;
    double heads_[3] = {1.0, 0.0, 0.0};
    double intensity_ = 0.45, drive_ = 0.25, wow_ = 0.3, flutter_ = 0.2, mixTarget_ = 0.5;
    double toneCoeff_ = 0.0;
    double spacing_ = 0.0, wowPhase_ = 0.0, flutterPhase_ = 0.0;
    double tone_ = 0.0, dcIn_ = 0.0, dcOut_ = 0.0, mix_ = 0.5;
};

}  // namespace kelm::ops

void tshost::ts_register_tapeEcho3(Registry& r) { registerOp<kelm::ops::TapeEcho3Op_Rt>(r, "tapeEcho3"); }
