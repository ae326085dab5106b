// Cost of the delay-line and panner ops: ns per sample in 128-sample blocks at
// 48 kHz, called through their registry entries with every input connected to
// noise.

#include "op_bench.h"

namespace {

using tsbench::OpSetup;

void SpatialOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// "timeMod" carries the noise too: +-10 ms of modulation, so the read moves every sample.
BENCHMARK_CAPTURE(SpatialOp, delay, OpSetup{"delay", {{"time", 250}, {"feedback", 0.5}}, 0.01f});
BENCHMARK_CAPTURE(SpatialOp, pingPong, OpSetup{"pingPong", {{"time", 350}, {"feedback", 0.5}}});
BENCHMARK_CAPTURE(SpatialOp, bbdDelay, OpSetup{"bbdDelay", {{"delayMs", 120}, {"feedback", 0.6}}});
BENCHMARK_CAPTURE(SpatialOp, msEncode, OpSetup{"msEncode", {}});
BENCHMARK_CAPTURE(SpatialOp, msDecode, OpSetup{"msDecode", {}});
BENCHMARK_CAPTURE(SpatialOp, panner, OpSetup{"panner", {{"pan", 0.3}, {"law", 1}}});
BENCHMARK_CAPTURE(SpatialOp, autopan, OpSetup{"autopan", {{"rateHz", 2}, {"shape", 0}}});
BENCHMARK_CAPTURE(SpatialOp, voicePanSpread, OpSetup{"voicePanSpread", {{"voiceIdx", 2}, {"numVoices", 8}}});

}  // namespace
