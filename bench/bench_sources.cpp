// Cost of the band-limited, shaped and physical-model oscillators, the noise
// sources and the drum-machine voices: ns per sample in 128-sample blocks at
// 48 kHz through their registry entries (every input connected to noise), each
// followed by a hand-written loop of the same arithmetic (the limit: no
// adapter, parameter or null-pointer handling) and, where the Faust standard
// libraries have an equivalent, its generated code.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "faust/src_hs_phasor.h"
#include "faust/src_imptrain.h"
#include "faust/src_ks.h"
#include "faust/src_lf_sawpos.h"
#include "faust/src_noise.h"
#include "faust/src_saw2ptr.h"
#include "faust/src_saw_n.h"
#include "faust/src_supersaw.h"
// The generated chain keeps one unused temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "faust/src_waveguide.h"
#pragma GCC diagnostic pop
#include "faust_peer.h"
#include "op_bench.h"
#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/sources/complex_fold.h"
#include "ops/sources/minBLEP.h"

namespace {

using namespace kelm::dsp;
using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

// Gives every op benchmark in this file one function to register, so Google Benchmark names them
// SourceOp/ followed by the capture name, next to the reference loops.
void SourceOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// A value the compiler cannot fold into the loop, as the op's parameters.
double runtimeValue(double v) {
    // The volatile read has to happen at run time, so the compiler can't treat the result as the
    // constant passed in. Without it a gain of 1.0 or an offset of 0.0 would be folded away and
    // the reference would do less arithmetic than it shows.
    volatile double source = v;
    return source;
}

// A count the compiler cannot see, as the op's lengths.
int runtimeCount(int v) {
    volatile int source = v;
    return source;
}

// Runs `block(in, out)` on fixed noise input buffers of the given amplitude.
template <class Block>
void runReference(benchmark::State& state, float inputAmplitude, Block block) {
    // Inputs are made once, outside the timed loop, so their generation isn't measured. Each
    // iteration reads the same 128 samples again, while oscillator state captured by reference in
    // the block carries on from one iteration to the next.
    const std::vector<float> in0 = tsbench::benchNoise(kBlock, inputAmplitude, 1);
    const std::vector<float> in1 = tsbench::benchNoise(kBlock, inputAmplitude, 2);
    std::vector<float> out(kBlock), out2(kBlock);
    for (auto _ : state) {
        block(in0.data(), in1.data(), out.data(), out2.data());
        // Marking the buffers as used and memory as clobbered forces the stores to happen;
        // otherwise the optimizer could drop a loop whose output is never read.
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(out2.data());
        benchmark::ClobberMemory();
    }
    // One item is one sample, so the reported rate is samples per second and its inverse is the
    // time per sample.
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// ------------------------------------------------------------------- saws

void PolyBLEP_Reference(benchmark::State& state) {
    const double f = runtimeValue(440.0), sr = kRate, gain = runtimeValue(1.0);
    double t = 0.0;
    runReference(state, 1.0f, [&](const float* fm, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            // The clamp keeps dt between 0 and 0.49 cycles per sample, so the phase can pass 1 at
            // most once per step and one subtraction is enough to wrap it. At 440 Hz dt is about
            // 0.00917, a period of roughly 109 samples.
            const double dt = std::clamp(f + fm[i], 0.0, 0.49 * sr) / sr;
            out[i] = float((2.0 * t - 1.0 - polyBlepResidual(t, dt)) * gain);
            t += dt;
            if (t >= 1.0) t -= 1.0;
        }
    });
}

// Naive saw plus corrections read from the op's own residual table. Each wrap claims one of eight
// slots, and a slot adds its interpolated residual for eight samples before it is released. The
// table is fetched before timing starts.
void MinBLEP_Reference(benchmark::State& state) {
    const auto& table = kelm::ops::MinBLEPOp_Rt::residualTable();
    const double f = runtimeValue(440.0), sr = kRate, gain = runtimeValue(1.0);
    double phase = 0.0;
    std::array<int, 8> age{};
    std::array<float, 8> offset{};
    std::array<bool, 8> active{};
    runReference(state, 1.0f, [&](const float* fm, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            // With the increment below 0.5, two wraps are at least two samples apart. A slot is
            // held for about eight samples, so no more than five are taken at once and the search
            // below finds a free one.
            const double inc = std::min(f + fm[i], 0.5 * sr - 1.0) / sr;
            phase += inc;
            if (phase >= 1.0) {
                phase -= 1.0;
                for (int s = 0; s < 8; ++s)
                    if (!active[s]) {
                        // The phase left after the wrap, divided by the increment, is how long ago
                        // the wrap happened in samples. With inc 0.01 and phase 0.004 it lies 0.4
                        // samples back, which places the correction between samples.
                        active[s] = true, age[s] = 0, offset[s] = float(phase / inc);
                        break;
                    }
            }
            double sum = 0.0;
            for (int s = 0; s < 8; ++s) {
                if (!active[s]) continue;
                if (age[s] >= 8) {
                    active[s] = false;
                    continue;
                }
                // The table holds 32 points per sample. Offset 0.4 at age 2 gives p = 76.8, so
                // entries 76 and 77 are blended with weight 0.8 on the second. At age 7 the read
                // goes up to entry 256, so the table needs at least 257 entries.
                const double p = (offset[s] + age[s]) * 32.0;
                const int k = int(p);
                // The factor -2 scales the residual to the saw's drop from +1 to -1.
                sum += (table[k] + (table[k + 1] - table[k]) * (p - k)) * -2.0;
                ++age[s];
            }
            out[i] = float((2.0 * phase - 1.0 + sum) * gain);
        }
    });
}

