// Click repair: clicks are found by their curvature (the second difference of
// the signal) against a running level of it, and each click, with a margin on
// both sides, is replaced by a cubic Hermite curve joined to the signal around
// it. The output runs 256 samples behind the input; the click width is held so
// that a repair never reaches a sample already output (W + M + 19 <= 256).
//
// The running level knows nothing of a sound that starts after digital silence,
// so such a sound gets the warm-up a reset gives (its first 50 ms are never
// repaired) while the level follows it. Digital silence is a run of exact zeros
// longer than the widest click: a shorter dropout is damage like any other.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/restoration/repair_rings.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DeClickOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"listen", {0, 1}}}};

    // The detector looks at w[n - 17 .. n - 19]; a repair reaches back W + M + 19.
    static constexpr int kDetectorReach = 19;
    static constexpr double kSkewLowpassHz = 1500.0;
    // How far back a repair looks for the range of the signal around it: one
    // period of a 40 Hz bass note.
    static constexpr double kRangeContextMs = 25.0;

    explicit DeClickOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)),
          skewPole_(std::exp(-dsp::kTwoPi * kSkewLowpassHz / sampleRate_)),
          attackPole_(std::exp(-1.0 / (0.01 * sampleRate_))),
          releasePole_(std::exp(-1.0 / (0.3 * sampleRate_))),
          warmUpLength_(dsp::roundToInt(0.05 * sampleRate_, 0, dsp::kIntMax, 2400)),
          contextLength_(dsp::roundToInt(kRangeContextMs * 0.001 * sampleRate_, 0, dsp::RepairRings::kSize, 1200)) {
        setWidth(1.0);
    }

    // NaN is ignored; infinities go to the bounds.
    void setParam(const char* name, double value) {
        if (std::isnan(value)) return;
        if (std::strcmp(name, "sensitivity") == 0) sensitivity_ = std::clamp(value, 2.0, 20.0);
        else if (std::strcmp(name, "widthMs") == 0) setWidth(std::clamp(value, 0.05, 3.0));
        else if (std::strcmp(name, "mix") == 0) mix_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "skew") == 0) skew_ = std::clamp(value, -1.0, 1.0);
        else if (std::strcmp(name, "listen") == 0) listen_ = dsp::switchOn(value);
    }

    void reset() {
        rings_.clear();
        count_ = 0;
        level_ = 0.0;
        inClick_ = false;
        clickStart_ = 0;
        z_ = z1_ = z2_ = 0.0;
        previousCurvature_ = 0.0;
        zeroRun_ = 0;
        warmUpEnd_ = warmUpLength_;
        mixRamp_.smoothed = -1.0;
    }

    int latency() const { return dsp::RepairRings::kDelay; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const int width = width_;
        const double step = mixRamp_.begin(mix_, n);
        double mix = mixRamp_.smoothed;
        for (int i = 0; i < n; ++i, ++count_) {
            mix += step;
            const double x = in ? in[i] : 0.0;
            rings_.write(count_, x);
            trackSilence(x, width);
            if (count_ < kDetectorReach) {
                out[i] = 0.0f;
                continue;
            }
            detect(width);
            out[i] = count_ < dsp::RepairRings::kDelay ? 0.0f : static_cast<float>(dsp::flushDenormal(delayedOutput(mix)));
        }
        mixRamp_.smoothed = mix_;
        level_ = dsp::flushDenormal(level_);
        // A non-finite input leaves its trace in the level: start listening afresh.
        if (!std::isfinite(level_) || !std::isfinite(z_) || !std::isfinite(previousCurvature_)) {
            level_ = z_ = z1_ = z2_ = previousCurvature_ = 0.0;
            inClick_ = false;
        }
    }

