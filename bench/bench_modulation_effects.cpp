// Cost of the sequencers, trigger logic, humanizers, chorus, unison, vibrato,
// phasers and ring modulators: ns per sample in 128-sample blocks at 48 kHz,
// each op called through its registry entry with every input connected to
// noise (the sequencers see a noise trigger, an edge every other sample or so,
// their worst case). Beside the sequencers, the humanizers, "vibrato",
// "ringMod" and "treemonster" runs a hand-written loop of the same arithmetic on
// plain locals: the limit. The JUCE peers of "ensemble", "unisonStack" and the
// phasers are in bench/juce/bench_modulation_reference.cpp.

#include "op_bench.h"

#include <array>
#include <cmath>
#include <vector>

#include "ops/common/coupled_sine.h"
#include "ops/common/helpers.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

// Takes the setup by value, so each captured row below carries its own op name, parameters and
// input list into the shared runner.
void ModulationOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// A hand-written loop: `block(in, out)` renders one 128-sample block.
template <class Block>
void runLoop(benchmark::State& state, Block block) {
    // One noise block is made before timing and replayed in every iteration, so the input costs
    // nothing inside the loop. State that must run on from block to block lives in locals the
    // caller's lambda captures by reference.
    const auto in = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        block(in.data(), out.data());
        // These two calls make the compiler treat the output as read, so it can't drop the loop's
        // stores as dead.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Items are samples, which turns the reported rate into a cost per sample.
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// ------------------------------------------------------ sequencers, triggers

BENCHMARK_CAPTURE(ModulationOp, stepSeq, OpSetup{"stepSeq", {{"length", 5}, {"s1", 0.5}}});
void StepSeq_Loop(benchmark::State& state) {
    // Step 1 holds 0.5, as "s1" does in the op's row. The loop wraps at 5 steps, so the last three
    // entries are never read.
    const std::array<float, 8> steps{0, 0.5f, 0, 0, 0, 0, 0, 0};
    int index = -1;
    float prev = 0.0f, value = 0.0f;
    runLoop(state, [&](const float* trig, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            // An edge is a rise from zero or below to above zero. Because prev outlives the block,
            // the last sample of one block is compared with the first of the next.
            if (trig[i] > 0.0f && prev <= 0.0f) {
                // Starting from -1, the first edge lands on step 0; from step 4 the next index
                // would be 5 and goes back to 0.
                index = index + 1 == 5 ? 0 : index + 1;
                value = steps[static_cast<std::size_t>(index)];
            }
            out[i] = value;
            prev = trig[i];
        }
    });
}
BENCHMARK(StepSeq_Loop);

BENCHMARK_CAPTURE(ModulationOp, noteStepSeq, OpSetup{"noteStepSeq", {{"g0", 1}, {"g1", 1}, {"p1", 0.2}}});
BENCHMARK_CAPTURE(ModulationOp, trigger, OpSetup{"trigger", {}});
void Trigger_Loop(benchmark::State& state) {
    bool on = false;
    runLoop(state, [&](const float* in, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = in[i];
            // Two thresholds give hysteresis: 0.45 leaves the state as it was, whether on or off,
            // so small movement between 0.4 and 0.5 never toggles it.
            if (!on && x >= 0.5) on = true;
            else if (on && x <= 0.4) on = false;
            out[i] = on ? 1.0f : 0.0f;
        }
    });
}
BENCHMARK(Trigger_Loop);
BENCHMARK_CAPTURE(ModulationOp, roundRobin, OpSetup{"roundRobin", {{"mode", 1}}, 1.0f, {"reset"}});
void RoundRobin_Loop(benchmark::State& state) {
    kelm::dsp::LcgRng rng{1};
    int index = 0;
    double prev = 0.0;
    runLoop(state, [&](const float* trig, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double t = trig[i];
            // The cast truncates, so a draw of 0.6 gives 2.4 and picks index 2. The generator
            // advances on edges only.
            if (t > 0.0 && prev <= 0.0) index = static_cast<int>(rng.unipolar() * 4.0);
            out[i] = static_cast<float>(index);
            prev = t;
        }
    });
}
BENCHMARK(RoundRobin_Loop);

