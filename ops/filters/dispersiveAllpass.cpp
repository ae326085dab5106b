// Chain of 64 stretched all-pass stages (a + z^-K)/(1 + a z^-K) that smears a
// signal in time by frequency. K is fractional (linear interpolation between
// K and K + 1 samples), and the fractional part of "numStages" crossfades the
// last active stage in and out. All 64 stages run every sample, active or
// not, so the cost does not depend on the settings.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;
using Smoothed = kelm::sat::Smoothed<double>;

class DispersiveAllpassOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kStages = 64;
    static constexpr int kLineLength = 1024;
    static constexpr int kMask = kLineLength - 1;

    explicit DispersiveAllpassOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          paramSmoothing_(1.0 - std::exp(-1.0 / (0.03 * sampleRateHz_))),
          trimSmoothing_(1.0 - std::exp(-1.0 / (0.01 * sampleRateHz_))) {
        reset();
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "stretchK") == 0)
            stretch_.target = std::clamp(value, 1.0, 512.0);
        else if (std::strcmp(name, "numStages") == 0)
            stages_.target = std::clamp(value, 1.0, static_cast<double>(kStages));
        else if (std::strcmp(name, "coeff") == 0)
            coeff_.target = std::clamp(value, -0.95, 0.95);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = dbToGain(std::clamp(value, -24.0, 12.0));
    }

    void reset() {
        for (auto& row : lines_) row.fill(0.0f);
        write_ = 0;
        stretch_.snap();
        stages_.snap();
        coeff_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            // A null input pauses the chain: no state moves.
            std::fill(out, out + n, 0.0f);
            return;
        }
        const double kp = paramSmoothing_, kt = trimSmoothing_;
        int w = write_;
        for (int i = 0; i < n; ++i) {
            const double stretch = stretch_.step(kp);
            const double stages = stages_.step(kp);
            const double a = coeff_.step(kp);
            const int wholeK = static_cast<int>(truncToInt(stretch, 1, 512, 1));
            const double fracK = stretch - wholeK;
            const int fullStages = static_cast<int>(truncToInt(stages, 1, kStages, 1));
            const double fracStage = stages - fullStages;
            const int r0 = (w - wholeK) & kMask, r1 = (w - wholeK - 1) & kMask;
            // A non-finite sample would circulate in the lines for good: 0 enters instead.
            double v = std::isfinite(in[i]) ? in[i] : 0.0;
            const Taps taps{lines_[r0].data(), lines_[r1].data(), lines_[w].data(), fracK, a};
            int j = 0;
            for (; j < fullStages; ++j) v = taps.stage(j, v);
            // The fractional stage crossfades its output with its input.
            if (j < kStages) v = lerp(v, taps.stage(j++, v), fracStage);
            // The inactive stages still run, their outputs unused.
            for (; j < kStages; ++j) taps.stage(j, v);
            out[i] = static_cast<float>(v * trim_.step(kt));
            w = (w + 1) & kMask;
        }
        write_ = w;
        // An overflow inside the chain clears the lines.
        if (!allFinite(out, n))
            for (auto& row : lines_) row.fill(0.0f);
    }

private:
    // The rows one sample reads (K and K + 1 back) and writes, over all stages.
    struct Taps {
        const float* delayK;
        const float* delayK1;
        float* write;
        double fracK, a;

        // Stage j, (a + z^-K)/(1 + a z^-K), fed v.
        double stage(int j, double v) const {
            const double b = delayK[j] + (delayK1[j] - delayK[j]) * fracK;
            const double c = v - a * b;
            write[j] = static_cast<float>(c);
            return a * c + b;
        }
    };

    const double sampleRateHz_;
    const double paramSmoothing_;  // 30 ms, stretchK, numStages and coeff
    const double trimSmoothing_;   // 10 ms
    // parameters, smoothed
    Smoothed stretch_{80.0};
    Smoothed stages_{8.0};
    Smoothed coeff_{0.6};
    Smoothed trim_{1.0};  // linear
    // state
    // The 64 stage lines interleaved: row t holds every stage's sample at
    // position t, so a sample's reads and writes are three contiguous rows.
    std::array<std::array<float, kStages>, kLineLength> lines_;
    int write_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_dispersiveAllpass(Registry& r) {
    registerOp<kelm::ops::DispersiveAllpassOp_Rt>(r, "dispersiveAllpass");
}
}  // namespace tshost
