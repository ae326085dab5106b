// The performance settings heard after a real rebuild of the engine: set
// through the page functions on one engine, then the engine is replaced (a
// pushed document, a new sample rate, a restored state) and the new engine's
// MIDI echo still shows the chord, the arpeggio's steps, the unison voices.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/processor/page_functions.h"
#include "processor/processor_fixture.h"
#include "support/fake_web_view.h"

namespace {

using tshost::MidiEvent;
using tstest::processor::ProcessorRig;

constexpr int kBlock = 256;

std::string engineDoc(int engineId) {
    return R"({"tsEngine":1,"engineId":)" + std::to_string(engineId) + R"(,"label":"E"})";
}

struct Onset {
    long at;
    int key;
};

class SettingsAfterRebuild : public ::testing::Test {
protected:
    SettingsAfterRebuild() { tshost::bindPageFunctions(view, rig.p); }

    void SetUp() override {
        ASSERT_TRUE(rig.p.loadPcofText(engineDoc(0)));
        rig.prepare(48000.0, kBlock);
        ASSERT_NE(rig.p.currentEngine(), nullptr);
    }

    // Plays `key` from the first sample for `samples` samples; the echoed note-ons.
    std::vector<Onset> playKey(int key, long samples) {
        std::vector<Onset> ons;
        tshost::AudioBuffer buffer(2, kBlock);
        for (long done = 0; done < samples; done += kBlock) {
            const tshost::AudioBlock out = buffer.block(kBlock);
            rig.midi.clear();
            if (done == 0) rig.midi.add(MidiEvent::make(0, 0x90, 0, key, 100));
            rig.p.processBlock(out, nullptr, nullptr, rig.midi, 120.0);
            for (const MidiEvent& e : rig.midi)
                if (e.isNoteOn()) ons.push_back({done + e.time, e.key()});
        }
        return ons;
    }

    // One block with `event` at its first sample.
    void send(const MidiEvent& event) {
        tshost::AudioBuffer buffer(2, kBlock);
        rig.midi.clear();
        rig.midi.add(event);
        rig.p.processBlock(buffer.block(kBlock), nullptr, nullptr, rig.midi, 120.0);
    }

    int soundingVoices() const {
        int n = 0;
        for (const auto& v : rig.p.currentEngine()->rack.voices) n += v->active ? 1 : 0;
        return n;
    }

    ProcessorRig rig;
    tstest::FakeWebView view;
};

// The three ways an engine is rebuilt; each must leave a different engine running.
const std::vector<std::pair<const char*, std::function<void(ProcessorRig&)>>>& rebuilds() {
    static const std::vector<std::pair<const char*, std::function<void(ProcessorRig&)>>> kinds = {
        {"pushed document", [](ProcessorRig& r) { ASSERT_TRUE(r.p.loadPcofText(engineDoc(1))); }},
        {"new sample rate", [](ProcessorRig& r) { r.prepare(44100.0, kBlock); }},
        {"restored state",
         [](ProcessorRig& r) {
             // Saved before the page's state changed: restoring it rebuilds.
             r.p.setUiState(R"({"saved":1})");
             const std::string state = r.p.stateJson();
             r.p.setUiState(R"({"saved":0})");
             r.p.restoreState(state.data(), state.size());
         }},
    };
    return kinds;
}

TEST_F(SettingsAfterRebuild, TheChordIsStrummedByTheNewEngine) {
    view.call("__tshost_setChordConfig", R"([1,-1,0,0,-1,0,1,1])");  // major triads one octave up
    for (const auto& [name, rebuild] : rebuilds()) {
        SCOPED_TRACE(name);
        const tshost::InstrumentEngine* before = rig.p.currentEngine();
        rebuild(rig);
        ASSERT_NE(rig.p.currentEngine(), before);
        const long step = rig.p.sampleRate() == 44100.0 ? 88 : 96;
        const std::vector<Onset> ons = playKey(60, 1024);
        ASSERT_EQ(ons.size(), 3u);
        EXPECT_EQ(ons[0].key, 72);
        EXPECT_EQ(ons[1].key, 76);
        EXPECT_EQ(ons[2].key, 79);
        EXPECT_EQ(ons[1].at - ons[0].at, step);
        EXPECT_EQ(ons[2].at - ons[1].at, step);
        send(MidiEvent::make(0, 0x80, 0, 60, 0));
    }
}

TEST_F(SettingsAfterRebuild, TheArpeggioKeepsItsOrderAndStepLength) {
    // Down order, its own tempo 90 bpm, sixteenths: 8000 samples a step at 48 kHz.
    view.call("__tshost_setChordConfig", R"([1,-1,0,0,-1,0,1,0])");
    view.call("__tshost_setArpConfig", R"([1,1,2,1,50,1,90,8,2,0,0])");
    for (const auto& [name, rebuild] : rebuilds()) {
        SCOPED_TRACE(name);
        rebuild(rig);
        const double step = 0.25 * 60.0 / 90.0 * rig.p.sampleRate();
        const std::vector<Onset> ons = playKey(60, static_cast<long>(3 * step) + 1);
        ASSERT_EQ(ons.size(), 4u);
        EXPECT_EQ(ons[0].key, 67);
        EXPECT_EQ(ons[1].key, 64);
        EXPECT_EQ(ons[2].key, 60);
        EXPECT_EQ(ons[3].key, 67);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(ons[k].at, k * step, 1.0);
        send(MidiEvent::make(0, 0x80, 0, 60, 0));  // the next case starts without a held pattern
    }
}

TEST_F(SettingsAfterRebuild, UnisonAndExpressionReachTheNewEngine) {
    view.call("__tshost_setUnisonConfig", R"([3,20])");
    view.call("__tshost_setExpressionConfig", R"([15,7,0])");
    for (const auto& [name, rebuild] : rebuilds()) {
        SCOPED_TRACE(name);
        rebuild(rig);
        playKey(60, kBlock);
        EXPECT_EQ(soundingVoices(), 3);
        const auto& rack = rig.p.currentEngine()->rack;
        EXPECT_EQ(rack.detuneCents.load(), 20.0f);
        EXPECT_EQ(rack.glideMs.load(), 15.0f);
        EXPECT_EQ(rack.bendRange.load(), 7.0f);
        send(MidiEvent::controller(0, 0, 120, 0));  // all sound off before the next case
        rig.render(4096);
    }
}

}  // namespace