// ----------------------------------------------------------------- humanizers

BENCHMARK_CAPTURE(ModulationOp, timingHumanizer, OpSetup{"timingHumanizer", {{"amountMs", 1}}});
BENCHMARK_CAPTURE(ModulationOp, tuningHumanizer, OpSetup{"tuningHumanizer", {}});
void TuningHumanizer_Loop(benchmark::State& state) {
    kelm::dsp::LcgRng rng{1};
    const double coef = 1.0 - std::exp(-2.0 * kelm::dsp::kPi * 0.35 / kRate);
    // One-pole smoothing shrinks white noise to about sqrt(pi * 0.35 / kRate) of its deviation, so
    // dividing by that restores the level at any rate. At 48 kHz the scale is about 585.
    const double scale = 4.0 * 0.7 / std::sqrt(kelm::dsp::kPi * 0.35 / kRate);
    double drift = 0.0, offset = 0.0, prev = 0.0;
    std::vector<float> ratio(kBlock);
    runLoop(state, [&](const float* trig, float* cents) {
        for (int i = 0; i < kBlock; ++i) {
            const double t = trig[i];
            if (t > 0.0 && prev <= 0.0) offset = rng.bipolar();
            drift += (rng.bipolar() - drift) * coef;
            const double c = std::clamp(scale * drift + offset, -100.0, 100.0);
            cents[i] = static_cast<float>(c);
            // Cents to a frequency ratio, 2^(c / 1200), written as an exp: 100 cents give about
            // 1.0595.
            ratio[static_cast<std::size_t>(i)] = static_cast<float>(std::exp(c * (std::log(2.0) / 1200.0)));
            prev = t;
        }
        // runLoop knows only the cents buffer, so the second output needs its own guard or the exp
        // could be removed.
        benchmark::DoNotOptimize(ratio.data());
    });
}
BENCHMARK(TuningHumanizer_Loop);
BENCHMARK_CAPTURE(ModulationOp, velocityHumanizer, OpSetup{"velocityHumanizer", {}});
void VelocityHumanizer_Loop(benchmark::State& state) {
    kelm::dsp::LcgRng rng{1};
    const double spread = 8.0 / 127.0;
    double held = 1.0, prev = 0.0;
    runLoop(state, [&](const float* trig, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double t = trig[i];
            // The floor of 1/127 applies before and after the random spread, so a held velocity
            // never reaches zero. A trigger of 0.5 with a draw of -1 gives 0.5 - 0.063 = 0.437.
            if (t > 0.0 && prev <= 0.0) held = std::clamp(std::max(1.0 / 127, double(trig[i])) + spread * rng.bipolar(), 1.0 / 127, 1.0);
            out[i] = static_cast<float>(held);
            prev = t;
        }
    });
}
BENCHMARK(VelocityHumanizer_Loop);

// ----------------------------------------------------------- chorus, unison

BENCHMARK_CAPTURE(ModulationOp, ensemble, OpSetup{"ensemble", {{"rate", 0.6}, {"depth", 0.5}, {"mix", 0.5}}});
BENCHMARK_CAPTURE(ModulationOp, unisonStack4, OpSetup{"unisonStack", {{"voices", 4}}});
BENCHMARK_CAPTURE(ModulationOp, unisonStack8, OpSetup{"unisonStack", {{"voices", 8}}});

// ------------------------------------------------------------------- vibrato

BENCHMARK_CAPTURE(ModulationOp, vibrato, OpSetup{"vibrato", {{"delayMs", 0}, {"attackMs", 0}}});
void Vibrato_Loop(benchmark::State& state) {
    // The rotation coefficient for 5 Hz, about 0.00065, is computed once; the loop then needs no
    // sine call.
    const float k = 2.0f * std::sin(static_cast<float>(kelm::dsp::kPi) * 5.0f / 48000.0f);
    float c = 1.0f, s = 0.0f;
    runLoop(state, [&](const float*, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            c -= k * s;
            // Must use the c just updated above. That keeps the rotation's amplitude bounded,
            // while using the old c would make it grow with every sample.
            s += k * c;
            out[i] = std::clamp(s * 0.5f, -1.0f, 1.0f);
        }
    });
}
BENCHMARK(Vibrato_Loop);

