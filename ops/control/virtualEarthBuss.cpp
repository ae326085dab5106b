// Analog summing bus: the inputs are summed and the bus loses a small, fixed
// level per channel beyond the first, as a virtual-earth mixer's feedback
// network does. The loss depends on the bus's channel count, not on how many
// inputs are connected.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class VirtualEarthBussOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<4> kInputs{"in0", "in1", "in2", "in3"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxChannels = 32;
    static constexpr tshost::SelectorParams<1> kSelectorParams{
        {{"numChannels", tshost::WholeNumbers{1, kMaxChannels}}}};

    explicit VirtualEarthBussOp_Rt(double) { updateGain(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "numChannels") == 0) {
            channelCount_ = static_cast<int>(dsp::roundToInt(value, 1, kMaxChannels, channelCount_));
            updateGain();
        } else if (std::strcmp(name, "shiftDbPerChannel") == 0) {
            shiftDbPerChannel_ = std::clamp(value, -0.5, 0.0);
            updateGain();
        }
    }

    void process(const float* const* in, float* const* out, int n) {
        float* dst = out[0];
        if (!dst) return;
        const float* sources[4];
        int count = 0;
        for (int p = 0; p < 4; ++p)
            if (in[p]) sources[count++] = in[p];
        if (count == 0) {
            std::fill_n(dst, std::max(n, 0), 0.0f);
            return;
        }
        const double busGain = busGain_;
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int s = 0; s < count; ++s) sum += sources[s][i];
            dst[i] = static_cast<float>(sum * busGain);
        }
    }

private:
    void updateGain() { busGain_ = dsp::dbToGain((channelCount_ - 1) * shiftDbPerChannel_); }

    int channelCount_ = 4;
    double shiftDbPerChannel_ = -0.01;
    double busGain_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_virtualEarthBuss(Registry& r) {
    registerOp<kelm::ops::VirtualEarthBussOp_Rt>(r, "virtualEarthBuss");
}
}  // namespace tshost
