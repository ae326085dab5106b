// Band-limited impulse train: the closed-form sum of the M lowest harmonics
// (M odd, all below Nyquist), sin(M theta) / (M sin theta) with theta running
// over half a cycle per period. Peaks of 1 once per period, DC level 1/M, each
// harmonic at 2/M.
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class BlitOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit BlitOp_Rt(double sampleRate) : sampleRate_(sampleRate) { tuning_ = tuningFor(440.0); }

    // Both are stored unchecked: a NaN "freq" tunes to 0.01 Hz and a
    // non-finite "amp" is the gain.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = value;
            tuning_ = tuningFor(value);
        } else if (std::strcmp(name, "amp") == 0) {
            ampLinear_ = value;
        }
    }

    void reset() { theta_ = 0.0; }

    void process(const float* freqMod, float* out, int n) {
        if (!out) return;
        const double gain = ampLinear_;
        double theta = theta_;
        for (int i = 0; i < n; ++i) {
            const Tuning t = freqMod ? tuningFor(freqMod[i] + freqHz_) : tuning_;
            const double s = std::sin(theta);
            const double value = std::fabs(s) <= 1e-12 ? 1.0 : std::sin(t.harmonics * theta) / (t.harmonics * s);
            out[i] = static_cast<float>(value * gain);
            theta += t.step;
            if (theta >= dsp::kPi) theta -= dsp::kPi;
        }
        theta_ = theta;
    }

private:
    struct Tuning {
        double step;       // pi / period, radians per sample
        double harmonics;  // M = 2 floor(period / 2) + 1
    };

    // 0.01 Hz (NaN too) up to one Hz below Nyquist.
    Tuning tuningFor(double hz) const {
        const double f = std::min(hz > 0.01 ? hz : 0.01, 0.5 * sampleRate_ - 1.0);
        const double period = sampleRate_ / f;
        // M stays a whole number held in a double: no integer conversion needed.
        return {dsp::kPi / period, 2.0 * std::floor(0.5 * period) + 1.0};
    }

    const double sampleRate_;
    // parameters
    double freqHz_ = 440.0;
    double ampLinear_ = 1.0;
    Tuning tuning_{};
    // state
    double theta_ = 0.0;  // radians, 0 <= theta < pi
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_blit(Registry& r);
}
void tshost::ts_register_blit(Registry& r) { registerOp<kelm::ops::BlitOp_Rt>(r, "blit"); }