BENCHMARK_CAPTURE(SourceOp, polyBLEP, OpSetup{"polyBLEP", {}});
BENCHMARK(PolyBLEP_Reference);
void Faust_sawN2(benchmark::State& state) { runFaustPeer<Faust_src_saw_n>(state, {{"freq", 440.f}}); }
BENCHMARK(Faust_sawN2);
void Faust_saw2ptr(benchmark::State& state) { runFaustPeer<Faust_src_saw2ptr>(state, {{"freq", 440.f}}); }
BENCHMARK(Faust_saw2ptr);
void Faust_lfSawposNaive(benchmark::State& state) { runFaustPeer<Faust_src_lf_sawpos>(state, {{"freq", 440.f}}); }
BENCHMARK(Faust_lfSawposNaive);
BENCHMARK_CAPTURE(SourceOp, minBLEP, OpSetup{"minBLEP", {}});
BENCHMARK(MinBLEP_Reference);
// Benchmarks run in registration order, so registering these two peers again prints them directly
// after the minBLEP pair as well. They are the same functions as above and appear twice under the
// same name.
BENCHMARK(Faust_sawN2);
BENCHMARK(Faust_saw2ptr);

// -------------------------------------------------------- impulse train

void Blit_Reference(benchmark::State& state) {
    const double f = runtimeValue(440.0), sr = kRate, gain = runtimeValue(1.0);
    double theta = 0.0;
    runReference(state, 1.0f, [&](const float* fm, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            // The frequency is capped just below half the sample rate, which keeps the period
            // above two samples and the phase step below half of its wrap range.
            const double period = sr / std::min(f + fm[i], 0.5 * sr - 1.0);
            // m is odd and counts DC plus the harmonic pairs that fit below half the sample rate.
            // At 440 Hz the period is 109.09, floor(54.5) is 54 and m is 109; harmonic 54 lies at
            // 23760 Hz, under the 24000 Hz limit.
            const double m = 2.0 * std::floor(0.5 * period) + 1.0;
            const double s = std::sin(theta);
            // At theta near 0 both sines vanish and the quotient would be 0/0; its limit there is
            // 1, so that value is used directly.
            out[i] = float((std::fabs(s) <= 1e-12 ? 1.0 : std::sin(m * theta) / (m * s)) * gain);
            // Theta advances by pi per period, not two pi, because for odd m the quotient of the
            // two sines repeats every pi.
            theta += kPi / period;
            if (theta >= kPi) theta -= kPi;
        }
    });
}

BENCHMARK_CAPTURE(SourceOp, blit, OpSetup{"blit", {}});
BENCHMARK(Blit_Reference);
void Faust_imptrain(benchmark::State& state) { runFaustPeer<Faust_src_imptrain>(state, {{"freq", 440.f}}); }
BENCHMARK(Faust_imptrain);

// ------------------------------------------------------------ super-saw

