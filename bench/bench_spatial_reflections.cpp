// Cost of the early-reflection, diffuser, widener, crossfeed, Doppler and
// reverb ops: ns per sample in 128-sample blocks at 48 kHz, called through
// their registry entries with every input connected to noise, each beside a
// Faust peer: twelve fixed taps and a Butterworth low-pass ("ER"), four
// all-pass combs ("diffuser"; fractional and swung for "allpassChain"), two
// moving linear taps (the wideners and Doppler ops), the two one-pole
// crossfeed filters ("crossfeed"; also libbs2b, where installed), the eight-line zita reverb
// ("modulatedFDN", "spring", "springTank", "SDN") and a feedback echo (the three
// character echoes).

#include "op_bench.h"

#include "faust/allpass_chain_mod.h"
#include "faust/crossfeed_bs2b.h"
#include "faust/diffuser_chain.h"
#include "faust/echo_peer.h"
#include "faust/er_taps.h"
#include "faust/linear_taps.h"
#include "faust/re_zita_rev1_stereo.h"
#include "faust_peer.h"

#include <bs2b/bs2b.h>

#include <cstring>

namespace {

using tsbench::OpSetup;

void SpatialOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

BENCHMARK_CAPTURE(SpatialOp, ER, OpSetup{"ER", {}});
void ER_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_er_taps>(state, {}); }
BENCHMARK(ER_FaustPeer);
BENCHMARK_CAPTURE(SpatialOp, diffuser, OpSetup{"diffuser", {}});
void Diffuser_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_diffuser_chain>(state, {}); }
BENCHMARK(Diffuser_FaustPeer);
BENCHMARK_CAPTURE(SpatialOp, allpassChain, OpSetup{"allpassChain", {{"modDepth", 0.5}}});
void AllpassChain_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_allpass_chain_mod>(state, {}); }
BENCHMARK(AllpassChain_FaustPeer);
BENCHMARK_CAPTURE(SpatialOp, haas, OpSetup{"haas", {}});
BENCHMARK_CAPTURE(SpatialOp, dimensionWidth, OpSetup{"dimensionWidth", {}});
BENCHMARK_CAPTURE(SpatialOp, dopplerField, OpSetup{"dopplerField", {}});
BENCHMARK_CAPTURE(SpatialOp, dopplerRotor, OpSetup{"dopplerRotor", {}});
void LinearTaps_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_linear_taps>(state, {}); }
BENCHMARK(LinearTaps_FaustPeer);
BENCHMARK_CAPTURE(SpatialOp, spatialPlacer, OpSetup{"spatialPlacer", {{"room", 0.5}, {"highDist", 0.5}, {"lowWidth", 1.5}}});
BENCHMARK_CAPTURE(SpatialOp, roomSim, OpSetup{"roomSim", {}});
BENCHMARK_CAPTURE(SpatialOp, crossfeed, OpSetup{"crossfeed", {}});
void Crossfeed_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_crossfeed_bs2b>(state, {}); }
BENCHMARK(Crossfeed_FaustPeer);
// libbs2b at the op's default setting (700 Hz, 4.5 dB) on interleaved frames,
// its own layout; the fresh noise is copied in before each block (it works in place).
void Crossfeed_Bs2bPeer(benchmark::State& state) {
    t_bs2bdp handle = bs2b_open();
    bs2b_set_srate(handle, static_cast<uint32_t>(tsbench::kRate));
    bs2b_set_level(handle, 700u | (45u << 16));
    const std::vector<float> noise = tsbench::benchNoise(2 * tsbench::kBlock, 1.0f);
    std::vector<float> frames(noise.size());
    for (auto _ : state) {
        std::memcpy(frames.data(), noise.data(), noise.size() * sizeof(float));
        bs2b_cross_feed_f(handle, frames.data(), tsbench::kBlock);
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    bs2b_close(handle);
    state.SetItemsProcessed(state.iterations() * tsbench::kBlock);
}
BENCHMARK(Crossfeed_Bs2bPeer);
BENCHMARK_CAPTURE(SpatialOp, tapeEcho3, OpSetup{"tapeEcho3", {}});
BENCHMARK_CAPTURE(SpatialOp, oilCanDelay, OpSetup{"oilCanDelay", {}});
BENCHMARK_CAPTURE(SpatialOp, gravityDelay, OpSetup{"gravityDelay", {}});
BENCHMARK_CAPTURE(SpatialOp, granularEchoCloud, OpSetup{"granularEchoCloud", {}});
void Echo_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_echo_peer>(state, {}); }
BENCHMARK(Echo_FaustPeer);
BENCHMARK_CAPTURE(SpatialOp, modulatedFDN, OpSetup{"modulatedFDN", {}});
void ModulatedFDN_FaustZitaPeer(benchmark::State& state) { runFaustPeer<Faust_re_zita_rev1_stereo>(state, {}); }
BENCHMARK(ModulatedFDN_FaustZitaPeer);
BENCHMARK_CAPTURE(SpatialOp, spring, OpSetup{"spring", {}});
BENCHMARK_CAPTURE(SpatialOp, springTank, OpSetup{"springTank", {}});
BENCHMARK_CAPTURE(SpatialOp, SDN, OpSetup{"SDN", {}});

}  // namespace
