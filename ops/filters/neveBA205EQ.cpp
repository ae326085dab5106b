// Console two-band shelving equaliser: slope-1 cookbook low and high shelves
// on four switch frequencies each, +-16 dB, direct form I; equal-power
// dry/wet mix and output gain; settings apply per block, the sections
// redesigned only in blocks after a setting was written.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/console_eq.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class NeveBA205EQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{
        {"lfFreqIdx", {0, 1, 2, 3}}, {"hfFreqIdx", {0, 1, 2, 3}}}};

    static constexpr double kLfFreqs[4] = {35, 60, 100, 220};
    static constexpr double kHfFreqs[4] = {4800, 7200, 10000, 12000};

    explicit NeveBA205EQOp_Rt(double sampleRate) : fs_(sampleRate) {}

    // Raw values; process cleans them at the next block.
    void setParam(const char* name, double value) {
        dirty_ = true;
        if (std::strcmp(name, "lfFreqIdx") == 0)
            lfFreqIdx_ = value;
        else if (std::strcmp(name, "lfGainDb") == 0)
            lfGainDb_ = value;
        else if (std::strcmp(name, "hfFreqIdx") == 0)
            hfFreqIdx_ = value;
        else if (std::strcmp(name, "hfGainDb") == 0)
            hfGainDb_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            output_ = value;
    }

    void reset() {
        lf_.reset();
        hf_.reset();
    }

    // An unconnected input runs the filters on zeros, so their tails ring out.
    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (dirty_) design();
        const BiquadCoeffs lfK = lfK_, hfK = hfK_;
        const MixGains g = mixGains_;
        BiquadDF1 lf = lf_, hf = hf_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            const double y = hf.step(hfK, lf.step(lfK, x));
            out[i] = static_cast<float>(flushDenormal(g.dry * x + g.wet * y));
        }
        eq::settle(lf);
        eq::settle(hf);
        lf_ = lf;
        hf_ = hf;
    }

private:
    void design() {
        dirty_ = false;
        auto gain = [](double db) { return std::isfinite(db) ? std::clamp(db, -16.0, 16.0) : 0.0; };
        // The high shelf stays at or below 0.45 fs: 10 and 12 kHz are no
        // stable shelves below 20 and 24 kHz sampling.
        const double hfHz = std::min(kHfFreqs[console::switchIndex(hfFreqIdx_, 3, 2)], 0.45 * fs_);
        lfK_ = eq::slopeOneLowShelf(kLfFreqs[console::switchIndex(lfFreqIdx_, 3, 1)], fs_, gain(lfGainDb_));
        hfK_ = eq::slopeOneHighShelf(hfHz, fs_, gain(hfGainDb_));
        mixGains_ = console::mixWithOutput(mix_, output_);
    }

    const double fs_;
    // parameters, raw
    double lfFreqIdx_ = 1.0, lfGainDb_ = 0.0, hfFreqIdx_ = 2.0, hfGainDb_ = 0.0, mix_ = 1.0, output_ = 0.0;
    // design, from the parameters as last written
    bool dirty_ = true;
    BiquadCoeffs lfK_, hfK_;
    MixGains mixGains_{};
    // state
    BiquadDF1 lf_, hf_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_neveBA205EQ(Registry& r) { registerOp<kelm::ops::NeveBA205EQOp_Rt>(r, "neveBA205EQ"); }
}  // namespace tshost