void SuperSaw_Reference(benchmark::State& state) {
    static constexpr double offsets[7] = {-0.11002313, -0.06288439, -0.01952356, 0.0, 0.01991221, 0.06216538, 0.10745242};
    static constexpr double c[12] = {0.0030115596, 0.6717417634, -24.1878824391, 404.2703938388, -3425.0836591318,
                                     17019.951858008, -53046.9642751875, 106649.6679158292, -138150.6761080548,
                                     111363.4808729368, -50818.8652045924, 10028.7312891634};
    const double sr = kRate, glide = 1.0 - std::exp(-1.0 / (0.02 * sr));
    const double freqT = runtimeValue(220.0), detuneT = runtimeValue(0.5), mixT = runtimeValue(0.7), ampT = runtimeValue(0.5);
    // lastFc starts at -1, a value fc can't take since it is at least 20, so the first sample
    // computes the filter coefficient.
    double freq = freqT, detune = detuneT, mix = mixT, amp = ampT, y = 0.0, vPrev = 0.0, lastFc = -1.0, a = 0.0;
    std::array<double, 7> phase{};
    for (int k = 0; k < 7; ++k) phase[k] = k / 7.0;
    // The second input is a pitch offset in octaves, hence the small noise amplitude: an offset of
    // 0.01 already moves 220 Hz to about 221.5 Hz.
    runReference(state, 0.01f, [&](const float* fm, const float* pm, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            freq += (freqT - freq) * glide;
            detune += (detuneT - detune) * glide;
            mix += (mixT - mix) * glide;
            amp += (ampT - amp) * glide;
            const double cHz = freq * std::exp2(pm[i]) + fm[i];
            double d = 0.0;
            // Horner evaluation of an eleventh-degree polynomial that turns the detune setting
            // into a spread factor. Detune 0.5 gives about 0.098, so the highest voice, with
            // offset 0.107, runs about 1.05 percent sharp: 222.3 Hz for a 220 Hz note.
            for (int k = 11; k >= 0; --k) d = d * detune + c[k];
            // Level curves for the six outer voices and the middle one (index 3, offset 0). Mix
            // 0.7 gives about 0.582 for each side voice and 0.610 for the centre; the division by
            // 6 * side + centre, here about 4.10, cancels the growth in summed level.
            const double side = -0.73764 * mix * mix + 1.2841 * mix + 0.044372, centre = -0.55366 * mix + 0.99785;
            double v = 0.0;
            for (int k = 0; k < 7; ++k) {
                const double step = (1.0 + offsets[k] * d) * cHz / sr;
                v += (2.0 * phase[k] - 1.0 - 2.0 * polyBlepResidual(phase[k], step)) * (k == 3 ? centre : side);
                phase[k] += step;
                if (phase[k] >= 1.0) phase[k] -= 1.0;
            }
            v /= 6.0 * side + centre;
            const double fc = cHz < 20.0 ? 20.0 : std::min(cHz, 0.45 * sr);
            // The exponential is recomputed only when the cutoff differs from the last one. The
            // noise on both inputs changes the pitch on nearly every sample, so this benchmark
            // mostly pays for it.
            if (fc != lastFc) lastFc = fc, a = std::exp(-kTwoPi * fc / sr);
            // First-order high-pass on the difference of successive inputs: a constant input
            // contributes nothing and the output decays to zero, which removes DC from the mix.
            y = a * (y + v - vPrev);
            vPrev = v;
            out[i] = float(amp * y);
        }
    });
}

BENCHMARK_CAPTURE(SourceOp, superSaw, OpSetup{"superSaw", {}, 0.01f});
BENCHMARK(SuperSaw_Reference);
void Faust_sevenSawNHighpass(benchmark::State& state) { runFaustPeer<Faust_src_supersaw>(state, {{"freq", 220.f}}); }
BENCHMARK(Faust_sevenSawNHighpass);

// ------------------------------------------------------------ hard sync

void HardSync_Reference(benchmark::State& state) {
    const double sr = kRate, c3 = 1.0 - std::exp(-1.0 / (0.03 * sr)), c2 = 1.0 - std::exp(-1.0 / (0.02 * sr));
    const double mT = runtimeValue(110.0), sT = runtimeValue(220.0), softT = runtimeValue(0.0), gT = runtimeValue(1.0);
    double m = mT, s = sT, soft = softT, g = gT, master = 0.0, slave = 0.0;
    runReference(state, 1.0f, [&](const float*, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            m += (mT - m) * c3;
            g += (gT - g) * c2;
            soft += (softT - soft) * c3;
            s += (sT - s) * c3;
            // The advanced master phase is held in e so the reset test comes before the slave
            // moves. At 110 Hz the master wraps about every 436 samples, which is two slave cycles
            // at 220 Hz.
            const double e = master + m / sr, dt = s / sr;
            if (e >= 1.0) {
                // On a reset sample the slave phase is scaled instead of advanced: soft 0 sends it
                // to 0, a full hard sync, while soft 1 would leave it where it was.
                slave *= soft;
            } else {
                slave += dt;
                if (slave >= 1.0) slave -= 1.0;
            }
            const double y = (2.0 * slave - 1.0 - polyBlepResidual(slave, dt)) * g;
            out[i] = std::isfinite(y) ? float(flushDenormal(y)) : 0.0f;
            master = e >= 1.0 ? e - 1.0 : e;
        }
    });
}

BENCHMARK_CAPTURE(SourceOp, hardSync, OpSetup{"hardSync", {}});
BENCHMARK(HardSync_Reference);
void Faust_hsPhasor(benchmark::State& state) {
    runFaustPeer<Faust_src_hs_phasor>(state, {{"masterFreq", 110.f}, {"slaveFreq", 220.f}});
}
BENCHMARK(Faust_hsPhasor);

// ------------------------------------------------ complex, phase distortion

void ComplexOsc_Reference(benchmark::State& state) {
    // One-pole low-pass at 1330 Hz with u about 0.174, giving a = 0.840 and g2 = 0.160. The two
    // add up to 1, so the filter passes DC at unity gain.
    const double sr = kRate, u = kTwoPi * 1330.0 / sr, a = (2.0 - u) / (2.0 + u), g2 = 2.0 * u / (2.0 + u);
    const double cb = runtimeValue(220.0) / sr, mi = runtimeValue(220.0) / sr, index = runtimeValue(0.5);
    const double drive = runtimeValue(5.0), gain = runtimeValue(0.1);
    double car = 0.0, mod = 0.0, y = 0.0;
    runReference(state, 1.0f, [&](const float* fm, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            // The modulator scales the carrier step: index 0.5 sweeps it between 0.5 and 1.5 times
            // its base, 110 to 330 Hz. An index above 1 would make the step negative, which is why
            // the clamp is symmetric.
            const double step = std::clamp((fm[i] / sr + cb) * (1.0 + index * std::sin(kTwoPi * mod)), -0.49, 0.49);
            y = a * y + g2 * complexFold(drive * std::sin(kTwoPi * car));
            out[i] = float(flushDenormal(gain * y));
            car = wrapPhase(car + step);
            mod = wrapPhase(mod + mi);
        }
    });
}

