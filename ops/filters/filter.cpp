// Multimode biquad (low-pass, high-pass, 0 dB band-pass, notch, peaking) on the
// Audio EQ Cookbook designs, run in direct form I in double precision, with a
// linear dry/wet mix. At mix 0 the section is bypassed and its state frozen.
// A mode switch crossfades from the section of the old mode, running on its
// own state, to one of the new mode started from rest (switch_crossfade.h).
// When "cutoff", "q" or "gainDb" change the design, each section carries its
// state-variable state across, not its past outputs (biquad_svf_state.h).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/biquad_svf_state.h"
#include "ops/common/filter_design.h"
#include "ops/common/switch_crossfade.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class FilterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1, 2, 3, 4}}}};

    enum class Mode { Lowpass, Highpass, Bandpass, Notch, Peaking };

    explicit FilterOp_Rt(double sampleRate) : sampleRateHz_(sampleRate), switch_(sampleRate, 0) { recomputeCoefs(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "mode") == 0) {
            // The integer part of value + 0.5; anything outside 0..4 is low-pass.
            const int64_t m = truncToInt(value + 0.5, kIntMin, kIntMax, 0);
            mode_ = (m >= 0 && m <= 4) ? static_cast<Mode>(m) : Mode::Lowpass;
            switch_.select(static_cast<int>(mode_));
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

    void reset() {
        for (BiquadDF1& s : sections_) s.reset();
        switch_.snap();
        designs_[switch_.live()] = wanted_;
        for (int slot = 0; slot < 2; ++slot) heard_[slot] = designs_[slot];
    }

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
        switch_.run(
            n, [&](int to, int from) { return enter(to, from); },
            [&](int slot, int first, int count) { runAlone(slot, in + first, out + first, count); },
            [&](const FadeStretch& f, int first, int count) { runFade(f, in + first, out + first, count); });
        for (BiquadDF1& s : sections_)
            if (!s.playable()) s.reset();
    }

    // The design of the selected mode, and of the mode a switch is leaving.
    void recomputeCoefs() {
        wanted_ = design(mode_, wanted_);
        for (int slot = 0; slot < 2; ++slot) {
            if (!switch_.audible(slot)) continue;
            const Mode m = static_cast<Mode>(switch_.value(slot));
            designs_[slot] = m == mode_ ? wanted_ : design(m, designs_[slot]);
        }
    }

private:
    // The cookbook section of `mode` at the current settings; `kept` when that is not finite.
    SvfBiquad design(Mode mode, const SvfBiquad& kept) const {
        const double fc = std::min(sampleRateHz_ / 2.0 - 100.0, std::max(cutoffHz_, 10.0));
        const double w0 = cookbookW0(fc, sampleRateHz_);
        const double q = std::min(std::max(q_, 0.001), 40.0);
        SvfBiquad d;
        switch (mode) {
            case Mode::Lowpass: d = {cookbookLowpass(w0, q), svfLowpass(w0, q)}; break;
            case Mode::Highpass: d = {cookbookHighpass(w0, q), svfHighpass(w0, q)}; break;
            case Mode::Bandpass: d = {cookbookBandpass(w0, q), svfBandpass(w0, q)}; break;
            case Mode::Notch: d = {cookbookNotch(w0, q), svfNotch(w0, q)}; break;
            case Mode::Peaking: {
                const double gainDb = std::clamp(gainDb_, -36.0, 36.0);
                d = {cookbookPeaking(w0, q, gainDb), svfPeaking(w0, q, gainDb)};
                break;
            }
        }
        return d.coeffs.finite() ? d : kept;
    }

    // A slot about to play after its design changed carries its state over
    // to the new design, once, however many writes the change took.
    void follow(int slot) {
        if (sameCoeffs(heard_[slot].coeffs, designs_[slot].coeffs)) return;
        carryBiquadHistory(sections_[slot], heard_[slot], designs_[slot]);
        heard_[slot] = designs_[slot];
    }

    // Readies `to` for the selected mode, from rest: it hears the input
    // start now. Nothing to fade from when `from` is at rest too.
    bool enter(int to, int from) {
        const BiquadDF1& s = sections_[from];
        designs_[to] = heard_[to] = wanted_;
        sections_[to].reset();
        return s.x1 != 0.0 || s.x2 != 0.0 || s.y1 != 0.0 || s.y2 != 0.0;
    }

    void runAlone(int slot, const float* in, float* out, int n) {
        follow(slot);
        const BiquadCoeffs k = designs_[slot].coeffs;
        BiquadDF1 s = sections_[slot];
        if (mix_ >= 1.0) {
            for (int i = 0; i < n; ++i) out[i] = static_cast<float>(s.step(k, in[i]));
        } else {
            const double wet = mix_, dry = 1.0 - mix_;
            for (int i = 0; i < n; ++i) {
                const double x = in[i];
                out[i] = static_cast<float>(wet * s.step(k, x) + dry * x);
            }
        }
        sections_[slot] = s;
    }

    void runFade(const FadeStretch& f, const float* in, float* out, int n) {
        follow(f.from);
        follow(f.to);
        const BiquadCoeffs kFrom = designs_[f.from].coeffs, kTo = designs_[f.to].coeffs;
        BiquadDF1 leaving = sections_[f.from], entering = sections_[f.to];
        const double wet = mix_, dry = 1.0 - mix_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double a = leaving.step(kFrom, x), b = entering.step(kTo, x);
            out[i] = static_cast<float>(wet * (a + f.gain(i) * (b - a)) + dry * x);
        }
        sections_[f.from] = leaving;
        sections_[f.to] = entering;
    }

    const double sampleRateHz_;
    // parameters (cutoff, q and gain stored as set; the design limits them)
    Mode mode_ = Mode::Lowpass;
    double cutoffHz_ = 1000.0;
    double q_ = 0.707;
    double gainDb_ = 0.0;
    double mix_ = 1.0;
    // coefficients and their state-variable forms: of the selected mode, of
    // the mode each slot plays, and those that made each slot's history
    SvfBiquad wanted_;
    SvfBiquad designs_[2];
    SvfBiquad heard_[2];
    // state of each slot, and the crossfade between them
    BiquadDF1 sections_[2];
    SwitchCrossfade switch_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_filter(Registry& r) { registerOp<kelm::ops::FilterOp_Rt>(r, "filter"); }
}  // namespace tshost
