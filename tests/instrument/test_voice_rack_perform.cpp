// Chords, strum and the arpeggiator heard through the rack's MIDI echo, which
// shows each tone's start and end sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "instrument/graph_voice_rack.h"
#include "scheduled_events.h"
#include "support/signal_measure.h"
#include "support/voice_test_ops.h"

namespace {

using tshost::GraphVoiceRack;
using tshost::MidiEvent;
using tshost::MidiEventList;

constexpr int kMaxBlock = 1024;

std::string constDoc() {
    return R"({"buffers":[0,1],"nodes":[{"id":"c","op":"mockConst","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],)"
           R"("params":{"value":0.1}}],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]},)"
           R"("instrument":{"graphHasOwnEnvelope":true}})";
}

struct Echo {
    long at;
    bool on;
    int key;
    int velocity;
};

// A rack played in blocks of a fixed size; every echoed note event is kept
// with its absolute sample, and so is the left channel.
struct PlayedRack {
    std::unique_ptr<GraphVoiceRack> rack = std::make_unique<GraphVoiceRack>();
    tshost::AudioBuffer out;
    int blockSize;
    long now = 0;
    std::vector<Echo> echoes;
    std::vector<float> left;
    // Output events (of any kind) stamped outside their block's 0 .. n-1.
    int outsideBlock = 0;

    explicit PlayedRack(double rate = 48000.0, int block = 256, const std::string& doc = constDoc(),
                        int maxBlock = kMaxBlock)
        : out(2, maxBlock), blockSize(block) {
        std::string err;
        for (auto& v : rack->voices) {
            tstest::registerVoiceTestOps(v->graphA.registry);
            EXPECT_TRUE(v->load(doc, err)) << err;
        }
        EXPECT_TRUE(rack->prepare(rate, maxBlock, err)) << err;
    }
    GraphVoiceRack* operator->() { return rack.get(); }

    // Renders until sample `until`, placing each event at its absolute sample.
    void play(std::vector<std::pair<long, MidiEvent>> events, long until) {
        tstest::ScheduledEvents schedule(std::move(events));
        MidiEventList midi;
        while (now < until) {
            const int n = static_cast<int>(std::min<long>(blockSize, until - now));
            schedule.take(now, n, midi);
            auto b = out.block(n);
            rack->render(b, midi);
            left.insert(left.end(), b.channels[0], b.channels[0] + n);
            for (const MidiEvent& e : midi) {
                outsideBlock += e.time < 0 || e.time >= n;
                if (e.isNoteOn()) echoes.push_back({now + e.time, true, e.data[1], e.data[2]});
                else if (e.isNoteOff()) echoes.push_back({now + e.time, false, e.data[1], 0});
            }
            now += n;
        }
    }
    std::vector<long> onsOf(int key) const {
        std::vector<long> at;
        for (const Echo& e : echoes)
            if (e.on && e.key == key) at.push_back(e.at);
        return at;
    }
    std::vector<int> onKeys() const {
        std::vector<int> keys;
        for (const Echo& e : echoes)
            if (e.on) keys.push_back(e.key);
        return keys;
    }
    std::vector<long> onTimes() const {
        std::vector<long> at;
        for (const Echo& e : echoes)
            if (e.on) at.push_back(e.at);
        return at;
    }
    // Length of each tone: from its note-on to the next note-off of its key.
    std::vector<long> toneLengths() const {
        std::map<int, long> started;
        std::vector<long> lengths;
        for (const Echo& e : echoes) {
            if (e.on) started[e.key] = e.at;
            else if (started.count(e.key)) {
                lengths.push_back(e.at - started[e.key]);
                started.erase(e.key);
            }
        }
        return lengths;
    }
    int sounding() const {
        std::map<int, int> refs;
        for (const Echo& e : echoes) refs[e.key] += e.on ? 1 : -1;
        int n = 0;
        for (auto& [k, r] : refs) n += r;
        return n;
    }
};

MidiEvent on(int key, int vel = 100) { return MidiEvent::make(0, 0x90, 0, key, vel); }
MidiEvent off(int key) { return MidiEvent::make(0, 0x80, 0, key, 0); }

tshost::ChordSettings majorTriads() {
    tshost::ChordSettings s;
    s.enabled = true;
    return s;
}

void arpOn(PlayedRack& r, int mode, int octaves = 1, int gatePct = 60, int src = 0, double bpm = 120, double hz = 8,
           int multIdx = 2, int swingIdx = 0, bool latch = false, int div = 2) {
    r->setArpConfig(true, mode, div, octaves, gatePct, src, bpm, hz, multIdx, swingIdx, latch);
}

