// A performance carried into an engine built anew from the same document: the
// notes the player holds, with their pedal and controllers, the chords and the
// arpeggio go on in the new engine, and the MIDI output the host hears (the
// old engine's before the swap, the new one's after) stays balanced.
//
// Each case plays one document through an engine; at the swap a second engine
// of the same document takes the performance over, as the processor's rebuild
// does. The first engine goes on alone beside it with the same input: what it
// plays is what the player held, and the new engine must play the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "instrument/held_performance.h"
#include "instrument/instrument_engine.h"
#include "scheduled_events.h"
#include "support/allocation_counter.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"
#include "support/voice_test_ops.h"

namespace {

using tshost::HeldPerformance;
using tshost::InstrumentEngine;
using tshost::MidiEvent;
using tshost::MidiEventList;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr long kSwapAt = 16 * kBlock;  // 4096

struct Sent {
    long at;
    uint8_t status, d1, d2;
    bool operator==(const Sent&) const = default;
};

std::unique_ptr<InstrumentEngine> preparedEngine(const std::string& doc) {
    auto e = std::make_unique<InstrumentEngine>();
    for (auto& v : e->rack.voices) tstest::registerVoiceTestOps(v->graphA.registry);
    std::string err;
    EXPECT_TRUE(e->loadPcofText(doc, err)) << err;
    EXPECT_TRUE(e->rack.prepare(kRate, kBlock, err)) << err;
    e->preparedBlock = kBlock;
    return e;
}

using Events = std::vector<std::pair<long, MidiEvent>>;

struct Handover {
    std::unique_ptr<InstrumentEngine> old, fresh;
    HeldPerformance held;
    long now = 0;
    bool swapped = false;
    tshost::AudioBuffer oldOut{2, kBlock}, freshOut{2, kBlock};
    std::vector<float> oldLeft, freshLeft;  // freshLeft is silent before the swap
    std::vector<Sent> hostMidi;             // the current engine's MIDI output
    std::vector<Sent> oldMidi, freshMidi;
    long allocations = 0;                   // made by capture and resume

