// Rotary speaker: a one-pole crossover splits the input; the high band goes
// through a spinning horn and the low band through a spinning drum, each a
// short delay swung by the rotation (up to 0.18 m and 0.15 m of path at
// 343 m/s) with a matching amplitude swing. Parameters are stored raw and
// cleaned at the start of each block.

#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/helpers.h"
#include "ops/common/param_intake.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_dopplerRotor(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class DopplerRotorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kSpeedOfSound = 343.0;
    static constexpr double kHornPathM = 0.18;
    static constexpr double kDrumPathM = 0.15;
    static constexpr int kLineLength = 256;

    explicit DopplerRotorOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)), high_(kLineLength), low_(kLineLength) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "hornRate") == 0) hornRate_ = value;
        else if (std::strcmp(name, "bassRate") == 0) bassRate_ = value;
        else if (std::strcmp(name, "depth") == 0) depth_ = value;
        else if (std::strcmp(name, "crossover") == 0) crossover_ = value;
        else if (std::strcmp(name, "mix") == 0) mix_ = value;
    }

    void reset() {
        high_.clear();
        low_.clear();
        hornPhase_ = drumPhase_ = 0.0;
        lowState_ = 0.0;
    }

    // The horn's mean delay, rounded up.
    int latency() const {
        return static_cast<int>(truncToInt(std::ceil(sampleRateHz_ * kHornPathM / kSpeedOfSound), 0, kIntMax - 2, 0)) + 2;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double hornStep = kTwoPi * cleanedParam(hornRate_, 6.5, 0.0, 12.0) / sampleRateHz_;
        const double drumStep = kTwoPi * cleanedParam(bassRate_, 0.8, 0.0, 12.0) / sampleRateHz_;
        const double depth = cleanedParam(depth_, 0.7, 0.0, 1.0);
        const double keep = std::exp(-kTwoPi * cleanedParam(crossover_, 800.0, 100.0, 4000.0) / sampleRateHz_);
        const MixGains mix = equalPowerMix(cleanedParam(mix_, 1.0, 0.0, 1.0));
        const double horn = kHornPathM * sampleRateHz_ / kSpeedOfSound;
        const double drum = kDrumPathM * sampleRateHz_ / kSpeedOfSound;
        double lp = lowState_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            lp += (x - lp) * (1.0 - keep);
            high_.push(static_cast<float>(x - lp));
            low_.push(static_cast<float>(lp));
            const double hornCos = std::cos(hornPhase_), drumCos = std::cos(drumPhase_);
            // One sample more on each read: the current sample is already in the line.
            const double hornOut = high_.readLinear(3.0 + horn * (1.0 - depth * hornCos)) *
                                   (1.0 - 0.25 * depth * (1.0 - hornCos));
            const double drumOut = low_.readLinear(3.0 + drum * (1.0 - 0.4 * depth * drumCos)) *
                                   (1.0 - 0.15 * depth * (1.0 - drumCos));
            out[i] = static_cast<float>(flushDenormal(x * mix.dry + (hornOut + drumOut) * mix.wet));
            hornPhase_ += hornStep;
            if (hornPhase_ >= kTwoPi) hornPhase_ -= kTwoPi;
            drumPhase_ += drumStep;
            if (drumPhase_ >= kTwoPi) drumPhase_ -= kTwoPi;
        }
        // The crossover is the one recursion: a non-finite state starts again from silence.
        lowState_ = std::isfinite(lp) ? flushDenormal(lp) : 0.0;
    }

private:
    const double sampleRateHz_;
    DelayLine<float> high_, low_;
    double hornRate_ = 6.5, bassRate_ = 0.8, depth_ = 0.7, crossover_ = 800.0, mix_ = 1.0;
    double hornPhase_ = 0.0, drumPhase_ = 0.0;
    double lowState_ = 0.0;
};

}  // namespace kelm::ops

void tshost::ts_register_dopplerRotor(Registry& r) { registerOp<kelm::ops::DopplerRotorOp_Rt>(r, "dopplerRotor"); }
