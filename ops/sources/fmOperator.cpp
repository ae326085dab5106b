// One FM operator with self-feedback (the mean of its last two outputs),
// chained in a graph through its phase-modulation input (radians).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class FmOperatorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"phaseMod", "levelMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit FmOperatorOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    // A non-finite value is dropped whatever the name.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0) {
            freq_ = std::clamp(value, 0.01, 20000.0);
        } else if (std::strcmp(name, "ratio") == 0) {
            ratio_ = std::clamp(value, 0.01, 32.0);
        } else if (std::strcmp(name, "feedback") == 0) {
            feedback_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "level") == 0) {
            level_ = std::clamp(value, 0.0, 4.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trimDb_ = std::clamp(value, -24.0, 12.0);
        }
    }

    void reset() {
        phase_ = 0.0;
        fb1_ = 0.0;
        fb2_ = 0.0;
    }

    // "phaseMod" is added unchecked, by design; a non-finite "levelMod" sample counts as 1.
    void process(const float* phaseMod, const float* levelMod, float* out, int n) {
        if (!out) return;
        const double w = dsp::kTwoPi * freq_ * ratio_ / sampleRate_;
        const double g = std::pow(10.0, trimDb_ / 20.0);
        const double k = 0.5 * feedback_;
        double phase = phase_, fb1 = fb1_, fb2 = fb2_;
        for (int i = 0; i < n; ++i) {
            double arg = phase + k * (fb1 + fb2);
            if (phaseMod) arg += phaseMod[i];
            double v = std::sin(arg) * level_;
            if (levelMod && std::isfinite(levelMod[i])) v *= levelMod[i];
            out[i] = static_cast<float>(g * v);
            fb2 = fb1;
            fb1 = std::fabs(v) < 1e-30 ? 0.0 : v;
            phase = tables::wrapRadians(phase + w);  // "ratio" 32 at 20 kHz steps many cycles
        }
        phase_ = phase;
        fb1_ = fb1;
        fb2_ = fb2;
        // A non-finite "phaseMod" or "levelMod" product can leave NaN in the feedback history.
        if (!std::isfinite(fb1_ + fb2_)) {
            fb1_ = 0.0;
            fb2_ = 0.0;
        }
    }

private:
    const double sampleRate_;
    double freq_ = 440.0;
    double ratio_ = 1.0;
    double feedback_ = 0.0;
    double level_ = 1.0;
    double trimDb_ = 0.0;
    double phase_ = 0.0;
    double fb1_ = 0.0;
    double fb2_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_fmOperator(Registry& r);
}
void tshost::ts_register_fmOperator(Registry& r) { registerOp<kelm::ops::FmOperatorOp_Rt>(r, "fmOperator"); }
