// Clip repair: runs of 2 to 248 samples at or above the threshold are replaced
// by a cubic Hermite curve through their neighbours (a lone clipped sample is
// left alone), then a makeup gain and an optional soft limiter above 0.95. The
// output runs 256 samples behind the input.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/restoration/repair_rings.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DeClipOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"limiter", {0, 1}}}};

    static constexpr int64_t kLongestRun = 248;
    static constexpr double kLimiterKnee = 0.95;

    explicit DeClipOp_Rt(double /*sampleRate: not used*/) {}

    // NaN is ignored; infinities go to the bounds.
    void setParam(const char* name, double value) {
        if (std::isnan(value)) return;
        if (std::strcmp(name, "thresholdDb") == 0) thresholdDb_ = std::clamp(value, -20.0, 0.0);
        else if (std::strcmp(name, "makeupDb") == 0) makeupDb_ = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "mix") == 0) mix_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "limiter") == 0) limiter_ = dsp::switchOn(value);
    }

    void reset() {
        rings_.clear();
        count_ = 0;
        runStart_ = -1;
        mixRamp_.smoothed = -1.0;
    }

    int latency() const { return dsp::RepairRings::kDelay; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double threshold = dsp::dbToGain(thresholdDb_);
        const double makeup = dsp::dbToGain(makeupDb_);
        const double step = mixRamp_.begin(mix_, n);
        double mix = mixRamp_.smoothed;
        for (int i = 0; i < n; ++i, ++count_) {
            mix += step;
            rings_.write(count_, in ? in[i] : 0.0);
            if (count_ < 4) {
                out[i] = 0.0f;
                continue;
            }
            trackRun(threshold);
            out[i] = count_ < dsp::RepairRings::kDelay ? 0.0f : static_cast<float>(dsp::flushDenormal(delayedOutput(makeup, mix)));
        }
        mixRamp_.smoothed = mix_;
    }

private:
    // Opens, extends and closes the run of clipped samples at n - 2.
    void trackRun(double threshold) {
        const int64_t at = count_ - 2;
        if (std::fabs(rings_.working(at)) >= threshold) {
            if (runStart_ < 0) {
                runStart_ = at;
            } else if (at - runStart_ >= kLongestRun) {
                rings_.cubicRepair(runStart_, at - 1);
                runStart_ = -1;
            }
        } else if (runStart_ >= 0) {
            const int64_t last = at - 1;
            if (last > runStart_) rings_.cubicRepair(runStart_, last);
            runStart_ = -1;
        }
    }

    double delayedOutput(double makeup, double mix) const {
        const int64_t at = count_ - dsp::RepairRings::kDelay;
        const double untouched = rings_.untouched(at);
        double r = rings_.working(at) * makeup;
        if (limiter_ && std::fabs(r) > kLimiterKnee)
            r = std::copysign(kLimiterKnee + 0.05 * std::tanh(20.0 * (std::fabs(r) - kLimiterKnee)), r);
        return untouched + mix * (r - untouched);
    }

    double thresholdDb_ = -1.0, makeupDb_ = 0.0, mix_ = 1.0;
    bool limiter_ = true;
    dsp::RepairRings rings_;
    int64_t count_ = 0;
    int64_t runStart_ = -1;
    dsp::BlockMixRamp mixRamp_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_deClip(Registry& r) { registerOp<kelm::ops::DeClipOp_Rt>(r, "deClip"); }
}  // namespace tshost
