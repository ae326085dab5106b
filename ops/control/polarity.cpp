// Polarity switch: flips the sign bit of every sample (0 becomes -0, a NaN keeps
// its payload), or copies the input.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class PolarityOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"invert", {0, 1}}}};

    explicit PolarityOp_Rt(double) {}

    // Any finite non-zero value inverts (0.3 and -1 both do); 0, infinities and
    // NaN leave the signal upright.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "invert") == 0) invert_ = std::isfinite(value) && value != 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        if (!in) {
            std::fill_n(out, n, 0.0f);
        } else if (invert_) {
            for (int i = 0; i < n; ++i) out[i] = -in[i];
        } else if (out != in) {
            std::memcpy(out, in, sizeof(float) * n);
        }
    }

private:
    bool invert_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_polarity(Registry& r) { registerOp<kelm::ops::PolarityOp_Rt>(r, "polarity"); }
}  // namespace tshost
