// Stereo overdrive voice: input high-pass, a cookbook mid peak, drive and
// bias into tanh with first-order antiderivative anti-aliasing (the divided
// difference of ln cosh), a post low-pass, a tone low-pass, a 5 Hz DC blocker,
// an optional blend of the dry signal's 80 Hz low band and a linear dry/wet
// mix. Five voicings set the filters, gain, blend and bias; every control,
// the voicing's eight values included, glides with 20 ms smoothing.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Runs left and right through the same chain of filters and tanh shaping, with separate signal
// state but shared controls. setParam only moves targets; process steps the controls once per
// sample, and processChannel uses the resulting values. The high-pass, peak and post low-pass
// coefficients are the exception: they are computed once per block from the gliding voicing
// values, so they move in block-sized steps. Each block ends by flushing both channels' state.
class AnalogOverdriveCoreOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"voicing", {0, 1, 2, 3, 4}}}};

    // These indices address both the columns of kVoicings and the entries of voice_, so their
    // order must match the table rows.
    enum Voice { kHpHz, kPeakHz, kPeakQ, kPeakDb, kLpHz, kOutGain, kBassBlend, kBias, kVoiceValues };
    using Voicing = std::array<double, kVoiceValues>;
    static constexpr std::array<Voicing, 5> kVoicings{{
        {80, 800, 0.7, 0, 6000, 1.0, 0, 0},
        {120, 800, 0.7, 6, 5000, 1.0, 0, 0},
        {220, 800, 0.7, 0, 7000, 1.4, 0, 0},
        {60, 350, 0.8, 3, 4000, 1.0, 0.15, 0},
        {100, 800, 0.7, 0, 5000, 1.0, 0, 0.7},
    }};

    explicit AnalogOverdriveCoreOp_Rt(double sampleRate)
        : fs_(sampleRate),
          smoothCoeff_(dsp::onePoleCoeff(0.02, sampleRate)),
          pole80_(std::exp(-dsp::kTwoPi * 80.0 / sampleRate)),
          pole5_(std::exp(-dsp::kTwoPi * 5.0 / sampleRate)),
          tonePole_(std::exp(-dsp::kTwoPi * 6000.0 / sampleRate)) {
        // The first voicing is in place from the start, with no glide towards it.
        for (int v = 0; v < kVoiceValues; ++v) voice_[v] = sat::Smoothed<double>(kVoicings[0][v]);
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "voicing") == 0) {
            // Limiting the index to 0..4 keeps it inside the five rows. This branch returns before
            // the 0..1 clamp below, which would cut the index down.
            const Voicing& row = kVoicings[static_cast<std::size_t>(dsp::roundToInt(value, 0, 4, 0))];
            for (int v = 0; v < kVoiceValues; ++v) voice_[v].target = row[v];
            return;
        }
        double v = std::clamp(value, 0.0, 1.0);
        if (std::strcmp(name, "drive") == 0)
            drive_.target = 1.0 + 19.0 * v * v;
        else if (std::strcmp(name, "tone") == 0)
            tonePole_.target = std::exp(-dsp::kTwoPi * 800.0 * std::pow(15.0, v) / fs_);
        else if (std::strcmp(name, "level") == 0)
            level_.target = dsp::dbToGain(36.0 * v - 24.0);
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = v;
    }

    void reset() {
        channels_ = {};
        for (auto* s : controls()) s->snap();
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        // Read before the loop steps the controls, so a voicing change reaches these filters from
        // the following block.
        const Coeffs k = blockCoeffs();
        if (!inR) inR = inL;
        for (int i = 0; i < n; ++i) {
            // Stepped once for both channels, so left and right get identical control values.
            for (auto* s : controls()) s->stepSnapping(smoothCoeff_, 1e-25);
            const Controls c{drive_.value,
                             tonePole_.value,
                             level_.value * voice_[kOutGain].value,
                             voice_[kBassBlend].value,
                             voice_[kBias].value,
                             mix_.value};
            if (outL) outL[i] = static_cast<float>(processChannel(channels_[0], k, c, dsp::inputAt(inL, i)));
            if (outR) outR[i] = static_cast<float>(processChannel(channels_[1], k, c, dsp::inputAt(inR, i)));
        }
        for (auto& ch : channels_) ch.flush();
    }