// ---------------------------------------------------------------- chords and strum

TEST(ChordPerform, ExpandsOffManualStyleAndOctaveClamp) {
    tshost::ChordPerform chord;
    int tones[16];
    EXPECT_EQ(chord.expand(60, tones), 0);
    chord.enabled = true;
    ASSERT_EQ(chord.expand(60, tones), 3);
    EXPECT_EQ(std::vector<int>(tones, tones + 3), (std::vector<int>{60, 64, 67}));
    chord.octave = 2;
    ASSERT_EQ(chord.expand(118, tones), 3);
    EXPECT_EQ(std::vector<int>(tones, tones + 3), (std::vector<int>{127, 127, 127}));
    chord.octave = -2;
    ASSERT_EQ(chord.expand(10, tones), 3);
    EXPECT_EQ(tones[0], 0);
    EXPECT_EQ(tones[1], 0);
    // Style path with lead: the second press of the same key is voice-led from the first.
    tshost::ChordPerform styled;
    styled.enabled = true;
    styled.keyRoot = 0;
    styled.style = 0;
    styled.tension = 100;
    ASSERT_GT(styled.expand(60, tones), 0);
    EXPECT_EQ(styled.lastCount, 4);
    ASSERT_GT(styled.expand(65, tones), 0);
    EXPECT_EQ(tones[0], 60);  // led toward the previous C chord, not placed from F up
}

struct StrumCase {
    double rate;
    int block;
    long step;
};

TEST(ChordStrum, TonesFollowOneStrumStepApartAtEveryBlockSize) {
    for (const StrumCase& c : {StrumCase{48000, 1, 96}, StrumCase{48000, 64, 96}, StrumCase{48000, 256, 96},
                               StrumCase{48000, 1024, 96}, StrumCase{44100, 256, 88}}) {
        PlayedRack r(c.rate, c.block);
        r->setChordSettings(majorTriads());
        r.play({{100, on(60)}}, 1000);
        EXPECT_EQ(r.onsOf(60), (std::vector<long>{100}));
        EXPECT_EQ(r.onsOf(64), (std::vector<long>{100 + c.step}));
        EXPECT_EQ(r.onsOf(67), (std::vector<long>{100 + 2 * c.step}));
        for (const auto& v : r->voices)
            if (v->active) {
                EXPECT_NEAR(20 * std::log10(v->toneGain), -4.77, 0.01);
            }
    }
}

TEST(ChordStrum, AnEarlyReleaseStopsTonesThatHaveNotStarted) {
    PlayedRack r;
    r->setChordSettings(majorTriads());
    r.play({{0, on(60)}, {50, off(60)}}, 2000);
    EXPECT_EQ(r.onKeys(), (std::vector<int>{60}));
    EXPECT_EQ(r.sounding(), 0);
}

TEST(ChordStrum, ASharedToneSoundsUntilTheSecondKeyGoesUp) {
    PlayedRack r;
    r->setChordSettings(majorTriads());
    // C E G and E G# B share E.
    r.play({{0, on(60)}, {500, on(64)}, {1000, off(60)}}, 1500);
    int offsOfE = 0;
    for (const Echo& e : r.echoes) offsOfE += !e.on && e.key == 64 && e.at > 500;  // 500: the retrigger
    EXPECT_EQ(offsOfE, 0);
    r.play({{1600, off(64)}}, 2000);
    EXPECT_EQ(r.sounding(), 0);
}

TEST(ChordStrum, PerformerOffPlaysTheKeyAlone) {
    PlayedRack r;
    r.play({{0, on(60)}}, 500);
    EXPECT_EQ(r.onKeys(), (std::vector<int>{60}));
    EXPECT_EQ(r->voices[0]->toneGain, 1.0f);
}

TEST(ChordStrum, AKeyPressedAgainEndsItsFirstChord) {
    PlayedRack r;
    tshost::ChordSettings s = majorTriads();
    s.keyRoot = 0;
    s.style = 0;  // voice-led: the second chord differs from the first
    r->setChordSettings(s);
    r.play({{0, on(62)}, {400, on(62)}, {800, off(62)}}, 2000);
    EXPECT_EQ(r.sounding(), 0);  // no tone of the first chord is left stuck
}

// ---------------------------------------------------------------- arpeggiator

struct IntervalCase {
    int src;
    double hostBpm, bpm, hz;
    int div, multIdx;
    double samples;
};

