// Single-precision cookbook high-pass of one or two cascaded sections for
// detector and sidechain paths. Section 2 keeps its state while one section
// runs and resumes from it when the order returns to 2.
//
// A direct-form section keeps its past outputs across a new design, and the
// new recursion reads them as a state of its own: at a resonant design (up to
// Q 40) the outputs of a flat one strike it like an impulse, and a host's
// glide of "q" or "cutoff" (a new design every chunk) rang tens of times over
// the steady level. So a new design crossfades instead (switch_crossfade.h):
// the sections of the design being left play on with their state beside
// sections of the new design started from rest, which hear the input start
// as after a reset. A glide that goes on during a fade waits for it and then
// fades on to the latest design. While the design holds, one pair of sections
// runs alone, as the plain recursion.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/switch_crossfade.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class SidechainHPFOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"order", {1, 2}}}};

    explicit SidechainHPFOp_Rt(double sampleRate)
        : sampleRateHz_(static_cast<float>(sampleRate)), switch_(sampleRate, 0) {
        recompute();
        slotCoeffs_[0] = slotCoeffs_[1] = coeffs_;
    }

    // Values are read as floats first; one that is not finite as a float is ignored.
    void setParam(const char* name, double value) {
        if (!name) return;
        const float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "cutoff") == 0)
            cutoffHz_ = v;
        else if (std::strcmp(name, "q") == 0)
            q_ = v;
        else if (std::strcmp(name, "order") == 0)
            twoSections_ = truncToInt(v, kIntMin, kIntMax, 0) == 2;
        else
            return;
        recompute();
    }

    void reset() {
        for (Slot& slot : slots_) slot = Slot{};
        switch_.snap();
        slotCoeffs_[switch_.live()] = coeffs_;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        selectDesign();
        const int live = switch_.live();
        // Only a design that moves crossfades (and the steady loop compiles as
        // the plain one only with the crossfade marked as the rare branch).
        if (switch_.fading() || switch_.wanted() != switch_.value(live)) [[unlikely]] {
            crossfade(in, out, n);
            return;
        }
        runAlone(live, in, out, n);
    }

private:
    // Sections 1 and 2 of one design.
    struct Slot {
        BasicBiquadDF1<float> sections[2];
    };

    void recompute() {
        float fc = std::max(cutoffHz_, 10.0f);
        if (sampleRateHz_ / 2.0f - 100.0f < fc) fc = sampleRateHz_ / 2.0f - 100.0f;
        const float w0 = static_cast<float>(kTwoPi) * fc / sampleRateHz_;
        // Q above 40 designs as 40 (alpha = sin w0 / 80).
        const float q = std::min(std::max(q_, 0.001f), 40.0f);
        const BasicBiquadCoeffs<float> c = cookbookHighpass(w0, q);
        if (c.finite()) coeffs_ = c;
    }

    static bool sameDesign(const BasicBiquadCoeffs<float>& a, const BasicBiquadCoeffs<float>& b) {
        return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
    }

    // The crossfade's settings are designs: a design a slot plays keeps that
    // slot's setting (a glide back to the design being left turns the fade
    // round), any other is a setting neither slot holds.
    void selectDesign() {
        const int live = switch_.live(), other = 1 - live;
        if (sameDesign(slotCoeffs_[live], coeffs_)) {
            switch_.select(switch_.value(live));
        } else if (switch_.fading() && sameDesign(slotCoeffs_[other], coeffs_)) {
            switch_.select(switch_.value(other));
        } else if (switch_.wanted() == switch_.value(live) || switch_.wanted() == switch_.value(other)) {
            int fresh = 0;
            while (fresh == switch_.value(0) || fresh == switch_.value(1)) ++fresh;
            switch_.select(fresh);
        }
    }

    // Readies `to` for the current design, from rest. Nothing to fade from
    // when the sections `from` plays are at rest too.
    bool enter(int to, int from) {
        slotCoeffs_[to] = coeffs_;
        slots_[to] = Slot{};
        const auto atRest = [](const BasicBiquadDF1<float>& s) {
            return s.x1 == 0.0f && s.x2 == 0.0f && s.y1 == 0.0f && s.y2 == 0.0f;
        };
        const Slot& leaving = slots_[from];
        return !atRest(leaving.sections[0]) || (twoSections_ && !atRest(leaving.sections[1]));
    }

    void crossfade(const float* in, float* out, int n) {
        switch_.run(
            n, [&](int to, int from) { return enter(to, from); },
            [&](int slot, int first, int count) { runAlone(slot, in + first, out + first, count); },
            [&](const FadeStretch& f, int first, int count) { runFade(f, in + first, out + first, count); });
    }

    // One output sample of a slot's sections.
    float step(Slot& slot, const BasicBiquadCoeffs<float>& k, float x) const {
        const float y = slot.sections[0].stepFlushed(k, x);
        return twoSections_ ? slot.sections[1].stepFlushed(k, y) : y;
    }

    void runAlone(int index, const float* in, float* out, int n) {
        const BasicBiquadCoeffs<float> k = slotCoeffs_[index];
        Slot& slot = slots_[index];
        BasicBiquadDF1<float> s1 = slot.sections[0];
        if (twoSections_) {
            BasicBiquadDF1<float> s2 = slot.sections[1];
            for (int i = 0; i < n; ++i) out[i] = s2.stepFlushed(k, s1.stepFlushed(k, in[i]));
            slot.sections[1] = s2.finite() ? s2 : BasicBiquadDF1<float>{};
        } else {
            for (int i = 0; i < n; ++i) out[i] = s1.stepFlushed(k, in[i]);
        }
        slot.sections[0] = s1.finite() ? s1 : BasicBiquadDF1<float>{};
    }

    void runFade(const FadeStretch& f, const float* in, float* out, int n) {
        const BasicBiquadCoeffs<float> kFrom = slotCoeffs_[f.from], kTo = slotCoeffs_[f.to];
        Slot leaving = slots_[f.from], entering = slots_[f.to];
        for (int i = 0; i < n; ++i) {
            const float a = step(leaving, kFrom, in[i]), b = step(entering, kTo, in[i]);
            out[i] = static_cast<float>(a + f.gain(i) * (b - a));
        }
        for (Slot* slot : {&leaving, &entering})
            for (BasicBiquadDF1<float>& section : slot->sections)
                if (!section.finite()) section = BasicBiquadDF1<float>{};
        slots_[f.from] = leaving;
        slots_[f.to] = entering;
    }

    const float sampleRateHz_;
    // parameters
    float cutoffHz_ = 100.0f;
    float q_ = 0.707f;
    bool twoSections_ = false;
    // coefficients: of the current design, and of the design each slot plays
    BasicBiquadCoeffs<float> coeffs_;
    BasicBiquadCoeffs<float> slotCoeffs_[2];
    // state of each slot, and the crossfade between them
    Slot slots_[2];
    SwitchCrossfade switch_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_sidechainHPF(Registry& r) { registerOp<kelm::ops::SidechainHPFOp_Rt>(r, "sidechainHPF"); }
}  // namespace tshost
