// Six-position bass cut: flat or a Butterworth high-pass at 75 .. 1200 Hz.
// A position change crossfades linearly from the old filter to the new one
// over 20 ms, both running from the same state, so switching does not click.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class Be740BassCutOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"position", {0, 1, 2, 3, 4, 5}}}};

    static constexpr double kCorners[6] = {0, 75, 150, 300, 600, 1200};

    explicit Be740BassCutOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          fadeStep_(1.0 / static_cast<double>(std::max<int64_t>(1, roundToInt(0.02 * fs_, 0, kIntMax, 1)))),
          trim_(1.0, eq::kTrimGlideSeconds, fs_) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "position") == 0)
            position_ = static_cast<int>(roundToInt(value, 0, 5, 0));
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = dbToGain(std::clamp(value, -48.0, 48.0));
    }

    void reset() {
        current_.reset();
        previous_.reset();
        fade_ = 1.0;
        trim_.snap();
        currentIndex_ = -1;
    }

    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) return;
        if (position_ != currentIndex_) switchTo(position_);
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            double y = current_.step(currentCoeffs_, x);
            if (fade_ < 1.0) {
                const double old = previous_.step(previousCoeffs_, x);
                y = old + (y - old) * fade_;
                fade_ = std::min(1.0, fade_ + fadeStep_);
            }
            out[i] = static_cast<float>(trim_.step() * y);
        }
        if (!current_.finite()) current_.reset();
        if (!previous_.finite()) previous_.reset();
    }

private:
    // The filter fading in becomes the one fading out, from the same state.
    void switchTo(int index) {
        previousCoeffs_ = currentCoeffs_;
        previous_ = current_;
        currentCoeffs_ = index == 0 ? eq::kIdentity
                                    : eq::butterworthHighpass(std::min(0.225 * fs_, std::max(10.0, kCorners[index])), fs_);
        fade_ = currentIndex_ == -1 ? 1.0 : 0.0;
        currentIndex_ = index;
    }

    const double fs_;
    const double fadeStep_;  // per sample, so a fade lasts 20 ms
    // parameters
    int position_ = 0;
    eq::Glide trim_;
    // coefficients and state of the current filter and the one fading out
    BiquadCoeffs currentCoeffs_, previousCoeffs_;
    BiquadTDF2 current_, previous_;
    double fade_ = 1.0;
    int currentIndex_ = -1;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_be740BassCut(Registry& r) { registerOp<kelm::ops::Be740BassCutOp_Rt>(r, "be740BassCut"); }
}  // namespace tshost
