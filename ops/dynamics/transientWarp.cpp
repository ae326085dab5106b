// Transient shaper on the absolute difference of a fast and a slow envelope:
// t = min(1, 4 max(f - s, 0)) weighs the attack gain against the sustain gain.
// Parameters are stored raw and cleaned at every call; "stretchFactor"
// lengthens the slow envelope up to four times.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Crossfades each sample between two gains according to how far a fast envelope of its absolute
// value stands above a slow one. setParam only stores numbers; process cleans them and derives the
// coefficients and gains once per call, so a change acts from the next call on, without a glide.
// Between calls only the two envelope levels carry signal history, and reset clears those but
// keeps the settings.
class TransientWarpOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit TransientWarpOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "fastMs") == 0) raw_.fastMs = value;
        else if (std::strcmp(name, "slowMs") == 0) raw_.slowMs = value;
        else if (std::strcmp(name, "attackBoost") == 0) raw_.attackBoostDb = value;
        else if (std::strcmp(name, "sustainBoost") == 0) raw_.sustainBoostDb = value;
        else if (std::strcmp(name, "stretchFactor") == 0) raw_.stretch = value;
        else if (std::strcmp(name, "mix") == 0) raw_.mix = value;
        else if (std::strcmp(name, "output") == 0) raw_.outputDb = value;
    }

    void reset() { fast_ = slow_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double stretch = clean(raw_.stretch, 0.0, 0.0, 1.0);
        const double fastMs = clean(raw_.fastMs, 5.0, 1.0, 20.0);
        // The range is applied before the stretch: 80 ms at a stretch of 0.5 becomes 80 * 2.5 =
        // 200 ms, and 500 ms at full stretch reaches 2000 ms.
        const double slowMs = clean(raw_.slowMs, 80.0, 20.0, 500.0) * (1.0 + 3.0 * stretch);
        const double fastRise = pole(fastMs), fastFall = pole(10.0 * fastMs);
        // The fall time is derived from the stretched slowMs, so stretching lengthens both
        // directions.
        const double slowRise = pole(slowMs), slowFall = pole(5.0 * slowMs);
        const double attackGain = dsp::dbToGain(clean(raw_.attackBoostDb, 0.0, -24.0, 24.0));
        const double sustainGain = dsp::dbToGain(clean(raw_.sustainBoostDb, 0.0, -24.0, 24.0));
        const double outputGain = dsp::dbToGain(clean(raw_.outputDb, 0.0, -12.0, 6.0));
        const double mix = clean(raw_.mix, 1.0, 0.0, 1.0);

        double f = fast_, s = slow_;
        for (int i = 0; i < n; ++i) {
            const double x = in ? static_cast<double>(in[i]) : 0.0;
            const double a = std::fabs(x);
            f = dsp::followBlend(f, a, dsp::riseOrFall(f, a, fastRise, fastFall));
            s = dsp::followBlend(s, a, dsp::riseOrFall(s, a, slowRise, slowFall));
            // The difference is not divided by the level, so quiet material moves t less: f - s =
            // 0.1 gives 0.4, and 0.25 or more gives 1. With f at or below s, t is 0 and the
            // sustain gain applies alone.
            const double t = std::min(1.0, 4.0 * std::max(f - s, 0.0));
            // Dry and wet shares add up to one, so with both gains at 1 the mix has no effect on
            // the level.
            const double y = outputGain * (x * (1.0 - mix) + (t * attackGain + (1.0 - t) * sustainGain) * x * mix);
            out[i] = static_cast<float>(dsp::flushDenormal(y));
        }
        // Unlike the output, the envelopes are flushed only here, once per call.
        fast_ = std::isfinite(f) ? dsp::flushDenormal(f) : 0.0;
        slow_ = std::isfinite(s) ? dsp::flushDenormal(s) : 0.0;
    }

private:
    // These defaults match the fallbacks passed to clean() in process; keep the two in step.
    struct RawParams {
        double fastMs = 5.0, slowMs = 80.0, attackBoostDb = 0.0, sustainBoostDb = 0.0;
        double stretch = 0.0, mix = 1.0, outputDb = 0.0;
    };

    // The finite test has to come first, because std::clamp returns a NaN unchanged. Infinity also
    // takes the fallback, not the nearer limit: an infinite attackBoost gives 0 dB, not 24.
    static double clean(double value, double ifNotFinite, double lo, double hi) {
        return std::clamp(std::isfinite(value) ? value : ifNotFinite, lo, hi);
    }
    double pole(double ms) const { return dsp::followerCoeff(ms / 1000.0, sampleRate_); }

    const double sampleRate_;
    RawParams raw_;
    // state
    double fast_ = 0.0, slow_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_transientWarp(Registry& r) { registerOp<kelm::ops::TransientWarpOp_Rt>(r, "transientWarp"); }
}  // namespace tshost
