// A 2x oversampling round trip: each sample is upsampled to a pair by the
// polyphase elliptic half-band interpolator and the pair is decimated straight
// back by a decimator with the same coefficients, so the signal takes on the
// half-band response 0.5 (A^2 + z^-1 B^2) with one sample of delay. The design
// keeps (order + 1)/2 coefficients (at most 16): the last repeats the one
// before it unless the cap applies.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/halfband_iir.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Oversample2xOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit Oversample2xOp_Rt(double /*sampleRate: the design is relative to it*/) { redesign(); }

    // Any accepted change of value redesigns the filter and clears its state.
    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        double* target = nullptr;
        double clamped = 0.0;
        if (std::strcmp(name, "attenuationDb") == 0) {
            target = &attenuationDb_;
            clamped = std::clamp(value, 20.0, 200.0);
        } else if (std::strcmp(name, "transitionBw") == 0) {
            target = &transitionBw_;
            clamped = std::clamp(value, 0.001, 0.45);
        }
        if (!target || *target == clamped) return;
        *target = clamped;
        redesign();
        reset();
    }

    void reset() {
        upEven_.clear();
        upOdd_.clear();
        downEven_.clear();
        downOdd_.clear();
        keptOdd_ = 0.0;
    }

    int latency() const { return 1; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double even = upEven_.run(design_, 0, x);
            const double odd = upOdd_.run(design_, 1, x);
            out[i] = static_cast<float>(0.5 * (downEven_.run(design_, 0, even) + downOdd_.run(design_, 1, keptOdd_)));
            keptOdd_ = odd;
        }
        keptOdd_ = dsp::flushDenormal(keptOdd_);
        for (dsp::AllpassPath* path : {&upEven_, &upOdd_, &downEven_, &downOdd_}) path->flush();
        const bool playable = std::isfinite(keptOdd_) && upEven_.finite() && upOdd_.finite() && downEven_.finite() &&
                              downOdd_.finite();
        if (!playable) reset();
    }

private:
    void redesign() {
        const int order = dsp::designHalfband(attenuationDb_, transitionBw_, 0).order;
        design_ = dsp::designHalfband(attenuationDb_, transitionBw_, std::min(dsp::kMaxHalfbandCoeffs, (order + 1) / 2));
    }

    double attenuationDb_ = 100.0;
    double transitionBw_ = 0.01;
    dsp::HalfbandDesign design_;
    dsp::AllpassPath upEven_, upOdd_, downEven_, downOdd_;
    double keptOdd_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_oversample2x(Registry& r) { registerOp<kelm::ops::Oversample2xOp_Rt>(r, "oversample2x"); }
}  // namespace tshost
