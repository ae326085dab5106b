// Logistic map x <- r x (1 - x), one new value per hold period of
// sampleRate / "freq" samples; unipolar 0 .. 1 or bipolar -1 .. 1.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ChaosOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    explicit ChaosOp_Rt(double sampleRate) : sampleRate_(static_cast<float>(sampleRate)) { setFreq(100.0f); }

    // Parameters are single precision; a value not finite there is dropped.
    void setParam(const char* name, double value) {
        const auto v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (name[0] == 'r' && name[1] == '\0') r_ = std::clamp(v, 2.5f, 4.0f);
        else if (name[0] == 'y' && name[1] == '0' && name[2] == '\0') y0_ = std::clamp(v, 0.001f, 0.999f);
        else if (std::strcmp(name, "freq") == 0) setFreq(std::clamp(v, 0.01f, 24000.0f));
        else if (std::strcmp(name, "mode") == 0) bipolar_ = std::trunc(v) == 1.0f;
        else if (std::strcmp(name, "level") == 0) level_ = std::clamp(v, 0.0f, 1.0f);
    }

    void reset() {
        logisticX_ = y0_;
        holdCount_ = 0;
    }

    void process(float* out, int n) {
        if (!out || n < 1) return;
        const double r = r_, level = level_;
        for (int i = 0; i < n; ++i) {
            if (holdCount_ <= 0) {
                logisticX_ = (logisticX_ * r) * (1.0 - logisticX_);
                holdCount_ = holdLength_;
            }
            out[i] = static_cast<float>(bipolar_ ? (2.0 * logisticX_ - 1.0) * level : logisticX_ * level);
            --holdCount_;
        }
    }

private:
    // The running hold is not shortened; the next one takes the new length.
    void setFreq(float freq) {
        holdLength_ = static_cast<int>(dsp::roundToInt(sampleRate_ / freq, 1, dsp::kIntMax, 1));
    }

    const float sampleRate_;
    // parameters
    float r_ = 3.99f;
    float y0_ = 0.5f;
    bool bipolar_ = true;
    float level_ = 1.0f;
    // state
    double logisticX_ = 0.5;
    int holdCount_ = 0;
    int holdLength_ = 480;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_chaos(Registry& r) { registerOp<kelm::ops::ChaosOp_Rt>(r, "chaos"); }
}  // namespace tshost
