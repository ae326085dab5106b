// The page's settings change while notes play: the message thread calls the
// page functions for the chord, arpeggiator, unison and expression settings,
// and for layer B and the dual engine, while the audio thread renders blocks
// of random notes. CI runs this under ThreadSanitizer: nothing may race, no
// sample may be NaN, the audio thread may not allocate, and after an
// all-notes-off every voice ends and every echoed note-on has its note-off.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "plugin/processor/page_functions.h"
#include "processor/processor_fixture.h"
#include "stress/offline_soak.h"
#include "support/allocation_counter.h"

namespace {

using tshost::InstrumentProcessor;
using tshost::MidiEvent;
using tshost::PageArgs;
using tstest::processor::ProcessorRig;
using tstest::soak::Random;

constexpr int kBlock = 256;
constexpr int kMinBlocks = 150;  // 0.8 s of audio

// Calls a page function by its name, as the page's binding does.
std::string callPage(InstrumentProcessor& p, const char* name, const PageArgs& args = {}) {
    for (const tshost::PageFunction& f : tshost::instrumentPageFunctions()) {
        if (std::string(f.name) != name) continue;
        if (f.ask) return f.ask(p, args);
        if (f.call) f.call(p, args);
        return {};
    }
    ADD_FAILURE() << "no page function " << name;
    return {};
}

// Renders blocks of random notes on its own thread until stopped (and at
// least kMinBlocks); keeps the echoed note balance for the checks at the end.
class AudioThread {
public:
    explicit AudioThread(InstrumentProcessor& p) : p_(p), thread_([this] { run(); }) {}
    ~AudioThread() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // After stop: an all-notes-off, then blocks until every voice has ended
    // (at most `maxBlocks`). True when they all ended. A block without events
    // goes first: the page's last key presses may still be queued, and the
    // rack merges the page's events after the host's at the same sample, so a
    // note-on queued behind the all-notes-off would rightly sound on.
    bool allNotesOffAndWait(int maxBlocks) {
        midi_.clear();
        render();
        midi_.clear();
        midi_.add(MidiEvent::controller(0, 0, 123, 0));
        render();
        for (int b = 0; b < maxBlocks; ++b) {
            if (!anyVoiceSounding()) return true;
            midi_.clear();
            render();
        }
        return !anyVoiceSounding();
    }

    // Echoed note-ons without their note-off.
    int unmatchedEchoes() const {
        int open = 0;
        for (const auto& channel : balance_)
            for (int b : channel) open += b != 0 ? 1 : 0;
        return open;
    }
    int blocks() const { return blocks_.load(); }
    int nonFinite() const { return nonFinite_; }

private:
    void run() {
        Random rng{2024};
        for (int b = 0; b < kMinBlocks || !stop_; ++b) {
            midi_.clear();
            // Each key goes up a few notes later, so about eight are held at a time.
            for (int e = rng.below(3); e > 0; --e) {
                const int t = rng.below(kBlock), key = 36 + rng.below(48);
                int& oldest = recent_[next_++ % recent_.size()];
                if (oldest >= 0) midi_.add(MidiEvent::make(t, 0x80, 0, oldest, 0));
                midi_.add(MidiEvent::make(t, 0x90, 0, key, 1 + rng.below(127)));
                oldest = key;
            }
            render();
            blocks_.store(b + 1);
        }
    }

    void render() {
        const tshost::AudioBlock out = buffer_.block(kBlock);
        out.clear();
        {
            tstest::CountAllocations counting;
            p_.processBlock(out, nullptr, nullptr, midi_, 120.0);
        }
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < kBlock; ++i) nonFinite_ += std::isfinite(out.channel(ch)[i]) ? 0 : 1;
        for (const MidiEvent& e : midi_) {
            if (e.isNoteOn()) ++balance_[e.channel()][e.key()];
            else if (e.isNoteOff()) --balance_[e.channel()][e.key()];
        }
    }

    bool anyVoiceSounding() const {
        for (const auto& v : p_.currentEngine()->rack.voices)
            if (v->active) return true;
        return false;
    }

