// Cost of the algorithmic reverbs at 48 kHz in 128-sample blocks on noise
// beside Faust's stereo eight-line FDN reverb (re.zita_rev1_stereo), the peer of
// "plate" and of one mono "fdnCore" (eight lines each). The "time/sample"
// counter is seconds per sample frame (shown with an SI prefix, n = ns).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "op_bench.h"

#include "faust/allpass_chain_mod.h"
#include "faust/er_taps.h"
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


// One mono "fdnCore": eight lines, as many as its peer's.
void BM_FdnCore(benchmark::State& state) {
    kelm::ops::FdnCoreOp_Rt op(kRate);
    StereoBlock b;
    for (auto _ : state) {
        op.process(b.inL.data(), b.outL.data(), kBlock);
        benchmark::DoNotOptimize(b.outL.data());
    }
    reportPerSample(state);
}
// The peer between the two ops it is the peer of.
BENCHMARK(BM_StereoReverb<kelm::ops::PlateOp_Rt>)->Name("plate");
BENCHMARK(BM_ZitaRev1)->Name("zitaRev1_FaustPeer");
BENCHMARK(BM_FdnCore)->Name("fdnCore");
BENCHMARK(BM_StereoReverb<kelm::ops::SchroederChainOp_Rt>)->Name("schroederChain");

// Each op beside its peer, timed in turns: every iteration renders one block
// of the op and one of the peer, each timed on its own, so a change of
// machine load falls on both alike. Both run on the same noise; the op is
// called through its registry entry as the graph runtime calls it, the peer's
// compute() directly. Counters: ns per call-sample of each (the median
// block's) and their ratio (op / peer); run with --benchmark_repetitions and
// read the medians. Each row's label names what the op does beyond its peer.
template <class Peer>
void OpBesidePeer(benchmark::State& state, const tsbench::OpSetup& setup, const char* difference) {
    tsbench::RegisteredOp op(setup);
    FaustPeer<Peer> peer(static_cast<int>(tsbench::kRate), tsbench::kBlock);
    for (int c = 0; c < static_cast<int>(peer.inputCount()); ++c) {
        const std::vector<float> noise = tsbench::benchNoise(tsbench::kBlock, 1.0f, static_cast<unsigned>(c + 1));
        std::copy(noise.begin(), noise.end(), peer.input(c).begin());
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> opSeconds, peerSeconds;
    for (auto _ : state) {
        const auto start = Clock::now();
        op.process();
        benchmark::DoNotOptimize(op.output());
        benchmark::ClobberMemory();
        const auto middle = Clock::now();
        peer.compute();
        benchmark::DoNotOptimize(peer.output(0));
        benchmark::ClobberMemory();
        const auto end = Clock::now();
        opSeconds.push_back(std::chrono::duration<double>(middle - start).count());
        peerSeconds.push_back(std::chrono::duration<double>(end - middle).count());
    }
    // Medians of the blocks: a block the scheduler interrupts falls out.
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double opBlock = median(opSeconds), peerBlock = median(peerSeconds);
    state.counters["op_ns"] = opBlock / tsbench::kBlock * 1e9;
    state.counters["peer_ns"] = peerBlock / tsbench::kBlock * 1e9;
    state.counters["op_x_peer"] = opBlock / peerBlock;
    state.SetLabel(difference);
}
void BesideZitaRev1(benchmark::State& state, tsbench::OpSetup setup, const char* difference) {
    OpBesidePeer<Faust_re_zita_rev1_stereo>(state, setup, difference);
}
void BesideFaustAllpassChain(benchmark::State& state, tsbench::OpSetup setup, const char* difference) {
    OpBesidePeer<Faust_allpass_chain_mod>(state, setup, difference);
}
void BesideFaustErTaps(benchmark::State& state, tsbench::OpSetup setup, const char* difference) {
    OpBesidePeer<Faust_er_taps>(state, setup, difference);
}
BENCHMARK_CAPTURE(BesideZitaRev1, SDN, tsbench::OpSetup{"SDN", {}},
                  "50 lines and 30 wall low-passes against the peer's 8 lines and 8 all-passes");
BENCHMARK_CAPTURE(BesideZitaRev1, modulatedFDN, tsbench::OpSetup{"modulatedFDN", {}},
                  "8 modulated, interpolated reads and 8 early taps; the peer reads fixed delays, no taps");
BENCHMARK_CAPTURE(BesideZitaRev1, fdnCore_8lines, tsbench::OpSetup{"fdnCore", {}},
                  "one mono instance, 8 lines as the peer; no all-passes, one damping pole per line");
BENCHMARK_CAPTURE(BesideFaustAllpassChain, allpassChain, tsbench::OpSetup{"allpassChain", {{"modDepth", 0.5}}},
                  "glides delay, depth and feedback every sample; the peer's are fixed");
BENCHMARK_CAPTURE(BesideFaustErTaps, ER, tsbench::OpSetup{"ER", {}}, "the same work; taps summed in double");

}  // namespace
