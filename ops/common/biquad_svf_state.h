#pragma once
// The state of a cookbook section carried across a change of its
// coefficients. The cookbook designs are the bilinear transform of the analog
// state-variable prototype: two integrators (band-pass and low-pass, gain
// g = tan(w0/2), damping k) integrated by the trapezoidal rule, the section's
// output a mix of the input and the two integrator outputs. A direct-form-I
// section holds past outputs instead; kept across a change, the new
// coefficients read them as a state their own recursion made. Where the
// output weighs the band-pass by k (high-pass, band-pass, notch), raising Q
// at a low frequency makes the same outputs read as a band-pass state up to
// k_old/k_new times too large, and the barely damped resonance rings out with
// it. So when the coefficients change, the history is read back into the
// integrators and written again as what the new section would have made on
// its way to the same integrator memories: the section plays on as the
// trapezoidal state-variable filter plays through a change of its settings
// (as "svf" plays, tpt_svf_memories.h), its memories kept while g stays and
// formed again with the smaller of the two gains when g moves.

#include <algorithm>
#include <cmath>
#include <limits>

#include "ops/common/filter_design.h"

namespace kelm::dsp {

// The two integrator outputs of a trapezoidal state-variable filter at a sample.
struct SvfState {
    double bp = 0.0, lp = 0.0;
};

// A second-order section as its trapezoidal state-variable filter: integrator
// gain g, damping k, and the output as a mix of the input and the integrator
// outputs. The default shows no integrator: a plain wire.
struct SvfForm {
    double g = 0.0, k = 0.0;
    double inGain = 1.0, bandGain = 0.0, lowGain = 0.0;

    double output(double x, const SvfState& s) const { return inGain * x + bandGain * s.bp + lowGain * s.lp; }

    // The memories after a sample whose input was x and outputs s: each
    // integrator's output plus g times its input (hp into the band-pass, bp
    // into the low-pass).
    SvfState memories(const SvfState& s, double x) const {
        return {s.bp + g * (x - k * s.bp - s.lp), s.lp + g * s.bp};
    }
    // The outputs at input x from the memories m (TptSvf::step).
    SvfState fromMemories(const SvfState& m, double x) const {
        const double bp = (m.bp + g * (x - m.lp)) / (1.0 + g * (g + k));
        return {bp, m.lp + g * bp};
    }
    SvfState step(const SvfState& s, double xPrev, double x) const { return fromMemories(memories(s, xPrev), x); }
};

// The cookbook prototypes (filter_design.h) at w0 and Q as state-variable forms.
inline SvfForm svfLowpass(double w0, double q) { return {std::tan(w0 / 2.0), 1.0 / q, 0.0, 0.0, 1.0}; }
inline SvfForm svfHighpass(double w0, double q) { return {std::tan(w0 / 2.0), 1.0 / q, 1.0, -1.0 / q, -1.0}; }
inline SvfForm svfBandpass(double w0, double q) { return {std::tan(w0 / 2.0), 1.0 / q, 0.0, 1.0 / q, 0.0}; }
inline SvfForm svfNotch(double w0, double q) { return {std::tan(w0 / 2.0), 1.0 / q, 1.0, -1.0 / q, 0.0}; }
// Peaking: damping 1/(A Q), the input plus (A/Q - 1/(A Q)) times the band-pass.
inline SvfForm svfPeaking(double w0, double q, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0), k = 1.0 / (a * q);
    return {std::tan(w0 / 2.0), k, 1.0, k * (a * a - 1.0), 0.0};
}

// A section's coefficients with the form they are the transform of.
struct SvfBiquad {
    BiquadCoeffs coeffs;
    SvfForm form;
};