void PhaseDistortion_Reference(benchmark::State& state) {
    const double sr = kRate, k = 1.0 - std::exp(-1.0 / (0.02 * sr)), step = runtimeValue(440.0) / sr;
    const double dT = runtimeValue(0.5), lT = runtimeValue(0.5);
    double phase = 0.0, d = dT, level = lT;
    runReference(state, 1.0f, [&](const float* fm, const float* dm, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            double e = d + (dT - d) * k;
            // Snapping to the target once the gap is below 1e-30 ends the glide exactly, so it
            // doesn't trail off into ever smaller differences.
            d = std::fabs(e - dT) < 1e-30 ? dT : e;
            double sum = d + dm[i];
            const double amt = std::clamp(std::isfinite(sum) ? sum : 0.0, 0.0, 1.0);
            double r = phase;
            if (amt > 0.0) {
                // The breakpoint moves from 0.5 towards 0 as the amount grows, and the phase
                // before it is stretched over the first half cycle. Amount 0.5 gives o = 0.2505,
                // so phase 0.1 reads the cosine at about 0.2 and phase 0.6 at about 0.733. At
                // amount 1 o is still 0.001, so the division stays finite.
                const double o = 0.5 - 0.499 * amt;
                r = phase < o ? phase / (2.0 * o) : 0.5 + (phase - o) / (2.0 * (1.0 - o));
            }
            e = level + (lT - level) * k;
            level = std::fabs(e - lT) < 1e-30 ? lT : e;
            out[i] = float(flushDenormal(-std::cos(kTwoPi * r) * level));
            phase = wrapPhase(phase + std::clamp(fm[i] / sr + step, -0.49, 0.49));
        }
    });
}

BENCHMARK_CAPTURE(SourceOp, complexOsc, OpSetup{"complexOsc", {{"modIndex", 0.5}}});
BENCHMARK(ComplexOsc_Reference);
BENCHMARK_CAPTURE(SourceOp, phaseDistortion, OpSetup{"phaseDistortion", {{"distortion", 0.5}}});
BENCHMARK(PhaseDistortion_Reference);

// ------------------------------------------------------ physical models

void KarplusStrong_Reference(benchmark::State& state) {
    std::vector<double> line(4096, 0.0);
    // A loop of 218 samples repeats at about 220 Hz. The count must not exceed the 4096 entries of
    // the line.
    const int n = runtimeCount(218);
    const double decay = runtimeValue(0.996), bright = runtimeValue(0.5);
    LcgRng rng{0x12345678u};
    // The line is filled with random values from -1 to 1 before timing, so the string is already
    // sounding and needs no trigger.
    for (int i = 0; i < n; ++i) line[i] = rng.next() / 4294967295.0 * 2.0 - 1.0;
    int pos = 0;
    double y = 0.0;
    bool high = false;
    runReference(state, 0.4f, [&](const float* trig, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            if (!high && trig[i] > 0.5f) high = true;
            else if (high && trig[i] < 0.5f) high = false;
            const double x = line[pos];
            // The loop filter blends the sample leaving the line with its own previous output,
            // which makes high partials die sooner. At brightness 0.5 the weights are 0.75 and
            // 0.25 before the decay factor: x = 1 after y = 0 gives 0.747.
            y = decay * (bright * x + (1.0 - bright) * 0.5 * (x + y));
            line[pos] = y;
            out[i] = float(y);
            if (++pos >= n) pos = 0;
        }
        y = flushDenormal(y);
    });
}

// Two rails of 109 samples feed each other through a reflection at each end, a round trip of about
// 218 samples or 220 Hz. Mixing in 0.05 of the previous read adds a small fractional delay to each
// rail.
void Waveguide_Reference(benchmark::State& state) {
    std::vector<float> railA(4096, 0.0f), railB(4096, 0.0f);
    const int n = runtimeCount(109);
    const double reflL = runtimeValue(0.98), reflR = runtimeValue(0.98), past = runtimeValue(0.05), now = 1.0 - past;
    double aPrev = 0.0, bPrev = 0.0;
    int pos = 0;
    runReference(state, 1.0f, [&](const float* in, const float*, float* out, float*) {
        double magnitude = 0.0;
        for (int i = 0; i < kBlock; ++i) {
            // Both rails are read before either is written, because the writes below reuse the
            // same slot. The wave leaving one rail enters the other.
            const double a = railA[pos], b = railB[pos];
            const double r = (now * b + past * bPrev) * reflL + in[i];
            const double l = (now * a + past * aPrev) * reflR;
            railA[pos] = float(r);
            railB[pos] = float(l);
            out[i] = float(r + b);
            magnitude += std::fabs(r) + std::fabs(l);
            bPrev = b;
            aPrev = a;
            if (++pos >= n) pos = 0;
        }
        // Making the block's summed magnitude observable keeps its additions in the measured loop.
        benchmark::DoNotOptimize(magnitude);
    });
}

