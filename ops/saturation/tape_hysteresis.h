#pragma once
// Jiles-Atherton magnetic hysteresis of a model tape, integrated with
// fourth-order Runge-Kutta at 16 sub-steps per sample under a bias tone of one
// cycle per output sample, then decimated by a fourth-order Butterworth
// low-pass at 16 kHz (two cookbook sections at the oversampled rate), keeping
// every sixteenth output. The explicit step overshoots when the field goes far
// beyond the model's range; M is held to +-Ms after each step, the model's own
// limit (below it nothing changes).
//
// Each sub-step's four slopes wait on each other, and each slope waits on the
// Langevin curve of the M before it, so the solver is one long chain. It is
// kept short: the curve is a rational that waits on no library call
// (langevin.h), the slope's divisions are folded into one over the curve's
// common denominator, each Runge-Kutta weight is taken into that division's
// numerator, and what the field alone decides (the field, its rate, its
// direction) is computed beside the chain. The bias phase advances by pi/8 a
// sub-step and, wrapped into (-pi, pi], comes back to exactly 0 after the
// sixteenth, so each sub-step's bias cosine is a constant of its index.
//
// The step is written once for V = double (one channel) and V = DoublePair
// (two channels in the lanes of one chain, in the time of one); each lane
// gives bit for bit what a channel gives on its own.

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/common/double_pair.h"
#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/langevin.h"

namespace kelm::sat {

// Signal state of one channel of the solver.
struct HysteresisState {
    double m = 0.0;          // magnetisation M
    double h = 0.0;          // last applied field H
    double hDot = 0.0;       // last field derivative
    double previousIn = 0.0; // x[n-1]
    dsp::BiquadTDF2 decimate1, decimate2;

    // M, H, its derivative and the decimation states cleared; the previous
    // input stays.
    void clearSolver() {
        m = h = hDot = 0.0;
        decimate1.reset();
        decimate2.reset();
    }
    // Values below 1e-30 stored as 0 (end of block).
    void flush() {
        m = dsp::flushDenormal(m);
        for (auto* s : {&decimate1, &decimate2}) {
            s->s1 = dsp::flushDenormal(s->s1);
            s->s2 = dsp::flushDenormal(s->s2);
        }
    }
    bool finite() const {
        return std::isfinite(m) && std::isfinite(h) && std::isfinite(hDot) && std::isfinite(previousIn) &&
               decimate1.finite() && decimate2.finite();
    }
};

// The states of one or two channels in the lanes of V, while a block runs.
template <class V>
struct HysteresisLanes {
    V m, h, hDot, previousIn;
    V s11, s12, s21, s22;  // decimation: section 1's s1, s2, then section 2's