inline bool sameCoeffs(const BiquadCoeffs& a, const BiquadCoeffs& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

// Below this share of the output (the band-pass weighed at its peak, 1/k
// times the input; the low-pass at its level at DC), the integrators are not
// read from a history: a peaking section within 0.0009 dB of 0 dB is nearly
// a wire. Its history differs from its input by the integrators' share and
// by its own rounding, which its poles raise: read back, the integrators are
// off by about 3e-8/share of their level at 10 Hz and Q 40 at 96 kHz
// (4e-7/share at 384 kHz), so near 0 dB the rounding, read as a state, burst
// out once the gain rose. Taken empty, they start the new section from rest,
// and what is lost showed at most 80 dB below the input.
inline constexpr double kMinIntegratorShare = 1e-4;

// The integrator outputs at the last sample of a history (x1, x2, y1, y2)
// that `form` made. The outputs at the last two samples are linear in the
// integrator outputs two samples back. An output that shows them at less
// than kMinIntegratorShare (peaking at 0 dB is a wire) tells too little of
// them: they are taken empty.
inline SvfState svfStateOf(const BiquadDF1& s, const SvfForm& form) {
    if (std::fabs(form.bandGain) <= kMinIntegratorShare * form.k && std::fabs(form.lowGain) <= kMinIntegratorShare)
        return {};
    const SvfState fromInput = form.step({}, s.x2, s.x1);
    const SvfState fromBp = form.step({1.0, 0.0}, 0.0, 0.0), fromLp = form.step({0.0, 1.0}, 0.0, 0.0);
    // Rows: the output two samples back and at the last sample, each less its part from the inputs.
    const double r2 = s.y2 - form.inGain * s.x2, r1 = s.y1 - form.output(s.x1, fromInput);
    const double p1 = form.output(0.0, fromBp), p2 = form.output(0.0, fromLp);
    const double det = form.bandGain * p2 - form.lowGain * p1;
    if (det == 0.0) return {};
    const SvfState before{(r2 * p2 - form.lowGain * r1) / det, (form.bandGain * r1 - p1 * r2) / det};
    return form.step(before, s.x2, s.x1);
}

// a2 is the product of the two poles. Below this |a2| one pole lies within
// 1e-3 of 0, a mode the section forgets within a sample or two, and the new
// section is not asked to have made the carried memories: the outputs it
// would have made on its way to them grow as 1/a2, and their rounding with
// them.
inline constexpr double kMinPoleProduct = 1e-6;

// The history (x1, x2 kept) that `to` plays on from as the state-variable
// filter plays on from the history `from` made; false where the result is
// not finite. y1 is what `to` outputs at the last sample from the integrator
// outputs whose memories at its settings are those carried; y2 makes the next
// output `to`'s next output from those memories. Where a2 is near 0, y1 is
// what `to` outputs at the integrator outputs carried, and the memories are
// formed from them at its settings.
inline bool svfHistoryFor(const BiquadDF1& s, const SvfBiquad& from, const SvfBiquad& to, BiquadDF1& result) {
    SvfState last = svfStateOf(s, from.form);
    const SvfForm& f = to.form;
    const BiquadCoeffs& k = to.coeffs;
    SvfForm carrier = from.form;  // the old damping, at the smaller gain
    carrier.g = std::min(from.form.g, f.g);
    SvfState m = carrier.memories(last, s.x1);
    if (std::fabs(k.a2) >= kMinPoleProduct) {
        // Solves memories(at, x1) == m at the new gain and damping.
        const double bp = (m.bp - f.g * s.x1 + f.g * m.lp) / (1.0 - f.g * f.k + f.g * f.g);
        last = {bp, m.lp - f.g * bp};
    } else {
        m = f.memories(last, s.x1);
    }
    const double y1 = f.output(s.x1, last);
    const double next = f.output(0.0, f.fromMemories(m, 0.0));  // the next output less b0 x
    // a2 y2 is what the next output needs; past the float range (a2 at or
    // next to 0) y2 is left out, one sample's error the other pole then takes away.
    const double a2y2 = k.b1 * s.x1 + k.b2 * s.x2 - k.a1 * y1 - next;
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    const double y2 = std::fabs(a2y2) < std::fabs(k.a2) * kFloatMax ? a2y2 / k.a2 : 0.0;
    if (!std::isfinite(y1) || !std::isfinite(y2)) return false;
    result = s;
    result.y1 = y1;
    result.y2 = y2;
    return true;
}

// Carries the state of `s`, whose history `from` made, over to `to`; nothing
// changes when the coefficients stay or the section is at rest.
inline void carryBiquadHistory(BiquadDF1& s, const SvfBiquad& from, const SvfBiquad& to) {
    if (sameCoeffs(from.coeffs, to.coeffs)) return;
    if (s.x1 == 0.0 && s.x2 == 0.0 && s.y1 == 0.0 && s.y2 == 0.0) return;
    BiquadDF1 carried;
    if (svfHistoryFor(s, from, to, carried)) s = carried;
}

}  // namespace kelm::dsp
