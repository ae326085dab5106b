// The dual engine against its two engines rendered directly (the limit: the
// same two engines with nothing around them), and with four audio-rate routes.

#include <benchmark/benchmark.h>

#include <memory>

#include "engines/ts_dual.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

// The floor for the dual engine: two separate synths, one at 220 Hz and one at 440 Hz, rendered a
// sample at a time and summed with nothing in between.
void DualEngine_TwoEnginesDirect(benchmark::State& state) {
    auto a = std::make_unique<ts_synth>();
    auto b = std::make_unique<ts_synth>();
    ts_synth_init(a.get(), TS_ENG_DSF, kRate);
    ts_synth_init(b.get(), TS_ENG_FM6, kRate);
    ts_synth_note_on(a.get(), 220.0, 1.0);
    ts_synth_note_on(b.get(), 440.0, 1.0);
    // Set after the note-ons to the largest possible length, so the gate does not run out however
    // many iterations the library picks.
    a->gateLen = b->gateLen = INT64_MAX;
    float out[2 * kBlock];
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            const float x = ts_synth_render1(a.get()), y = ts_synth_render1(b.get());
            // Each engine gives one mono sample, written at gain 0.7 to both sides of an
            // interleaved stereo frame.
            out[2 * i] = 0.7f * x + 0.7f * y;
            out[2 * i + 1] = 0.7f * x + 0.7f * y;
        }
        benchmark::DoNotOptimize(out);
    }
    // Counts stereo frames, not floats, so it compares directly with the dual rows.
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(DualEngine_TwoEnginesDirect);

void dualRender(benchmark::State& state, int routes) {
    auto d = std::make_unique<ts_dual>();
    ts_dual_cfg cfg;
    ts_dual_cfg_defaults(&cfg);
    cfg.engineIdB = TS_ENG_FM6;
    // One octave above the 220 Hz passed to arm puts the second engine at 440 Hz, as in the direct
    // version.
    cfg.octB = 1;
    // Fills slots 0 to routes - 1 with identical routes, so only their number differs between
    // rows.
    for (int s = 0; s < routes; ++s) ts_dual_route_set(&cfg, TS_ENG_DSF, TS_ENG_FM6, s, 0, 1100, 0.3, 0.0, 1);
    ts_dual_init(d.get(), TS_ENG_DSF, kRate);
    ts_dual_arm(d.get(), &cfg, -3, nullptr, 0, 1.0, 220.0);
    float out[2 * kBlock];
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) ts_dual_render1(d.get(), &cfg, &out[2 * i], &out[2 * i + 1]);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
void DualEngine_NoRoutes(benchmark::State& state) { dualRender(state, 0); }
void DualEngine_FourAudioRoutes(benchmark::State& state) { dualRender(state, 4); }
BENCHMARK(DualEngine_NoRoutes);
BENCHMARK(DualEngine_FourAudioRoutes);

}  // namespace