    static HysteresisLanes of(const HysteresisState* const* states) {
        HysteresisLanes l{};
        for (int i = 0; i < static_cast<int>(sizeof(V) / sizeof(double)); ++i) {
            const HysteresisState& s = *states[i];
            dsp::setLane(l.m, i, s.m);
            dsp::setLane(l.h, i, s.h);
            dsp::setLane(l.hDot, i, s.hDot);
            dsp::setLane(l.previousIn, i, s.previousIn);
            dsp::setLane(l.s11, i, s.decimate1.s1);
            dsp::setLane(l.s12, i, s.decimate1.s2);
            dsp::setLane(l.s21, i, s.decimate2.s1);
            dsp::setLane(l.s22, i, s.decimate2.s2);
        }
        return l;
    }
    void store(HysteresisState* const* states) const {
        for (int i = 0; i < static_cast<int>(sizeof(V) / sizeof(double)); ++i) {
            HysteresisState& s = *states[i];
            s.m = dsp::lane(m, i);
            s.h = dsp::lane(h, i);
            s.hDot = dsp::lane(hDot, i);
            s.previousIn = dsp::lane(previousIn, i);
            s.decimate1.s1 = dsp::lane(s11, i);
            s.decimate1.s2 = dsp::lane(s12, i);
            s.decimate2.s1 = dsp::lane(s21, i);
            s.decimate2.s2 = dsp::lane(s22, i);
        }
    }
};

// What a channel's field is made of, per lane.
template <class V>
struct HysteresisDrive {
    V drive, bias, pinning;
};

class HysteresisSolver {
public:
    static constexpr double kMs = 350000.0;             // saturation magnetisation
    static constexpr double kA = 22000.0;               // anhysteretic shape
    static constexpr double kAlpha = 0.0016;            // inter-domain coupling
    static constexpr double kOneMinusC = 0.83;          // 1 - c, c = 0.17 reversibility
    static constexpr double kCMsOverA = 2.7045454545454546;
    static constexpr double kCAlphaMsOverA = 0.004327272727272728;
    static constexpr double kPinning = 27000.0;         // k at unit width
    static constexpr double kFieldScale = 2500.0;       // field per unit of signal
    static constexpr int kSubSteps = 16;
    static constexpr double kOutputScale = 1.0 / 13000.0;
    // cos of the bias phase after sub-step j + 1: the phase sums pi/8
    // (0x1.921fb54442d18p-2) a sub-step, less 2 pi past pi, in doubles. Each
    // is that double's cosine correctly rounded.
    static constexpr std::array<double, kSubSteps> kBiasCos = {
        0x1.d906bcf328d46p-1,  0x1.6a09e667f3bcdp-1,  0x1.87de2a6aea964p-2,  0x1.1a62633145c07p-54,
        -0x1.87de2a6aea962p-2, -0x1.6a09e667f3bccp-1, -0x1.d906bcf328d46p-1, -0x1.0000000000000p+0,
        -0x1.d906bcf328d46p-1, -0x1.6a09e667f3bccp-1, -0x1.87de2a6aea962p-2, 0x1.1a62633145c07p-54,
        0x1.87de2a6aea964p-2,  0x1.6a09e667f3bcdp-1,  0x1.d906bcf328d46p-1,  0x1.0000000000000p+0};

    explicit HysteresisSolver(double sampleRate)
        : dt_(1.0 / (kSubSteps * sampleRate)),
          decimate1_(dsp::cookbookLowpass(100530.96491487337 / (kSubSteps * sampleRate), 1.0823922 / 2.0)),
          decimate2_(dsp::cookbookLowpass(100530.96491487337 / (kSubSteps * sampleRate), 2.61312592 / 2.0)) {}

    // One output sample for input x at drive D, bias B and pinning k.
    double step(HysteresisState& s, double x, double drive, double bias, double pinning) const {
        HysteresisState* states[1] = {&s};
        HysteresisLanes<double> lanes = HysteresisLanes<double>::of(states);
        const double y = step(lanes, x, HysteresisDrive<double>{drive, bias, pinning});
        lanes.store(states);
        return y;
    }

    // One output sample of each lane.
    template <class V>
    V step(HysteresisLanes<V>& s, V x, const HysteresisDrive<V>& d) const {
        V y{};
        FieldPoint<V> start = pointOf(s.h, s.hDot, d.pinning);
        for (int j = 1; j <= kSubSteps; ++j) {
            const double share = j / double(kSubSteps);
            const V hn = kFieldScale * (d.bias * kBiasCos[static_cast<std::size_t>(j - 1)] +
                                        d.drive * (share * x + (1.0 - share) * s.previousIn));
            const V hDotN = 2.0 * (hn - s.h) / dt_ - s.hDot;
            const FieldPoint<V> mid = pointOf(0.5 * (s.h + hn), 0.5 * (s.hDot + hDotN), d.pinning);
            const FieldPoint<V> end = pointOf(hn, hDotN, d.pinning);
            // k1/2, k2/2, k3 and k4/6, each weight taken into its slope. A
            // stage's Q is the field's part with the sub-step's M, plus the
            // last stage's slope.
            const V couplingM = kAlphaOverA * s.m;
            const V qMid = mid.q + couplingM, qEnd = end.q + couplingM;
            const V k1 = slope(start.q + couplingM, s.m, start, start.weighted(0.5));
            const V k2 = slope(qMid + kAlphaOverA * k1, s.m + k1, mid, mid.weighted(0.5));
            const V k3 = slope(qMid + kAlphaOverA * k2, s.m + k2, mid, mid.weighted(1.0));
            const V k4 = slope(qEnd + kAlphaOverA * k3, s.m + k3, end, end.weighted(1.0 / 6.0));
            const V rest = ((s.m + k1 * (1.0 / 3.0)) + k2 * (2.0 / 3.0)) + k3 * (1.0 / 3.0);
            s.m = dsp::clampLanes(rest + k4, -kMs, kMs);
            y = decimate(s, s.m * kOutputScale);
            s.h = hn;
            s.hDot = hDotN;
            start = end;
        }
        s.previousIn = x;
        return y;
    }

private:
    static constexpr double kInvA = 1.0 / kA;
    static constexpr double kAlphaOverA = kAlpha / kA;
    static constexpr double kAlphaMs = kAlpha * kMs;

