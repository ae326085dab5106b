// Rational tanh saturator with input drive and output trim, both glided over
// 20 ms; the driven sample is limited to +-3, where the curve reaches +-1.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Drive acts before the curve and trim after it, so trim alone sets the output ceiling. The curve
// has no memory; the only state is the two gliding gains.
class SaturateOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit SaturateOp_Rt(double sampleRate) : coeff_(dsp::onePoleCoeff(0.02, sampleRate)) {}

    // Drive is a linear gain of at least 0.01, while trim arrives in dB. A non-finite value sets
    // the gain to 1 instead of being ignored.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "drive") == 0)
            drive_.target = std::isfinite(value) ? std::max(value, 0.01) : 1.0;
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = std::isfinite(value) ? dsp::dbToGain(value) : 1.0;
    }

    void reset() {
        drive_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        // Returns before the gains are stepped, so a glide in progress pauses and resumes with the
        // next input.
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        if (drive_.settled() && trim_.settled()) {
            // Constant controls: the smoothing adds exactly nothing.
            const double drive = drive_.value, trim = trim_.value;
            for (int i = 0; i < n; ++i)
                out[i] = static_cast<float>(trim * sat::rationalTanh(std::clamp(in[i] * drive, -3.0, 3.0)));
            return;
        }
        auto drive = drive_, trim = trim_;
        for (int i = 0; i < n; ++i) {
            // With drive 4, a sample of 0.9 becomes 3.6 and is held at 3, so the output equals the
            // trim gain. Without the limit the rational curve would keep growing past 1.
            double v = std::clamp(in[i] * drive.step(coeff_), -3.0, 3.0);
            out[i] = static_cast<float>(trim.step(coeff_) * sat::rationalTanh(v));
        }
        // Runs on the local copies before they are stored, since the next block chooses its path
        // from the stored gains.
        drive.settle();
        trim.settle();
        drive_ = drive;
        trim_ = trim;
    }

private:
    const double coeff_;
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> trim_{1.0};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_saturate(Registry& r) { registerOp<kelm::ops::SaturateOp_Rt>(r, "saturate"); }
}  // namespace tshost