    InstrumentProcessor& p_;
    tshost::AudioBuffer buffer_{2, kBlock};
    tshost::MidiEventList midi_;
    std::array<std::array<int, 128>, 16> balance_{};
    std::array<int, 8> recent_ = {-1, -1, -1, -1, -1, -1, -1, -1};
    size_t next_ = 0;
    int nonFinite_ = 0;
    std::atomic<int> blocks_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Engine 20 as a sine with short attack and release, so released notes end
// soon; `dual` (when given) is the document's dual engine block.
std::string sineEngine(const std::string& dual = "") {
    return R"({"tsEngine":1,"engineId":20,"label":"S","params":{"TS_P_RES":0,"TS_P_SUB":0,"TS_P_ATTACK":0.002,)"
           R"("TS_P_SUSTAIN":0.8,"TS_P_RELEASE":0.05})" +
           (dual.empty() ? "" : R"(,"dual":)" + dual) + "}";
}

// Runs one round of page calls after another on this thread while the audio
// thread plays (at least 200 rounds and kMinBlocks blocks); then the checks.
void soak(InstrumentProcessor& p, uint32_t seed, const std::function<void(int round, Random& rng)>& pageCalls) {
    tstest::resetCountedAllocations();
    AudioThread audio(p);
    Random rng{seed};
    for (int round = 0; audio.blocks() < kMinBlocks || round < 200; ++round) {
        pageCalls(round, rng);
        std::this_thread::yield();
    }
    audio.stop();
    EXPECT_EQ(tstest::countedAllocations(), 0);
    EXPECT_TRUE(audio.allNotesOffAndWait(400)) << "a voice still sounds after an all-notes-off";
    EXPECT_EQ(audio.unmatchedEchoes(), 0);
    EXPECT_EQ(audio.nonFinite(), 0);
}

TEST(SettingsSoak, ChordArpeggiatorUnisonAndExpressionChangesWhileNotesPlay) {
    ProcessorRig rig;
    InstrumentProcessor& p = rig.p;
    rig.prepare(48000.0, kBlock);
    ASSERT_TRUE(p.loadPcofText(sineEngine()));
    soak(p, 77, [&](int round, Random& rng) {
        callPage(p, "__tshost_setChordConfig",
                 {rng.between(0, 1), rng.between(-1, 11), rng.between(0, 1), rng.between(0, 11), rng.between(-1, 11),
                  rng.between(-100, 100), rng.between(0, 1), rng.between(-2, 2), "0," + rng.between(0, 3),
                  rng.between(0, 3) + "," + rng.between(0, 3), rng.between(-3, 3), rng.between(0, 1),
                  rng.between(0, 1)});
        callPage(p, "__tshost_setArpConfig",
                 {rng.between(0, 1), rng.between(0, 7), rng.between(0, 3), rng.between(1, 4), rng.between(10, 100),
                  rng.between(0, 2), rng.between(60, 400), rng.between(2, 40), rng.between(0, 4), rng.between(0, 7),
                  rng.between(0, 1)});
        callPage(p, "__tshost_setUnisonConfig", {rng.between(1, 4), rng.between(0, 50)});
        callPage(p, "__tshost_setExpressionConfig", {rng.between(0, 40), rng.between(1, 12), "0"});
        if (round % 8 == 0) callPage(p, "__tshost_noteOn", {rng.between(48, 72), "0.7"});
        if (round % 8 == 4) callPage(p, "__tshost_noteOff", {rng.between(48, 72)});
        callPage(p, "__tshost_getChord");
        callPage(p, "__tshost_getArp");
    });
}

TEST(SettingsSoak, LayerAndDualEngineChangesWhileNotesPlay) {
    ProcessorRig rig;
    InstrumentProcessor& p = rig.p;
    rig.prepare(48000.0, kBlock);
    ASSERT_TRUE(p.loadPcofText(sineEngine(R"({"engineIdB":20,"octB":1})")));
    // A host slot moving the layer balance: the automation writes the layer
    // holder on the audio thread while the page writes it here.
    p.setAutoMapJson(R"([{"slot":0,"targets":[{"mix":"bal"},{"node":"c","param":"value","layer":1}]}])");
    const auto layerDoc = [](double level) {
        return R"({"buffers":[0,1],"nodes":[{"id":"c","op":"constant","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],)"
               R"("params":{"value":)" +
               std::to_string(level) + R"(}}],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]}})";
    };
    ASSERT_EQ(callPage(p, "__tshost_setLayerB", {layerDoc(0.1), "one", "One"}), "1");
    // Engine 20 on both sides keeps the render cheap under the sanitizer.
    const std::string configs[] = {R"({"engineIdB":20,"octB":1,"bal":0.3})",
                                   R"({"dual":{"engineIdB":20,"mode":2,"keyHiA":-1,"keyLoB":60}})"};
    soak(p, 99, [&](int round, Random& rng) {
        callPage(p, "__tshost_setDualConfig", {configs[round % 2]});
        callPage(p, "__tshost_setDualRoute", {rng.between(0, 3), rng.between(0, 6), "1100", "0.4", "5", "1"});
        callPage(p, "__tshost_getDualDests");
        callPage(p, "__tshost_setLayerMix", {"0." + rng.between(0, 9), "1", "0.8", "-0.2", "0.4"});
        callPage(p, "__tshost_setLayerTune", {rng.between(-2, 2), rng.between(-12, 12), rng.between(-100, 100)});
        callPage(p, "__tshost_setLayerParam", {"c", "value", "0." + rng.between(0, 9)});
        rig.host.move(0, static_cast<float>(rng.below(10)) / 10.0f);
        if (round % 20 == 10) callPage(p, "__tshost_setLayerB", {layerDoc(0.01 * rng.below(20)), "two", "Two"});
        if (round % 20 == 0) p.timerTick();
        callPage(p, "__tshost_getLayer");
        callPage(p, "__tshost_getDual");
    });
}

}  // namespace
