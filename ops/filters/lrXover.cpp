// Two-way fourth-order Linkwitz-Riley crossover: two Butterworth low-passes
// in series give "low", two Butterworth high-passes "high"; the outputs are in
// phase and sum to the second-order all-pass of the crossover frequency.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class LrXoverOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"low", "high"};

    explicit LrXoverOp_Rt(double sampleRate) : fs_(sampleRate) { design(1000.0); }

    // Redesigns at once; the state carries on.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "f0") == 0 && std::isfinite(value)) design(std::clamp(value, 1.0, std::max(1.0, 0.49 * fs_)));
    }

    void reset() {
        for (auto& s : sections_) s.reset();
    }

    // A null input is a block of zeros (tails continue); a null output is skipped.
    void process(const float* in, float* low, float* high, int n) {
        BiquadDF1 lp1 = sections_[0], lp2 = sections_[1], hp1 = sections_[2], hp2 = sections_[3];
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            const double l = lp2.stepFlushed(lowK_, lp1.stepFlushed(lowK_, x));
            const double h = hp2.stepFlushed(highK_, hp1.stepFlushed(highK_, x));
            if (low) low[i] = static_cast<float>(l);
            if (high) high[i] = static_cast<float>(h);
        }
        sections_ = {lp1, lp2, hp1, hp2};
        for (auto& s : sections_) eq::settle(s);
    }

private:
    void design(double hz) {
        f0_ = hz;
        lowK_ = eq::butterworthLowpass(hz, fs_);
        highK_ = eq::butterworthHighpass(hz, fs_);
    }

    const double fs_;
    // parameters
    double f0_ = 1000.0;
    // coefficients
    BiquadCoeffs lowK_, highK_;
    // state: two low-pass sections, then two high-pass sections
    std::array<BiquadDF1, 4> sections_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lrXover(Registry& r) { registerOp<kelm::ops::LrXoverOp_Rt>(r, "lrXover"); }
}  // namespace tshost