void KellyLochbaum_Reference(benchmark::State& state) {
    std::array<float, 512> f{}, b{};
    const int last = runtimeCount(31);  // 32 sections
    const double k = runtimeValue(0.0), glottis = runtimeValue(-0.9), lip = runtimeValue(-0.85);
    const double past = runtimeValue(0.025), now = 1.0 - past;
    double lipPrev = 0.0;
    runReference(state, 1.0f, [&](const float* in, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            const double atLips = f[last];
            double right = b[last];
            // The sections are updated in place from the lips back to the glottis. `right` carries
            // the old b[m + 1], since b[m] is overwritten in each pass, and ends as the old b[0]
            // for the glottis reflection. Running the loop upwards would overwrite f[m + 1] before
            // it was read.
            for (int m = last - 1; m >= 0; --m) {
                // One product serves both directions of the junction. With k = 0 here d is 0 and
                // the waves pass straight through, but k is a run-time value, so the
                // multiplication remains.
                const double d = (f[m] - right) * k;
                f[m + 1] = float(f[m] + d);
                const double next = right + d;
                right = b[m];
                b[m] = float(next);
            }
            f[0] = float(right * glottis + in[i]);
            b[last] = float(lip * (now * atLips + past * lipPrev));
            lipPrev = atLips;
            out[i] = float(atLips);
        }
    });
}

void ScatteringJunction_Reference(benchmark::State& state) {
    const double k = runtimeValue(0.5);
    runReference(state, 1.0f, [&](const float* p, const float* m, float* outP, float* outM) {
        for (int i = 0; i < kBlock; ++i) {
            // The same difference is added to both waves: p = 1, m = 0.2 and k = 0.5 give d = 0.4
            // and outputs 1.4 and 0.6. The cast makes the subtraction run in double.
            const double d = flushDenormal((double(p[i]) - m[i]) * k);
            outP[i] = float(p[i] + d);
            outM[i] = float(m[i] + d);
        }
    });
}

// "trig" noise stays below 0.5: the string rings without new plucks.
BENCHMARK_CAPTURE(SourceOp, karplusStrong, OpSetup{"karplusStrong", {}, 0.4f});
BENCHMARK(KarplusStrong_Reference);
void Faust_pmKs(benchmark::State& state) { runFaustPeer<Faust_src_ks>(state, {{"length", 0.78f}}); }
BENCHMARK(Faust_pmKs);
BENCHMARK_CAPTURE(SourceOp, waveguide, OpSetup{"waveguide", {}});
BENCHMARK(Waveguide_Reference);
void Faust_pmWaveguideChain(benchmark::State& state) { runFaustPeer<Faust_src_waveguide>(state, {{"refl", 0.98f}}); }
BENCHMARK(Faust_pmWaveguideChain);
BENCHMARK_CAPTURE(SourceOp, kellyLochbaum, OpSetup{"kellyLochbaum", {}});
BENCHMARK(KellyLochbaum_Reference);
BENCHMARK_CAPTURE(SourceOp, scatteringJunction, OpSetup{"scatteringJunction", {{"k", 0.5}}});
BENCHMARK(ScatteringJunction_Reference);

// ---------------------------------------------------------------- noise

void Noise_Reference(benchmark::State& state) {
    NoiseLcg rng{22222u};
    const double amount = runtimeValue(1.0), offset = runtimeValue(0.0);
    runReference(state, 1.0f, [&](const float*, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) out[i] = float(NoiseLcg::bipolar(rng.next()) * amount + offset);
    });
}

void VelvetNoise_Reference(benchmark::State& state) {
    NoiseLcg rng{22222u};
    const int period = runtimeCount(32);
    const float height = float(runtimeValue(1.0));
    int length = 0, index = 0, pos = 0, sign = 1;
    runReference(state, 1.0f, [&](const float*, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            // Index and length both start at 0, so the first sample opens a window. Each window of
            // 32 samples holds exactly one impulse, 1500 per second.
            if (index >= length) {
                length = period;
                const double u1 = NoiseLcg::unipolar(rng.next()), u2 = NoiseLcg::unipolar(rng.next());
                // Scaling by length - 1 keeps the position inside the window, from 0 to 31; a draw
                // of 0.4 gives 12.4 and so sample 12. Position and sign use two successive draws,
                // so their order fixes the sequence.
                pos = int(std::lround((length - 1) * u1));
                sign = u2 >= 0.5 ? 1 : -1;
                index = 0;
            }
            out[i] = index == pos ? sign * height : 0.0f;
            ++index;
        }
    });
}

