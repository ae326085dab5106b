// Power-supply sag of a solid-state rectifier: the signal draws current from
// the reservoir capacitor, and the output gain follows its voltage.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/supply_sag.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PsuRectifierSagOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kFloorV = 1.0;

    explicit PsuRectifierSagOp_Rt(double sampleRate) : sampleRate_(sampleRate) { sag_.configure(rd_, c2_, sampleRate_); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (name[0] == 'R' && name[1] == 'D' && name[2] == '\0') {
            rd_ = std::clamp(value, 1.0, 100000.0);
            sag_.configure(rd_, c2_, sampleRate_);
        } else if (name[0] == 'C' && name[1] == '2' && name[2] == '\0') {
            c2_ = std::clamp(value, 1e-9, 0.01);
            sag_.configure(rd_, c2_, sampleRate_);
        } else if (name[0] == 'U' && name[1] == 'N' && name[2] == '\0') {
            un_ = std::clamp(value, 10.0, 1000.0);
        } else if (std::strcmp(name, "drawScale") == 0) {
            drawScale_ = std::clamp(value, 0.0, 10.0);
        } else if (std::strcmp(name, "amount") == 0) {
            amount_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_ = std::clamp(value, 0.0, 4.0);
        }
    }

    void reset() { volts_ = un_; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            volts_ = sag_.recharge(volts_, un_, std::max(n, 0), kFloorV);
            return;
        }
        const double un = un_, amount = amount_, invUn = 1.0 / un_;
        double v = volts_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            v = sag_.step(v, un, std::fabs(x) * drawScale_, kFloorV);
            double gain = 1.0 - amount + amount * v * invUn;
            double y = gain * x * trim_;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
        volts_ = std::isfinite(v) ? v : un;
    }

    double capacitorVolts() const { return volts_; }

private:
    const double sampleRate_;
    // parameters
    double rd_ = 500.0;
    double c2_ = 1e-4;
    double un_ = 450.0;
    double drawScale_ = 0.5;
    double amount_ = 0.5;
    double trim_ = 1.0;
    sat::ReservoirSag sag_;
    // state
    double volts_ = 450.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_psuRectifierSag(Registry& r) { registerOp<kelm::ops::PsuRectifierSagOp_Rt>(r, "psuRectifierSag"); }
}  // namespace tshost
