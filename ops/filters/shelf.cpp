// Low or high shelving equaliser of slope 1: the Audio EQ Cookbook shelves with
// alpha = sin(w0)/sqrt(2), direct form I in double precision, outputs below
// 1e-30 flushed to zero.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class ShelfOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    // The cookbook's alpha for shelf slope S = 1 is sin(w0) times this.
    static constexpr double kSlopeOneAlpha = 0.7071067811865476;
    // Beyond about 6160 dB the design overflows a double at some frequencies;
    // within this it is finite at every frequency and rate.
    static constexpr double kMaxGainDb = 6000.0;

    explicit ShelfOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) { recompute(); }

    // Every call redesigns. Non-finite values, and gains the design cannot
    // take, are ignored: they would leave the coefficients, and the output from
    // then on, non-finite.
    void setParam(const char* name, double value) {
        if (std::isfinite(value)) {
            if (std::strcmp(name, "mode") == 0)
                highShelf_ = truncToInt(value, kIntMin, kIntMax, 0) == 1;
            else if (std::strcmp(name, "freq") == 0)
                freqHz_ = value;
            else if (std::strcmp(name, "gainDb") == 0 && std::fabs(value) <= kMaxGainDb)
                gainDb_ = value;
        }
        recompute();
    }

    void reset() { section_.reset(); }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const BiquadCoeffs k = coeffs_;
        BiquadDF1 s = section_;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(s.stepFlushed(k, in[i]));
        section_ = s.playable() ? s : BiquadDF1{};
    }

private:
    void recompute() {
        const double w0 = freqHz_ < 10.0 ? cookbookW0(10.0, sampleRateHz_)
                                         : cookbookW0(std::min(sampleRateHz_ / 2.0 - 100.0, freqHz_), sampleRateHz_);
        const double alpha = std::sin(w0) * kSlopeOneAlpha;
        coeffs_ = highShelf_ ? cookbookHighShelf(w0, gainDb_, alpha) : cookbookLowShelf(w0, gainDb_, alpha);
    }

    const double sampleRateHz_;
    // parameters
    bool highShelf_ = false;
    double freqHz_ = 200.0;
    double gainDb_ = 0.0;
    // coefficients
    BiquadCoeffs coeffs_;
    // state
    BiquadDF1 section_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_shelf(Registry& r) { registerOp<kelm::ops::ShelfOp_Rt>(r, "shelf"); }
}  // namespace tshost
