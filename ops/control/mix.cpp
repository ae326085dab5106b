// Dry/wet blend, linear or equal-power. A gain change ramps linearly across the
// next block so that moving "amount" does not click.

#include <algorithm>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class MixOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"dry", "wet"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"law", {0, 1}}}};

    explicit MixOp_Rt(double) {}

    // "amount" is clamped but not filtered: a NaN is stored and makes the output
    // NaN until a finite amount arrives. "law" is stored as given.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "amount") == 0) {
            amount_ = std::clamp(value, 0.0, 1.0);
            updateGains();
        } else if (std::strcmp(name, "law") == 0) {
            law_ = value;
            updateGains();
        }
    }

    // The next block starts on the target gains, without a ramp.
    void reset() {
        prevDryGain_ = kNoBlockYet;
        prevWetGain_ = kNoBlockYet;
    }

    void process(const float* dry, const float* wet, float* out, int n) {
        if (!out) return;
        const bool fresh = prevDryGain_ < 0.0;
        double gD = fresh ? dryGain_ : prevDryGain_;
        double gW = fresh ? wetGain_ : prevWetGain_;
        const double steps = std::max(n, 1);
        const double stepD = (dryGain_ - gD) / steps;
        const double stepW = (wetGain_ - gW) / steps;
        if (stepD == 0.0 && stepW == 0.0) {
            // On target: adding a zero step changes nothing, so the gains are fixed
            // and the loop has no carried dependency.
            if (dry && wet) {
                for (int i = 0; i < n; ++i) out[i] = static_cast<float>(dry[i] * gD + wet[i] * gW);
            } else if (dry) {
                for (int i = 0; i < n; ++i) out[i] = static_cast<float>(dry[i] * gD);
            } else if (wet) {
                for (int i = 0; i < n; ++i) out[i] = static_cast<float>(wet[i] * gW);
            } else {
                std::fill_n(out, std::max(n, 0), 0.0f);
            }
        } else if (dry && wet) {
            for (int i = 0; i < n; ++i) {
                gD += stepD;
                gW += stepW;
                out[i] = static_cast<float>(dry[i] * gD + wet[i] * gW);
            }
        } else if (dry) {
            for (int i = 0; i < n; ++i) {
                gD += stepD;
                out[i] = static_cast<float>(dry[i] * gD);
            }
        } else if (wet) {
            for (int i = 0; i < n; ++i) {
                gW += stepW;
                out[i] = static_cast<float>(wet[i] * gW);
            }
        } else {
            std::fill_n(out, std::max(n, 0), 0.0f);
        }
        // The targets count as reached even when nothing was connected.
        prevDryGain_ = dryGain_;
        prevWetGain_ = wetGain_;
    }

private:
    static constexpr double kNoBlockYet = -1.0;

    void updateGains() {
        if (dsp::switchOn(law_)) {
            const dsp::MixGains g = dsp::equalPowerMix(amount_);
            dryGain_ = g.dry;
            wetGain_ = g.wet;
        } else {
            dryGain_ = 1.0 - amount_;
            wetGain_ = amount_;
        }
    }

    // parameters
    double amount_ = 0.5;
    double law_ = 0.0;  // below 0.5 (or NaN): linear; 0.5 and above: equal power
    double dryGain_ = 0.5;
    double wetGain_ = 0.5;
    // state: the gains the last block ended on
    double prevDryGain_ = kNoBlockYet;
    double prevWetGain_ = kNoBlockYet;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_mix(Registry& r) { registerOp<kelm::ops::MixOp_Rt>(r, "mix"); }
}  // namespace tshost
