// Scale and offset for modulation signals: out = in * scale + bias, with the
// identity setting passing the input through bit for bit.

#include <algorithm>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Keeps two settings that setParam limits and process reads once per block, so a change is heard
// from the next block, and no sample history is carried between blocks.
class ModScaleBiasOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kMaxMagnitude = 20000.0;

    explicit ModScaleBiasOp_Rt(double) {}

    void setParam(const char* name, double value) {
        // Limited to ±20000; a negative scale is allowed and inverts the signal.
        if (std::strcmp(name, "scale") == 0) dsp::setIfFinite(scale_, value, -kMaxMagnitude, kMaxMagnitude);
        else if (std::strcmp(name, "bias") == 0) dsp::setIfFinite(bias_, value, -kMaxMagnitude, kMaxMagnitude);
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        const double scale = scale_;
        const double bias = bias_;
        if (!in) {
            // An unconnected input counts as zero, so only the bias is left: bias 0.25 gives a
            // constant 0.25.
            std::fill_n(out, n, static_cast<float>(bias));
        } else if (scale == 1.0 && bias == 0.0) {
            // In-place calls already hold the result, and memcpy must not be given overlapping
            // buffers.
            if (out != in) std::memcpy(out, in, sizeof(float) * n);
        } else {
            for (int i = 0; i < n; ++i) out[i] = static_cast<float>(in[i] * scale + bias);
        }
    }

private:
    double scale_ = 1.0;
    double bias_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_modScaleBias(Registry& r) { registerOp<kelm::ops::ModScaleBiasOp_Rt>(r, "modScaleBias"); }
}  // namespace tshost
