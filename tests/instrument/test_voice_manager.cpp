// The voice manager driven on its own through recording callbacks: allocation
// and stealing, retrigger, the pedal, bend in both dialects and pressure.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "instrument/voice_manager.h"

namespace {

// `active` lasts from the start until `finish`, so a released or fading voice still counts as
// active. `killing` marks the fade-out of a voice that was told to end.
struct MockVoice {
    int index = 0;
    bool active = false;
    bool killing = false;
    int key = -1;
    float bend = 0.0f;
    float pressure = 0.0f;
    int releases = 0;
    int retriggers = 0;
};

struct MockCfg {
    using voice_t = MockVoice;
    // Two entries more than the limit of 32 set in the fixture, so two fading victims can keep
    // their entries while the notes that replaced them sound.
    static constexpr int maxVoiceCount = 34;
};

// Plays the rack's part: owns a pool of voices (more than the manager's table,
// so that a started voice can find no entry) and logs every callback.
struct MockResponder {
    using Manager = tshost::VoiceManager<MockCfg, MockResponder, struct MockMono>;

    std::vector<MockVoice> voices = std::vector<MockVoice>(40);
    int poolSize = 34;  // voices the start callback may use
    std::function<void(MockVoice*)> voiceEnd;
    std::vector<std::string> log;
    float channelBend = 0.0f;
    float channelPressure = 0.0f;
    int modWheel = 0;

    MockResponder() {
        for (int i = 0; i < 40; ++i) voices[i].index = i;
    }
    void setVoiceEndCallback(std::function<void(MockVoice*)> f) { voiceEnd = std::move(f); }
    float mpeBendRange() const { return 48.0f; }

    int initializeMultipleVoices(int count, const Manager::VoiceInitInstructionsEntry*,
                                 Manager::VoiceInitBufferEntry* results, uint16_t, uint16_t, uint16_t key, int32_t,
                                 float, float) {
        int started = 0;
        for (int j = 0; j < count; ++j) {
            results[j].voice = nullptr;
            // Takes the lowest idle slot, so in a fresh responder the n-th started note plays
            // voice n - 1; the tests rely on this when they name voices by number. A result stays
            // null when the pool has no idle voice.
            for (int v = 0; v < poolSize; ++v) {
                if (voices[v].active) continue;
                // A restarted slot loses its old bend, pressure and counters, so `releases` and
                // `retriggers` count from the latest start.
                voices[v] = MockVoice{v};
                voices[v].active = true;
                voices[v].key = key;
                results[j].voice = &voices[v];
                ++started;
                break;
            }
        }
        log.push_back("start " + std::to_string(started));
        return started;
    }
    void onRetrigger(MockVoice* v, float) {
        ++v->retriggers;
        v->killing = false;
        log.push_back("retrigger " + std::to_string(v->index));
    }
    void onKill(MockVoice* v) {
        log.push_back("kill " + std::to_string(v->index));
        // An active voice is only marked and ends later through `finish`; an idle one reports its
        // end at once, inside the kill call.
        if (v->active)
            v->killing = true;
        else
            voiceEnd(v);
    }
    // The voice stays active after a release, which stands for its tail.
    void onRelease(MockVoice* v, float) { ++v->releases; }
    void onVoiceBend(MockVoice* v, float semitones) { v->bend = semitones; }
    void onVoicePressure(MockVoice* v, float value) { v->pressure = value; }

    // The end of a fade-out or release tail, as the rack reports it.
    void finish(int index) {
        // The voice is made idle before the report, so its slot is already free when the manager
        // hears of the end.
        voices[index].active = false;
        voiceEnd(&voices[index]);
    }
};

struct MockMono {
    MockResponder* r;
    // Spreads the bend over 2 semitones each way around the centre 8192: 0 gives -2 and 16383
    // gives just under +2.
    void onChannelBend(int value) { r->channelBend = (value - 8192) / 8192.0f * 2.0f; }
    void onChannelPressure(float value) { r->channelPressure = value; }
    void onChannelController(int, int8_t value) { r->modWheel = value; }
};

using Manager = MockResponder::Manager;

struct VoiceManagerTest : ::testing::Test {
    MockResponder responder;
    MockMono mono{&responder};
    // Built last, since it is given the two mocks above and members initialise in declaration
    // order.
    Manager vm{responder, mono};