TEST(Arpeggiator, StepLengthFollowsTempoSourceDivisionAndMultiplier) {
    const IntervalCase cases[] = {
        {0, 120, 0, 8, 2, 2, 6000},   {0, 120, 0, 8, 3, 2, 8000},    {0, 120, 0, 8, 0, 2, 24000},
        {0, 120, 0, 8, 1, 0, 48000},  {0, 140, 0, 8, 2, 2, 36000.0 / 7.0 * 1.0},
        {0, 0, 0, 8, 2, 2, 6000},     {1, 120, 90, 8, 2, 2, 8000},   {1, 120, 400, 8, 2, 4, 450},
        {1, 120, 90, 8, 2, 3, 4000},  {2, 120, 0, 8, 2, 4, 1500},    {2, 120, 0, 8, 0, 1, 12000},
        {2, 120, 0, 0.001, 2, 2, 960000},  // the rate is kept at 0.05 Hz or more
    };
    for (const IntervalCase& c : cases) {
        PlayedRack r;
        r->hostBpm = c.hostBpm;
        arpOn(r, 0, 1, 60, c.src, c.bpm, c.hz, c.multIdx, 0, false, c.div);
        r.play({}, 1);
        EXPECT_NEAR(r->arpIntervalAfter(0), c.samples, 1e-6) << "src " << c.src << " div " << c.div;
    }
}

TEST(Arpeggiator, StepsFallOnWholeMultiplesWithoutDriftAtEveryBlockSize) {
    // 70 Hz times 4: I = 48000 / 280 = 171.43 samples.
    const double interval = 48000.0 / 280.0;
    for (int block : {1, 64, 256, 1024}) {
        PlayedRack r(48000, block);
        arpOn(r, 0, 1, 50, 2, 120, 70, 4);
        const long key = 37;
        r.play({{key, on(60)}}, key + static_cast<long>(1000 * interval) + 2);
        const std::vector<long> at = r.onTimes();
        ASSERT_EQ(at.size(), 1001u) << "block " << block;
        // Fractions carry over: each step within a sample of k I after the key.
        for (int k = 0; k <= 1000; ++k) ASSERT_NEAR(at[k], key + k * interval, 1.0) << k;
    }
}

TEST(Arpeggiator, SwingGateAndVelocity) {
    PlayedRack r;
    arpOn(r, 0, 1, 10, 0, 120, 8, 2, 7);
    r.play({{0, on(60, 20)}}, 24001);
    EXPECT_EQ(r.onTimes(), (std::vector<long>{0, 9000, 12000, 21000, 24000}));
    for (long length : r.toneLengths()) EXPECT_EQ(length, 600);
    for (const Echo& e : r.echoes)
        if (e.on) {
            EXPECT_EQ(e.velocity, 114);
        }
}

TEST(Arpeggiator, OrdersOfPlay) {
    struct OrderCase {
        int mode, octaves;
        std::vector<int> seq;
    };
    const OrderCase cases[] = {
        {0, 1, {60, 64, 67}},
        {1, 1, {67, 64, 60}},
        {2, 1, {60, 64, 67, 64}},
        {3, 1, {60, 64, 67, 67, 64, 60}},
        {4, 1, {64, 60, 67}},
        {5, 1, {60, 64, 67}},
        {6, 1, {60, 64, 67}},
        {7, 1, {60, 64, 67, 72, 67, 64}},
        {0, 2, {60, 64, 67, 72, 76, 79}},
        {1, 2, {79, 76, 72, 67, 64, 60}},
        {2, 2, {60, 64, 67, 72, 76, 79, 76, 72, 67, 64}},
        {4, 2, {64, 60, 67, 76, 72, 79}},
        {7, 2, {60, 64, 67, 72, 76, 79, 84, 79, 76, 72, 67, 64}},
    };
    const int held[] = {64, 60, 67};
    for (const OrderCase& c : cases) {
        PlayedRack r;
        arpOn(r, c.mode, c.octaves);
        r.play({}, 1);
        int seq[256];
        const int n = r->arpBuildSeq(held, 3, seq);
        EXPECT_EQ(std::vector<int>(seq, seq + n), c.seq) << "mode " << c.mode << " octaves " << c.octaves;
    }
}

