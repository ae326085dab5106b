// A host slot sweeping a comb's "maxDelayMs" from one end of its range to the
// other, through a processor, its one target naming every channel or only
// the left one (or, for the instrument, a target on each channel):
//   effect      the effect's comb over 20..2000 ms, well within the room;
//   instrument  every voice's comb over 20..10000 ms (10 s lines in 34 voices
//               pass the room's bound), one note held.
// The slot ramps from 0 to 1 over 10 s; 12.8 s are rendered at 48 kHz in
// 512-sample blocks. Each iteration renders the session in real time (the
// timer ticking every 500 ms of audio, between blocks on this thread) and
// offline (every block offline, so the rendering thread builds what a value
// asks before its next block), side by side: "realtimeS" and "offlineS" are
// their wall times, "offlineToRealtime" the second over the first,
// "realtimeEngines" and "offlineEngines" the engines each built, the first
// one included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "plugin/processor/instrument_processor.h"
#include "processor/processor_fixture.h"
#include "support/pcof_builder.h"

namespace {

using Clock = std::chrono::steady_clock;
using tstest::processor::RecordingHostSide;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kRampBlocks = static_cast<int>(10 * kRate) / kBlock;
constexpr int kSessionBlocks = static_cast<int>(12.8 * kRate) / kBlock;
constexpr int kTickBlocks = static_cast<int>(kRate / 2) / kBlock;

std::string combParams() { return R"({"mode":0,"g":0.5,"delayMs":5,"maxDelayMs":20})"; }

std::string combVoice() {
    using namespace tstest::pcof;
    return graph(3,
                 node("osc", "sineOsc", "", out("out", 1), R"({"freq":440})") + "," +
                     node("c", "comb", in("in", src(1)), out("out", 2), combParams()),
                 src(2), R"(,"instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]})");
}

std::string combEffect() {
    using namespace tstest::pcof;
    return graph(2, node("c", "comb", in("in", src(0)), out("out", 1), combParams()), src(1));
}

// Slot 0 moving the comb's size over 20..hiMs ms through a target on each of
// `channels` (-1: every channel).
std::string sizeMap(double hiMs, const std::vector<int>& channels) {
    std::string targets;
    for (const int ch : channels)
        targets += std::string(targets.empty() ? "" : ",") + R"({"node":"c","param":"maxDelayMs","lo":20,"hi":)" +
                   std::to_string(hiMs) + R"(,"ch":)" + std::to_string(ch) + "}";
    return R"([{"slot":0,"targets":[)" + targets + "]}]";
}

struct Rendered {
    double seconds = 0.0;
    int engines = 0;
};

// Renders the session block by block with `play(block, offline)`; the first
// build is not timed.
template <class Processor, class Play>
Rendered renderSweep(Processor& p, RecordingHostSide& host, bool offline, Play&& play) {
    Rendered r{0.0, p.currentEngine() ? 1 : 0};
    const void* last = p.currentEngine();
    const auto start = Clock::now();
    for (int b = 0; b < kSessionBlocks; ++b) {
        host.move(0, std::min(1.0f, static_cast<float>(b + 1) / kRampBlocks));
        play(b, offline);
        if ((b + 1) % kTickBlocks == 0) p.timerTick();
        r.engines += p.currentEngine() != last;
        last = p.currentEngine();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

Rendered instrumentSweep(const std::vector<int>& channels, bool offline) {
    RecordingHostSide host;
    tshost::InstrumentProcessor p{host};
    host.pending = &p.pendingSlots();
    p.prepare(kRate, kBlock, 2);
    p.setAutoMapJson(sizeMap(10000, channels));
    host.move(0, 0.0f);
    p.loadPcofText(combVoice());
    tshost::AudioBuffer buffer(2, kBlock);
    tshost::MidiEventList midi;
    return renderSweep(p, host, offline, [&](int b, bool off) {
        const tshost::AudioBlock block = buffer.block(kBlock);
        block.clear();
        midi.clear();
        if (b == 0) midi.add(tshost::MidiEvent::noteOn(0, 0, 69, 1.0f));
        p.processBlock(block, nullptr, nullptr, midi, 0.0, off);
        benchmark::DoNotOptimize(block.channel(0));
    });
}

Rendered effectSweep(const std::vector<int>& channels, bool offline) {
    RecordingHostSide host;
    tshost::EffectProcessor p{host};
    host.pending = &p.pendingSlots();
    p.prepare(kRate, kBlock);
    p.setAutoMapJson(sizeMap(2000, channels));
    host.move(0, 0.0f);
    p.loadPcofText(combEffect());
    tshost::AudioBuffer buffer(2, kBlock);
    std::vector<float> in(kBlock), out(kBlock);
    for (int i = 0; i < kBlock; ++i) in[static_cast<size_t>(i)] = i % 100 == 0 ? 0.5f : 0.0f;
    return renderSweep(p, host, offline, [&](int, bool off) {
        tstest::processor::playEffectBlock(p, buffer, in.data(), out.data(), kBlock, off);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_SlotSweepOfACombSize(benchmark::State& state, bool instrument, std::vector<int> channels) {
    const auto sweep = instrument ? instrumentSweep : effectSweep;
    Rendered realtime, offline;
    for (auto _ : state) {
        realtime = sweep(channels, false);
        offline = sweep(channels, true);
    }
    state.counters["realtimeS"] = realtime.seconds;
    state.counters["offlineS"] = offline.seconds;
    state.counters["offlineToRealtime"] = offline.seconds / realtime.seconds;
    state.counters["realtimeEngines"] = realtime.engines;
    state.counters["offlineEngines"] = offline.engines;
}
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectEveryChannel, false, {-1})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectLeftChannel, false, {0})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentEveryChannel, true, {-1})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentLeftChannel, true, {0})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentEachChannel, true, {0, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
