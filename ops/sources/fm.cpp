// Two-operator FM voice: a sine modulator at "modRatio" times the carrier
// frequency adds "modIndex" radians of phase to a sine carrier.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class FmOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"freqMod", "idxMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit FmOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "carrierFreq") == 0) {
            carrierFreq_ = tables::oscHz(value, sampleRate_);
        } else if (std::strcmp(name, "modRatio") == 0) {
            modRatio_ = std::isfinite(value) ? std::clamp(value, -64.0, 64.0) : 1.0;
        } else if (std::strcmp(name, "modIndex") == 0) {
            modIndex_ = std::isfinite(value) ? std::clamp(value, -100.0, 100.0) : 0.0;
        } else if (std::strcmp(name, "amp") == 0) {
            amp_ = value;  // unchecked, by design
        }
    }

    void reset() {
        carrierPhase_ = 0.0;
        modPhase_ = 0.0;
    }

    // The index input is added unclamped, by design.
    void process(const float* freqMod, const float* idxMod, float* out, int n) {
        if (!out) return;
        const double radPerHz = dsp::kTwoPi / sampleRate_;
        double carrier = carrierPhase_, modulator = modPhase_;
        for (int i = 0; i < n; ++i) {
            const double f = freqMod ? tables::oscHz(freqMod[i] + carrierFreq_, sampleRate_) : carrierFreq_;
            const double index = idxMod ? modIndex_ + idxMod[i] : modIndex_;
            out[i] = static_cast<float>(std::sin(carrier + index * std::sin(modulator)) * amp_);
            // A modulator step can be many cycles ("modRatio" 64): wrap whole.
            carrier = tables::wrapRadians(carrier + f * radPerHz);
            modulator = tables::wrapRadians(modulator + f * modRatio_ * radPerHz);
        }
        carrierPhase_ = tables::flushTiny(carrier);
        modPhase_ = tables::flushTiny(modulator);
    }

private:
    const double sampleRate_;
    double carrierFreq_ = 440.0;
    double modRatio_ = 1.0;
    double modIndex_ = 1.0;
    double amp_ = 1.0;
    double carrierPhase_ = 0.0;
    double modPhase_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_fm(Registry& r);
}
void tshost::ts_register_fm(Registry& r) { registerOp<kelm::ops::FmOp_Rt>(r, "fm"); }
