// Clamps to [lo, hi]. The lower test comes first, so with lo above hi inputs
// below lo give lo and every other input gives hi. NaN passes through.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class ClampOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit ClampOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "lo") == 0) lo_ = value;
        else if (std::strcmp(name, "hi") == 0) hi_ = value;
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        const double lo = lo_;
        const double hi = hi_;
        if (!in) {
            std::fill_n(out, n, static_cast<float>(clampOne(0.0, lo, hi)));
            return;
        }
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(clampOne(in[i], lo, hi));
    }

private:
    // Not std::clamp: the order of the tests is part of the behaviour when lo > hi.
    static double clampOne(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

    double lo_ = -1.0;
    double hi_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_clamp(Registry& r) { registerOp<kelm::ops::ClampOp_Rt>(r, "clamp"); }
}  // namespace tshost