void Crackle_Reference(benchmark::State& state) {
    XorAddRng rng;
    // The probability is about 0.00208 per sample, on average 100 impulses a second, and scale is
    // 960.
    const float prob = float(runtimeValue(100.0 / kRate)), scale = 2.0f / prob, gain = float(runtimeValue(1.0));
    runReference(state, 1.0f, [&](const float*, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            const float u = (float(rng.next()) + 1.0f) * 0.5f;
            // One draw decides both whether an impulse occurs and how high it is. Values below
            // prob are stretched to the range -1 to 1: u = 0.001 gives 0.96 - 1 = -0.04.
            out[i] = u < prob ? (u * scale - 1.0f) * gain : 0.0f;
        }
    });
}

BENCHMARK_CAPTURE(SourceOp, noise, OpSetup{"noise", {}});
BENCHMARK(Noise_Reference);
void Faust_noNoise(benchmark::State& state) { runFaustPeer<Faust_src_noise>(state, {}); }
BENCHMARK(Faust_noNoise);
BENCHMARK_CAPTURE(SourceOp, velvetNoise, OpSetup{"velvetNoise", {}});
BENCHMARK(VelvetNoise_Reference);
BENCHMARK_CAPTURE(SourceOp, crackle, OpSetup{"crackle", {}});
BENCHMARK(Crackle_Reference);

// ------------------------------------------------------------ drum voices
// The "trigger" noise crosses the thresholds every few samples, so the voices
// spend the run restarting hits; the references detect the same edges.

void Kick_Reference(benchmark::State& state) {
    std::minstd_rand rng(909);
    const double sr = kRate, tune = runtimeValue(55.0), lp = std::exp(-kTwoPi * 2200.0 / sr);
    const double sweepTau = 0.03 + 0.09 * (tune - 20.0) / 180.0, ampTau = runtimeValue(0.577);
    const double clickTau = runtimeValue(0.00219), clickAmp = runtimeValue(0.6325), scale = runtimeValue(1.24);
    const long maxLen = runtimeCount(221568);
    double phase = 0.0, noiseLp = 0.0, prev = 0.0, velGain = 1.0;
    long hit = -1;
    runReference(state, 1.0f, [&](const float* trig, const float* velocity, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = std::isfinite(trig[i]) ? trig[i] : 0.0;
            // A hit starts when the trigger goes from zero or below to above zero. Velocity is
            // read on that sample only and squared, so 0.5 plays at a quarter of full level;
            // clearing the phase starts the sine at zero.
            if (prev <= 0.0 && x > 0.0) {
                const double v = std::clamp(double(velocity[i]), 0.0, 1.0);
                velGain = v * v, phase = noiseLp = 0.0, hit = 0;
            }
            prev = x;
            if (hit < 0) {
                out[i] = 0.0f;
                continue;
            }
            const double t = hit / sr;
            // The pitch starts at 2.75 times the tuning, about 151 Hz, and falls to 55 Hz. With
            // this tuning the time constant is 0.0475 s, after which it has come down to about 90
            // Hz.
            phase += kTwoPi * tune * (1.0 + 1.75 * std::exp(-t / sweepTau)) / sr;
            if (phase >= kTwoPi) phase -= kTwoPi * std::floor(phase / kTwoPi);
            const double n = rng() / 2147483647.0 * 2.0 - 1.0;
            noiseLp += (n - noiseLp) * (1.0 - lp);
            // The click is noise minus its low-passed copy, which leaves the high part, plus a
            // term that flips sign on every sample, a tone at half the sample rate.
            const double click = clickAmp * std::exp(-t / clickTau) * (0.65 * (n - noiseLp) + ((hit & 1) ? -0.35 : 0.35));
            const double amp = std::exp(-t / ampTau);
            const double c = 1.65 * (0.95 * std::sin(phase) * amp + click);
            // Dividing by one plus the magnitude saturates softly and stays below 1 in size: c =
            // 1.65 gives 0.62.
            const double y = c / (std::fabs(c) + 1.0) * scale * velGain;
            // The length limit equals eight amplitude time constants, where the envelope is still
            // about 0.0003, so with these values it ends a hit before the 1e-5 threshold does.
            if (hit >= maxLen || amp < 1e-5)
                hit = -1, phase = noiseLp = 0.0;
            else
                ++hit;
            out[i] = float(flushDenormal(y));
        }
    });
}

