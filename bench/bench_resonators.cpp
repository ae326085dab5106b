// Cost of the resonator and body ops: ns per sample in 128-sample blocks at
// 48 kHz, called through their registry entries with every input connected
// to noise. "comb", "resonator" and "dispersiveAllpass" run beside Faust's
// fi.fb_fcomb / fi.ff_fcomb, four fi.resonbp with a smoothed pitch, and 64
// fi.allpass_fcomb stages, "acousticBody" beside a hand-written loop of its
// sections. ("convolution" runs beside juce::dsp::Convolution in the JUCE
// filter benchmark.)

#include <array>
#include <cmath>
#include <vector>

#include "op_bench.h"

#include "faust/res_allpass64.h"
#include "faust/res_fb_fcomb.h"
#include "faust/res_ff_fcomb.h"
#include "faust/res_resonbp4.h"
#include "faust_peer.h"
#include "ops/common/filter_design.h"

namespace {

using tsbench::OpSetup;

void ResonatorOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// 10 ms at 48 kHz.
BENCHMARK_CAPTURE(ResonatorOp, combFeedback, OpSetup{"comb", {{"delayMs", 10}, {"g", 0.7}}});
void CombFeedback_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_res_fb_fcomb>(state, {{"delay", 480.f}, {"g", 0.7f}});
}
BENCHMARK(CombFeedback_FaustPeer);
BENCHMARK_CAPTURE(ResonatorOp, combFeedForward, OpSetup{"comb", {{"mode", 0}, {"delayMs", 10}, {"g", 0.7}}});
void CombFeedForward_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_res_ff_fcomb>(state, {{"delay", 480.f}, {"g", 0.7f}});
}
BENCHMARK(CombFeedForward_FaustPeer);
// The same 480 samples as the line's last one (a 9.99 ms line): each read a sample ahead of its write.
BENCHMARK_CAPTURE(ResonatorOp, combFeedbackAtTheLinesEnd,
                  OpSetup{"comb", {{"maxDelayMs", 9.99}, {"delayMs", 10}, {"g", 0.7}}});
BENCHMARK_CAPTURE(ResonatorOp, combFeedForwardAtTheLinesEnd,
                  OpSetup{"comb", {{"mode", 0}, {"maxDelayMs", 9.99}, {"delayMs", 10}, {"g", 0.7}}});

BENCHMARK_CAPTURE(ResonatorOp, resonator, OpSetup{"resonator", {{"pitch", 220}, {"decay", 0.8}, {"mix", 0.5}}});
void Resonator_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_res_resonbp4>(state, {{"pitch", 220.f}, {"decay", 0.8f}, {"mix", 0.5f}});
}
BENCHMARK(Resonator_FaustPeer);

BENCHMARK_CAPTURE(ResonatorOp, dispersiveAllpass,
                  OpSetup{"dispersiveAllpass", {{"stretchK", 80.5}, {"numStages", 64}, {"coeff", 0.6}}});
void DispersiveAllpass_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_res_allpass64>(state, {{"stretchK", 80.5f}, {"coeff", 0.6f}});
}
BENCHMARK(DispersiveAllpass_FaustPeer);

// Own arithmetic only. The chord ops at their defaults run 6 voices; at
// "chordType" 3 and "spread" 4, 16.
BENCHMARK_CAPTURE(ResonatorOp, chordCloudCore6Voices, OpSetup{"chordCloudCore", {}});
BENCHMARK_CAPTURE(ResonatorOp, chordCloudCore16Voices, OpSetup{"chordCloudCore", {{"chordType", 3}, {"spread", 4}}});
BENCHMARK_CAPTURE(ResonatorOp, chordArp16Voices,
                  OpSetup{"chordArp", {{"chordType", 3}, {"spread", 4}, {"arpMode", 1}}, 1.0f, {"syncTo"}});
BENCHMARK_CAPTURE(ResonatorOp, formant, OpSetup{"formant", {{"vowel", 1.5}}});
BENCHMARK_CAPTURE(ResonatorOp, formantDrift, OpSetup{"formantDrift", {}});
BENCHMARK_CAPTURE(ResonatorOp, acousticBody, OpSetup{"acousticBody", {{"bodyType", 0}}});
// The same work by hand: body 0 at "amount" 0.7 has 21 active peaking
// sections in cascade, then two band-passes in parallel, in double precision.
void AcousticBody_HandLoop(benchmark::State& state) {
    using namespace kelm::dsp;
    constexpr int kSections = 21;
    std::array<BiquadCoeffs, kSections + 2> k;
    for (int i = 0; i < kSections + 2; ++i)
        k[i] = i < kSections ? cookbookPeaking(cookbookW0(63.0 * std::pow(1.26, i), 48000.0), 2.2, 3.0)
                             : cookbookBandpass(cookbookW0(100.0 * (i - kSections + 1), 48000.0), 5.0);
    std::array<BiquadTDF2, kSections + 2> s{};
    const std::vector<float> x = tsbench::benchNoise(tsbench::kBlock, 1.0f, 1);
    std::vector<float> out(tsbench::kBlock);
    for (auto _ : state) {
        for (int i = 0; i < tsbench::kBlock; ++i) {
            const double e = x[i] + 1e-30;
            double y = e;
            for (int j = 0; j < kSections; ++j) y = s[j].step(k[j], y);
            const double r = s[kSections].step(k[kSections], y) + s[kSections + 1].step(k[kSections + 1], y);
            out[i] = static_cast<float>(y + 0.42 * r);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * tsbench::kBlock);
}
BENCHMARK(AcousticBody_HandLoop);
BENCHMARK_CAPTURE(ResonatorOp, pickup, OpSetup{"pickup", {}});

}  // namespace
