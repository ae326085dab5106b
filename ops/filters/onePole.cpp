// One-pole low-pass or high-pass with its pole matched to the cutoff
// (a = exp(-2 pi fc/fs)); the high-pass is the input minus the low-pass. Both
// modes read the one low-pass state, so a mode switch crossfades from the old
// output to the new (switch_crossfade.h) instead of stepping between them.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/switch_crossfade.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class OnePoleOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    enum class Mode { Lowpass, Highpass };

    explicit OnePoleOp_Rt(double sampleRate) : sampleRateHz_(sampleRate), switch_(sampleRate, 0) { recompute(); }

    // Every call redesigns; a non-finite value is ignored (a NaN cutoff would
    // leave the pole, and the output from then on, NaN).
    void setParam(const char* name, double value) {
        if (std::isfinite(value)) {
            if (std::strcmp(name, "mode") == 0) {
                const bool highpass = truncToInt(value, kIntMin, kIntMax, 0) == 1;
                switch_.select(static_cast<int>(highpass ? Mode::Highpass : Mode::Lowpass));
            } else if (std::strcmp(name, "cutoff") == 0) {
                cutoffHz_ = value;
            }
        }
        recompute();
    }

    void reset() {
        z_ = 0.0;
        switch_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        // Both modes read z, so a slot is its mode alone: entering readies
        // nothing, and there is something to fade from unless z is at rest.
        switch_.run(
            n, [&](int, int) { return z_ != 0.0; },
            [&](int slot, int first, int count) {
                switch (static_cast<Mode>(switch_.value(slot))) {
                    case Mode::Lowpass: run<Mode::Lowpass>(in + first, out + first, count); break;
                    case Mode::Highpass: run<Mode::Highpass>(in + first, out + first, count); break;
                }
            },
            [&](const FadeStretch& f, int first, int count) { runFade(f, in + first, out + first, count); });
        if (!std::isfinite(z_)) z_ = 0.0;
    }

private:
    template <Mode M>
    void run(const float* in, float* out, int n) {
        const double a = a_, b = b_;
        double z = z_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            z = flushDenormal(b * x + a * z);
            out[i] = static_cast<float>(M == Mode::Lowpass ? z : x - z);
        }
        z_ = z;
    }

    // With two modes a fade runs from the one to the other.
    void runFade(const FadeStretch& f, const float* in, float* out, int n) {
        const double a = a_, b = b_;
        const bool toHighpass = static_cast<Mode>(switch_.value(f.to)) == Mode::Highpass;
        double z = z_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            z = flushDenormal(b * x + a * z);
            const double lowpass = z, highpass = x - z;
            const double highpassGain = toHighpass ? f.gain(i) : 1.0 - f.gain(i);
            out[i] = static_cast<float>(lowpass + highpassGain * (highpass - lowpass));
        }
        z_ = z;
    }

    void recompute() {
        const double fc = cutoffHz_ < 1.0 ? 1.0 : std::min(sampleRateHz_ / 2.0 - 100.0, cutoffHz_);
        a_ = std::exp(-kTwoPi * fc / sampleRateHz_);
        b_ = 1.0 - a_;
    }

    const double sampleRateHz_;
    // parameters (the mode is switch_'s wanted setting)
    double cutoffHz_ = 1000.0;
    // coefficients
    double a_ = 0.0, b_ = 1.0;
    // state, and the crossfade between the modes
    double z_ = 0.0;
    SwitchCrossfade switch_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_onePole(Registry& r) { registerOp<kelm::ops::OnePoleOp_Rt>(r, "onePole"); }
}  // namespace tshost