    // `setup` gives both engines the processor's settings.
    explicit Handover(const std::string& doc, const std::function<void(InstrumentEngine&)>& setup = {})
        : old(preparedEngine(doc)), fresh(preparedEngine(doc)) {
        if (setup) {
            setup(*old);
            setup(*fresh);
        }
    }
    // The builder's publish: the new engine is current from the next block on.
    void swap() {
        fresh->resumeHeldNotes = true;
        swapped = true;
    }
    InstrumentEngine& current() { return swapped ? *fresh : *old; }
    // A page keyboard event, queued as the processor queues it: to the
    // current engine (and to the old one going on as the reference).
    void page(const MidiEvent& e) {
        current().rack.queueUiMidi(e);
        if (swapped) old->rack.queueUiMidi(e);
    }
    // The capture again, as if the page events queued since had come during
    // the last block (after its merge, before its end).
    void recapture() { current().rack.capturePerformance(held); }
    // Renders until sample `until`, each event at its absolute sample.
    void play(Events events, long until) {
        tstest::ScheduledEvents schedule(std::move(events));
        MidiEventList in, copy;
        while (now < until) {
            const int n = static_cast<int>(std::min<long>(kBlock, until - now));
            schedule.take(now, n, in);
            copy.copyFrom(in);
            if (swapped) {
                if (fresh->resumeHeldNotes) {
                    tstest::resetCountedAllocations();
                    {
                        tstest::CountAllocations counting;
                        fresh->rack.resumePerformance(held);
                    }
                    allocations += tstest::countedAllocations();
                    fresh->resumeHeldNotes = false;
                }
                fresh->render(freshOut.block(n), copy);
                keep(copy, freshMidi, n);
                freshLeft.insert(freshLeft.end(), freshOut.channel(0), freshOut.channel(0) + n);
            } else {
                freshLeft.insert(freshLeft.end(), n, 0.0f);
            }
            old->render(oldOut.block(n), in);
            keep(in, oldMidi, n);
            oldLeft.insert(oldLeft.end(), oldOut.channel(0), oldOut.channel(0) + n);
            keep(swapped ? copy : in, hostMidi, n);
            // The processor captures after every block of the current engine.
            tstest::resetCountedAllocations();
            {
                tstest::CountAllocations counting;
                current().rack.capturePerformance(held);
            }
            allocations += tstest::countedAllocations();
            now += n;
        }
    }
    void keep(const MidiEventList& out, std::vector<Sent>& into, int n) {
        for (const MidiEvent& e : out) {
            EXPECT_TRUE(e.time >= 0 && e.time < n) << "event at " << e.time << " in a block of " << n;
            into.push_back({now + e.time, e.data[0], e.data[1], e.data[2]});
        }
    }
    static std::vector<Sent> from(const std::vector<Sent>& all, long at) {
        std::vector<Sent> out;
        for (const Sent& s : all)
            if (s.at >= at) out.push_back(s);
        return out;
    }
    int soundingVoices(const InstrumentEngine& e) const {
        int n = 0;
        for (const auto& v : e.rack.voices) n += v->active && v->gate > 0.0f;
        return n;
    }
};

// Quiet enough that three notes stay below the limiter.
MidiEvent on(int key, int vel = 30, int ch = 0) { return MidiEvent::make(0, 0x90, ch, key, vel); }
MidiEvent off(int key, int ch = 0) { return MidiEvent::make(0, 0x80, ch, key, 0); }
MidiEvent cc(int number, int value, int ch = 0) { return MidiEvent::controller(0, ch, number, value); }

double noteHz(double note) { return 440.0 * std::exp2((note - 69.0) / 12.0); }

// Level in dB of one frequency over [from, from + n), as the amplitude of a
// sine (Hann window, so that neighbouring notes do not leak into it).
double levelDb(const std::vector<float>& x, double hz, long from, long n) {
    double re = 0.0, im = 0.0, wsum = 0.0;
    for (long i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
        const double p = 2.0 * M_PI * hz * i / kRate;
        re += w * x[from + i] * std::cos(p);
        im -= w * x[from + i] * std::sin(p);
        wsum += w;
    }
    return tstest::toDb(2.0 * std::hypot(re, im) / wsum);
}

// Every note-on the host hears finds its key off and gets exactly one note-off.
void expectBalanced(const std::vector<Sent>& midi) {
    std::map<int, long> openSince;  // channel * 128 + key
    for (const Sent& s : midi) {
        const int kind = s.status & 0xF0;
        const int note = (s.status & 0x0F) * 128 + s.d1;
        const bool isOn = kind == 0x90 && s.d2 > 0;
        const bool isOff = kind == 0x80 || (kind == 0x90 && s.d2 == 0);
        if (isOn) {
            EXPECT_EQ(openSince.count(note), 0u) << "second note-on for key " << int(s.d1) << " at " << s.at;
            openSince[note] = s.at;
        } else if (isOff) {
            EXPECT_EQ(openSince.erase(note), 1u) << "note-off without a note-on, key " << int(s.d1) << " at " << s.at;
        }
    }
    for (const auto& [note, at] : openSince) ADD_FAILURE() << "key " << note % 128 << " from " << at << " never ends";
}

int noteOnsIn(const std::vector<Sent>& midi) {
    int n = 0;
    for (const Sent& s : midi) n += (s.status & 0xF0) == 0x90 && s.d2 > 0;
    return n;
}

// ---------------------------------------------------------------- held notes

struct HeldCase {
    const char* what;
    std::string doc;
    std::function<void(InstrumentEngine&)> setup;
    Events before;              // played before the swap
    std::vector<double> heard;  // frequencies the held notes sound at
    int pageKey = -1;           // a key held on the page keyboard
    bool pageAtSwap = false;    // its note-on still queued when the swap comes
    double laterBend = 0.0;     // semitones a key played after the swap is bent by
};

std::vector<HeldCase> heldCases() {
    // A sine at the voice's pitch, its level the note's velocity.
    const std::string sine = tstest::voiceGraphDoc(true, "velocity");
    const std::string wheelGraph = tstest::pcof::levelFollowsSourceGraph("midiModWheelSource", "modWheel");
    const std::string pressureGraph = tstest::pcof::levelFollowsSourceGraph("midiAftertouchSource", "aftertouch");
    const auto mpe = [](InstrumentEngine& e) {
        e.rack.setParam("perform", "mpe", 1.0, -1);
        e.rack.setParam("perform", "mpeBendRange", 2.0, -1);
    };
    const auto chords = [](InstrumentEngine& e) {
        tshost::ChordSettings s;
        s.enabled = true;
        e.rack.setChordSettings(s);
    };
    return {
        {"three held keys", sine, {}, {{0, on(57)}, {100, on(64, 20)}, {300, on(69, 40)}},
         {noteHz(57), noteHz(64), noteHz(69)}},
        {"a key released under the pedal", sine, {}, {{0, on(69)}, {50, cc(64, 127)}, {900, off(69)}}, {noteHz(69)}},
        {"the channel bend", sine, {}, {{0, on(69)}, {10, on(76)}, {600, MidiEvent::pitchWheel(0, 0, 8192 + 4096)}},
         {noteHz(70), noteHz(77)}, -1, false, 1.0},
        {"an MPE member's own bend", sine, mpe,
         {{0, on(69, 100, 1)}, {0, on(57, 100, 2)}, {700, MidiEvent::pitchWheel(0, 1, 8192 + 4096)}},
         {noteHz(70), noteHz(57)}},
        {"a note still in its attack", wheelGraph, {}, {{kSwapAt - 2000, on(69)}}, {noteHz(69)}},
        {"the mod wheel", wheelGraph, {}, {{0, cc(1, 100)}, {10, on(69)}, {20, on(57)}}, {noteHz(69), noteHz(57)}},
        {"channel pressure", pressureGraph, {}, {{0, on(69)}, {2000, MidiEvent::channelPressure(0, 0, 90)}},
         {noteHz(69)}},
        {"key pressure on one of two keys", pressureGraph, {},
         {{0, on(69)}, {0, on(57)}, {2000, MidiEvent::polyPressure(0, 0, 57, 127)}}, {noteHz(69), noteHz(57)}},
        {"a strummed chord", sine, chords, {{0, on(60)}}, {noteHz(60), noteHz(64), noteHz(67)}},
        {"a glide under way", sine, [](InstrumentEngine& e) { e.rack.setParam("perform", "glideMs", 4000.0, -1); },
         {{0, on(57)}, {1000, off(57)}, {3000, on(69)}}, {}},
        {"a page keyboard key", sine, {}, {}, {noteHz(62)}, 62, false},
        {"a page keyboard key queued in the last block", sine, {}, {}, {noteHz(62)}, 62, true},
    };
}

TEST(HeldPerformance, HeldNotesSoundInTheNewEngineAtTheirPitchAndLevel) {
    for (const HeldCase& c : heldCases()) {
        SCOPED_TRACE(c.what);
        Handover h(c.doc, c.setup);
        const MidiEvent pageOn = MidiEvent::make(0, 0x90, 0, c.pageKey, 30);
        h.play(c.before, kSwapAt - kBlock);
        if (c.pageKey >= 0 && !c.pageAtSwap) h.page(pageOn);
        h.play({}, kSwapAt);
        if (c.pageKey >= 0 && c.pageAtSwap) {
            h.page(pageOn);
            h.recapture();
        }
        h.swap();
        const long settled = kSwapAt + 2048;  // past the crossfade and the new attack
        const long window = 24000;
        h.play({}, settled + window);

        EXPECT_EQ(h.soundingVoices(*h.fresh), h.soundingVoices(*h.old));
        EXPECT_GT(h.soundingVoices(*h.fresh), 0);
        for (double hz : c.heard) {
            const double was = levelDb(h.oldLeft, hz, settled, window);
            EXPECT_GT(was, -40.0) << hz << " Hz";
            EXPECT_NEAR(levelDb(h.freshLeft, hz, settled, window), was, 0.2) << hz << " Hz";
            // And within the crossfade, after the new engine's 5 ms fade-in.
            const long early = kSwapAt + 512;
            EXPECT_NEAR(levelDb(h.freshLeft, hz, early, settled - early), levelDb(h.oldLeft, hz, early, settled - early),
                        0.5)
                << hz << " Hz";
        }
        if (c.heard.empty()) {
            // The glide goes on from where it was: the same pitch at the same time.
            const double was = tstest::zeroCrossingHz(h.oldLeft, kRate, settled, settled + 4800);
            EXPECT_NEAR(tstest::zeroCrossingHz(h.freshLeft, kRate, settled, settled + 4800), was, was * 0.003);
            EXPECT_LT(was, noteHz(68));  // still on its way up from 57 to 69
        }
        EXPECT_NEAR(tstest::rmsDb(h.freshLeft, settled), tstest::rmsDb(h.oldLeft, settled), 0.2);

        // A key played after the swap hears what the held ones hear (bend,
        // wheel, pressure) and glides from where the last one started.
        const long later = h.now;
        h.play({{later, on(74)}}, later + 4800 + window);
        const double laterHz = noteHz(74 + c.laterBend);
        const auto floored = [](double db) { return std::max(db, -60.0); };
        EXPECT_NEAR(floored(levelDb(h.freshLeft, laterHz, later + 4800, window)),
                    floored(levelDb(h.oldLeft, laterHz, later + 4800, window)), 0.3);
        // The new engine sends what the old one would have sent.
        EXPECT_EQ(Handover::from(h.freshMidi, kSwapAt), Handover::from(h.oldMidi, kSwapAt));

        // Everything let go after the swap ends in the new engine.
        Events letGo{{h.now, cc(64, 0)}};
        if (c.pageKey >= 0) h.page(MidiEvent::make(0, 0x80, 0, c.pageKey, 0));
        for (int ch = 0; ch < 3; ++ch)
            for (int key = 0; key < 128; ++key) letGo.push_back({h.now, off(key, ch)});
        h.play(letGo, h.now + 24000);
        EXPECT_LT(tstest::peakAbs(h.freshLeft, h.now - 4800), 1e-4);
        EXPECT_EQ(h.soundingVoices(*h.fresh), 0);
        expectBalanced(h.hostMidi);
        EXPECT_EQ(h.allocations, 0);
    }
}

TEST(HeldPerformance, UnisonVoicesComeBackWithTheirDetuneAndGain) {
    Handover h(tstest::voiceGraphDoc(true), [](InstrumentEngine& e) { e.rack.unisonVoices = 3; });
    h.play({{0, on(69)}, {300, on(57)}}, kSwapAt);
    h.swap();
    h.play({}, kSwapAt + kBlock);
    auto voicesOf = [](const InstrumentEngine& e) {
        std::vector<std::pair<int, float>> detune;
        for (const auto& v : e.rack.voices)
            if (v->active) {
                EXPECT_NEAR(tstest::toDb(v->toneGain), -4.77, 0.01);
                detune.push_back({v->note, v->detune});
            }
        std::sort(detune.begin(), detune.end());
        return detune;
    };
    EXPECT_EQ(voicesOf(*h.fresh).size(), 6u);
    EXPECT_EQ(voicesOf(*h.fresh), voicesOf(*h.old));
    // One release ends all three voices of a key, and one note-off goes out.
    h.play({{h.now, off(69)}, {h.now, off(57)}}, h.now + 24000);
    EXPECT_EQ(h.soundingVoices(*h.fresh), 0);
    expectBalanced(h.hostMidi);
}

TEST(HeldPerformance, TheSustainPedalStaysDownAcrossTheSwap) {
    Handover h(tstest::voiceGraphDoc(true));
    h.play({{0, on(69)}, {10, cc(64, 127)}, {20, off(69)}, {30, on(64)}}, kSwapAt);
    h.swap();
    // After the swap: a key released under the pedal goes on sounding, and
    // the pedal going up ends both.
    h.play({{kSwapAt + 1000, off(64)}}, kSwapAt + 12000);
    EXPECT_EQ(h.soundingVoices(*h.fresh), 2);
    EXPECT_GT(levelDb(h.freshLeft, noteHz(64), kSwapAt + 2048, 9600), -20.0);
    h.play({{h.now, cc(64, 0)}}, h.now + 24000);
    EXPECT_EQ(h.soundingVoices(*h.fresh), 0);
    EXPECT_LT(tstest::peakAbs(h.freshLeft, h.now - 4800), 1e-4);
    expectBalanced(h.hostMidi);
}

// ---------------------------------------------------------------- the arpeggio

struct ArpCase {
    const char* what;
    int mode;
    bool latch;
    bool chords;
    long swapAt;  // a block start
    Events before;
};

TEST(HeldPerformance, TheArpeggioGoesOnWithItsHeldKeys) {
    const ArpCase cases[] = {
        // 120 bpm sixteenths: a step every 6000 samples, sounding 3600 of them.
        {"two keys, mid-step", 0, false, false, kSwapAt, {{0, on(60)}, {0, on(67)}}},
        {"a step due at the swap's first sample", 0, false, false, 6144, {{144, on(60)}, {144, on(64)}}},
        {"a step's release due at the swap", 0, false, true, 3840, {{240, on(60)}}},
        {"latched, keys up before the swap", 2, true, false, kSwapAt, {{0, on(60)}, {0, on(63)}, {500, off(60)}, {500, off(63)}}},
        {"whole chords", 6, false, true, kSwapAt, {{0, on(62)}}},
        {"random order", 5, false, true, kSwapAt, {{0, on(60)}, {0, on(65)}}},
    };
    for (const ArpCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.swapAt % kBlock, 0);
        const auto setup = [&c](InstrumentEngine& e) {
            e.rack.setArpConfig(true, c.mode, 2, 2, 60, 0, 120, 8, 2, 0, c.latch);
            if (!c.chords) return;
            tshost::ChordSettings s;
            s.enabled = true;
            e.rack.setChordSettings(s);
        };
        Handover h(tstest::voiceGraphDoc(true), setup);
        h.play(c.before, c.swapAt);
        h.swap();
        h.play({}, c.swapAt + 30000);
        const auto after = Handover::from(h.freshMidi, c.swapAt);
        EXPECT_GE(noteOnsIn(after), 4);
        EXPECT_EQ(after, Handover::from(h.oldMidi, c.swapAt));
        EXPECT_NEAR(tstest::rmsDb(h.freshLeft, c.swapAt + 2048), tstest::rmsDb(h.oldLeft, c.swapAt + 2048), 0.5);

        // Keys up in the new engine: the pattern stops (latched: a new key
        // replaces it, and that one's release stops it), and nothing hangs.
        Events up{{h.now, off(60)}, {h.now, off(62)}, {h.now, off(63)}, {h.now, off(64)}, {h.now, off(65)},
                  {h.now, off(67)}};
        if (c.latch) up = {{h.now, on(70)}, {h.now, cc(123, 0)}};
        h.play(up, h.now + 24000);
        EXPECT_EQ(h.soundingVoices(*h.fresh), 0);
        expectBalanced(h.hostMidi);
    }
}

