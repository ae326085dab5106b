// Transient shaper without a threshold: a fast and a slow envelope of |x|; the
// relative rise (f - s)/s adds attack gain, the relative fall adds sustain
// gain; the gain is held to 0..8 and blended equal-power with the dry signal.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Tracks the absolute value of the input with two envelopes that have their own rise times but
// share one release, and scales each sample by their difference relative to the slow one. setParam
// turns times into coefficients at once; process only reads them and carries the two envelope
// levels from call to call. A changed setting therefore acts from the start of the next call,
// without a glide.
class TransientOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kMaxGain = 8.0;

    explicit TransientOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        // NaN and infinity are dropped here and the last setting stays; std::clamp would pass a
        // NaN on.
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "attackAmount") == 0) {
            attackAmount_ = std::clamp(value, -1.0, 1.0);
        } else if (std::strcmp(name, "sustainAmount") == 0) {
            sustainAmount_ = std::clamp(value, -1.0, 1.0);
        } else if (std::strcmp(name, "fastMs") == 0) {
            fastPole_ = pole(std::clamp(value, 0.1, 20.0));
        } else if (std::strcmp(name, "slowMs") == 0) {
            slowPole_ = pole(std::clamp(value, 1.0, 200.0));
        } else if (std::strcmp(name, "releaseMs") == 0) {
            releasePole_ = pole(std::clamp(value, 1.0, 2000.0));
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() { fast_ = slow_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const dsp::MixGains mix = dsp::equalPowerMix(mix_);
        double f = fast_, s = slow_;
        for (int i = 0; i < n; ++i) {
            // A null input runs as silence, so the envelopes still move; a null output returns
            // earlier and leaves them untouched.
            const double x = in ? static_cast<double>(in[i]) : 0.0;
            const double a = std::fabs(x);
            f = dsp::flushDenormal(dsp::followBlend(f, a, dsp::riseOrFall(f, a, fastPole_, releasePole_)));
            s = dsp::flushDenormal(dsp::followBlend(s, a, dsp::riseOrFall(s, a, slowPole_, releasePole_)));
            const double d = f - s;
            // Dividing by s makes the gain follow relative change: f = 0.3, s = 0.1 and
            // attackAmount_ = 1 give about 1 + 0.2 / 0.1 = 3. The 1e-6 keeps the division defined
            // when s is zero, and the lower limit stops a negative amount from inverting the
            // signal.
            const double g = std::clamp(1.0 + attackAmount_ * std::max(d, 0.0) / (s + 1e-6) +
                                            sustainAmount_ * std::max(-d, 0.0) / (s + 1e-6),
                                        0.0, kMaxGain);
            out[i] = static_cast<float>(x * mix.dry + g * x * mix.wet);
        }
        // A NaN or infinite envelope restarts from zero, so it cannot carry into the next call.
        fast_ = std::isfinite(f) ? f : 0.0;
        slow_ = std::isfinite(s) ? s : 0.0;
    }

private:
    double pole(double ms) const { return dsp::followerCoeff(ms / 1000.0, sampleRate_); }

    // Must stay declared above the pole fields, whose initialisers read it through pole().
    const double sampleRate_;
    // parameters
    double attackAmount_ = 0.0;
    double sustainAmount_ = 0.0;
    double mix_ = 1.0;
    // coefficients
    double fastPole_ = pole(1.0);
    double slowPole_ = pole(30.0);
    double releasePole_ = pole(300.0);
    // state
    double fast_ = 0.0, slow_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_transient(Registry& r) { registerOp<kelm::ops::TransientOp_Rt>(r, "transient"); }
}  // namespace tshost
