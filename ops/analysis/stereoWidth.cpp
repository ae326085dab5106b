// Stereo width 0..1: the smoothed side power's share of the smoothed total
// (mid plus side) power, each smoothed over "timeMs". Silence reads 0.5.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/analysis/meter_ballistics.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns each left/right pair into mid and side, averages the two powers with one shared pole and
// writes their ratio sample by sample. The averages carry over from one process call to the next
// until reset, and setParam changes only the pole and gain, so a new time acts on the running
// levels.
class StereoWidthOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::SplitPorts;
    static constexpr tshost::PortNames<2> kInputs{"l", "r"};
    static constexpr tshost::PortNames<1> kOutputs{"width"};

    // This scale keeps m * m + s * s equal to l * l + r * r. With l = 1 and r = 0 both powers are
    // 0.5 and the width settles at 0.5; with r = -l the mid is 0 and the width is 1.
    static constexpr double kSqrtHalf = 0.7071067811865475;
    static constexpr double kSilentPower = 1e-20;
    static constexpr float kSilentWidth = 0.5f;

    explicit StereoWidthOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { setTime(300.0); }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "timeMs") == 0 && std::isfinite(value)) setTime(value);
    }

    void reset() { mid_ = side_ = 0.0; }

    void process(const float* l, const float* r, float* out, int n) {
        if (!out) return;
        double pm = mid_, ps = side_;
        // One missing input counts as both missing: the averages fade by the same pole while the
        // output stays neutral.
        if (!l || !r) {
            for (int i = 0; i < n; ++i) {
                pm = dsp::flushDenormal(pole_ * pm);
                ps = dsp::flushDenormal(pole_ * ps);
            }
            std::fill_n(out, std::max(n, 0), kSilentWidth);
        } else {
            for (int i = 0; i < n; ++i) {
                const double m = (l[i] + static_cast<double>(r[i])) * kSqrtHalf;
                const double s = (l[i] - static_cast<double>(r[i])) * kSqrtHalf;
                pm = dsp::smoothPower(pm, m * m, pole_, gain_);
                ps = dsp::smoothPower(ps, s * s, pole_, gain_);
                const double total = pm + ps;
                // The floor also avoids dividing zero by zero.
                out[i] = total < kSilentPower ? kSilentWidth : static_cast<float>(ps / total);
            }
        }
        // A NaN or infinity would otherwise stay in the recursion across later blocks.
        dsp::clearIfNotFinite(pm, ps);
        mid_ = pm;
        side_ = ps;
    }

private:
    void setTime(double ms) {
        // The clamp would let a NaN through, so setParam rejects non-finite values first; 0
        // becomes 1 ms.
        pole_ = dsp::windowPole(std::clamp(ms, 1.0, 10000.0), sampleRate_);
        gain_ = 1.0 - pole_;
    }

    const double sampleRate_;
    double pole_ = 0.0, gain_ = 0.0;
    double mid_ = 0.0, side_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_stereoWidth(Registry& r) { registerOp<kelm::ops::StereoWidthOp_Rt>(r, "stereoWidth"); }
}  // namespace tshost