// Settings the processor changes while the swap runs reach the new engine as
// a change of settings: turning the arpeggiator off there ends its tone.
TEST(HeldPerformance, ArpeggiatorSettingsChangedAtTheSwapApplyAtTheNewEnginesFirstBlock) {
    Handover h(tstest::voiceGraphDoc(true),
               [](InstrumentEngine& e) { e.rack.setArpConfig(true, 0, 2, 1, 100, 0, 120, 8, 2, 0, false); });
    h.play({{0, on(60)}, {0, on(64)}}, kSwapAt);
    h.fresh->rack.setArpConfig(false, 0, 2, 1, 100, 0, 120, 8, 2, 0, false);
    h.swap();
    h.play({}, kSwapAt + 12000);
    EXPECT_EQ(noteOnsIn(Handover::from(h.freshMidi, kSwapAt)), 0);
    EXPECT_EQ(h.soundingVoices(*h.fresh), 0);
    h.play({{h.now, off(60)}, {h.now, off(64)}}, h.now + kBlock);
    expectBalanced(h.hostMidi);
}

// A rack that never rendered, or was never prepared, hands over nothing.
TEST(HeldPerformance, AnUnpreparedRackHandsOverNothing) {
    tshost::GraphVoiceRack unprepared;
    HeldPerformance held;
    held.valid = true;
    unprepared.capturePerformance(held);
    EXPECT_FALSE(held.valid);
    Handover h(tstest::voiceGraphDoc(true));
    h.fresh->rack.resumePerformance(held);
    h.play({}, kBlock);
    EXPECT_EQ(h.soundingVoices(*h.fresh), 0);
}

}  // namespace
