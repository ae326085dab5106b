// Speaker cabinet: a resonant high-pass, a presence peak and a fourth-order
// Butterworth low-pass (two cookbook sections at Q 0.5412 and 1.3066), all in
// direct form I, with three voicings, a glided presence and a linear mix.
// A voicing change swaps the coefficients at once and keeps the states.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class GuitarCabinetOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"model", {0, 1, 2}}}};

    struct Voicing {
        double highpassHz, highpassAlphaDivisor, peakHz, peakDb, peakQ, lowpassHz;
    };
    static constexpr std::array<Voicing, 3> kVoicings{{
        {75, 2.2, 3000, 5, 1.0, 5000},
        {75, 2.2, 2800, 9, 1.5, 4500},
        {85, 2.4, 3200, 6, 1.1, 5200},
    }};

    explicit GuitarCabinetOp_Rt(double sampleRate)
        : fs_(sampleRate), c30_(dsp::onePoleCoeff(0.03, sampleRate)), c20_(dsp::onePoleCoeff(0.02, sampleRate)) {
        setModel(0);
    }

    void setModel(int model) {
        const Voicing& v = kVoicings[static_cast<std::size_t>(model)];
        double w = dsp::cookbookW0(limited(v.highpassHz), fs_);
        // Cookbook forms with the voicing's alpha = sin w0 / divisor (Q = divisor / 2).
        highpassCoeffs_ = dsp::cookbookHighpass(w, v.highpassAlphaDivisor / 2.0);
        w = dsp::cookbookW0(limited(v.lowpassHz), fs_);
        lowpass1Coeffs_ = dsp::cookbookLowpass(w, 1.0823922 / 2.0);
        lowpass2Coeffs_ = dsp::cookbookLowpass(w, 2.61312592 / 2.0);
        peakW0_ = dsp::cookbookW0(limited(v.peakHz), fs_);
        peakDb_ = v.peakDb;
        peakQ_ = v.peakQ;
        peakForPresence_ = kNoPresence;
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "model") == 0)
            setModel(static_cast<int>(dsp::roundToInt(std::clamp(value, 0.0, 2.0), 0, 2, 0)));
        else if (std::strcmp(name, "presence") == 0)
            presenceDb_.target = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = std::clamp(value, 0.0, 4.0);
    }

    void reset() {
        sections_ = {};
        presenceDb_.snap();
        mix_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            double presence = presenceDb_.stepSnapping(c30_, 1e-30);
            double mix = mix_.stepSnapping(c30_, 1e-30);
            double trim = trim_.stepSnapping(c20_, 1e-30);
            // The peak follows the glided presence; redesigned only when it moved.
            if (presence != peakForPresence_) {
                peakCoeffs_ = dsp::cookbookPeaking(peakW0_, peakQ_, presence + peakDb_);
                peakForPresence_ = presence;
            }
            double x = dsp::inputAt(in, i);
            double y = sections_[0].step(highpassCoeffs_, x);
            y = sections_[1].step(peakCoeffs_, y);
            y = sections_[2].step(lowpass1Coeffs_, y);
            y = sections_[3].step(lowpass2Coeffs_, y);
            out[i] = static_cast<float>(dsp::flushDenormal(((1.0 - mix) * x + mix * y) * trim));
        }
    }

private:
    static constexpr double kNoPresence = 1e300;

    // Direct form I; a non-finite output is stored and passed on as 0, so a
    // non-finite input does not stick in the state.
    struct Section {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        double step(const dsp::BiquadCoeffs& k, double x) {
            double y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
            if (!std::isfinite(y)) y = 0.0;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
    };

    double limited(double hz) const { return std::min(hz, 0.45 * fs_); }

    const double fs_;
    const double c30_;  // presence and mix
    const double c20_;  // trim
    dsp::BiquadCoeffs highpassCoeffs_, peakCoeffs_, lowpass1Coeffs_, lowpass2Coeffs_;
    double peakW0_ = 0.0, peakDb_ = 0.0, peakQ_ = 1.0;
    double peakForPresence_ = kNoPresence;  // the presence peakCoeffs_ belongs to
    sat::Smoothed<double> presenceDb_{0.0};
    sat::Smoothed<double> mix_{1.0};
    sat::Smoothed<double> trim_{1.0};
    std::array<Section, 4> sections_{};  // high-pass, peak, low-pass 1 and 2
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_guitarCabinet(Registry& r) { registerOp<kelm::ops::GuitarCabinetOp_Rt>(r, "guitarCabinet"); }
}  // namespace tshost
