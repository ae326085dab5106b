// Microphone preamplifier TG12345: the wet path lifts the treble (2x minus its
// 3 kHz low-pass), takes the square root of the preamp gain, limits to +-3 and
// saturates with the rational tanh (+-1 at the limit), then softens the top
// with a second 3 kHz one-pole; "character" blends it linearly with the dry input.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Tg12345MicAmpOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit Tg12345MicAmpOp_Rt(double sampleRate)
        : fs_(sampleRate > 0.0 ? sampleRate : dsp::kFallbackSampleRate),
          trebleCoeff_(1.0 - std::exp(-dsp::kTwoPi * 3000.0 / fs_)),
          c30_(dsp::onePoleCoeff(0.03, fs_)),
          c20_(dsp::onePoleCoeff(0.02, fs_)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "gain") == 0)
            gainDb_.target = std::clamp(value, 18.0, 58.0);
        else if (std::strcmp(name, "character") == 0)
            character_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = dsp::dbToGain(std::clamp(value, -48.0, 48.0));
    }

    void reset() {
        inputLow_ = outputLow_ = 0.0;
        gainDb_.snap();
        character_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        double l = inputLow_, u = outputLow_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double gainDb = gainDb_.step(c30_);
            l += (x - l) * trebleCoeff_;
            double b = std::clamp((2.0 * x - l) * std::pow(10.0, gainDb / 40.0), -3.0, 3.0);
            double character = character_.step(c20_);
            double trim = trim_.step(c20_);
            double c = dsp::rationalTanh(b);
            u += (c - u) * trebleCoeff_;
            double wet = c - 0.5 * (c - u);
            double y = trim * ((1.0 - character) * x + character * wet);
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
        // A non-finite input would stick in the low-passes: they restart from 0.
        inputLow_ = std::isfinite(l) ? dsp::flushDenormal(l) : 0.0;
        outputLow_ = std::isfinite(u) ? dsp::flushDenormal(u) : 0.0;
    }

private:
    const double fs_;
    const double trebleCoeff_;  // one-pole at 3 kHz, input and output
    const double c30_;          // gain
    const double c20_;          // character and trim
    sat::Smoothed<double> gainDb_{30.0};
    sat::Smoothed<double> character_{0.7};
    sat::Smoothed<double> trim_{1.0};
    double inputLow_ = 0.0;
    double outputLow_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tg12345MicAmp(Registry& r) { registerOp<kelm::ops::Tg12345MicAmpOp_Rt>(r, "tg12345MicAmp"); }
}  // namespace tshost
