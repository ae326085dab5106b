// One thread renders blocks while another pushes documents (two graphs that
// always need a build, and one that fails), moves parameters and ticks the
// retirement timer. Nothing may crash, no sample may be NaN, and the audio
// thread may not allocate. CI runs it under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"
#include "support/allocation_counter.h"

namespace {

using namespace tstest::processor;
using tshost::MidiEvent;

constexpr int kBlock = 256;
constexpr int kBlocks = 3000;
constexpr int kPushes = 300;

TEST(ProcessorSoak, PushesAndParameterMovesWhileRenderingNeverAllocateOrBreakTheAudio) {
    ProcessorRig rig;
    tshost::InstrumentProcessor& p = rig.p;
    rig.prepare(48000.0, kBlock);
    ASSERT_TRUE(p.loadPcofText(constEngine("a", 0.5)));
    p.setAutoMapJson(R"([{"slot":0,"targets":[{"node":"a","param":"value"},{"node":"b","param":"value"}]}])");

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<int> nonFinite{0};
    std::thread audio([&] {
        tshost::AudioBuffer buffer(2, kBlock);
        tshost::MidiEventList midi;
        for (int b = 0; b < kBlocks || !stop; ++b) {
            const tshost::AudioBlock out = buffer.block(kBlock);
            out.clear();
            midi.clear();
            midi.add(MidiEvent::noteOn(0, 0, 60 + b % 12, 0.8f));
            midi.add(MidiEvent::noteOff(kBlock / 2, 0, 60 + (b + 6) % 12, 0.0f));
            {
                tstest::CountAllocations counting;
                p.processBlock(out, nullptr, nullptr, midi, 120.0);
            }
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < kBlock; ++i)
                    if (!std::isfinite(out.channel(ch)[i])) nonFinite.fetch_add(1);
            blocks.store(b + 1);
        }
    });

    const std::string docs[] = {constEngine("a", 0.5), constEngine("b", 0.25), "{broken"};
    for (int pushes = 0; pushes < kPushes; ++pushes) {
        p.loadPcofText(docs[pushes % 3]);
        p.setNodeParam("a", "value", 0.1 * (pushes % 7), -1);
        rig.host.move(0, static_cast<float>(pushes % 10) / 10.0f);
        p.timerTick();
        p.drainMetersJson();
    }
    stop = true;
    audio.join();

    EXPECT_GE(blocks.load(), kBlocks);
    EXPECT_EQ(nonFinite.load(), 0);
    EXPECT_EQ(tstest::countedAllocations(), 0);
}

}  // namespace
