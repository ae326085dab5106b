// Five-cell wavefolder (piecewise-linear cells that switch in above their
// thresholds, summed with fixed weights onto 5 w) followed by a zero-delay
// one-pole tone low-pass and an equal-power dry/wet mix. Parameters are
// stored as sent and cleaned at the start of each block.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TimeFoldOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    struct Cell {
        double threshold, slope, offset, weight;
    };
    static constexpr std::array<Cell, 5> kCells{{{0.6, 0.8333, 0.5, -12.0},
                                                 {2.994, 0.3768, 1.1281, -27.777},
                                                 {5.46, 0.2829, 1.5446, -21.428},
                                                 {1.8, 0.5743, 1.0338, 17.647},
                                                 {4.08, 0.2673, 1.0907, 36.363}}};
    // The tone cutoff stays below Nyquist at every rate (tan passes pi/2 at fs/2).
    static constexpr double kMaxToneShare = 0.45;

    explicit TimeFoldOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "drive") == 0)
            drive_ = value;
        else if (std::strcmp(name, "mode") == 0)
            mode_ = value;
        else if (std::strcmp(name, "tone") == 0)
            tone_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            outputDb_ = value;
    }

    void reset() { toneFilter_.reset(); }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double drive = std::clamp(std::isfinite(drive_) ? drive_ : 3.0, 0.1, 15.0);
        const bool compensate = std::isfinite(mode_) && dsp::roundToInt(mode_, -1, 2, 0) >= 1;
        const double comp = compensate ? std::sqrt(3.0 / std::max(0.001, drive)) : 1.0;
        double toneHz = std::clamp(std::isfinite(tone_) ? tone_ : 1330.0, 200.0, 20000.0);
        toneHz = std::min(toneHz, kMaxToneShare * sampleRate_);
        const double g = std::tan(dsp::kPi * toneHz / sampleRate_);
        const double G = g / (1.0 + g);
        const double mix = std::clamp(std::isfinite(mix_) ? mix_ : 1.0, 0.0, 1.0);
        const double outGain = dsp::dbToGain(std::clamp(std::isfinite(outputDb_) ? outputDb_ : 0.0, -12.0, 12.0));
        const double dry = std::cos(0.5 * dsp::kPi * mix);
        const double wet = std::sin(0.5 * dsp::kPi * mix) * 0.2 * comp;
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            double w = drive * x;
            double sign = w < 0.0 ? -1.0 : 1.0;
            double b = std::fabs(w);
            double fold = 5.0 * w;
            for (const Cell& c : kCells)
                if (b > c.threshold) fold += c.weight * (c.slope * w - c.offset * sign);
            double lp = toneFilter_.lowpass(G, fold);
            out[i] = static_cast<float>(dsp::flushDenormal((x * dry + lp * wet) * outGain));
        }
        // A non-finite input would otherwise keep the tone filter broken for good.
        toneFilter_.s = std::isfinite(toneFilter_.s) ? dsp::flushDenormal(toneFilter_.s) : 0.0;
    }

private:
    const double sampleRate_;
    // parameters, as sent
    double drive_ = 3.0;
    double mode_ = 0.0;
    double tone_ = 1330.0;
    double mix_ = 1.0;
    double outputDb_ = 0.0;
    // state
    dsp::ZdfOnePole toneFilter_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_timeFold(Registry& r) { registerOp<kelm::ops::TimeFoldOp_Rt>(r, "timeFold"); }
}  // namespace tshost
