// Cost of the control sources: ns per sample in 128-sample blocks at 48 kHz,
// each op called through its registry entry (every input connected to noise),
// beside its peer in the same program: a hand-written loop of the same
// arithmetic (the limit) or Faust's standard-library equivalent. The ratio of
// an Op row to its peer row is the price of the op's packaging and extras.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "faust/lfnoise0.h"
#include "faust/lfo_oscs.h"
#include "faust/lfo_sawpos.h"
#include "faust/lfo_triangle.h"
#include "faust/sandh.h"
#include "faust/smooth.h"
#include "faust_peer.h"
#include "op_bench.h"
#include "ops/common/coupled_sine.h"
#include "ops/common/helpers.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

// Lets each BENCHMARK_CAPTURE row bind its own op key and parameters to the one shared driver.
void ControlOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// A value the compiler cannot fold into the loop, as the ops' parameters.
double runtimeValue(double v) {
    // A volatile read has to happen at run time, so the optimiser cannot treat the result as a
    // known constant and simplify the divisions and products that use it.
    volatile double source = v;
    return source;
}

// Runs body once per iteration over the same block of noise. The two seeds make the gate signal
// independent of the input. Bodies capture their filter state by reference, so it carries on from
// block to block as an op's state would; a body that ignores the gate leaves that parameter
// unnamed.
template <class Body>
void runLoop(benchmark::State& state, Body body) {
    const auto in = tsbench::benchNoise(kBlock, 1.0f, 1);
    const auto gate = tsbench::benchNoise(kBlock, 1.0f, 2);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        body(in.data(), gate.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// --------------------------------------------------------- hand-written limits

void Glide_Reference(benchmark::State& state) {
    // 100 ms as a sample count: 100 * 0.001 * 48000 = 4800 steps.
    const double steps = runtimeValue(100.0 * 0.001 * kRate);
    double current = 0.0, target = 0.0, step = 0.0;
    bool gliding = false;
    runLoop(state, [&](const float* in, const float* gate, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = in[i];
            // Any change of input is a new target. With the gate at or below 0.5 the output jumps
            // to it; above 0.5 a glide starts from wherever the output is now, even in the middle
            // of an earlier glide. Noise changes the target at nearly every sample, so this path
            // is taken far more often than with held notes.
            if (x != target) {
                if (gate[i] <= 0.5f) {
                    current = target = x;
                    gliding = false;
                } else {
                    // The glide takes a fixed time, not a fixed rate: a distance of 0.48 gives a
                    // step of 0.48 / 4800 = 0.0001, and twice the distance gives twice the step.
                    step = (x - current) / steps;
                    target = x;
                    gliding = true;
                }
            }
            if (gliding) {
                current += step;
                // The sign of the step tells which side counts as arrival. A zero step falls under
                // the second half and ends the glide at once. Setting current to target removes
                // overshoot and the rounding built up by the additions.
                if ((step > 0.0 && current >= target) || (step <= 0.0 && current <= target)) {
                    current = target;
                    gliding = false;
                }
            }
            out[i] = static_cast<float>(current);
        }
    });
}

void Slew_Reference(benchmark::State& state) {
    // Largest change per sample: a rise of 1.0 takes at least 480 samples (10 ms), a fall of 1.0
    // at least 2400 (50 ms).
    const double rise = runtimeValue(1.0 / 480), fall = runtimeValue(1.0 / 2400);
    double y = 0.0;
    runLoop(state, [&](const float* in, const float*, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double d = in[i] - y;
            // A difference inside the two limits lands exactly on the input, so the output does
            // not hunt around it.
            y = kelm::dsp::flushDenormal(d > rise ? y + rise : d < -fall ? y - fall : in[i]);
            out[i] = static_cast<float>(y);
        }
    });
}

// One-pole smoother: each sample closes the fraction a of the remaining distance to the input. The
// state y is kept in double and only the output is rounded to float.
void Smooth_Reference(benchmark::State& state) {
    const double a = runtimeValue(kelm::dsp::onePoleCoeff(0.01, kRate));
    double y = 0.0;
    runLoop(state, [&](const float* in, const float*, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            y = kelm::dsp::flushDenormal(y + (in[i] - y) * a);
            out[i] = static_cast<float>(y);
        }
    });
}

// Triangular noise between -1 and 1, made as the difference of two uniform values from successive
// steps of a linear congruential generator. The unsigned products wrap modulo 2^32 by design. The
// shift keeps the upper 24 bits, since the low bits of such a generator repeat with short periods,
// and 1 / 16777216 scales them to [0, 1). The caller's state moves on two steps per call.
double tpdf(uint32_t& state) {
    const uint32_t s1 = state * 1664525u + 1013904223u, s2 = s1 * 1664525u + 1013904223u;
    state = s2;
    return (s1 >> 8) * (1.0 / 16777216.0) - (s2 >> 8) * (1.0 / 16777216.0);
}

