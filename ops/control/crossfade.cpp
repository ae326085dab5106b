// Equal-power crossfade between "a" and "b"; a position change takes effect at
// the next block without a ramp.

#include <algorithm>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class CrossfadeOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"a", "b"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit CrossfadeOp_Rt(double) { updateGains(); }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "position") == 0 && dsp::setIfFinite(position_, value, 0.0, 1.0)) updateGains();
    }

    // Single precision: the gains are converted to float once per block.
    void process(const float* a, const float* b, float* out, int n) {
        if (!out) return;
        const float gainA = static_cast<float>(gainA_);
        const float gainB = static_cast<float>(gainB_);
        if (a && b) {
            for (int i = 0; i < n; ++i) out[i] = a[i] * gainA + b[i] * gainB;
        } else if (a) {
            for (int i = 0; i < n; ++i) out[i] = a[i] * gainA;
        } else if (b) {
            for (int i = 0; i < n; ++i) out[i] = b[i] * gainB;
        } else {
            std::fill_n(out, std::max(n, 0), 0.0f);
        }
    }

private:
    void updateGains() {
        const dsp::MixGains g = dsp::equalPowerMix(position_);
        gainA_ = g.dry;
        gainB_ = g.wet;
    }

    double position_ = 0.5;  // 0: all "a", 1: all "b"
    double gainA_ = 0.0;
    double gainB_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_crossfade(Registry& r) { registerOp<kelm::ops::CrossfadeOp_Rt>(r, "crossfade"); }
}  // namespace tshost
