// Kelly-Lochbaum tube: N one-sample sections joined by scattering junctions of
// one reflection coefficient ("taper"), closed by a glottis reflection where
// the input enters and a damped lip reflection where the output leaves.
#include <array>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class KellyLochbaumOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxSections = 512;

    explicit KellyLochbaumOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "length") == 0) {
            const int sections = static_cast<int>(dsp::roundToInt(value, 4, kMaxSections, sections_));
            if (sections != sections_) {
                sections_ = sections;
                reset();
            }
        } else if (std::strcmp(name, "taper") == 0) {
            taper_ = std::clamp(value, -0.99, 0.99);
        } else if (std::strcmp(name, "glottis") == 0) {
            glottis_ = std::clamp(value, -0.99, 0.99);
        } else if (std::strcmp(name, "lip") == 0) {
            lip_ = std::clamp(value, -0.99, 0.99);
        } else if (std::strcmp(name, "damp") == 0) {
            damp_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        forward_.fill(0.0f);
        backward_.fill(0.0f);
        lipPrev_ = 0.0;
    }

    // The waves are updated in place, from the lips toward the glottis, so
    // every junction still reads the values of the previous sample.
    void process(const float* in, float* out, int n) {
        if (!out) return;
        const int last = sections_ - 1;
        const double k = taper_, glottis = glottis_, lip = lip_, past = 0.5 * damp_, now = 1.0 - past;
        float* f = forward_.data();
        float* b = backward_.data();
        double lipPrev = lipPrev_;
        double magnitude = 0.0;  // tells a non-finite value entering or leaving in this block
        for (int i = 0; i < n; ++i) {
            const double atLips = f[last];
            double rightBackward = b[last];  // B[m + 1] of the previous sample
            for (int m = last - 1; m >= 0; --m) {
                const double d = (f[m] - rightBackward) * k;
                f[m + 1] = static_cast<float>(f[m] + d);
                const double newBackward = rightBackward + d;
                rightBackward = b[m];
                b[m] = static_cast<float>(newBackward);
            }
            const double enter = rightBackward * glottis + (in ? in[i] : 0.0f);
            f[0] = static_cast<float>(enter);
            b[last] = static_cast<float>(lip * (now * atLips + past * lipPrev));
            lipPrev = atLips;
            magnitude += std::fabs(enter) + std::fabs(atLips);
            out[i] = static_cast<float>(atLips);
        }
        lipPrev_ = lipPrev;
        if (!std::isfinite(magnitude)) reset();
    }

private:
    [[maybe_unused]] const double sampleRate_;  // the model counts in samples
    // parameters
    int sections_ = 32;
    double taper_ = 0.0;     // reflection at every junction
    double glottis_ = -0.9;  // reflection at the input end
    double lip_ = -0.85;     // reflection at the output end
    double damp_ = 0.05;
    // state: index 0 at the glottis, sections_ - 1 at the lips
    std::array<float, kMaxSections> forward_{}, backward_{};
    double lipPrev_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_kellyLochbaum(Registry& r);
}
void tshost::ts_register_kellyLochbaum(Registry& r) {
    registerOp<kelm::ops::KellyLochbaumOp_Rt>(r, "kellyLochbaum");
}
