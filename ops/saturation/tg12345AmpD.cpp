// Console amplifier TG12345 type D: a fixed 25 dB gain with a 0.5 dB stepped
// fine trim, a drive into an asymmetric cube-root soft clipper whose ceiling is
// 14.142 for positive swings and 0.88 of it for negative ones (so the clipper
// adds even harmonics), blended by "character", and an output trim. The output
// is written unscreened, as the amplifier model has no limit of its own.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Tg12345AmpDOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit Tg12345AmpDOp_Rt(double sampleRate)
        : fs_(sampleRate > 0.0 ? sampleRate : dsp::kFallbackSampleRate),
          c30_(dsp::onePoleCoeff(0.03, fs_)),
          c20_(dsp::onePoleCoeff(0.02, fs_)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "fineGainDb") == 0) {
            double stepped = std::round(2.0 * std::clamp(value, -5.0, 5.0)) / 2.0;  // halves away from zero
            gain_.target = dsp::dbToGain(stepped + 25.0);
        } else if (std::strcmp(name, "drive") == 0) {
            drive_.target = dsp::dbToGain(std::clamp(value, 0.0, 24.0));
        } else if (std::strcmp(name, "character") == 0) {
            character_.target = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_.target = dsp::dbToGain(std::clamp(value, -48.0, 48.0));
        }
    }

    void reset() {
        gain_.snap();
        drive_.snap();
        character_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        constexpr double kCeiling = 14.142135623730951;
        for (int i = 0; i < n; ++i) {
            double gain = gain_.stepSnapping(c30_, 1e-30);
            double drive = drive_.stepSnapping(c20_, 1e-30);
            double character = character_.stepSnapping(c30_, 1e-30);
            double trim = trim_.stepSnapping(c20_, 1e-30);
            double o = in[i] * gain * drive;
            if (character > 0.0) {
                double r = o / kCeiling;
                double k = r >= 0.0 ? 1.0 : 0.88;
                double q = r / k;
                double clipped = q / std::cbrt(std::fabs(q * q * q) + 1.0) * k * kCeiling;
                o += (clipped - o) * character;
            }
            out[i] = static_cast<float>(trim * o);
        }
    }

private:
    const double fs_;
    const double c30_;  // gain and character, 30 ms
    const double c20_;  // drive and trim, 20 ms
    sat::Smoothed<double> gain_{17.782794100389228};  // 25 dB
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> character_{1.0};
    sat::Smoothed<double> trim_{1.0};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tg12345AmpD(Registry& r) { registerOp<kelm::ops::Tg12345AmpDOp_Rt>(r, "tg12345AmpD"); }
}  // namespace tshost
