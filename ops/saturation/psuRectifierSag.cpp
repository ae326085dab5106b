// Power-supply sag of a solid-state rectifier: the signal draws current from
// the reservoir capacitor, and the output gain follows its voltage.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/supply_sag.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// The capacitor voltage is the only audio state: process moves it sample by sample and stores it
// at block end, reset refills it to the supply voltage, and setParam leaves it where it is.
class PsuRectifierSagOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kFloorV = 1.0;

    explicit PsuRectifierSagOp_Rt(double sampleRate) : sampleRate_(sampleRate) { supply_.configure(sampleRate_); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        // The supply circuit is offered each name first; only names it declines reach amount and
        // trim.
        if (supply_.setParam(name, value, sampleRate_)) return;
        if (std::strcmp(name, "amount") == 0) {
            amount_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_ = std::clamp(value, 0.0, 4.0);
        }
    }

    void reset() { volts_ = supply_.un; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            // Silence draws no current, so the capacitor still recharges for these n samples;
            // otherwise the next block would start as sagged as the last one ended.
            volts_ = supply_.sag.recharge(volts_, supply_.un, std::max(n, 0), kFloorV);
            return;
        }
        const double un = supply_.un, amount = amount_, invUn = 1.0 / un;
        double v = volts_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            // The voltage is stepped before the gain is taken, so a sample's own draw counts
            // toward its own gain. The magnitude is used, so both polarities load the supply
            // alike.
            v = supply_.sag.step(v, un, std::fabs(x) * supply_.drawScale, kFloorV);
            // Blends unity gain with v / un: at amount 0.5 with 405 V left of 450 V it is 0.5 +
            // 0.5 * 0.9 = 0.95.
            double gain = 1.0 - amount + amount * v * invUn;
            double y = gain * x * trim_;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
        // A non-finite voltage is not carried into the next block; the capacitor restarts full.
        volts_ = std::isfinite(v) ? v : un;
    }

    double capacitorVolts() const { return volts_; }

private:
    const double sampleRate_;
    // parameters
    sat::SupplyCircuit supply_{500.0, 1e-4, 450.0, 0.5};
    double amount_ = 0.5;
    double trim_ = 1.0;
    // state
    double volts_ = 450.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_psuRectifierSag(Registry& r) { registerOp<kelm::ops::PsuRectifierSagOp_Rt>(r, "psuRectifierSag"); }
}  // namespace tshost