void BassDrum_Reference(benchmark::State& state) {
    const double sr = kRate, lpPole = std::exp(-kTwoPi * 8000.0 / sr), damping = 1.0 / 35.6;
    const double gain = runtimeValue(11.2 / std::sqrt(35.6)), step = kPi * runtimeValue(50.0) / sr;
    const double attack = runtimeValue(0.5), droop = runtimeValue(-0.05);
    const long pulseLen = runtimeCount(48), bendLen = runtimeCount(288), droopLen = runtimeCount(9600);
    const long endIndex = runtimeCount(240000);
    double low = 0.0, band = 0.0, tone = 0.0, prev = 0.0;
    long hit = -1;
    runReference(state, 1.0f, [&](const float* trig, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = trig[i];
            long h = hit;
            // A retrigger restarts only the hit counter. The resonator keeps its state, so a new
            // pulse adds to whatever is still ringing.
            if (prev < 0.5 && x >= 0.5) h = 0;
            prev = x;
            double pulse = 0.0, r = 1.0;
            if (h >= 0) {
                // Triangular excitation rising over 48 samples and falling over the next 48: 0.5
                // at h = 24, 1 at 48, 0.5 again at 72 and zero from 96 on.
                pulse = h < pulseLen ? double(h) / pulseLen : (h < 2 * pulseLen ? 2.0 - double(h) / pulseLen : 0.0);
                // The pitch ratio starts at 1.5, 75 Hz for the 50 Hz base, and drops close to 1
                // within 288 samples; after that it sinks slowly towards 0.95, or 47.5 Hz.
                r = h < bendLen ? 1.0 + attack * std::exp(-4.0 * h / bendLen)
                                : 1.0 + droop * (1.0 - std::exp(-3.0 * (h - bendLen) / droopLen));
            }
            const double k = 2.0 * std::sin(step * r);
            low += k * band;
            // band uses the low value just updated above. That order keeps the resonator stable;
            // with both taken from the previous sample the oscillation would gain energy at low
            // damping.
            band += k * (pulse - low - damping * band);
            tone += (band - tone) * (1.0 - lpPole);
            out[i] = float(flushDenormal(gain * tone));
            hit = h < 0 ? h : (h < endIndex ? h + 1 : -1);
        }
    });
}

void Snare_Reference(benchmark::State& state) {
    std::minstd_rand rng(12345);
    const double sr = kRate, toneDecay = std::exp(-1.0 / (sr * 0.08)), noiseDecay = std::exp(-1.0 / (sr * 0.15));
    // Tone phases are in radians. The second partial sits at 11/6 of the first, 330 Hz over 180
    // Hz.
    const double s1 = kTwoPi * runtimeValue(180.0) / sr, s2 = s1 * 11.0 / 6.0, gain = runtimeValue(4.0);
    const long length = runtimeCount(36000);
    const BiquadCoeffs hpK = cookbookHighpass(cookbookW0(3000.0, sr), 0.707);
    BiquadDF1 hp;
    double p1 = 0.0, p2 = 0.0;
    float prev = 0.0f;
    long hit = -1;
    runReference(state, 1.0f, [&](const float* trig, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            if (prev <= 0.0f && trig[i] > 0.0f) hit = 0, p1 = p2 = 0.0, hp.reset();
            prev = trig[i];
            const double a = std::sin(p1), b = std::sin(p2);
            p1 += s1;
            if (p1 >= kTwoPi) p1 -= kTwoPi;
            p2 += s2;
            if (p2 >= kTwoPi) p2 -= kTwoPi;
            double toneEnv = 0.0, noiseEnv = 0.0;
            // Envelopes are computed directly from the samples since the trigger, so each active
            // sample costs two pow calls. Oscillators and filtered noise keep running between hits
            // with both envelopes at zero.
            if (hit >= 0 && hit < length) toneEnv = std::pow(toneDecay, double(hit)), noiseEnv = std::pow(noiseDecay, double(hit));
            const double n = hp.step(hpK, rng() / 2147483647.0 * 2.0 - 1.0);
            out[i] = float(gain * (noiseEnv * n * 0.75 + (a + b) * toneEnv * 0.25));
            if (hit >= 0) hit = hit < length ? hit + 1 : -1;
        }
    });
}

void Clap_Reference(benchmark::State& state) {
    std::minstd_rand rng(12345);
    const double sr = kRate, burstTau = 240.0, tailTau = runtimeValue(8640.0), gain = runtimeValue(8.0);
    const long rise = runtimeCount(24), spacing = runtimeCount(432), total = runtimeCount(43200);
    const BiquadCoeffs bpK = cookbookBandpass(cookbookW0(1500.0, sr), 2.0);
    BiquadDF1 bp;
    float prev = 0.0f;
    long hit = -1;
    runReference(state, 1.0f, [&](const float* trig, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            if (prev <= 0.0f && trig[i] > 0.0f) hit = 0, bp.reset();
            prev = trig[i];
            const double n = bp.step(bpK, rng() / 2147483647.0 * 2.0 - 1.0);
            if (hit >= 0 && hit < total) {
                double env = 0.0;
                for (int k = 0; k < 4; ++k) {
                    const long m = hit - k * spacing;
                    if (m < 0) continue;
                    // The envelope is the largest of four bursts 432 samples apart, so overlaps
                    // never push it above 1; the last burst has the long tail. At hit 500 the
                    // first has decayed to 0.14 and the second, 68 samples old, stands at 0.83, so
                    // 0.83 is used.
                    env = std::max(env, m < rise ? double(m) / rise : std::exp(-double(m - rise) / (k == 3 ? tailTau : burstTau)));
                }
                out[i] = float(env * n * gain);
                ++hit;
            } else {
                out[i] = 0.0f;
                if (hit >= 0) hit = -1;
            }
        }
    });
}

