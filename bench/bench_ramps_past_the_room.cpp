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
// one included, and "realtimeAsking" the real-time blocks in which the
// running engine asked for memory.
//
// The two-slot sessions put a second slot on the same size of the left
// channel, over the same range: held at 1 while slot 0 ramps (held), or
// ramping from 1 to 0 meanwhile (opposite), at 48 and 96 kHz. The left
// channel plays slot 1, whose move comes later in every block.
//
// The sessions in turns move the two slots in turns, a block each: slot 0
// ramping up on every channel, slot 1 ramping down on the left channel or on
// every channel, each of the channels it reaches playing each slot's value
// in turn; the instrument's comb over 20..10000 ms, and the effect's over the
// same range after 17 more combs whose ranges of 20..10000 ms take the
// room's budget first, at 48 and 96 kHz.
//
// The crowded session makes 1,500 page moves of names no op reads on the
// effect's comb before slot 0 sweeps its size over 20..10000 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "plugin/processor/instrument_processor.h"
#include "processor/processor_fixture.h"
#include "runtime/audio_thread.h"
#include "support/pcof_builder.h"

namespace {

using Clock = std::chrono::steady_clock;
using tstest::processor::RecordingHostSide;

constexpr int kBlock = 512;

// Blocks of a session at a rate: the ramps, the whole session, a timer period.
struct Timing {
    int rampBlocks, sessionBlocks, tickBlocks;
    explicit Timing(double rate)
        : rampBlocks(static_cast<int>(10 * rate) / kBlock),
          sessionBlocks(static_cast<int>(12.8 * rate) / kBlock),
          tickBlocks(static_cast<int>(rate / 2) / kBlock) {}
};

std::string combParams() { return R"({"mode":0,"g":0.5,"delayMs":5,"maxDelayMs":20})"; }

std::string combVoice() {
    using namespace tstest::pcof;
    return graph(3,
                 node("osc", "sineOsc", "", out("out", 1), R"({"freq":440})") + "," +
                     node("c", "comb", in("in", src(1)), out("out", 2), combParams()),
                 src(2), R"(,"instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]})");
}

// The effect's comb "c", after `crowd` combs "e0", "e1", ... that add nothing.
std::string combEffect(int crowd) {
    using namespace tstest::pcof;
    std::string nodes;
    for (int e = 0; e < crowd; ++e)
        nodes += node(std::string("e").append(std::to_string(e)), "comb", in("in", src(0)), out("out", 2), combParams()) + ",";
    return graph(3, nodes + node("c", "comb", in("in", src(0)), out("out", 1), combParams()), src(1));
}

// What slot 1 does while slot 0 ramps up.
enum class SecondSlot { none, held, opposite, turns };

struct Session {
    std::vector<int> channels;  // slot 0's targets
    SecondSlot second = SecondSlot::none;
    double rate = 48000.0;
    int secondChannel = 0;  // slot 1's target
    double effectHiMs = 2000.0;
    int crowd = 0;          // the effect's combs before "c", each on slot 2 over 20..10000 ms
    int unreadMoves = 0;    // page moves of names no op reads, on "c"
};

std::string target(const std::string& node, double hiMs, int ch) {
    return R"({"node":")" + node + R"(","param":"maxDelayMs","lo":20,"hi":)" + std::to_string(hiMs) +
           R"(,"ch":)" + std::to_string(ch) + "}";
}

// Slot 0 moving the comb's size over 20..hiMs ms through a target on each of
// the session's channels (-1: every channel); with a second slot, slot 1 on
// its channel over the same range; with a crowd, slot 2 on theirs.
std::string sizeMap(double hiMs, const Session& session) {
    std::string targets;
    for (const int ch : session.channels) targets += std::string(targets.empty() ? "" : ",") + target("c", hiMs, ch);
    std::string map = R"([{"slot":0,"targets":[)" + targets + "]}";
    if (session.second != SecondSlot::none)
        map += R"(,{"slot":1,"targets":[)" + target("c", hiMs, session.secondChannel) + "]}";
    std::string crowd;
    for (int e = 0; e < session.crowd; ++e)
        crowd += std::string(crowd.empty() ? "" : ",") + target(std::string("e").append(std::to_string(e)), 10000, -1);
    if (!crowd.empty()) map += R"(,{"slot":2,"targets":[)" + crowd + "]}";
    return map + "]";
}

// The host's moves before block b: slot 0 ramping from 0 to 1; slot 1, from
// the first block on, held at 1 or ramping from 1 to 0. In turns, slot 0
// moves in even blocks and slot 1 in odd ones, each from where its ramp
// stands at the block (slot 0 from 0 at the first).
void moveSlots(RecordingHostSide& host, const Session& session, const Timing& timing, int b) {
    const auto rampAt = [&](int block) {
        return std::min(1.0f, static_cast<float>(block) / static_cast<float>(timing.rampBlocks));
    };
    if (session.second == SecondSlot::turns) {
        if (b % 2 == 0)
            host.move(0, rampAt(b));
        else
            host.move(1, 1.0f - rampAt(b));
        return;
    }
    const float ramp = rampAt(b + 1);
    host.move(0, ramp);
    if (session.second == SecondSlot::opposite || (session.second == SecondSlot::held && b == 0))
        host.move(1, session.second == SecondSlot::held ? 1.0f : 1.0f - ramp);
}

