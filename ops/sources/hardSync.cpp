// Hard-synced saw: a slave saw whose phase is scaled by "softness" each time
// the master phase wraps (0 restarts it, 1 only pauses it for that sample).
// The slave's own wrap is polyBLEP-corrected; the reset by the master is left
// uncorrected, as in the modelled oscillator.
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class HardSyncOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit HardSyncOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)),
          pitchGlide_(dsp::onePoleCoeff(0.03, sampleRate_)),
          gainGlide_(dsp::onePoleCoeff(0.02, sampleRate_)) {
        smoothed_ = target_;
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "masterFreq") == 0) {
            dsp::setIfFinite(target_.masterHz, value, 20.0, 4000.0);
        } else if (std::strcmp(name, "slaveFreq") == 0) {
            dsp::setIfFinite(target_.slaveHz, value, 20.0, 12000.0);
        } else if (std::strcmp(name, "softness") == 0) {
            dsp::setIfFinite(target_.softness, value, 0.0, 1.0);
        } else if (std::strcmp(name, "output") == 0) {
            double db = 0.0;
            if (dsp::setIfFinite(db, value, -24.0, 24.0)) target_.gain = dsp::dbToGain(db);
        }
    }

    void reset() {
        masterPhase_ = slavePhase_ = 0.0;
        smoothed_ = target_;
    }

    void process(float* out, int n) {
        if (!out) return;
        Controls s = smoothed_;
        double master = masterPhase_, slave = slavePhase_;
        for (int i = 0; i < n; ++i) {
            s.masterHz += (target_.masterHz - s.masterHz) * pitchGlide_;
            s.gain += (target_.gain - s.gain) * gainGlide_;
            s.softness += (target_.softness - s.softness) * pitchGlide_;
            s.slaveHz += (target_.slaveHz - s.slaveHz) * pitchGlide_;

            const double next = master + s.masterHz / sampleRate_;
            const double dt = s.slaveHz / sampleRate_;
            if (next >= 1.0) {
                slave *= s.softness;
            } else {
                slave += dt;
                if (slave >= 1.0) slave -= 1.0;
            }
            const double y = (2.0 * slave - 1.0 - dsp::polyBlepResidual(slave, dt)) * s.gain;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
            master = next >= 1.0 ? next - 1.0 : next;
        }
        smoothed_ = s;
        masterPhase_ = master;
        slavePhase_ = slave;
    }

private:
    struct Controls {
        double masterHz = 110.0;
        double slaveHz = 220.0;
        double softness = 0.0;
        double gain = 1.0;
    };

    const double sampleRate_;
    const double pitchGlide_;  // 30 ms for the frequencies and softness
    const double gainGlide_;   // 20 ms for the output gain
    // parameters
    Controls target_;
    // state
    Controls smoothed_;
    double masterPhase_ = 0.0, slavePhase_ = 0.0;  // cycles
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_hardSync(Registry& r);
}
void tshost::ts_register_hardSync(Registry& r) { registerOp<kelm::ops::HardSyncOp_Rt>(r, "hardSync"); }