TEST(Arpeggiator, RandomOrderPlaysEachToneOncePerShuffleOverTheWholeSequence) {
    PlayedRack r;
    tshost::ChordSettings s = majorTriads();
    s.exts[0] = 1;
    s.extCount = 1;  // C E G Bb
    r->setChordSettings(s);
    arpOn(r, 5, 1, 50, 2, 120, 100, 4);  // 120-sample steps
    r.play({{0, on(60)}}, 120 * 8 - 1);
    const std::vector<int> keys = r.onKeys();
    ASSERT_EQ(keys.size(), 8u);
    EXPECT_EQ(std::set<int>(keys.begin(), keys.begin() + 4), (std::set<int>{60, 64, 67, 70}));
    EXPECT_EQ(std::set<int>(keys.begin() + 4, keys.end()), (std::set<int>{60, 64, 67, 70}));

    // 64 held tones over four octaves: a sequence of 256, all of it in the bag.
    int heldTones[64];
    for (int i = 0; i < 64; ++i) heldTones[i] = i;
    int seq[256];
    PlayedRack big;
    arpOn(big, 5, 4);
    big.play({}, 1);
    EXPECT_EQ(big->arpBuildSeq(heldTones, 64, seq), 256);
    EXPECT_EQ(std::size(big->bag), 256u);
}

TEST(Arpeggiator, ChordModePlaysEveryToneOnEveryStep) {
    PlayedRack r;
    r->setChordSettings(majorTriads());
    arpOn(r, 6);
    r.play({{0, on(60)}}, 6001);
    EXPECT_EQ(r.onTimes(), (std::vector<long>{0, 0, 0, 6000, 6000, 6000}));
    for (const auto& v : r->voices)
        if (v->active && !v->released) {
            EXPECT_NEAR(20 * std::log10(v->toneGain), -4.77, 0.01);
        }
}

TEST(Arpeggiator, LatchKeepsThePatternAndTheNextKeyReplacesIt) {
    PlayedRack r;
    arpOn(r, 0, 1, 50, 0, 120, 8, 2, 0, true);
    r.play({{0, on(60)}, {100, off(60)}}, 12001);
    EXPECT_EQ(r.onKeys(), (std::vector<int>{60, 60, 60}));
    r.play({{12100, on(62)}, {12200, off(62)}}, 30001);
    const std::vector<int> keys = r.onKeys();
    EXPECT_EQ(std::count(keys.begin() + 3, keys.end(), 60), 0);
    EXPECT_GE(std::count(keys.begin() + 3, keys.end(), 62), 3);
}

TEST(Arpeggiator, ASeventeenthKeyAddsNothing) {
    PlayedRack r;
    arpOn(r, 0, 1, 50, 2, 120, 100, 4);
    std::vector<std::pair<long, MidiEvent>> keys;
    for (int i = 0; i < 17; ++i) keys.push_back({0, on(40 + i)});
    r.play(keys, 120 * 40);
    const std::vector<int> played = r.onKeys();
    EXPECT_EQ(std::count(played.begin(), played.end(), 56), 0);
    EXPECT_EQ(r->heldKeys, 17);
}

TEST(Arpeggiator, FullGateAndSwingNeverGiveZeroLengthTones) {
    for (int swing : {0, 7}) {
        PlayedRack r;
        arpOn(r, 0, 1, 100, 0, 120, 8, 2, swing);
        r.play({{0, on(60)}}, 48000);
        const std::vector<long> lengths = r.toneLengths();
        ASSERT_GE(lengths.size(), 5u);
        for (long length : lengths) EXPECT_GT(length, 0) << "swing " << swing;
    }
    PlayedRack chordMode;
    chordMode->setChordSettings(majorTriads());
    arpOn(chordMode, 6, 1, 100);
    chordMode.play({{0, on(60)}}, 48000);
    for (long length : chordMode.toneLengths()) EXPECT_GT(length, 0);
}

TEST(Arpeggiator, SetArpConfigRestartsThePatternAndReleasesItsTone) {
    PlayedRack r;
    arpOn(r, 0, 1, 100);
    r.play({{0, on(60)}}, 3000);
    arpOn(r, 0, 1, 100);  // the same settings again, taken at the block starting at 3000
    r.play({}, 9001);
    EXPECT_EQ(r.onTimes(), (std::vector<long>{0, 9000}));
    EXPECT_EQ(r.toneLengths(), (std::vector<long>{3000}));
}

TEST(Arpeggiator, KeysUpStopThePatternAndItsTone) {
    PlayedRack r;
    r->setChordSettings(majorTriads());
    arpOn(r, 6, 1, 100);
    r.play({{0, on(60)}, {7000, off(60)}}, 20000);
    EXPECT_EQ(r.sounding(), 0);
}

