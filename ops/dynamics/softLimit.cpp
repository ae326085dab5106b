// Stateless soft limiter: the rational tanh curve scaled to the threshold T,
// its argument limited to +-3 where the curve reaches +-T exactly, so the
// output never exceeds T.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SoftLimitOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};

    explicit SoftLimitOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    // A non-finite threshold would make every output invalid, so it is ignored.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "threshold") == 0 && std::isfinite(value)) threshold_ = std::max(value, 0.01);
    }

    void process(const float* in, float* out, float* gr, int n) {
        if (!out || n < 1) return;
        if (!in) {
            std::fill_n(out, n, 0.0f);
            if (gr) std::fill_n(gr, n, 0.0f);
            return;
        }
        const double t = threshold_, inverse = 1.0 / threshold_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double v = std::clamp(x * inverse, -3.0, 3.0);
            const double v2 = v * v;
            const double y = (v2 + 27.0) * (t * v) / (9.0 * v2 + 27.0);
            out[i] = static_cast<float>(y);
            if (gr) gr[i] = static_cast<float>(x == 0.0 ? 0.0 : std::clamp(y / x - 1.0, -1.0, 0.0));
        }
    }

private:
    [[maybe_unused]] const double sampleRate_;  // stored only
    double threshold_ = 0.95;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_softLimit(Registry& r) { registerOp<kelm::ops::SoftLimitOp_Rt>(r, "softLimit"); }
}  // namespace tshost