void Dither_Reference(benchmark::State& state) {
    const double shape = runtimeValue(0.5), lsb = runtimeValue(1.0 / 32768), fullScale = 32768.0;
    double e1 = 0.0, e2 = 0.0;
    uint32_t rng = 1;
    runLoop(state, [&](const float* in, const float*, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            // Second-order error feedback at half strength: the last two quantisation errors are
            // added back to the input, which moves the noise towards high frequencies.
            const double v = in[i] + shape * (2.0 * e1 - e2);
            // Adding half a step before floor rounds to the nearest multiple of 1/32768. Leaving
            // the dither out, v = 0.00005 is 1.6384 steps, plus 0.5 is 2.1384, so y becomes 2
            // steps.
            const double y = std::floor((tpdf(rng) * lsb + (0.5 * lsb + v)) * fullScale) * lsb;
            out[i] = static_cast<float>(y);
            // The older error has to be moved before e1 is overwritten. The new one is measured
            // against v, before the dither, so it includes the dither as well as the rounding.
            e2 = e1;
            e1 = kelm::dsp::flushDenormal(v - y);
        }
    });
}

void NoiseShaper_Reference(benchmark::State& state) {
    static const double c[9] = {2.412, -3.37, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847};
    const double lsb = runtimeValue(1.0 / 32768), fullScale = 32768.0;
    // The last nine errors, newest first, in units of one step rather than of full scale; lsb
    // converts them back where they are applied.
    double e[9] = {};
    uint32_t rng = 1;
    runLoop(state, [&](const float* in, const float*, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            double v = in[i];
            // The errors here are y - v, the opposite sign to the dither loop's v - y, which is
            // why they are subtracted.
            for (int k = 0; k < 9; ++k) v -= lsb * (c[k] * e[k]);
            const double y = std::round((tpdf(rng) * lsb + v) * fullScale) * lsb;
            out[i] = static_cast<float>(y);
            // Shifts from the oldest end down, so each error is copied before its slot is
            // overwritten; an ascending loop would fill the array with e[0].
            for (int k = 8; k > 0; --k) e[k] = e[k - 1];
            e[0] = kelm::dsp::flushDenormal((y - v) / lsb);
        }
    });
}

// The "lfo" sine: phase accumulator plus the coupled pair with its renormalisation.
void LfoSine_Reference(benchmark::State& state) {
    // Cycles per sample for 1 Hz, the same rate as the op row and the Faust row. One cycle takes
    // 48000 samples, and with an increment this small a single subtraction is enough to wrap the
    // phase.
    const double inc = runtimeValue(1.0 / kRate);
    kelm::dsp::CoupledSinePair pair;
    pair.setRate(inc);
    double phase = 0.0;
    runLoop(state, [&](const float*, const float*, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            phase += inc;
            if (phase >= 1.0) phase -= 1.0;
            out[i] = static_cast<float>(pair.step());
        }
    });
}

// One RK4 step of the Lorenz system and three tanh per sample.
void ChaosModulator_Reference(benchmark::State& state) {
    const double h = runtimeValue(1.0 / kRate), sigma = runtimeValue(10.0), rho = 28.0, beta = 8.0 / 3.0;
    // Starts off the origin, because (0, 0, 0) is a fixed point of the system and the state would
    // never leave it.
    double x = 0.1, y = 0.0, z = 0.0;
    std::vector<float> ys(kBlock), zs(kBlock);
    runLoop(state, [&](const float*, const float*, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            auto f = [&](double a, double b, double c, double& da, double& db, double& dc) {
                da = sigma * (b - a);
                db = a * (rho - c) - b;
                dc = a * b - beta * c;
            };
            // Four slope estimates: at the current point, twice at the midpoint and once at the
            // end of the step. They are weighted 1, 2, 2, 1 over 6. x, y and z stay unchanged
            // until all four are known, since each estimate starts from the same point.
            double k1x, k1y, k1z, k2x, k2y, k2z, k3x, k3y, k3z, k4x, k4y, k4z;
            f(x, y, z, k1x, k1y, k1z);
            f(x + 0.5 * h * k1x, y + 0.5 * h * k1y, z + 0.5 * h * k1z, k2x, k2y, k2z);
            f(x + 0.5 * h * k2x, y + 0.5 * h * k2y, z + 0.5 * h * k2z, k3x, k3y, k3z);
            f(x + h * k3x, y + h * k3y, z + h * k3z, k4x, k4y, k4z);
            x += h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x);
            y += h / 6 * (k1y + 2 * k2y + 2 * k3y + k4y);
            z += h / 6 * (k1z + 2 * k2z + 2 * k3z + k4z);
            // Squashes the state into the range -1 to 1: x = 20 gives tanh(1), about 0.76.
            out[i] = static_cast<float>(std::tanh(0.05 * x));
            ys[i] = static_cast<float>(std::tanh(0.05 * y));
            zs[i] = static_cast<float>(std::tanh(0.05 * z));
        }
        // runLoop only marks out as read, so the other two outputs need their own guard or their
        // tanh calls could be removed.
        benchmark::DoNotOptimize(ys.data());
        benchmark::DoNotOptimize(zs.data());
    });
}

