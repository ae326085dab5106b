// Bit-depth reduction: y = round(x q) / q with q = 2^(bits - 1), halves away
// from zero, no clamp; 0 bits (also any bad depth) passes the input through.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class BitcrushOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxBits = 16;
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"bits", tshost::WholeNumbers{0, kMaxBits}}}};

    explicit BitcrushOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "bits") != 0) return;
        // The bounds reach one past 0 to 16 on both sides, so an out-of-range depth stays
        // recognisable and becomes a bypass instead of the nearest legal depth: 20 gives 0, not
        // 16.
        int64_t bits = dsp::roundToInt(value, -1, kMaxBits + 1, 0);
        bits_ = (bits < 0 || bits > kMaxBits) ? 0 : static_cast<int>(bits);
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        // Depth 0 has to leave here, since the formula below would make q = 0.5, a grid of step 2.
        if (bits_ == 0) {
            if (out != in) std::copy_n(in, std::max(n, 0), out);
            return;
        }
        // At 3 bits q is 4, so 0.3 becomes round(1.2) / 4 = 0.25. As q is a power of two, its
        // reciprocal is exact and multiplying by it equals dividing.
        const double q = std::ldexp(1.0, bits_ - 1);
        const double invQ = 1.0 / q;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(std::round(in[i] * q) * invQ);
    }

private:
    int bits_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_bitcrush(Registry& r) { registerOp<kelm::ops::BitcrushOp_Rt>(r, "bitcrush"); }
}  // namespace tshost
