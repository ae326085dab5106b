// The effect's per-block work around its graph's render (input ring,
// automation try-lock, fade bookkeeping, output copy) beside the graph's
// render alone: the in-graph compressor over stereo noise in 256-sample
// blocks at 48 kHz, ns per left/right pair.

#include "op_bench.h"

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "processor/processor_fixture.h"
#include "support/pcof_builder.h"

namespace {

constexpr int kEffectBlock = 256;

std::string effectGraph() { return tstest::pcof::compressorGraph({-24.0, 3.0, 0.0, 5.0, 50.0}); }

// The host writes a fresh input block each time: the copy (two 1 kB copies)
// is counted in the effect's row.
void BM_EffectBlock(benchmark::State& state) {
    tstest::processor::RecordingHostSide host;
    tshost::EffectProcessor effect(host);
    host.pending = &effect.pendingSlots();
    if (!effect.prepare(tsbench::kRate, kEffectBlock) || !effect.loadPcofText(effectGraph())) {
        state.SkipWithError(effect.lastBuildError().c_str());
        return;
    }
    const auto noiseL = tsbench::benchNoise(kEffectBlock, 1.0f, 1), noiseR = tsbench::benchNoise(kEffectBlock, 1.0f, 2);
    std::vector<float> left(kEffectBlock), right(kEffectBlock);
    float* channels[2] = {left.data(), right.data()};
    const tshost::EffectBlock block{channels, 2, 2, nullptr, nullptr, kEffectBlock};
    const auto render = [&] {
        std::copy(noiseL.begin(), noiseL.end(), left.begin());
        std::copy(noiseR.begin(), noiseR.end(), right.begin());
        effect.processBlock(block, 0.0);
    };
    for (int i = 0; i < 2 * tshost::EffectProcessor::kFadeSamples / kEffectBlock; ++i) render();  // past the fade-in
    for (auto _ : state) {
        render();
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEffectBlock);
}
BENCHMARK(BM_EffectBlock);

void BM_EffectGraphRenderAlone(benchmark::State& state) {
    tsbench::runStereoGraph(state, effectGraph(), 1.0f, kEffectBlock);
}
BENCHMARK(BM_EffectGraphRenderAlone);

}  // namespace