// Faust peers, run by the shared driver.
void Smooth_Faust(benchmark::State& state) { runFaustPeer<Faust_smooth>(state, {{"time", 0.01f}}); }
// The Faust LFO rows run at the same frequency as the op rows beside them: 1 Hz here, 5 Hz for
// sample-and-hold.
void LfoSine_Faust(benchmark::State& state) { runFaustPeer<Faust_lfo_oscs>(state, {{"freq", 1.0f}}); }
void LfoTriangle_Faust(benchmark::State& state) { runFaustPeer<Faust_lfo_triangle>(state, {{"freq", 1.0f}}); }
void LfoRamp_Faust(benchmark::State& state) { runFaustPeer<Faust_lfo_sawpos>(state, {{"freq", 1.0f}}); }
void LfoSH_Faust(benchmark::State& state) { runFaustPeer<Faust_lfnoise0>(state, {{"freq", 5.0f}}); }
void SampleHold_Faust(benchmark::State& state) { runFaustPeer<Faust_sandh>(state, {}); }

// ----------------------------------------------- ops beside their peers

BENCHMARK_CAPTURE(ControlOp, glide, OpSetup{"glide", {}});
BENCHMARK(Glide_Reference);
BENCHMARK_CAPTURE(ControlOp, slew, OpSetup{"slew", {}});
BENCHMARK(Slew_Reference);
BENCHMARK_CAPTURE(ControlOp, smooth, OpSetup{"smooth", {}});
BENCHMARK(Smooth_Reference);
BENCHMARK(Smooth_Faust);
BENCHMARK_CAPTURE(ControlOp, dither, OpSetup{"dither", {}});
BENCHMARK(Dither_Reference);
BENCHMARK_CAPTURE(ControlOp, noiseShaper, OpSetup{"noiseShaper", {}});
BENCHMARK(NoiseShaper_Reference);
BENCHMARK_CAPTURE(ControlOp, lfo_sine, OpSetup{"lfo", {{"rateHz", 1}}});
BENCHMARK(LfoSine_Reference);
BENCHMARK(LfoSine_Faust);
// Shape 1 is set beside Faust's triangle and shape 4, below, beside its sawtooth position, so the
// shape number has to stay in step with the peer.
BENCHMARK_CAPTURE(ControlOp, lfo_triangle, OpSetup{"lfo", {{"rateHz", 1}, {"shape", 1}}});
BENCHMARK(LfoTriangle_Faust);
BENCHMARK_CAPTURE(ControlOp, lfo_ramp, OpSetup{"lfo", {{"rateHz", 1}, {"shape", 4}}});
BENCHMARK(LfoRamp_Faust);
BENCHMARK_CAPTURE(ControlOp, lfoSH, OpSetup{"lfoSH", {{"rateHz", 5}}});
BENCHMARK(LfoSH_Faust);
BENCHMARK_CAPTURE(ControlOp, sampleHold, OpSetup{"sampleHold", {}});
BENCHMARK(SampleHold_Faust);
BENCHMARK_CAPTURE(ControlOp, chaosModulator, OpSetup{"chaosModulator", {}});
BENCHMARK(ChaosModulator_Reference);

// ------------------------------------------- the other sources, on their own

BENCHMARK_CAPTURE(ControlOp, quantizer, OpSetup{"quantizer", {}});
BENCHMARK_CAPTURE(ControlOp, multiSegmentEnv, OpSetup{"multiSegmentEnv", {{"loopMode", 2}, {"time1Ms", 1}}});
BENCHMARK_CAPTURE(ControlOp, velocityCurve, OpSetup{"velocityCurve", {{"curve", 3}}});
BENCHMARK_CAPTURE(ControlOp, keyTrackCurve, OpSetup{"keyTrackCurve", {{"curve", 1}}, 60.0f});
BENCHMARK_CAPTURE(ControlOp, envToDb, OpSetup{"envToDb", {}});
BENCHMARK_CAPTURE(ControlOp, ramp, OpSetup{"ramp", {}});
BENCHMARK_CAPTURE(ControlOp, lfoSine, OpSetup{"lfoSine", {{"rateHz", 2}}});
BENCHMARK_CAPTURE(ControlOp, tempoSync, OpSetup{"tempoSync", {}});
BENCHMARK_CAPTURE(ControlOp, tempoSync_song, OpSetup{"tempoSync", {{"ppqPosition", 12.5}, {"swing", 0.2}}});
BENCHMARK_CAPTURE(ControlOp, chaos, OpSetup{"chaos", {}});
BENCHMARK_CAPTURE(ControlOp, randomWalk, OpSetup{"randomWalk", {}});
BENCHMARK_CAPTURE(ControlOp, drift, OpSetup{"drift", {}});

}  // namespace