    VoiceManagerTest() {
        vm.setPolyphonyGroupVoiceLimit(0, 32);
        vm.repeatKeyRetrigger = 1;
        vm.setStealingPriorityMode(0, Manager::StealingPriorityMode::oldest);
    }
    void noteOn(int key, int channel = 0, int32_t noteId = -1) { vm.processNoteOnEvent(0, channel, key, noteId, 1.0f, 0.0f); }
    void noteOff(int key, int channel = 0) { vm.processNoteOffEvent(0, channel, key, -1, 0.5f); }
    int used() const { return vm.details.totalUsedVoices; }
    int killingCount() const {
        int n = 0;
        for (const auto& v : responder.voices) n += v.killing ? 1 : 0;
        return n;
    }
    int activeCount() const {
        int n = 0;
        for (const auto& v : responder.voices) n += v.active ? 1 : 0;
        return n;
    }
};

TEST_F(VoiceManagerTest, TheThirtyThirdNoteStealsTheOldestHeldVoiceAndSoundsAtOnce) {
    for (int k = 0; k < 32; ++k) noteOn(40 + k);
    EXPECT_EQ(used(), 32);
    noteOn(100);
    EXPECT_TRUE(responder.voices[0].killing);  // the first note is the oldest
    EXPECT_EQ(killingCount(), 1);
    // Voice 32 is the first of the two spares, so the new note starts without waiting for the
    // victim's fade-out.
    EXPECT_EQ(responder.voices[32].key, 100);
    EXPECT_EQ(used(), 33);  // the victim keeps its entry until its fade-out ends
    responder.finish(0);
    EXPECT_EQ(used(), 32);
}

TEST_F(VoiceManagerTest, ReleasedVoicesAreStolenBeforeHeldOnes) {
    for (int k = 0; k < 32; ++k) noteOn(40 + k);
    noteOff(45);  // voice 5, released but still in its tail
    noteOff(50);
    noteOn(100);
    // Keys start at 40, so 45 is voice 5 and 50 is voice 10. Both are released, and the older one
    // is taken.
    EXPECT_TRUE(responder.voices[5].killing);
    EXPECT_FALSE(responder.voices[0].killing);
    EXPECT_EQ(killingCount(), 1);
}

TEST_F(VoiceManagerTest, AChordArrivingWhileThirtyTwoSoundTakesTheTwoSpareVoicesOnly) {
    for (int k = 0; k < 32; ++k) noteOn(40 + k);
    for (int k = 0; k < 4; ++k) noteOn(100 + k);
    // The pool has 34 voices with 32 in use, so keys 100 and 101 start while 102 and 103 do not,
    // though each of the four marks a victim. After four ends, 34 - 4 = 30 entries remain.
    EXPECT_EQ(killingCount(), 4);  // every chord note steals (marked victims are skipped)
    EXPECT_EQ(activeCount(), 34);
    EXPECT_EQ(responder.voices[32].key, 100);
    EXPECT_EQ(responder.voices[33].key, 101);
    EXPECT_EQ(responder.log.back(), "start 0");  // the last notes found no idle voice
    EXPECT_EQ(used(), 34);
    for (int v : {0, 1, 2, 3}) responder.finish(v);
    EXPECT_EQ(used(), 30);
}

TEST_F(VoiceManagerTest, ReplayingAReleasedKeyRetriggersItsVoiceInPlace) {
    noteOn(60);
    noteOn(62);
    noteOff(60);
    // Entry 1 belongs to key 62, the newest until now. The replayed key must rank after it, or
    // stealing the oldest would take a note that has just been played.
    const int64_t before = vm.details.voiceTable[1].startOrder;
    noteOn(60);
    EXPECT_EQ(responder.voices[0].retriggers, 1);
    EXPECT_EQ(used(), 2);
    EXPECT_FALSE(responder.voices[2].active);
    EXPECT_GT(vm.details.voiceTable[0].startOrder, before);  // now the newest
    EXPECT_TRUE(vm.details.voiceTable[0].keyHeld);
}

TEST_F(VoiceManagerTest, TheSameKeyHeldTwiceStartsASecondVoice) {
    noteOn(60);
    // The first voice is still held, so it is not reused: in these tests a retrigger takes a
    // released voice.
    noteOn(60);
    EXPECT_EQ(used(), 2);
    EXPECT_EQ(responder.voices[0].retriggers, 0);
    noteOff(60);  // one note-off releases both
    EXPECT_EQ(responder.voices[0].releases, 1);
    EXPECT_EQ(responder.voices[1].releases, 1);
}

TEST_F(VoiceManagerTest, RetriggerOfAStolenReleasedVoiceClearsItsMark) {
    for (int k = 0; k < 32; ++k) noteOn(40 + k);
    noteOff(40);
    noteOn(100);  // steals voice 0 (released)
    ASSERT_TRUE(vm.details.voiceTable[0].stealMark);
    // The voice is fading as a victim when its key returns. If the mark stayed, later steals would
    // skip a voice that is sounding again.
    noteOn(40);
    EXPECT_FALSE(vm.details.voiceTable[0].stealMark);
    EXPECT_EQ(responder.voices[0].retriggers, 1);
}

TEST_F(VoiceManagerTest, UnisonNoteIdsReuseOneReleasedVoicePerNoteOn) {
    for (int32_t id : {100000, 100001, 100002}) noteOn(60, 0, id);
    noteOff(60);
    // Three voices of key 60 are now released, and each new note-on takes one of them. The
    // counters in the voices add up, so the sum is restarted from 0 below: 1 after this note-on, 3
    // after all three.
    noteOn(60, 0, 100003);
    int retriggered = 0;
    for (const auto& v : responder.voices) retriggered += v.retriggers;
    EXPECT_EQ(retriggered, 1);
    noteOn(60, 0, 100004);
    noteOn(60, 0, 100005);
    retriggered = 0;
    for (const auto& v : responder.voices) retriggered += v.retriggers;
    EXPECT_EQ(retriggered, 3);
    EXPECT_EQ(used(), 3);
}

TEST_F(VoiceManagerTest, AStartedVoiceWithNoTableEntryFadesOutAtOnce) {
    // The pool now exceeds the 34 table entries, so the responder can start a voice the manager
    // has nowhere to record. It has to be killed at once, as the manager keeps no entry through
    // which to release it later.
    responder.poolSize = 40;
    for (int k = 0; k < 34; ++k) noteOn(30 + k);  // 32 admitted, 2 stolen and fading
    ASSERT_EQ(used(), 34);
    noteOn(100);
    const MockVoice& orphan = responder.voices[34];
    EXPECT_TRUE(orphan.active);
    EXPECT_TRUE(orphan.killing);
    EXPECT_EQ(used(), 34);
}

TEST_F(VoiceManagerTest, VoiceLimitIsClampedToTheTable) {
    const int cases[][2] = {{0, 1}, {-5, 1}, {16, 16}, {99, 34}};
    for (const auto& c : cases) {
        vm.setPolyphonyGroupVoiceLimit(0, c[0]);
        EXPECT_EQ(vm.details.group0.voiceLimit, c[1]);
    }
    vm.setPolyphonyGroupVoiceLimit(7, 3);  // no such group: nothing
    EXPECT_EQ(vm.details.group0.voiceLimit, 34);
}

TEST_F(VoiceManagerTest, EndOfAVoiceInNoEntryChangesNothing) {
    noteOn(60);
    // Voice 20 was never started, so its end must not lower the count.
    responder.finish(20);
    EXPECT_EQ(used(), 1);
}

TEST_F(VoiceManagerTest, SustainPedalHoldsReleasedKeysUntilItGoesUp) {
    noteOn(60);
    vm.updateSustainPedal(0, 0, 64);  // 64 is still up
    noteOff(60);
    EXPECT_EQ(responder.voices[0].releases, 1);

    noteOn(62);
    vm.updateSustainPedal(0, 0, 65);
    noteOff(62);
    EXPECT_EQ(responder.voices[1].releases, 0);
    EXPECT_TRUE(vm.details.voiceTable[1].pedalHeld);
    noteOff(60);  // an already released key is marked pedal-held too
    vm.updateSustainPedal(0, 0, 100);  // a second down changes nothing
    vm.updateSustainPedal(0, 0, 0);
    EXPECT_EQ(responder.voices[1].releases, 1);
    // Voice 0 had its first release from the note-off with the pedal up. The second comes when the
    // pedal rises, through the mark set by the repeated note-off.
    EXPECT_EQ(responder.voices[0].releases, 2);
}

TEST_F(VoiceManagerTest, PlainPedalHoldsOnlyItsChannel) {
    noteOn(60, 0);
    noteOn(61, 1);
    vm.updateSustainPedal(0, 1, 127);
    noteOff(60, 0);
    noteOff(61, 1);
    EXPECT_EQ(responder.voices[0].releases, 1);
    EXPECT_EQ(responder.voices[1].releases, 0);
}

TEST_F(VoiceManagerTest, MpeNoteOffsConsultTheMasterPedal) {
    vm.dialect = Manager::kMpe;
    noteOn(60, 3);
    vm.updateSustainPedal(0, 3, 127);  // a member pedal holds nothing
    noteOff(60, 3);
    EXPECT_EQ(responder.voices[0].releases, 1);
    noteOn(62, 4);
    // Channel 0 is the master channel here, so its pedal holds key 62 on member channel 4.
    vm.updateSustainPedal(0, 0, 127);
    noteOff(62, 4);
    EXPECT_EQ(responder.voices[1].releases, 0);
    vm.updateSustainPedal(0, 0, 0);
    EXPECT_EQ(responder.voices[1].releases, 1);
}

TEST_F(VoiceManagerTest, AllNotesOffReleasesEveryVoiceAndPedalReleasesAgain) {
    noteOn(60);
    vm.updateSustainPedal(0, 0, 127);
    noteOff(60);
    // Releases the voice although the pedal holds it, and leaves its pedal mark in place, so the
    // pedal going up releases it a second time.
    vm.releaseAllVoices();
    EXPECT_EQ(responder.voices[0].releases, 1);
    vm.updateSustainPedal(0, 0, 0);
    EXPECT_EQ(responder.voices[0].releases, 2);
}

TEST_F(VoiceManagerTest, PlainBendMovesEveryVoiceAndIsReplayedAtNoteOn) {
    vm.routeMIDIPitchBend(0, 5, 16383);
    EXPECT_NEAR(responder.channelBend, 2.0f * 8191.0f / 8192.0f, 1e-6f);
    // Cleared by hand, so the value can come back only if the note-on sends the bend again.
    responder.channelBend = 0.0f;
    noteOn(60, 5);  // the channel's last bend is sent again before the voice starts
    EXPECT_NEAR(responder.channelBend, 2.0f * 8191.0f / 8192.0f, 1e-6f);
    vm.routeMIDIPitchBend(0, 5, 8192);
    // The 1.0 serves as a marker: a replayed centre bend would overwrite it with 0.
    responder.channelBend = 1.0f;
    noteOn(61, 5);  // centred: nothing replayed
    EXPECT_EQ(responder.channelBend, 1.0f);
}

TEST_F(VoiceManagerTest, MpeMemberBendMovesOnlyThatChannelsHeldVoices) {
    vm.dialect = Manager::kMpe;
    noteOn(60, 1);
    noteOn(62, 2);
    noteOn(64, 1);
    noteOff(64, 1);
    // (12288 - 8192) / 8192 = 0.5, and half of the 48-semitone range from `mpeBendRange` is 24.
    vm.routeMIDIPitchBend(0, 1, 12288);  // half up on member channel 1
    EXPECT_FLOAT_EQ(responder.voices[0].bend, 24.0f);
    EXPECT_FLOAT_EQ(responder.voices[1].bend, 0.0f);
    EXPECT_FLOAT_EQ(responder.voices[2].bend, 0.0f);  // released: keeps its bend
    vm.routeMIDIPitchBend(0, 0, 0);  // master channel: channel-wide
    EXPECT_FLOAT_EQ(responder.channelBend, -2.0f);
}

TEST_F(VoiceManagerTest, PressureRoutesByDialect) {
    noteOn(60, 1);
    noteOn(62, 2);
    vm.routeChannelPressure(0, 1, 127);
    EXPECT_FLOAT_EQ(responder.channelPressure, 1.0f);

    vm.dialect = Manager::kMpe;
    vm.routeChannelPressure(0, 2, 64);
    EXPECT_FLOAT_EQ(responder.voices[1].pressure, 64.0f / 127.0f);
    EXPECT_FLOAT_EQ(responder.voices[0].pressure, 0.0f);
    noteOff(62, 2);
    vm.routeChannelPressure(0, 2, 10);  // member pressure skips released voices
    EXPECT_FLOAT_EQ(responder.voices[1].pressure, 64.0f / 127.0f);
    vm.routePolyphonicAftertouch(0, 2, 62, -5);  // poly pressure reaches the tail; below 0 reads 0
    EXPECT_FLOAT_EQ(responder.voices[1].pressure, 0.0f);
    vm.routePolyphonicAftertouch(0, 2, 62, 127);
    EXPECT_FLOAT_EQ(responder.voices[1].pressure, 1.0f);
}

TEST_F(VoiceManagerTest, ModWheelIsReplayedToSoundingVoicesAtNoteOn) {
    // The cache is written directly, indexed by channel and then by controller, where 1 is the mod
    // wheel. No controller event is processed, so the 90 can reach `modWheel` only through the
    // note-on.
    vm.details.ccCache[0][1] = 90;
    noteOn(60);
    EXPECT_EQ(responder.modWheel, 90);
}

}  // namespace
