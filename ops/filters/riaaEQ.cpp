// RIAA phono playback curve (time constants 3180, 318 and 75 us), normalised
// to 0 dB at 1 kHz, with the optional IEC subsonic roll-off (7950 us) and a
// 20 ms smoothed output trim. Plain bilinear sections, not pre-warped, so the
// curve departs from the analog one toward Nyquist.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class RiaaEQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"iecRolloff", {0, 1}}}};

    // Time constants in seconds.
    static constexpr double kPoleBass = 3180e-6, kZero = 318e-6, kPoleTreble = 75e-6, kIec = 7950e-6;
    // w tau at 1 kHz of 318, 3180, 75 and 7950 us.
    static constexpr double kWtZero = 1.998052927683108, kWtPoleBass = 19.980529276831085;
    static constexpr double kWtPoleTreble = 0.4712388980384689, kWtIec = 49.95132319207771;

    explicit RiaaEQOp_Rt(double sampleRate)
        : sampleRateHz_(sampleRate > 0.0 ? sampleRate : 48000.0),
          timeConstants_(bilinearFirstOrder(1.0, kZero, 1.0, kPoleBass, bilinearK(sampleRateHz_))),
          treble_(bilinearFirstOrder(1.0, 0.0, 1.0, kPoleTreble, bilinearK(sampleRateHz_))),
          iec_(bilinearFirstOrder(0.0, kIec, 1.0, kIec, bilinearK(sampleRateHz_))),
          trimCoeff_(1.0 - std::exp(-1.0 / (0.02 * sampleRateHz_))) {
        recomputeNormalisation();
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "iecRolloff") == 0) {
            iecOn_ = switchOn(value);
            recomputeNormalisation();
        } else if (std::strcmp(name, "trim") == 0) {
            trimTarget_ = dbToGain(std::clamp(value, -24.0, 24.0));
        }
    }

    void reset() {
        timeConstantState_.reset();
        trebleState_.reset();
        iecState_.reset();
        trim_ = trimTarget_;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double norm = normalisation_, target = trimTarget_, coeff = trimCoeff_;
        const bool iec = iecOn_;
        double trim = trim_;
        FirstOrderTDF2 a = iecState_, b = timeConstantState_, c = trebleState_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            if (iec) x = a.step(iec_, x);
            const double y = c.step(treble_, b.step(timeConstants_, x));
            trim += (target - trim) * coeff;
            const double v = norm * y * trim;
            out[i] = static_cast<float>(std::isfinite(v) ? flushDenormal(v) : 0.0);
        }
        trim_ = trim;
        iecState_ = flushed(a);
        timeConstantState_ = flushed(b);
        trebleState_ = flushed(c);
    }

private:
    // A state below 1e-30 is stored as 0, a non-finite one cleared.
    static FirstOrderTDF2 flushed(FirstOrderTDF2 s) {
        s.s = std::isfinite(s.s) ? flushDenormal(s.s) : 0.0;
        return s;
    }

    // 1/|H(j 2 pi 1 kHz)| of the analog prototype.
    void recomputeNormalisation() {
        double magnitude = std::hypot(1.0, kWtZero) / (std::hypot(1.0, kWtPoleTreble) * std::hypot(1.0, kWtPoleBass));
        if (iecOn_) magnitude *= kWtIec / std::hypot(1.0, kWtIec);
        normalisation_ = 1.0 / magnitude;
    }

    const double sampleRateHz_;
    const FirstOrderCoeffs timeConstants_, treble_, iec_;
    const double trimCoeff_;
    // parameters
    bool iecOn_ = false;
    double trimTarget_ = 1.0;
    // coefficients
    double normalisation_ = 1.0;
    // state
    FirstOrderTDF2 timeConstantState_, trebleState_, iecState_;
    double trim_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_riaaEQ(Registry& r) { registerOp<kelm::ops::RiaaEQOp_Rt>(r, "riaaEQ"); }
}  // namespace tshost
