// Multimode biquad (low-pass, high-pass, 0 dB band-pass, notch, peaking) on the
// Audio EQ Cookbook designs, run in direct form I in double precision, with a
// linear dry/wet mix. At mix 0 the section is bypassed and its state frozen.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class FilterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    enum class Mode { Lowpass, Highpass, Bandpass, Notch, Peaking };

    explicit FilterOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) { recomputeCoefs(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "mode") == 0) {
            // The integer part of value + 0.5; anything outside 0..4 is low-pass.
            const int64_t m = truncToInt(value + 0.5, kIntMin, kIntMax, 0);
            mode_ = (m >= 0 && m <= 4) ? static_cast<Mode>(m) : Mode::Lowpass;
        } else if (std::strcmp(name, "cutoff") == 0) {
            cutoffHz_ = value;
        } else if (std::strcmp(name, "q") == 0) {
            q_ = value;
        } else if (std::strcmp(name, "gainDb") == 0) {
            gainDb_ = value;
        } else {
            if (std::strcmp(name, "mix") == 0) mix_ = std::clamp(value, 0.0, 1.0);
            return;
        }
        recomputeCoefs();
    }

    void reset() { section_.reset(); }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        if (mix_ <= 0.0) {
            if (out != in) std::copy_n(in, std::max(n, 0), out);
            return;
        }
        const BiquadCoeffs k = coeffs_;
        BiquadDF1 s = section_;
        if (mix_ >= 1.0) {
            for (int i = 0; i < n; ++i) out[i] = static_cast<float>(s.step(k, in[i]));
        } else {
            const double wet = mix_, dry = 1.0 - mix_;
            for (int i = 0; i < n; ++i) {
                const double x = in[i];
                out[i] = static_cast<float>(wet * s.step(k, x) + dry * x);
            }
        }
        section_ = s.playable() ? s : BiquadDF1{};
    }

    void recomputeCoefs() {
        const double fc = std::min(sampleRateHz_ / 2.0 - 100.0, std::max(cutoffHz_, 10.0));
        const double w0 = cookbookW0(fc, sampleRateHz_);
        const double q = std::min(std::max(q_, 0.001), 40.0);
        BiquadCoeffs c;
        switch (mode_) {
            case Mode::Lowpass: c = cookbookLowpass(w0, q); break;
            case Mode::Highpass: c = cookbookHighpass(w0, q); break;
            case Mode::Bandpass: c = cookbookBandpass(w0, q); break;
            case Mode::Notch: c = cookbookNotch(w0, q); break;
            case Mode::Peaking: c = cookbookPeaking(w0, q, std::clamp(gainDb_, -36.0, 36.0)); break;
        }
        if (c.finite()) coeffs_ = c;
    }

private:
    const double sampleRateHz_;
    // parameters (cutoff, q and gain stored as set; the design limits them)
    Mode mode_ = Mode::Lowpass;
    double cutoffHz_ = 1000.0;
    double q_ = 0.707;
    double gainDb_ = 0.0;
    double mix_ = 1.0;
    // coefficients
    BiquadCoeffs coeffs_;
    // state
    BiquadDF1 section_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_filter(Registry& r) { registerOp<kelm::ops::FilterOp_Rt>(r, "filter"); }
}  // namespace tshost