private:
    struct Coeffs {
        double hpPole, lpPole;
        dsp::BiquadCoeffs peak;
    };
    struct Controls {
        double drive, tonePole, level, bassBlend, bias, mix;
    };
    struct Channel {
        double highpass = 0, s1 = 0, s2 = 0;
        sat::AntiderivativeTanh shaper;
        double post = 0, tone = 0, dcIn = 0, dcOut = 0, bass = 0;
        // States below 1e-25 become 0; a non-finite state clears the channel.
        void flush() {
            // Lists every state of the channel; one left out would escape the finite check, and a
            // NaN there would go on recirculating.
            double* v[] = {&highpass, &s1, &s2, &shaper.prevIn, &shaper.prevF, &post, &tone, &dcIn, &dcOut, &bass};
            bool finite = true;
            for (double* p : v) finite = finite && std::isfinite(*p);
            if (!finite) *this = Channel{};
            for (double* p : v)
                if (std::fabs(*p) < 1e-25) *p = 0.0;
        }
    };

    // Four knobs and eight voicing values. The size must match the list: spare entries would be
    // null pointers, which reset and process dereference.
    std::array<sat::Smoothed<double>*, 12> controls() {
        return {&drive_,    &tonePole_, &level_,   &mix_,     &voice_[0], &voice_[1],
                &voice_[2], &voice_[3], &voice_[4], &voice_[5], &voice_[6], &voice_[7]};
    }

    // From the voicing values in use at the block start.
    Coeffs blockCoeffs() const {
        return {std::exp(-dsp::kTwoPi * voice_[kHpHz].value / fs_), std::exp(-dsp::kTwoPi * voice_[kLpHz].value / fs_),
                dsp::cookbookPeaking(dsp::cookbookW0(voice_[kPeakHz].value, fs_), voice_[kPeakQ].value,
                                     voice_[kPeakDb].value)};
    }

    double processChannel(Channel& ch, const Coeffs& k, const Controls& c, double x) const {
        ch.bass = pole80_ * ch.bass + (1.0 - pole80_) * x;
        ch.highpass = k.hpPole * ch.highpass + (1.0 - k.hpPole) * x;
        // ch.highpass holds the low-passed input; subtracting it leaves the highs.
        double u = x - ch.highpass;
        double r = k.peak.b0 * u + ch.s1;
        // s1 takes the old s2, so it must be updated first.
        ch.s1 = k.peak.b1 * u - k.peak.a1 * r + ch.s2;
        ch.s2 = k.peak.b2 * u - k.peak.a2 * r;
        // The bias is added after drive, so its offset does not grow with drive. It makes the
        // clipping asymmetric and leaves a constant level, tanh(0.7) or about 0.60 in the last
        // voicing at silence, which the DC blocker removes.
        r = r * c.drive + c.bias;
        double w = ch.shaper.step(r);
        ch.post = k.lpPole * ch.post + (1.0 - k.lpPole) * w;
        ch.tone = c.tonePole * ch.tone + (1.0 - c.tonePole) * ch.post;
        // Needs the previous tone value, so dcIn is overwritten only afterwards.
        ch.dcOut = pole5_ * ch.dcOut + (ch.tone - ch.dcIn);
        ch.dcIn = ch.tone;
        // The bass comes from the unshaped input and bypasses the level gain. At mix 0 the output
        // is x.
        double y = (ch.dcOut * c.level + ch.bass * c.bassBlend) * c.mix + (1.0 - c.mix) * x;
        return std::fabs(y) < 1e-25 ? 0.0 : y;
    }

    const double fs_;
    const double smoothCoeff_;  // 20 ms
    const double pole80_;       // bass blend low-pass
    const double pole5_;        // DC blocker
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> tonePole_;
    sat::Smoothed<double> level_{1.0};
    sat::Smoothed<double> mix_{1.0};
    std::array<sat::Smoothed<double>, kVoiceValues> voice_;
    std::array<Channel, 2> channels_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_analogOverdriveCore(Registry& r) {
    registerOp<kelm::ops::AnalogOverdriveCoreOp_Rt>(r, "analogOverdriveCore");
}
}  // namespace tshost
