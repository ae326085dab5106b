// Kelly-Lochbaum tube: N one-sample sections joined by scattering junctions of
// one reflection coefficient ("taper"), closed by a glottis reflection where
// the input enters and a damped lip reflection where the output leaves.
//
// Scattered as pressure waves, a junction of reflection k passes (1 + k) of
// the forward wave, so a tube whose junctions all reflect k raises the wave at
// its lips by ((1 + k) / (1 - k))^((N - 1) / 2) over the glottis: some 700 dB
// at k = 0.99 and 32 sections, past the float range at 512 sections from
// k = 0.2, and a taper moved from there let that loose as infinities. The
// waves are kept power-normalised instead: section m holds the pressure waves
// divided by g^m, g = sqrt((1 + k) / (1 - k)). Each junction takes the backward
// wave to its forward side's scale, scatters with the pressure junction's one
// multiply, and takes the new forward wave to the next section's scale; the
// pair is a rotation by asin(k), which adds no energy however k moves. The
// tube keeps its resonances and plays at the level of a tube without taper;
// with no taper both scales are 1 and it plays as the pressure tube does.
#include <algorithm>
#include <array>
#include <cmath>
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
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"length", tshost::WholeNumbers{4, kMaxSections}}}};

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
            sectionScale_ = std::sqrt((1.0 + taper_) / (1.0 - taper_));
            invSectionScale_ = 1.0 / sectionScale_;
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

    void process(const float* in, float* out, int n) {
        if (!out) return;
        // Without taper both scales are 1: the junctions pass the waves on.
        const double magnitude = taper_ == 0.0 ? run<false>(in, out, n) : run<true>(in, out, n);
        // Only a non-finite or huge input gets here: the block goes out silent
        // and the tube starts again from rest.
        if (!std::isfinite(magnitude)) {
            std::fill_n(out, n, 0.0f);
            reset();
        }
    }

private:
    // The waves are updated in place, from the lips toward the glottis, so
    // every junction still reads the values of the previous sample. Returns
    // the sum of the magnitudes entering and leaving, which tells a
    // non-finite value.
    template <bool Tapered>
    double run(const float* in, float* out, int n) {
        const int last = sections_ - 1;
        const double k = taper_, g = sectionScale_, invG = invSectionScale_;
        const double glottis = glottis_, lip = lip_, past = 0.5 * damp_, now = 1.0 - past;
        float* f = forward_.data();
        float* b = backward_.data();
        double lipPrev = lipPrev_;
        double magnitude = 0.0;
        for (int i = 0; i < n; ++i) {
            const double atLips = f[last];
            double rightBackward = b[last];  // B[m + 1] of the previous sample
            for (int m = last - 1; m >= 0; --m) {
                // B[m + 1] at section m's scale, scattered, and F[m + 1] at its own.
                const double backward = Tapered ? rightBackward * g : rightBackward;
                const double d = (f[m] - backward) * k;
                f[m + 1] = static_cast<float>(Tapered ? (f[m] + d) * invG : f[m] + d);
                rightBackward = b[m];
                b[m] = static_cast<float>(backward + d);
            }
            const double enter = rightBackward * glottis + (in ? in[i] : 0.0f);
            f[0] = static_cast<float>(enter);
            b[last] = static_cast<float>(lip * (now * atLips + past * lipPrev));
            lipPrev = atLips;
            magnitude += std::fabs(enter) + std::fabs(atLips);
            out[i] = static_cast<float>(atLips);
        }
        lipPrev_ = lipPrev;
        return magnitude;
    }

    [[maybe_unused]] const double sampleRate_;  // the model counts in samples
    // parameters
    int sections_ = 32;
    double taper_ = 0.0;     // reflection at every junction
    double sectionScale_ = 1.0, invSectionScale_ = 1.0;  // g = sqrt((1 + taper) / (1 - taper)) and 1 / g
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
