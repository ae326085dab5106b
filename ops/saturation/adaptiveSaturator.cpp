// Adaptive saturator: the share of saturated signal follows a peak envelope
// of the input (attack and release one-poles) times "adaptDepth", so quiet
// passages stay clean and loud ones saturate; tanh, arctangent or cubic curve.
// Parameters are stored as sent and cleaned per block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/stored_params.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Blends each sample with a waveshaped copy of itself, the shaped part growing with the recent
// input level. setParam only stores numbers; process picks the curve once per block and hands over
// to run, which limits the numbers, turns them into gains and coefficients and loops over the
// samples. The envelope is the one piece of signal state carried between blocks, so blocks must
// arrive in order. New parameter values act from the next block, without a glide.
class AdaptiveSaturatorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"curve", {0, 1, 2}}}};

    enum class Curve { Tanh, Arctangent, Cubic };

    explicit AdaptiveSaturatorOp_Rt(double sampleRate) : fs_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "drive") == 0)
            driveDb_ = value;
        else if (std::strcmp(name, "attack") == 0)
            attackMs_ = value;
        else if (std::strcmp(name, "release") == 0)
            releaseMs_ = value;
        else if (std::strcmp(name, "adaptDepth") == 0)
            adaptDepth_ = value;
        else if (std::strcmp(name, "curve") == 0)
            curve_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            outputDb_ = value;
    }

    void reset() { envelope_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        int64_t curve = dsp::roundToInt(curve_, dsp::kIntMin, dsp::kIntMax, 0);
        // Values rounding to 0 or below select tanh and those from 2 up the cubic. Choosing here
        // keeps the test for the curve out of the sample loop.
        switch (curve == 1 ? Curve::Arctangent : curve >= 2 ? Curve::Cubic : Curve::Tanh) {
            case Curve::Tanh: run<Curve::Tanh>(in, out, n); break;
            case Curve::Arctangent: run<Curve::Arctangent>(in, out, n); break;
            case Curve::Cubic: run<Curve::Cubic>(in, out, n); break;
        }
    }

private:
    // The cubic has slope 1.5 at zero against 1 for the other two, so it lifts quiet signals: 0.5
    // gives 0.75 - 0.0625 = 0.6875. Its slope reaches 0 at v = 1, so it meets the flat part
    // without a corner.
    template <Curve C>
    static double shape(double v) {
        if constexpr (C == Curve::Tanh)
            return std::tanh(v);
        else if constexpr (C == Curve::Arctangent)
            return std::atan(v * dsp::kPi / 2.0) * 2.0 / dsp::kPi;
        else
            return v >= 1.0 ? 1.0 : v <= -1.0 ? -1.0 : 1.5 * v - 0.5 * v * v * v;
    }

    template <Curve C>
    void run(const float* in, float* out, int n) {
        double drive = dsp::dbToGain(std::clamp(sat::finiteOr(driveDb_, 6.0), 0.0, 24.0));
        // At 48 kHz, 5 ms is 240 samples, giving exp(-1/240), about 0.9958.
        double attack = std::exp(-1.0 / (std::clamp(sat::finiteOr(attackMs_, 5.0), 0.1, 100.0) * fs_ * 0.001));
        double release = std::exp(-1.0 / (std::clamp(sat::finiteOr(releaseMs_, 120.0), 10.0, 2000.0) * fs_ * 0.001));
        double depth = std::clamp(sat::finiteOr(adaptDepth_, 2.0), 0.0, 4.0);
        auto mix = dsp::equalPowerMix(std::clamp(sat::finiteOr(mix_, 1.0), 0.0, 1.0));
        double outGain = dsp::dbToGain(std::clamp(sat::finiteOr(outputDb_, 0.0), -12.0, 12.0));
        double e = envelope_;
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            double s = shape<C>(drive * x);
            double a = std::fabs(x);
            double c = a > e ? attack : release;
            e = c * e + (1.0 - c) * a;
            // The envelope already includes this sample, measured before drive. With depth 2, an
            // envelope of 0.25 gives a share of 0.5, and 0.5 or more gives 1.
            double share = std::clamp(depth * e, 0.0, 1.0);
            double y = (x * mix.dry + ((1.0 - share) * x + share * s) * mix.wet) * outGain;
            out[i] = static_cast<float>(dsp::flushDenormal(y));
        }
        // A NaN or infinity would feed back through e indefinitely, so the next block starts from
        // 0 instead.
        envelope_ = std::isfinite(e) ? dsp::flushDenormal(e) : 0.0;
    }

    const double fs_;
    // Raw values as sent.
    double driveDb_ = 6.0;
    double attackMs_ = 5.0;
    double releaseMs_ = 120.0;
    double adaptDepth_ = 2.0;
    double curve_ = 0.0;
    double mix_ = 1.0;
    double outputDb_ = 0.0;
    double envelope_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_adaptiveSaturator(Registry& r) {
    registerOp<kelm::ops::AdaptiveSaturatorOp_Rt>(r, "adaptiveSaturator");
}
}  // namespace tshost
