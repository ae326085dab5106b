// Four parallel band-pass resonators on the first four harmonics of a pitch,
// mixed with the dry signal. Each is the cookbook constant-0-dB-peak band-pass
// in transposed direct form, its coefficients recomputed every sample from the
// smoothed pitch and decay.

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

// Feeds each input sample to four band-pass sections side by side, sums their outputs and blends
// the sum with the dry sample. setParam moves only the targets of pitch, decay and mix; process
// steps each of them once per sample, so all partials of a sample share one pitch and one Q. The
// section states persist between blocks and are cleared by reset or when a block ends with
// non-finite values.
class ResonatorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kPartials = 4;

    explicit ResonatorOp_Rt(double sampleRate)
        : sampleRateHz_(sampleRate), smoothing_(1.0 - std::exp(-1.0 / (0.02 * sampleRate))) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "pitch") == 0)
            pitch_.target = std::clamp(value, 20.0, 8000.0);
        else if (std::strcmp(name, "decay") == 0)
            decay_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = std::clamp(value, 0.0, 1.0);
    }

    void reset() {
        for (auto& s : states_) s = {};
        pitch_.snap();
        decay_.snap();
        mix_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double k = smoothing_;
        const double limitHz = 0.45 * sampleRateHz_;
        const double radPerHz = kTwoPi / sampleRateHz_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            const double p = pitch_.step(k);
            // Decay 0 to 1 maps to Q 1 to 200; the default 0.7 gives 140.3, a band about 1.4 Hz
            // wide at 200 Hz.
            const double q = 199.0 * decay_.step(k) + 1.0;
            double sum = 0.0;
            for (int j = 0; j < kPartials; ++j) {
                const double f = p * (j + 1);
                // Partials near Nyquist are left out and their state stays frozen. At 48 kHz the
                // limit is 21600 Hz, so a pitch of 8000 Hz sounds only its first two partials.
                if (f >= limitHz) continue;
                const double w = radPerHz * f;
                const double alpha = std::sin(w) / (2.0 * q);
                const double norm = 1.0 / (1.0 + alpha);
                State& s = states_[j];
                const double y = alpha * norm * x + s.s1;
                // s1 takes the old s2, so it must be updated before s2 is overwritten. The
                // band-pass has no middle input coefficient, hence no x term here.
                s.s1 = 2.0 * std::cos(w) * norm * y + s.s2;
                s.s2 = -alpha * norm * x - (1.0 - alpha) * norm * y;
                sum += y;
            }
            const double m = mix_.step(k);
            // A narrower band passes less of a broadband input, about 1/sqrt(q) in amplitude,
            // which sqrt(q) offsets. At the defaults the sum is scaled by 11.84 * 0.4 * 0.5, about
            // 2.37.
            out[i] = static_cast<float>((1.0 - m) * x + std::sqrt(q) * m * 0.5 * sum);
        }
        // A non-finite input or an overflow would stay in the sections: clear them.
        if (!allFinite(out, n) || !statesFinite())
            for (auto& s : states_) s = {};
    }

private:
    bool statesFinite() const {
        return std::all_of(states_.begin(), states_.end(),
                           [](const State& s) { return std::isfinite(s.s1) && std::isfinite(s.s2); });
    }

    struct State {
        double s1 = 0.0, s2 = 0.0;
    };

    const double sampleRateHz_;
    const double smoothing_;  // 20 ms
    // parameters, smoothed
    Smoothed pitch_{200.0};
    Smoothed decay_{0.7};
    Smoothed mix_{0.4};
    // state
    std::array<State, kPartials> states_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_resonator(Registry& r) { registerOp<kelm::ops::ResonatorOp_Rt>(r, "resonator"); }
}  // namespace tshost
