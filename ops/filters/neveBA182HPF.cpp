// Console third-order high-pass (18 dB/oct) on four switch frequencies: a
// first-order section, the bilinear transform of s/(s + w) without
// prewarping, then a cookbook high-pass of Q 1 at the same frequency (direct
// form I). Equal-power dry/wet mix and output gain; settings apply per block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/console_eq.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class NeveBA182HPFOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"freqIdx", {0, 1, 2, 3}}}};

    static constexpr double kFreqs[4] = {45, 70, 160, 360};

    explicit NeveBA182HPFOp_Rt(double sampleRate) : fs_(sampleRate) {}

    // Raw values; process cleans them at every block.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freqIdx") == 0)
            freqIdx_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            output_ = value;
    }

    void reset() {
        x1_ = y1_ = 0.0;
        second_.reset();
    }

    // An unconnected input runs the filters on zeros, so their tails ring out.
    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double hz = kFreqs[console::switchIndex(freqIdx_, 3, 1)];
        const double w = kTwoPi * hz / fs_;
        const double b = 2.0 / (w + 2.0), a = (2.0 - w) / (2.0 + w);
        const BiquadCoeffs k = cookbookHighpass(cookbookW0(hz, fs_), 1.0);
        const MixGains g = console::mixWithOutput(mix_, output_);
        double x1 = x1_, y1 = y1_;
        BiquadDF1 s = second_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            y1 = b * (x - x1) + a * y1;
            x1 = x;
            const double y = s.step(k, y1);
            out[i] = static_cast<float>(flushDenormal(g.dry * x + g.wet * y));
        }
        const bool finite = std::isfinite(x1) && std::isfinite(y1) && s.playable();
        x1_ = finite ? flushDenormal(x1) : 0.0;
        y1_ = finite ? flushDenormal(y1) : 0.0;
        eq::settle(s);
        second_ = s;
    }

private:
    const double fs_;
    // parameters, raw
    double freqIdx_ = 1.0, mix_ = 1.0, output_ = 0.0;
    // state: first-order section, then the second-order one
    double x1_ = 0.0, y1_ = 0.0;
    BiquadDF1 second_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_neveBA182HPF(Registry& r) { registerOp<kelm::ops::NeveBA182HPFOp_Rt>(r, "neveBA182HPF"); }
}  // namespace tshost
