// Diffuser: four fixed lattice all-pass stages in series (23.83, 7.64, 2.56
// and 0.975 ms at size 1) sharing one coefficient. It reports the sum of its
// stage delays as latency, although g^4 of the input passes at once.
//
// A stage that stores v = x - g d and outputs y = d + g v keeps
// y^2 + (1 - g^2) v^2 = x^2 + (1 - g^2) d^2: it holds the energy (1 - g^2) v^2
// per stored sample, about 50 times the input's power in v at |g| = 0.99. When
// g moves, the stored samples are rescaled by sqrt((1 - g_old^2) / (1 - g^2)),
// so the stages hold the same energy under the new g instead of letting it out
// as a burst. While g holds, nothing is rescaled.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_diffuser(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class DiffuserOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kStages = 4;
    static constexpr std::array<double, kStages> kStageMs{23.83, 7.64, 2.56, 0.975};
    // Room for the longest stage at size 2 (47.66 ms) plus four samples.
    static constexpr double kLongestMs = 47.66;

    explicit DiffuserOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          // Room for the longest stage at size 2, plus four samples.
          longestDelay_(ceilSamples(sampleRateHz_ * kLongestMs / 1000.0) + 3) {
        for (auto& stage : stages_) stage.allocate(longestDelay_ + 1);
        updateDelays();
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "g") == 0) {
            g_ = std::clamp(value, -0.99, 0.99);
        } else if (std::strcmp(name, "size") == 0) {
            size_ = std::clamp(value, 0.5, 2.0);
            updateDelays();
        }
    }

    void reset() {
        for (auto& stage : stages_) stage.clear();
        clock_ = 0;
        storedG_ = g_;
    }

    int latency() const {
        int64_t sum = 0;
        for (int d : delays_) sum += d;
        return static_cast<int>(std::min(sum, kIntMax));
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double g = g_;
        if (g != storedG_) keepStoredEnergy(g);
        uint32_t clock = clock_;
        for (int i = 0; i < n; ++i, ++clock) {
            double x = inputAt(in, i);
            for (int k = 0; k < kStages; ++k) {
                const double d = stages_[k].read(clock, delays_[k]);
                const double v = flushDenormal(x - g * d);
                stages_[k].write(clock, static_cast<float>(v));
                x = d + g * v;
            }
            out[i] = static_cast<float>(x);
        }
        clock_ = clock;
        // The stages feed back on themselves: a non-finite state starts again from silence.
        if (!allFinite(out, n)) reset();
    }

private:
    // Every stored sample, whichever delay may still read it, takes the
    // energy it held under the g it was written at.
    void keepStoredEnergy(double g) {
        const float ratio = static_cast<float>(std::sqrt((1.0 - storedG_ * storedG_) / (1.0 - g * g)));
        for (auto& stage : stages_)
            for (uint32_t i = 0; i < static_cast<uint32_t>(stage.size()); ++i) stage.write(i, stage.read(i, 0) * ratio);
        storedG_ = g;
    }

    // floor(time x size x rate), at least 1, at most the longest delay.
    void updateDelays() {
        for (int k = 0; k < kStages; ++k)
            delays_[k] = static_cast<int>(floorToInt(kStageMs[k] * size_ * sampleRateHz_ / 1000.0, 1, longestDelay_, 1));
    }

    const double sampleRateHz_;
    const int64_t longestDelay_;
    std::array<RingBuffer, kStages> stages_;
    uint32_t clock_ = 0;
    std::array<int, kStages> delays_{};
    double g_ = 0.7;
    double size_ = 1.0;
    double storedG_ = 0.7;  // the g the stored samples are scaled for
};

}  // namespace kelm::ops

void tshost::ts_register_diffuser(Registry& r) { registerOp<kelm::ops::DiffuserOp_Rt>(r, "diffuser"); }
