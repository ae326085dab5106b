// Cost of the delay-line and panner ops: ns per sample in 128-sample blocks at
// 48 kHz, called through their registry entries with every input connected to
// noise. "delay" runs beside Faust's four-tap fractional delay (de.fdelay3) at
// the same time, 250.3 ms (12014.4 samples), once settled and once moving.

#include "op_bench.h"

#include "faust/de_fdelay3.h"
#include "faust/de_fdelay3_moving.h"
#include "faust_peer.h"

namespace {

using tsbench::OpSetup;

void SpatialOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

constexpr float kDelaySamples = 12014.4f;

// Settled: "timeMod" unconnected, the glide long over.
BENCHMARK_CAPTURE(SpatialOp, delaySettled,
                  OpSetup{"delay", {{"time", 250.3}, {"feedback", 0.5}}, 0.01f, {"timeMod"}});
void DelaySettled_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_de_fdelay3>(state, {{"delay", kDelaySamples}, {"feedback", 0.5f}});
}
BENCHMARK(DelaySettled_FaustPeer);
// Moving: "timeMod" carries the noise too, +-10 ms, so the read moves every sample.
BENCHMARK_CAPTURE(SpatialOp, delayMoving, OpSetup{"delay", {{"time", 250.3}, {"feedback", 0.5}}, 0.01f});
void DelayMoving_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_de_fdelay3_moving>(state, {{"delay", kDelaySamples}, {"feedback", 0.5f}});
}
BENCHMARK(DelayMoving_FaustPeer);
BENCHMARK_CAPTURE(SpatialOp, pingPong, OpSetup{"pingPong", {{"time", 350}, {"feedback", 0.5}}});
BENCHMARK_CAPTURE(SpatialOp, bbdDelay, OpSetup{"bbdDelay", {{"delayMs", 120}, {"feedback", 0.6}}});
BENCHMARK_CAPTURE(SpatialOp, msEncode, OpSetup{"msEncode", {}});
BENCHMARK_CAPTURE(SpatialOp, msDecode, OpSetup{"msDecode", {}});
BENCHMARK_CAPTURE(SpatialOp, panner, OpSetup{"panner", {{"pan", 0.3}, {"law", 1}}});
BENCHMARK_CAPTURE(SpatialOp, autopan, OpSetup{"autopan", {{"rateHz", 2}, {"shape", 0}}});
BENCHMARK_CAPTURE(SpatialOp, voicePanSpread, OpSetup{"voicePanSpread", {{"voiceIdx", 2}, {"numVoices", 8}}});

}  // namespace
