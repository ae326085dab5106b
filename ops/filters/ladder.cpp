// Transistor-ladder low-pass: four trapezoidal one-pole stages with tanh
// between them and a tanh at the input, resonance as negative feedback from
// the fourth stage's previous output; run at twice the rate between the
// 63-tap half-band interpolator and decimator (latency 31 samples).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/halfband_fir.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class LadderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // tan stays finite just short of pi/2.
    static constexpr double kMaxTheta = 1.5706963267948966;

    explicit LadderOp_Rt(double sampleRate)
        : oversampledRateHz_(sampleRate > 0.0 ? 2.0 * sampleRate : 96000.0),
          phases_(HalfbandPhases::fromTaps(halfbandKaiserTaps())) {
        recompute();
    }

    // Non-finite values are ignored: they would leave G or k NaN, or reach
    // the output through the drive and trim.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "cutoff") == 0) {
            cutoffHz_ = value;
            recompute();
        } else if (std::strcmp(name, "resonance") == 0) {
            resonance_ = value;
            recompute();
        } else if (std::strcmp(name, "drive") == 0) {
            drive_ = value;
        } else if (std::strcmp(name, "trim") == 0) {
            trimDb_ = value;
        }
    }

    int latency() const { return kHalfbandPairLatency; }

    void reset() {
        for (auto& stage : stages_) stage.reset();
        lastOutput_ = 0.0;
        interpolator_.clear();
        decimator_.clear();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        // A trim beyond about +6000 dB overflows; the last finite gain stays.
        const double trim = dbToGain(trimDb_);
        if (std::isfinite(trim)) trimGain_ = trim;
        for (int i = 0; i < n; ++i) {
            const auto up = interpolator_.process(phases_, in[i]);
            const double first = ladderStep(up.first);
            const double second = ladderStep(up.second);
            out[i] = static_cast<float>(decimator_.process(phases_, first, second) * trimGain_);
        }
        if (!stateFinite()) reset();
    }

private:
    // One oversampled step: the saturation is evaluated from known values,
    // without iteration.
    double ladderStep(double v) {
        double x = std::tanh(drive_ * v - k_ * lastOutput_);
        double y = 0.0;
        for (int i = 0; i < 4; ++i) {
            y = stages_[static_cast<std::size_t>(i)].lowpass(G_, x);
            x = std::tanh(y);
        }
        lastOutput_ = y;
        return y;
    }

    void recompute() {
        const double fc = std::min(oversampledRateHz_ / 2.0 - 100.0, std::max(cutoffHz_, 20.0));
        const double g = std::tan(std::min(kPi * fc / oversampledRateHz_, kMaxTheta));
        G_ = g / (1.0 + g);
        k_ = (10.0 / 3.0) * std::min(std::max(resonance_, 0.0), 1.2);
    }

    bool stateFinite() const {
        for (const auto& stage : stages_)
            if (!std::isfinite(stage.s)) return false;
        return std::isfinite(lastOutput_) && interpolator_.finite() && decimator_.finite();
    }

    const double oversampledRateHz_;
    const HalfbandPhases phases_;
    // parameters
    double cutoffHz_ = 1000.0;
    double resonance_ = 0.0;
    double drive_ = 1.0;
    double trimDb_ = 0.0;
    // coefficients
    double G_ = 0.0;
    double k_ = 0.0;
    double trimGain_ = 1.0;
    // state
    std::array<ZdfOnePole, 4> stages_{};
    double lastOutput_ = 0.0;
    HalfbandInterpolator interpolator_;
    HalfbandDecimator decimator_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ladder(Registry& r) { registerOp<kelm::ops::LadderOp_Rt>(r, "ladder"); }
}  // namespace tshost
