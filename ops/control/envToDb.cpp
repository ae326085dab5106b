// Envelope to gain: a 0 .. 1 envelope mapped linearly onto minDb .. maxDb (and
// exact silence at or below 1e-6), or in decibel mode a level in dB limited to
// that range, returned as linear gain.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class EnvToDbOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"env"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"curve", {0, 1}}}};

    static constexpr double kSilentEnvelope = 1e-6;

    explicit EnvToDbOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "minDb") == 0) minDb_ = std::clamp(value, -140.0, 0.0);
        else if (std::strcmp(name, "maxDb") == 0) maxDb_ = std::clamp(value, -24.0, 0.0);
        else if (std::strcmp(name, "curve") == 0) dbMode_ = std::trunc(value) == 1.0;
    }

    // A non-finite envelope runs through the formula unchecked (NaN stays NaN).
    void process(const float* env, float* out, int n) {
        if (!out) return;
        const double minDb = minDb_, maxDb = maxDb_;
        if (!env) {
            const auto floor = static_cast<float>(dsp::dbToGainExp(minDb));
            for (int i = 0; i < n; ++i) out[i] = floor;
        } else if (dbMode_) {
            for (int i = 0; i < n; ++i) {
                const double x = env[i];
                const double v = x < minDb ? minDb : x > maxDb ? maxDb : x;
                out[i] = static_cast<float>(dsp::dbToGainExp(v));
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const double x = env[i];
                out[i] = x <= kSilentEnvelope
                             ? 0.0f
                             : static_cast<float>(dsp::dbToGainExp(minDb + (maxDb - minDb) * std::min(x, 1.0)));
            }
        }
    }

private:
    double minDb_ = -96.0;
    double maxDb_ = 0.0;
    bool dbMode_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_envToDb(Registry& r) { registerOp<kelm::ops::EnvToDbOp_Rt>(r, "envToDb"); }
}  // namespace tshost