    // dt dH/dt times a Runge-Kutta weight, times each part's constant.
    template <class V>
    struct StageRate {
        V irreversible;  // times 1 - c
        V reversible;    // times c Ms / a
    };

    // What the slope reads of the field at one point, known before M is.
    template <class V>
    struct FieldPoint {
        V q;          // H / a, Q less the coupling term
        V rate;       // dt dH/dt
        V direction;  // -1 where the field falls, else +1
        V pinning;    // (1 - c) direction k

        StageRate<V> weighted(double weight) const {
            const V r = weight * rate;
            return {kOneMinusC * r, kCMsOverA * r};
        }
    };

    template <class V>
    FieldPoint<V> pointOf(V h, V hDot, V pinning) const {
        const V direction = dsp::select(hDot < 0.0, V{} - 1.0, V{} + 1.0);
        return {h * kInvA, dt_ * hDot, direction, kOneMinusC * direction * pinning};
    }

    // The rate times the Jiles-Atherton slope dM/dH at Q = q and M = m, the
    // irreversible part gated to where M moves toward the anhysteretic curve:
    //   (g W / ((1 - c) d k - alpha W) + (c Ms / a) L') / (1 - (c alpha Ms / a) L'),
    // W = Ms L - M, d the field's direction. With the curve's parts
    // (L = q l.a / l.b, L' = l.slopeNum / l.b^2) it is one fraction, whose
    // parts cancel nowhere: |(1 - c) k| > 4000 outweighs |alpha W| < 1200,
    // and (c alpha Ms / a) L' < 0.0015. Each part is formed from what is known
    // earliest; 1 - (c alpha Ms / a) L', times l.b^2, is taken as
    // l.b (l.b - (c alpha Ms / a) l.c) + (c alpha Ms / a) q^2 l.a^2.
    template <class V>
    V slope(V q, V m, const FieldPoint<V>& p, const StageRate<V>& rate) const {
        const V t = q * q;
        const LangevinParts<V> l = langevinParts(q, t);
        const V w = (kMs * q) * l.a - m * l.b;                                   // W b
        const V opposed = (p.pinning + kAlpha * m) * l.b - (kAlphaMs * q) * l.a;  // ((1 - c) d k - alpha W) b
        const V irreversible = dsp::select(w * p.direction > 0.0, (rate.irreversible * w) * (l.b * l.b), V{});
        const V numerator = irreversible + (rate.reversible * opposed) * l.slopeNum;
        const V damping = l.b * (l.b - kCAlphaMsOverA * l.c) + ((kCAlphaMsOverA * t) * l.a) * l.a;
        return numerator / (opposed * damping);
    }

    // Both sections at the oversampled rate, as dsp::BiquadTDF2 steps them.
    template <class V>
    V decimate(HysteresisLanes<V>& s, V u) const {
        const dsp::BiquadCoeffs &c1 = decimate1_, &c2 = decimate2_;
        const V y1 = c1.b0 * u + s.s11;
        s.s11 = c1.b1 * u - c1.a1 * y1 + s.s12;
        s.s12 = c1.b2 * u - c1.a2 * y1;
        const V y2 = c2.b0 * y1 + s.s21;
        s.s21 = c2.b1 * y1 - c2.a1 * y2 + s.s22;
        s.s22 = c2.b2 * y1 - c2.a2 * y2;
        return y2;
    }

    const double dt_;
    const dsp::BiquadCoeffs decimate1_, decimate2_;
};

}  // namespace kelm::sat