// Steps, gate releases and strummed tones that fall due exactly at a block's
// end go out at sample 0 of the next block (a host drops an event stamped n in
// a block of n), and the sound stays what one large block renders.
TEST(RackMidiOut, EventsDueAtTheBlockEndGoOutAtTheNextBlockStartWithTheSoundUnchanged) {
    struct Case {
        double rate, hostBpm;
        int gatePct, block;
        bool arp;  // else a strummed chord
    };
    const Case cases[] = {
        {48000, 120, 50, 1000, true},  // steps every 6000 samples, releases 3000 after them
        {48000, 120, 50, 3000, true},
        {44100, 90, 60, 1050, true},   // steps every 7350
        {44100, 150, 60, 441, true},   // steps every 4410, releases 2646 after them
        {48000, 120, 60, 96, false},   // strummed tones 96 samples apart
    };
    const long length = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.hostBpm << " bpm, blocks of " << c.block);
        const std::string doc = tstest::voiceGraphDoc(true);
        PlayedRack blocks(c.rate, c.block, doc, c.block), whole(c.rate, length, doc, length);
        for (PlayedRack* r : {&blocks, &whole}) {
            (*r)->hostBpm = c.hostBpm;
            (*r)->setChordSettings(majorTriads());
            if (c.arp) arpOn(*r, 0, 1, c.gatePct);
            const long keyUp = c.arp ? length - 5 * c.block : 2 * c.block;
            r->play({{0, on(60)}, {keyUp, off(60)}}, length);
        }
        EXPECT_EQ(blocks.outsideBlock, 0);
        int atBoundaries = 0;
        for (const Echo& e : blocks.echoes) atBoundaries += e.at > 0 && e.at % c.block == 0;
        EXPECT_GT(atBoundaries, 2);  // the case puts events on block boundaries
        ASSERT_EQ(blocks.echoes.size(), whole.echoes.size());
        for (std::size_t i = 0; i < whole.echoes.size(); ++i) {
            EXPECT_EQ(blocks.echoes[i].at, whole.echoes[i].at) << i;
            EXPECT_EQ(blocks.echoes[i].on, whole.echoes[i].on) << i;
            EXPECT_EQ(blocks.echoes[i].key, whole.echoes[i].key) << i;
        }
        EXPECT_EQ(blocks.sounding(), 0);
        ASSERT_EQ(blocks.left.size(), whole.left.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < whole.left.size(); ++i)
            worst = std::max(worst, std::fabs(double(blocks.left[i]) - whole.left[i]));
        // Only the ends of release tails may differ: a released voice ends
        // after 16 spans below -80 dB, and spans follow the block size.
        EXPECT_LT(tstest::toDb(worst), -80.0);
        EXPECT_GT(tstest::peakAbs(whole.left), 0.1);
    }
}

// A host event stamped past the block is handled after the block's audio, as
// before; what it makes the instrument write still lies within the block.
TEST(RackMidiOut, AnEventStampedPastTheBlockEchoesWithinIt) {
    PlayedRack r(48000, 256);
    MidiEventList midi;
    midi.add(MidiEvent::make(300, 0x90, 0, 60, 100));
    midi.add(MidiEvent::controller(256, 0, 7, 5));
    auto b = r.out.block(256);
    r->render(b, midi);
    ASSERT_EQ(midi.size(), 2);
    for (const MidiEvent& e : midi) EXPECT_EQ(e.time, 255);
    EXPECT_EQ(b.channels[0][255], 0.0f);  // the note starts after the block
}

TEST(Arpeggiator, AllNotesOffEndsTheArpeggioTheHeldChordsAndTheQueuedTones) {
    // A latched arpeggio, and a strummed chord whose last tones are still queued.
    for (bool arpeggio : {true, false}) {
        SCOPED_TRACE(arpeggio ? "latched arpeggio" : "strummed chord");
        PlayedRack r;
        r->setChordSettings(majorTriads());
        if (arpeggio) arpOn(r, 6, 1, 100, 0, 120, 8, 2, 0, true);
        r.play({{0, on(60)}, {100, off(60)}, {7000, on(62)}}, 7050);
        r.play({{7050, MidiEvent::controller(0, 0, 123, 0)}}, 30000);
        EXPECT_EQ(r.sounding(), 0);
        for (const Echo& e : r.echoes) EXPECT_FALSE(e.on && e.at >= 7050) << "tone " << e.key << " at " << e.at;
        for (const auto& v : r->voices) EXPECT_TRUE(!v->active || v->released);
        // The next key plays as it did before the all-notes-off.
        r.play({{30000, on(64)}}, 30001);
        EXPECT_EQ(r.onsOf(64).back(), 30000);
    }
}

}  // namespace
