// Multiplies by a constant factor. The two common factors are exact: 1 copies
// the input bit for bit and 0 writes +0 (also for NaN and -0 inputs).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class ScaleByOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit ScaleByOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (name[0] == 'k' && name[1] == '\0') factor_ = std::isfinite(value) ? value : 1.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        if (!in || factor_ == 0.0) {
            std::fill_n(out, n, 0.0f);
        } else if (factor_ == 1.0) {
            if (out != in) std::memcpy(out, in, sizeof(float) * n);
        } else {
            const double k = factor_;
            for (int i = 0; i < n; ++i) out[i] = static_cast<float>(in[i] * k);
        }
    }

private:
    double factor_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_scaleBy(Registry& r) { registerOp<kelm::ops::ScaleByOp_Rt>(r, "scaleBy"); }
}  // namespace tshost
