// Memoryless transformer core on the Langevin magnetisation curve, with a DC
// bias that makes it asymmetric (even harmonics); the bias offset L(bias) is
// subtracted so silence stays silent. Parameters and samples are single
// precision; L is evaluated in double, since in float coth z - 1/z cancels
// to nothing for small z and would gate quiet passages.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TransformerSimOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit TransformerSimOp_Rt(double /*sampleRate: the curve is memoryless*/) {}

    void setParam(const char* name, double value) {
        if (!name) return;
        float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "drive") == 0) {
            drive_ = std::clamp(v, 0.01f, 100.0f);
        } else if (std::strcmp(name, "bias") == 0) {
            bias_ = std::clamp(v, -10.0f, 10.0f);
            biasOffset_ = sat::langevin(bias_);
        } else if (std::strcmp(name, "output") == 0) {
            output_ = std::clamp(v, 0.0f, 10.0f);
        }
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double drive = drive_, bias = bias_, output = output_, offset = biasOffset_;
        for (int i = 0; i < n; ++i) {
            double z = in[i] * drive + bias;
            out[i] = dsp::flushDenormal(static_cast<float>((sat::langevin(z) - offset) * output));
        }
    }

private:
    float drive_ = 1.0f;
    float bias_ = 0.0f;
    float output_ = 3.0f;
    double biasOffset_ = 0.0;  // L(bias)
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_transformerSim(Registry& r) { registerOp<kelm::ops::TransformerSimOp_Rt>(r, "transformerSim"); }
}  // namespace tshost