// ------------------------------------------------------------------- phasers

BENCHMARK_CAPTURE(ModulationOp, phaser, OpSetup{"phaser", {{"feedback", 0.5}}});
BENCHMARK_CAPTURE(ModulationOp, phaseOrbit6, OpSetup{"phaseOrbit", {{"stages", 6}}});
BENCHMARK_CAPTURE(ModulationOp, varistorVibrato, OpSetup{"varistorVibrato", {{"feedback", 0.5}}});

// -------------------------------------------------------------- ring mods

BENCHMARK_CAPTURE(ModulationOp, ringMod, OpSetup{"ringMod", {{"freq", 440}}, 1.0f, {"carrier", "freqMod"}});
void RingMod_Loop(benchmark::State& state) {
    const kelm::dsp::MixGains mix = kelm::dsp::equalPowerMix(1.0);
    const double step = kelm::dsp::kTwoPi * 440.0 / kRate;
    double angle = 0.0;
    runLoop(state, [&](const float* in, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = in[i];
            out[i] = static_cast<float>(x * mix.dry + std::sin(angle) * x * mix.wet);
            angle += step;
            // The step is about 0.058 radians, far below a full turn, so one subtraction is enough
            // to keep the angle in range.
            if (angle >= kelm::dsp::kTwoPi) angle -= kelm::dsp::kTwoPi;
        }
    });
}
BENCHMARK(RingMod_Loop);

BENCHMARK_CAPTURE(ModulationOp, treemonster, OpSetup{"treemonster", {}});
// Envelope, zero-crossing count, glide, a sin and an exp per sample, the pair.
void Treemonster_Loop(benchmark::State& state) {
    // One-pole coefficients for a 1 ms rise and a 50 ms fall, about 0.021 and 0.0004 at 48 kHz.
    const double att = 1.0 - std::exp(-1.0 / (0.001 * kRate)), rel = 1.0 - std::exp(-1.0 / (0.05 * kRate));
    double env = 0.0, tracked = 220.0, carrier = 220.0;
    int lastSign = 0, count = 0;
    kelm::dsp::CoupledSinePair osc;
    runLoop(state, [&](const float* in, float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = in[i];
            env += (std::fabs(x) - env) * (std::fabs(x) > env ? att : rel);
            // Below this envelope level no pitch is measured, and the last tracked frequency
            // holds.
            if (env > 0.05) {
                // An upward crossing ends a period. The test on count also keeps the division
                // below from meeting zero.
                if (lastSign <= 0 && x > 0.0 && count > 0) {
                    const double f = kRate / count;
                    // The range accepts counts from 12 (4000 Hz) to 1600 (30 Hz). A count of 11
                    // gives about 4364 Hz and is ignored, yet the count still restarts.
                    if (f >= 30.0 && f <= 4000.0) tracked = f;
                    count = 0;
                } else {
                    ++count;
                }
                // An exact zero keeps the previous sign, so positive, zero, positive is not taken
                // for a crossing.
                if (x != 0.0) lastSign = x > 0.0 ? 1 : -1;
            } else {
                // The cap stops the count growing through long quiet stretches. At 48000 it stands
                // for 1 Hz, which the range check rejects.
                count = std::min(count + 1, 48000);
            }
            // The carrier glides to the tracked pitch through a 5 Hz one-pole, so a jump in the
            // estimate doesn't jump the oscillator.
            carrier += (tracked - carrier) * (1.0 - std::exp(-kelm::dsp::kTwoPi * 5.0 / kRate));
            osc.setRate(carrier / kRate);
            out[i] = static_cast<float>(x * 0.5 + x * osc.step() * 0.5);
        }
    });
}
BENCHMARK(Treemonster_Loop);

}  // namespace
