// Bare rectifier: |x| or x^2 for a graph that smooths the level with other ops.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns each input sample into a level without a sign, using the law that setParam() last
// selected. The mode is the only thing kept between calls, so there is no signal history to reset
// and block length does not affect the result.
class DetectorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"det"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    explicit DetectorOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "mode") == 0) square_ = dsp::switchOn(value);
    }

    void process(const float* in, float* det, int n) {
        if (!det || n < 1) return;
        if (!in) {
            // An unconnected input reads as level zero, so the output buffer does not keep stale
            // data.
            std::fill_n(det, n, 0.0f);
        } else if (square_) {
            // Squaring doubles the level in dB: 0.1 (-20 dB) becomes 0.01 (-40 dB).
            for (int i = 0; i < n; ++i) det[i] = in[i] * in[i];
        } else {
            for (int i = 0; i < n; ++i) det[i] = std::fabs(in[i]);
        }
    }

private:
    [[maybe_unused]] const double sampleRate_;  // stored only
    bool square_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_detector(Registry& r) { registerOp<kelm::ops::DetectorOp_Rt>(r, "detector"); }
}  // namespace tshost
