#pragma once
// The two integrator memories of a trapezoidal state-variable loop, carried
// across changes of its integrator gain g. A trapezoidal integrator's memory
// is ic = y + g u: its output of the last sample plus g times its input then
// (ic1 = bp + g hp, ic2 = lp + g bp), the half step that the next sample
// completes. Near fs/2, where g reaches a few hundred, the trapezoidal rule
// leaves an alternating component in bp and hp whose half steps are tens
// while the outputs stay below 1; completed with a smaller g, they would come
// out at once. So when g changes, the memories are formed again from the last
// outputs and inputs with the smaller of the two gains: a falling g drops the
// old half steps for its own, a rising one keeps them (what the plain update
// ic = 2 y - ic gives). The outputs bp and lp carry over, and with damping
// k >= 0 a step free of input never lengthens (bp, lp), whatever g does from
// sample to sample: it is a blend of the trapezoidal and the backward Euler
// step at the new g, both of which shrink it. While g stays, the memories
// take the plain update, exactly as the loop runs without this.

#include <algorithm>
#include <cmath>

#include "ops/common/filter_design.h"

namespace kelm::dsp {

struct TptSvfMemories {
    double ic1 = 0.0, ic2 = 0.0;         // the memories for the next step, if g stays
    double g = 0.0;                      // the gain of the latest step
    TptSvfOutputs last{0.0, 0.0, 0.0};   // its outputs; hp is the first integrator's input

    // step(ic1, ic2, c, g, i) runs sample i from the memories ic1, ic2 with
    // the coefficients c of gain g and returns its outputs; it leaves the
    // memories' update to these loops. Both loops work on copies in locals,
    // which the compiler keeps in registers.

    // n samples at one gain, whose coefficients are c.
    template <class Step>
    void run(double gain, const TptSvfCoeffs& c, int n, Step step) {
        double m1 = ic1, m2 = ic2;
        TptSvfOutputs o = last;
        if (gain != g) formFor(gain, g, o, m1, m2);
        for (int i = 0; i < n; ++i) {
            o = step(m1, m2, c, gain, i);
            m1 = flushDenormal(2.0 * o.bp - m1);
            m2 = flushDenormal(2.0 * o.lp - m2);
        }
        *this = {m1, m2, gain, o};
    }

    // n samples, sample i at gain gainAt(i) with damping k. The plain update
    // waits until the next sample's gain is known, so a gain that changes
    // every sample forms the memories once per sample. The gains are worked
    // out a stretch ahead, so the loop over the memories holds them in
    // registers rather than across calls to the maths library.
    template <class Gain, class Step>
    void runModulated(double k, int n, Gain gainAt, Step step) {
        if (n <= 0) return;
        constexpr int kStretch = 64;
        double gains[kStretch];
        double m1 = ic1, m2 = ic2, gPrev = g;  // the memories the coming step reads
        TptSvfOutputs o = last;
        for (int start = 0; start < n; start += kStretch) {
            const int count = std::min(kStretch, n - start);
            for (int j = 0; j < count; ++j) gains[j] = gainAt(start + j);
            for (int j = 0; j < count; ++j) {
                const double gain = gains[j];
                if (gain != gPrev) {
                    formFor(gain, gPrev, o, m1, m2);
                    gPrev = gain;
                } else if (start + j > 0) {
                    m1 = flushDenormal(2.0 * o.bp - m1);
                    m2 = flushDenormal(2.0 * o.lp - m2);
                }
                o = step(m1, m2, TptSvfCoeffs::design(gain, k), gain, start + j);
            }
        }
        *this = {flushDenormal(2.0 * o.bp - m1), flushDenormal(2.0 * o.lp - m2), gPrev, o};
    }

    void reset() { *this = {}; }
    bool finite() const {
        return std::isfinite(ic1) && std::isfinite(ic2) && std::isfinite(last.lp) && std::isfinite(last.bp) &&
               std::isfinite(last.hp);
    }

private:
    // The memories m1, m2 for a step at gain gNext after a step at gPrev that
    // gave the outputs o, formed with the smaller gain; each stored as 0
    // below 1e-30.
    static void formFor(double gNext, double gPrev, const TptSvfOutputs& o, double& m1, double& m2) {
        const double halfStepGain = std::min(gPrev, gNext);
        m1 = flushDenormal(o.bp + halfStepGain * o.hp);
        m2 = flushDenormal(o.lp + halfStepGain * o.bp);
    }
};

}  // namespace kelm::dsp