struct Rendered {
    double seconds = 0.0;
    int engines = 0;
    int askingBlocks = 0;
};

// Renders the session block by block with `play(block, offline)`; the first
// build is not timed.
template <class Processor, class Play>
Rendered renderSweep(Processor& p, RecordingHostSide& host, const Session& session, bool offline, Play&& play) {
    const Timing timing(session.rate);
    Rendered r{0.0, p.currentEngine() ? 1 : 0, 0};
    const void* last = p.currentEngine();
    const auto start = Clock::now();
    for (int b = 0; b < timing.sessionBlocks; ++b) {
        moveSlots(host, session, timing, b);
        const tshost::MemoryRequests::Watch asked;
        play(b, offline);
        r.askingBlocks += asked.raised();
        if ((b + 1) % timing.tickBlocks == 0) p.timerTick();
        r.engines += p.currentEngine() != last;
        last = p.currentEngine();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// The map and slot 0's first value, before the document is built.
template <class Processor>
void mapSession(Processor& p, RecordingHostSide& host, const Session& session, double hiMs) {
    p.setAutoMapJson(sizeMap(hiMs, session));
    host.move(0, 0.0f);
}

Rendered instrumentSweep(const Session& session, bool offline) {
    RecordingHostSide host;
    tshost::InstrumentProcessor p{host};
    host.pending = &p.pendingSlots();
    p.prepare(session.rate, kBlock, 2);
    mapSession(p, host, session, 10000);
    p.loadPcofText(combVoice());
    tshost::AudioBuffer buffer(2, kBlock);
    tshost::MidiEventList midi;
    return renderSweep(p, host, session, offline, [&](int b, bool off) {
        const tshost::AudioBlock block = buffer.block(kBlock);
        block.clear();
        midi.clear();
        if (b == 0) midi.add(tshost::MidiEvent::noteOn(0, 0, 69, 1.0f));
        p.processBlock(block, nullptr, nullptr, midi, 0.0, off);
        benchmark::DoNotOptimize(block.channel(0));
    });
}

Rendered effectSweep(const Session& session, bool offline) {
    RecordingHostSide host;
    tshost::EffectProcessor p{host};
    host.pending = &p.pendingSlots();
    p.prepare(session.rate, kBlock);
    mapSession(p, host, session, session.effectHiMs);
    p.loadPcofText(combEffect(session.crowd));
    for (int i = 0; i < session.unreadMoves; ++i) p.setNodeParam("c", std::string("x").append(std::to_string(i)), i, -1);
    tshost::AudioBuffer buffer(2, kBlock);
    std::vector<float> in(kBlock), out(kBlock);
    for (int i = 0; i < kBlock; ++i) in[static_cast<size_t>(i)] = i % 100 == 0 ? 0.5f : 0.0f;
    return renderSweep(p, host, session, offline, [&](int, bool off) {
        tstest::processor::playEffectBlock(p, buffer, in.data(), out.data(), kBlock, off);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_SlotSweepOfACombSize(benchmark::State& state, bool instrument, Session session) {
    const auto sweep = instrument ? instrumentSweep : effectSweep;
    Rendered realtime, offline;
    for (auto _ : state) {
        realtime = sweep(session, false);
        offline = sweep(session, true);
    }
    state.counters["realtimeS"] = realtime.seconds;
    state.counters["offlineS"] = offline.seconds;
    state.counters["offlineToRealtime"] = offline.seconds / realtime.seconds;
    state.counters["realtimeEngines"] = realtime.engines;
    state.counters["offlineEngines"] = offline.engines;
    state.counters["realtimeAsking"] = realtime.askingBlocks;
}
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectEveryChannel, false, Session{{-1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectLeftChannel, false, Session{{0}})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentEveryChannel, true, Session{{-1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentLeftChannel, true, Session{{0}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentEachChannel, true, Session{{0, 1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentTwoSlotsHeld, true, Session{{-1}, SecondSlot::held})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentTwoSlotsOpposite, true, Session{{-1}, SecondSlot::opposite})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentTwoSlotsHeld96k, true, Session{{-1}, SecondSlot::held, 96000.0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentTwoSlotsOpposite96k, true,
                  Session{{-1}, SecondSlot::opposite, 96000.0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentTurnsLeft, true, Session{{-1}, SecondSlot::turns})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentTurnsEvery, true, Session{{-1}, SecondSlot::turns, 48000.0, -1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentTurnsLeft96k, true, Session{{-1}, SecondSlot::turns, 96000.0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, instrumentTurnsEvery96k, true,
                  Session{{-1}, SecondSlot::turns, 96000.0, -1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectTurnsLeft, false,
                  Session{{-1}, SecondSlot::turns, 48000.0, 0, 10000.0, 17})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectTurnsEvery, false,
                  Session{{-1}, SecondSlot::turns, 48000.0, -1, 10000.0, 17})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectTurnsLeft96k, false,
                  Session{{-1}, SecondSlot::turns, 96000.0, 0, 10000.0, 17})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectTurnsEvery96k, false,
                  Session{{-1}, SecondSlot::turns, 96000.0, -1, 10000.0, 17})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SlotSweepOfACombSize, effectAfterUnreadPageMoves, false,
                  Session{{-1}, SecondSlot::none, 48000.0, 0, 10000.0, 0, 1500})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
