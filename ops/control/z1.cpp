// One-sample delay (latency 1): the last input sample of a block is the first
// output sample of the next.

#include <algorithm>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Z1Op_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit Z1Op_Rt(double) {}
    void setParam(const char*, double) {}
    void reset() { prevSample_ = 0.0; }
    int latency() const { return 1; }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        const double first = prevSample_;
        if (in) {
            prevSample_ = dsp::flushDenormal(static_cast<double>(in[n - 1]));
            // memmove: the input may be the output buffer itself.
            std::memmove(out + 1, in, sizeof(float) * (n - 1));
        } else {
            prevSample_ = 0.0;
            std::fill_n(out + 1, n - 1, 0.0f);
        }
        out[0] = static_cast<float>(first);
    }

private:
    double prevSample_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_z1(Registry& r) { registerOp<kelm::ops::Z1Op_Rt>(r, "z1"); }
}  // namespace tshost
