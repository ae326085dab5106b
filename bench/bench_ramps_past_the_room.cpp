// A host slot sweeping a size across a range the room cannot hold, through
// the instrument's processor: every voice's comb "maxDelayMs", driven by slot
// 0 over 20..10000 ms (10 s lines in 34 voices pass the room's bound), ramped
// from 0 to 1 over 10 s and rendered for 12.8 s at 48 kHz in 512-sample
// blocks, one note held. Each iteration renders the session in real time
// (the timer ticking every 500 ms of audio, between blocks on this thread)
// and offline (every block offline, so the rendering thread builds what a
// value asks before its next block), side by side: "realtimeS" and
// "offlineS" are their wall times, "offlineToRealtime" the second over the
// first, "realtimeEngines" and "offlineEngines" the engines each built,
// the first one included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "plugin/processor/instrument_processor.h"
#include "processor/processor_fixture.h"
#include "support/pcof_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kRampBlocks = static_cast<int>(10 * kRate) / kBlock;
constexpr int kSessionBlocks = static_cast<int>(12.8 * kRate) / kBlock;
constexpr int kTickBlocks = static_cast<int>(kRate / 2) / kBlock;

std::string combVoice() {
    using namespace tstest::pcof;
    return graph(3,
                 node("osc", "sineOsc", "", out("out", 1), R"({"freq":440})") + "," +
                     node("c", "comb", in("in", src(1)), out("out", 2),
                          R"({"mode":0,"g":0.5,"delayMs":5,"maxDelayMs":20})"),
                 src(2), R"(,"instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]})");
}

struct Rendered {
    double seconds = 0.0;
    int engines = 0;
};

// One session from a fresh processor; the first build is not timed.
Rendered renderSweep(bool offline) {
    tstest::processor::RecordingHostSide host;
    tshost::InstrumentProcessor p{host};
    host.pending = &p.pendingSlots();
    p.prepare(kRate, kBlock, 2);
    p.setAutoMapJson(R"([{"slot":0,"targets":[{"node":"c","param":"maxDelayMs","lo":20,"hi":10000}]}])");
    host.move(0, 0.0f);
    p.loadPcofText(combVoice());
    tshost::AudioBuffer buffer(2, kBlock);
    tshost::MidiEventList midi;
    Rendered r{0.0, p.currentEngine() ? 1 : 0};
    const void* last = p.currentEngine();
    const auto start = Clock::now();
    for (int b = 0; b < kSessionBlocks; ++b) {
        host.move(0, std::min(1.0f, static_cast<float>(b + 1) / kRampBlocks));
        const tshost::AudioBlock block = buffer.block(kBlock);
        block.clear();
        midi.clear();
        if (b == 0) midi.add(tshost::MidiEvent::noteOn(0, 0, 69, 1.0f));
        p.processBlock(block, nullptr, nullptr, midi, 0.0, offline);
        benchmark::DoNotOptimize(block.channel(0));
        if ((b + 1) % kTickBlocks == 0) p.timerTick();
        r.engines += p.currentEngine() != last;
        last = p.currentEngine();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

void BM_SlotSweepPastTheRoom(benchmark::State& state) {
    Rendered realtime, offline;
    for (auto _ : state) {
        realtime = renderSweep(false);
        offline = renderSweep(true);
    }
    state.counters["realtimeS"] = realtime.seconds;
    state.counters["offlineS"] = offline.seconds;
    state.counters["offlineToRealtime"] = offline.seconds / realtime.seconds;
    state.counters["realtimeEngines"] = realtime.engines;
    state.counters["offlineEngines"] = offline.engines;
}
BENCHMARK(BM_SlotSweepPastTheRoom)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