private:
    void setWidth(double ms) {
        int w = static_cast<int>(dsp::roundToInt(ms * 0.001 * sampleRate_, 0, 222, 2));
        if (w < 3) w = 2;
        int m = static_cast<int>(dsp::roundToInt(0.1 * w, 0, 24, 1));
        if (m < 2) m = 1;
        width_ = std::min(w, dsp::RepairRings::kDelay - kDetectorReach - m);
        margin_ = m;
    }

    // Counts the exact zeros of the input; the first sample after a run longer
    // than a click starts a new warm-up.
    void trackSilence(double x, int width) {
        if (x == 0.0) {
            ++zeroRun_;
            return;
        }
        if (zeroRun_ > width) warmUpEnd_ = count_ + warmUpLength_;
        zeroRun_ = 0;
    }

    // Detector value of the curvature at n - 18, weighted by "skew".
    double detectorValue() {
        const int64_t n = count_;
        const double d = rings_.working(n - 17) - 2.0 * rings_.working(n - 18) + rings_.working(n - 19);
        double value = std::fabs(d);
        if (skew_ < 0.0) {
            z_ = skewPole_ * z_ + (1.0 - skewPole_) * rings_.working(n - 17);
            const double e = z_ - 2.0 * z1_ + z2_;
            z2_ = z1_;
            z1_ = z_;
            value = (1.0 + skew_) * std::fabs(d) - 4.0 * skew_ * std::fabs(e);
        } else if (skew_ > 0.0) {
            value = (1.0 - skew_) * std::fabs(d) + skew_ * std::fabs(d - previousCurvature_);
        }
        previousCurvature_ = d;
        return value;
    }

    void detect(int width) {
        const double value = detectorValue();
        const double threshold = level_ * sensitivity_ + 1e-9;
        const int64_t position = count_ - 17;
        if (!inClick_) {
            if (value > threshold && level_ > 1e-30 && position > warmUpEnd_) {
                inClick_ = true;
                clickStart_ = position;
                return;
            }
        } else {
            if (value > threshold * 0.5 && position - clickStart_ < width) return;
            repairClick(width);
            inClick_ = false;
        }
        const double pole = value > level_ ? attackPole_ : releasePole_;
        level_ = pole * level_ + (1.0 - pole) * value;
    }

    void repairClick(int width) {
        const int64_t s = clickStart_ - margin_;
        int64_t e = std::max(s + 2, count_ - 18 + margin_);
        e = std::min(e, s + width - 1);
        e = std::min(e, count_ - 4);
        e = std::max(e, s);
        rings_.cubicRepair(s, e, rangeAround(s, e));
    }

    // The curve's tangents are one-sample slopes scaled by the stretch's length:
    // over noise they swing far past the signal, so a repair is held to the
    // range of the signal around it. That range reaches back a bass period
    // (or as far as the rings hold) so that a crest of a smooth wave falling
    // inside the stretch keeps its height, and forward to the newest input.
    dsp::SampleRange rangeAround(int64_t s, int64_t e) const {
        const int64_t oldest = std::max({s - contextLength_, count_ - (dsp::RepairRings::kSize - 1), int64_t{0}});
        const dsp::SampleRange before = rings_.workingRange(oldest, s - 1);
        const dsp::SampleRange after = rings_.workingRange(e + 1, count_);
        return {std::min(before.lo, after.lo), std::max(before.hi, after.hi)};
    }

    double delayedOutput(double mix) const {
        const int64_t at = count_ - dsp::RepairRings::kDelay;
        const double repaired = rings_.working(at), untouched = rings_.untouched(at);
        return listen_ ? untouched - repaired : untouched + mix * (repaired - untouched);
    }

    const double sampleRate_;
    const double skewPole_, attackPole_, releasePole_;
    const int64_t warmUpLength_, contextLength_;
    double sensitivity_ = 6.0, mix_ = 1.0, skew_ = 0.0;
    bool listen_ = false;
    double z_ = 0.0, z1_ = 0.0, z2_ = 0.0, previousCurvature_ = 0.0;
    int width_ = 0, margin_ = 0;
    dsp::RepairRings rings_;
    int64_t count_ = 0;
    double level_ = 0.0;
    bool inClick_ = false;
    int64_t clickStart_ = 0;
    // Exact zeros in a row at the input, and the detector position up to
    // which no click may start.
    int64_t zeroRun_ = 0;
    int64_t warmUpEnd_ = warmUpLength_;
    dsp::BlockMixRamp mixRamp_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_deClick(Registry& r) { registerOp<kelm::ops::DeClickOp_Rt>(r, "deClick"); }
}  // namespace tshost
