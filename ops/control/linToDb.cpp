// Reads a linear gain minus one (0 unity, -1 silence, the gain-reduction
// convention of "gain"'s modulation input) and writes it in dB, floored.

#include <algorithm>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class LinToDbOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit LinToDbOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "floorDb") == 0) {
            if (dsp::setIfFinite(floorDb_, value, -120.0, 0.0)) floorLinear_ = dsp::dbToGain(floorDb_);
        } else if (std::strcmp(name, "offsetDb") == 0) {
            dsp::setIfFinite(offsetDb_, value, -48.0, 48.0);
        }
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        const double offsetDb = offsetDb_;
        if (!in) {
            std::fill_n(out, n, static_cast<float>(offsetDb));
            return;
        }
        const double floorDb = floorDb_;
        const double floorLinear = floorLinear_;
        for (int i = 0; i < n; ++i) {
            const double gainLinear = in[i] + 1.0;
            const double db = gainLinear <= floorLinear ? floorDb : dsp::gainToDb(gainLinear);
            out[i] = static_cast<float>(db + offsetDb);
        }
    }

private:
    double floorDb_ = -60.0;
    double offsetDb_ = 0.0;
    // 0.001 rather than 10^(-60/20) computed, so the default floor is exact.
    double floorLinear_ = 0.001;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_linToDb(Registry& r) { registerOp<kelm::ops::LinToDbOp_Rt>(r, "linToDb"); }
}  // namespace tshost