void Hihat_Reference(benchmark::State& state) {
    static constexpr double hz[6] = {205.0, 304.0, 369.0, 522.0, 540.0, 800.0};
    const double sr = kRate, decayFactor = std::exp(-1.0 / (runtimeValue(0.08) * sr)), gain = runtimeValue(12.0);
    const BiquadCoeffs bpK = cookbookBandpass(cookbookW0(8000.0, sr), 2.0);
    const BiquadCoeffs hpK = cookbookHighpass(cookbookW0(8000.0, sr), 0.707);
    std::array<double, 6> phase{}, step{};
    for (int k = 0; k < 6; ++k) step[k] = kTwoPi * hz[k] * runtimeValue(1.0) / sr;
    BiquadDF1 bp, hp;
    double env = 0.0;
    float prev = 0.0f;
    runReference(state, 1.0f, [&](const float* trig, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            // No hit counter is needed: env starts at 0, so the voice is silent until the first
            // trigger sets it to 1, and from then on it only decays. Clearing phases and filters
            // makes each hit start alike.
            if (prev <= 0.0f && trig[i] > 0.0f) phase.fill(0.0), bp.reset(), hp.reset(), env = 1.0;
            prev = trig[i];
            double sum = 0.0;
            for (int k = 0; k < 6; ++k) {
                // Each oscillator is a square wave, positive for the first half of its cycle.
                // Dividing the sum of six by 6 below keeps the filter input between -1 and 1.
                sum += phase[k] < kPi ? 1.0 : -1.0;
                phase[k] += step[k];
                if (phase[k] >= kTwoPi) phase[k] -= kTwoPi;
            }
            out[i] = float(hp.step(hpK, bp.step(bpK, sum / 6.0)) * env * gain);
            env *= decayFactor;
        }
    });
}

void Cowbell_Reference(benchmark::State& state) {
    const double sr = kRate, k = 2.0 * std::sin(kPi * runtimeValue(700.0) / sr), attackCoef = std::exp(-1000.0 / sr);
    const double decayCoef = std::exp(-1000.0 / (425.0 * sr)), gain = runtimeValue(12.0 * 0.35 / 2.0), damping = 0.25;
    const double inc1 = runtimeValue(540.0) / sr, inc2 = runtimeValue(800.0) / sr, g1 = std::sqrt(0.5), g2 = g1;
    const long attackLen = runtimeCount(48), endIndex = runtimeCount(192000);
    double p1 = 0.0, p2 = 0.0, low = 0.0, band = 0.0, env = 0.0, prev = 0.0;
    long hit = -1;
    runReference(state, 1.0f, [&](const float* trig, const float*, float* out, float*) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = trig[i];
            long h = hit;
            if (prev < 0.5 && x >= 0.5) env = 0.0, h = 0;
            prev = x;
            // The advanced counter is stored for the next sample, while h still holds the current
            // one for the envelope below.
            if (h >= 0) hit = h < endIndex ? h + 1 : -1;
            if (h >= 0 && h < attackLen)
                env += (1.0 - env) * (1.0 - attackCoef);
            else
                env *= decayCoef;
            // Both square waves are high for 48 percent of their cycle. The envelope scales them
            // before the 700 Hz resonator, so the resonator rings on by itself as the drive fades.
            const double drive = (g1 * (p1 < 0.48 ? 1.0 : -1.0) + g2 * (p2 < 0.48 ? 1.0 : -1.0)) * env;
            low += k * band;
            band += k * (drive - low - band * damping);
            out[i] = float(flushDenormal(gain * band));
            p1 += inc1;
            if (p1 >= 1.0) p1 -= 1.0;
            p2 += inc2;
            if (p2 >= 1.0) p2 -= 1.0;
        }
    });
}

BENCHMARK_CAPTURE(SourceOp, kick909Voice, OpSetup{"kick909Voice", {}});
BENCHMARK(Kick_Reference);
BENCHMARK_CAPTURE(SourceOp, tr808BassDrum, OpSetup{"tr808BassDrum", {}});
BENCHMARK(BassDrum_Reference);
BENCHMARK_CAPTURE(SourceOp, snare808Voice, OpSetup{"snare808Voice", {}});
BENCHMARK(Snare_Reference);
BENCHMARK_CAPTURE(SourceOp, clap808Voice, OpSetup{"clap808Voice", {}});
BENCHMARK(Clap_Reference);
BENCHMARK_CAPTURE(SourceOp, hihat808Voice, OpSetup{"hihat808Voice", {}});
BENCHMARK_CAPTURE(SourceOp, cymbal808Voice, OpSetup{"cymbal808Voice", {}});
BENCHMARK(Hihat_Reference);
BENCHMARK_CAPTURE(SourceOp, tr808Cowbell, OpSetup{"tr808Cowbell", {}});
BENCHMARK(Cowbell_Reference);

}  // namespace
