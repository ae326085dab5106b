// Cost of the algorithmic reverbs at 48 kHz in 128-sample blocks on stereo
// noise, as the graph runtime calls them (two instances of the mono "fdnCore"),
// beside Faust's stereo eight-line FDN reverb (re.zita_rev1_stereo), the peer of
// "plate" and of the "fdnCore" pair. The "time/sample" counter is seconds per
// stereo sample frame (shown with an SI prefix, n = ns).

#include <benchmark/benchmark.h>

#include <vector>

#include "faust/re_zita_rev1_stereo.h"
#include "faust_peer.h"
#include "ops/common/helpers.h"
#include "ops/spatial/fdnCore.h"
#include "ops/spatial/plate.h"
#include "ops/spatial/schroederChain.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

struct StereoBlock {
    StereoBlock() : inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock) {
        kelm::dsp::LcgRng rng{1};
        for (int i = 0; i < kBlock; ++i) {
            inL[i] = static_cast<float>(rng.bipolar());
            inR[i] = static_cast<float>(rng.bipolar());
        }
    }
    std::vector<float> inL, inR, outL, outR;
};

void reportPerSample(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["time/sample"] = benchmark::Counter(
        kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Op>
void BM_StereoReverb(benchmark::State& state) {
    Op op(kRate);
    StereoBlock b;
    for (auto _ : state) {
        op.process(b.inL.data(), b.inR.data(), b.outL.data(), b.outR.data(), kBlock);
        benchmark::DoNotOptimize(b.outL.data());
        benchmark::DoNotOptimize(b.outR.data());
    }
    reportPerSample(state);
}
// Faust's peer, its two outputs read as one stereo frame.
void BM_ZitaRev1(benchmark::State& state) {
    FaustPeer<Faust_re_zita_rev1_stereo> peer(static_cast<int>(kRate), kBlock);
    StereoBlock b;
    std::copy(b.inL.begin(), b.inL.end(), peer.input(0).begin());
    std::copy(b.inR.begin(), b.inR.end(), peer.input(1).begin());
    for (auto _ : state) {
        peer.compute();
        benchmark::DoNotOptimize(peer.output(0));
        benchmark::DoNotOptimize(peer.output(1));
    }
    reportPerSample(state);
}


void BM_FdnCore(benchmark::State& state) {
    kelm::ops::FdnCoreOp_Rt left(kRate);
    kelm::ops::FdnCoreOp_Rt right(kRate);
    StereoBlock b;
    for (auto _ : state) {
        left.process(b.inL.data(), b.outL.data(), kBlock);
        right.process(b.inR.data(), b.outR.data(), kBlock);
        benchmark::DoNotOptimize(b.outL.data());
        benchmark::DoNotOptimize(b.outR.data());
    }
    reportPerSample(state);
}
// The peer between the two ops it is the peer of.
BENCHMARK(BM_StereoReverb<kelm::ops::PlateOp_Rt>)->Name("plate");
BENCHMARK(BM_ZitaRev1)->Name("zitaRev1_FaustPeer");
BENCHMARK(BM_FdnCore)->Name("fdnCore");
BENCHMARK(BM_StereoReverb<kelm::ops::SchroederChainOp_Rt>)->Name("schroederChain");

}  // namespace
