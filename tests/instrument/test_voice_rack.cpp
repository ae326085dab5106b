// The voice rack driven like a host drives the instrument: MIDI blocks in,
// audio and MIDI out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "instrument/graph_voice_rack.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"
#include "support/voice_test_ops.h"

namespace {

using tshost::GraphVoiceRack;
using tshost::MidiEvent;
using tshost::MidiEventList;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

std::string constDoc() {
    return R"({"buffers":[0,1],"nodes":[{"id":"c","op":"mockConst","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],)"
           R"("params":{"value":0.1}}],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]},)"
           R"("instrument":{"graphHasOwnEnvelope":true}})";
}

struct Rack {
    std::unique_ptr<GraphVoiceRack> rack = std::make_unique<GraphVoiceRack>();
    tshost::AudioBuffer out{2, kBlock};
    MidiEventList midi;

    explicit Rack(const std::string& doc, bool prepare = true, int maxBlock = kBlock) {
        std::string err;
        for (auto& v : rack->voices) {
            tstest::registerVoiceTestOps(v->graphA.registry);
            EXPECT_TRUE(v->load(doc, err)) << err;
        }
        if (prepare) {
            EXPECT_TRUE(rack->prepare(kRate, maxBlock, err)) << err;
        }
    }
    // One block with the given events; returns both channels, one after the other.
    std::vector<float> stereoBlock(const std::vector<MidiEvent>& events) {
        midi.clear();
        for (const auto& e : events) midi.add(e);
        rack->render(out.block(kBlock), midi);
        std::vector<float> both(out.channel(0), out.channel(0) + kBlock);
        both.insert(both.end(), out.channel(1), out.channel(1) + kBlock);
        return both;
    }
    GraphVoiceRack* operator->() { return rack.get(); }
    // One block with the given events; returns the left channel.
    std::vector<float> block(std::initializer_list<MidiEvent> events = {}, int n = kBlock) {
        midi.clear();
        for (const auto& e : events) midi.add(e);
        auto b = out.block(n);
        rack->render(b, midi);
        return std::vector<float>(b.channels[0], b.channels[0] + n);
    }
    int activeVoices() const {
        int n = 0;
        for (const auto& v : rack->voices) n += v->active ? 1 : 0;
        return n;
    }
    std::vector<std::string> midiOut() const {
        std::vector<std::string> lines;
        for (const auto& e : midi) {
            char s[48];
            std::snprintf(s, sizeof s, "%d %02X %d %d", e.time, e.data[0], e.data[1], e.data[2]);
            lines.push_back(s);
        }
        return lines;
    }
};

MidiEvent on(int t, int key, int vel = 100, int ch = 0) { return MidiEvent::make(t, 0x90, ch, key, vel); }
MidiEvent off(int t, int key, int ch = 0) { return MidiEvent::make(t, 0x80, ch, key, 0); }

double zeroCrossingHz(const std::vector<float>& x) {
    int first = -1, last = -1, count = 0;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
            ++count;
        }
    return count > 1 ? (count - 1) * kRate / (last - first) : 0.0;
}

std::vector<float> renderMany(Rack& r, int blocks) {
    std::vector<float> all;
    for (int i = 0; i < blocks; ++i) {
        auto b = r.block();
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

TEST(VoiceRack, AnUnpreparedRackIsSilentAndEmptiesTheMidi) {
    Rack r(constDoc(), false);
    r->queueUiMidi(on(0, 60));
    auto x = r.block({on(0, 60), MidiEvent::controller(3, 0, 7, 99)});
    EXPECT_TRUE(r.midi.empty());
    for (float s : x) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(r->uiMidi.size(), 1);
}

TEST(VoiceRack, NotesStartOnTheirSample) {
    Rack r(constDoc());
    auto x = r.block({on(100, 60)});
    EXPECT_EQ(x[99], 0.0f);
    EXPECT_EQ(x[100], 0.0f);  // the fade-in's first sample
    EXPECT_GT(x[101], 0.0f);
    EXPECT_EQ(r.midiOut(), std::vector<std::string>{"100 90 60 100"});
}

TEST(VoiceRack, EventsOutsideTheBlockAreClampedToItsEnds) {
    Rack r(constDoc());
    auto x = r.block({on(-20, 60), MidiEvent::controller(900, 0, 7, 5)});
    EXPECT_GT(x[1], 0.0f);
    EXPECT_EQ(r.midiOut(), (std::vector<std::string>{"0 90 60 100", "511 B0 7 5"}));
}

TEST(VoiceRack, NonNoteEventsAreEchoedAndNotesOnlyAsPlayedTones) {
    Rack r(constDoc());
    r.block({on(0, 60), MidiEvent::pitchWheel(1, 0, 9000), MidiEvent::channelPressure(2, 0, 33), off(3, 60),
             off(4, 61)});
    EXPECT_EQ(r.midiOut(), (std::vector<std::string>{"0 90 60 100", "1 E0 40 70", "2 D0 33 0", "3 80 60 0"}));
}

TEST(VoiceRack, UnisonSpreadsVoicesAndEchoesOneNote) {
    struct Case {
        int unison;
        int voices;
        float gain;
        float spread;  // semitones of the outermost voices
    };
    const Case cases[] = {{3, 3, 1.0f / std::sqrt(3.0f), 0.14f}, {12, 8, 1.0f / std::sqrt(8.0f), 0.14f},
                          {1, 1, 1.0f, 0.0f}, {0, 1, 1.0f, 0.0f}};
    for (const auto& c : cases) {
        Rack r(constDoc());
        r->unisonVoices = c.unison;
        r.block({on(0, 60)});
        EXPECT_EQ(r.activeVoices(), c.voices) << c.unison;
        EXPECT_FLOAT_EQ(r->voices[0]->toneGain, c.gain);
        EXPECT_NEAR(r->voices[0]->detune, -c.spread, 1e-6f);
        EXPECT_NEAR(r->voices[c.voices - 1]->detune, c.spread, 1e-6f);
        EXPECT_EQ(r.midiOut().size(), 1u);
        r.block({off(0, 60)});
        EXPECT_EQ(r.midiOut(), std::vector<std::string>{"0 80 60 0"});
    }
}

TEST(VoiceRack, ATwiceFiredToneNeedsTwoReleasesBeforeItsNoteOff) {
    Rack r(constDoc());
    r.block({on(0, 60), on(5, 60)});
    EXPECT_EQ(r.midiOut(), (std::vector<std::string>{"0 90 60 100", "5 80 60 0", "5 90 60 100"}));
    r.block({off(0, 60)});
    EXPECT_TRUE(r.midi.empty());
    r->midiOut = &r.midi;
    r->releaseToneNow(0, 60);
    EXPECT_EQ(r.midiOut(), std::vector<std::string>{"0 80 60 0"});
    r->midiOut = nullptr;
}

TEST(VoiceRack, PitchBendMovesEveryVoiceByTheBendRange) {
    Rack r(tstest::voiceGraphDoc(true));
    r.block({on(0, 69), MidiEvent::pitchWheel(0, 0, 16383)});
    EXPECT_NEAR(zeroCrossingHz(renderMany(r, 40)), 440.0 * std::exp2((2.0 * 8191 / 8192) / 12.0), 0.5);
    r->setParam("perform", "bendRange", 12.0, -1);
    r.block({MidiEvent::pitchWheel(0, 0, 0)});
    EXPECT_NEAR(zeroCrossingHz(renderMany(r, 40)), 220.0, 0.5);
}

TEST(VoiceRack, MpeMemberBendMovesOnlyItsChannel) {
    Rack r(tstest::voiceGraphDoc(true));
    r->setParam("perform", "mpe", 1.0, -1);
    r.block({on(0, 69, 100, 1), on(0, 57, 100, 2), MidiEvent::pitchWheel(1, 1, 8192 + 4096)});
    EXPECT_FLOAT_EQ(r->voices[0]->bend, 24.0f);
    EXPECT_FLOAT_EQ(r->voices[1]->bend, 0.0f);
}

TEST(VoiceRack, PressureAndModWheelReachTheGraphSources) {
    Rack r(tstest::voiceGraphDoc(true, "aftertouch"));
    r.block({on(0, 69), MidiEvent::channelPressure(0, 0, 127)});
    float peak = 0.0f;
    for (float s : renderMany(r, 20)) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(20.0 * std::log10(peak), 20.0 * std::log10(0.9), 0.2);  // full pressure: limited to 0.9
    r.block({MidiEvent::channelPressure(0, 0, 32)});
    peak = 0.0f;
    for (float s : renderMany(r, 20)) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 32.0f / 127.0f, 0.01f);
}

TEST(VoiceRack, PerformSettingsAreClamped) {
    Rack r(constDoc());
    const struct {
        const char* name;
        double value;
        float expected;
    } cases[] = {{"bendRange", 0.5, 1.0f}, {"bendRange", 99.0, 48.0f}, {"mpeBendRange", 200.0, 96.0f},
                 {"glideMs", 9000.0, 5000.0f}, {"glideMs", NAN, 5000.0f}, {"glideMs", -3.0, 0.0f}};
    for (const auto& c : cases) {
        r->setParam("perform", c.name, c.value, -1);
        const std::string n = c.name;
        const float got = n == "bendRange" ? r->bendRange.load() : n == "mpeBendRange" ? r->mpeBendRange.load() : r->glideMs.load();
        EXPECT_EQ(got, c.expected) << c.name << " " << c.value;
    }
    r->setParam("perform", "glideMs", 9000.0, -1);
    for (auto& v : r->voices) EXPECT_EQ(v->glideMs.load(), 5000.0f);
}

TEST(VoiceRack, SoundOffSilencesWithinTheKillFadeAndAllNotesOffReleases) {
    Rack r(constDoc());
    r.block({on(0, 60), on(0, 64)});
    auto x = r.block({MidiEvent::controller(10, 0, 120, 0)});
    EXPECT_GT(x[10], 0.0f);
    EXPECT_EQ(x[10 + 192], 0.0f);
    EXPECT_EQ(r.activeVoices(), 0);

    r.block({on(0, 60)});
    r.block({MidiEvent::controller(0, 0, 123, 0)});
    EXPECT_TRUE(r->voices[0]->released);
}

TEST(VoiceRack, EngineVoicesRenderedTogetherSumExactlyWhatEachVoiceRendersAlone) {
    // The same performance through two racks: one renders its engine voices'
    // engines together before mixing them; the other, prepared for blocks too
    // short to hold a span, leaves every span to each voice's own renderInto.
    // Fade-ins, a glide, a release, voices ending by themselves and the
    // sound-off fade must come out identical to the last bit.
    for (int id : {int(TS_ENG_PLUCK), 9, int(TS_ENG_LADDER), int(TS_ENG_BAR)}) {
        Rack together(tstest::engineDoc(id)), alone(tstest::engineDoc(id), true, 8);
        const std::vector<std::vector<MidiEvent>> blocks = {
            {on(0, 48), on(37, 55, 70), on(200, 60), on(200, 64, 30)},
            {off(100, 48), on(301, 67)},
            {},
            {MidiEvent::controller(250, 0, 120, 0)},
            {on(10, 72)},
            {off(400, 72)},
        };
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (b == 1) {
                together->setParam("perform", "glideMs", 40.0, -1);
                alone->setParam("perform", "glideMs", 40.0, -1);
            }
            const auto x = together.stereoBlock(blocks[b]);
            EXPECT_GT(*std::max_element(x.begin(), x.end()), 0.0f) << "engine " << id << " block " << b;
            EXPECT_EQ(x, alone.stereoBlock(blocks[b])) << "engine " << id << " block " << b;
            EXPECT_EQ(together.activeVoices(), alone.activeVoices()) << "engine " << id << " block " << b;
        }
    }
}

TEST(VoiceRack, SustainPedalKeepsVoicesUntilItIsLifted) {
    Rack r(constDoc());
    r.block({on(0, 60), MidiEvent::controller(1, 0, 64, 127), off(2, 60)});
    EXPECT_FALSE(r->voices[0]->released);
    r.block({MidiEvent::controller(0, 0, 64, 0)});
    EXPECT_TRUE(r->voices[0]->released);
}

TEST(VoiceRack, TheThirtyThirdNoteStealsWhileTheNewNoteSoundsAtOnce) {
    Rack r(constDoc());
    MidiEventList& m = r.midi;
    m.clear();
    for (int k = 0; k < 32; ++k) m.add(on(0, 40 + k));
    auto b = r.out.block(kBlock);
    r->render(b, m);
    r.block({on(0, 100)});
    EXPECT_TRUE(r->voices[0]->killing || !r->voices[0]->active);
    EXPECT_EQ(r->voices[32]->note, 100);
    EXPECT_EQ(r->voiceManager->details.totalUsedVoices, 32);  // the victim's fade ended within the block
}

TEST(VoiceRack, UiKeyboardNotesArriveAtTheNextBlock) {
    Rack r(constDoc());
    r->queueUiMidi(on(0, 60));
    r.block();
    EXPECT_EQ(r.activeVoices(), 1);
    EXPECT_EQ(r->uiMidi.size(), 0);
}

// The level, in dB, of the graph that follows a source (levelFollowsSourceGraph) at a 7-bit value.
double levelFor7Bit(int value) { return tstest::toDb(0.05 + 0.1 * value / 127.0); }

// Renders `blocks` blocks, the events in the first; the left channel.
std::vector<float> renderFrom(Rack& r, const std::vector<MidiEvent>& events, int blocks) {
    std::vector<float> all = r.stereoBlock(events);
    all.resize(kBlock);
    const auto rest = renderMany(r, blocks - 1);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// What a new note hears of the wheel and of pressure: the value the rack's
// voices hear now, never what the voice's previous note left, and every note
// of a chord the same. A "before" value is sent in the block before the note;
// an "earlier" value during a note that has ended when the new one starts.
TEST(VoiceRack, ANewNoteStartsFromTheCurrentWheelAndPressure) {
    const auto wheel = [](int v, int ch = 0) { return MidiEvent::controller(1, ch, 1, v); };
    const auto press = [](int v, int ch = 0) { return MidiEvent::channelPressure(1, ch, v); };
    const auto poly = [](int key, int v) { return MidiEvent::polyPressure(1, 0, key, v); };
    struct Case {
        const char* what;
        bool wheelSource;  // else the pressure source
        bool mpe;
        int channel;
        std::vector<MidiEvent> earlier;
        std::vector<MidiEvent> before;
        std::vector<int> keys;
        int heard;  // the 7-bit value every key should sound at
    };
    const Case cases[] = {
        {"wheel 0 before the first note", true, false, 0, {}, {wheel(0)}, {69}, 0},
        {"wheel 64 before the first note", true, false, 0, {}, {wheel(64)}, {69}, 64},
        {"wheel 127 before the first note", true, false, 0, {}, {wheel(127)}, {69}, 127},
        {"wheel 0 after a note at 127", true, false, 0, {wheel(127)}, {wheel(0)}, {69}, 0},
        {"wheel 64 after a note at 127", true, false, 0, {wheel(127)}, {wheel(64)}, {69}, 64},
        {"wheel 127 after a note at 64", true, false, 0, {wheel(64)}, {wheel(127)}, {69}, 127},
        {"wheel 127, a chord of three", true, false, 0, {}, {wheel(127)}, {57, 69, 81}, 127},
        {"wheel 127, a chord after a note at 64", true, false, 0, {wheel(64)}, {wheel(127)}, {57, 69, 81}, 127},
        {"MPE: the master channel's wheel, a member chord", true, true, 1, {}, {wheel(100, 0)}, {57, 69, 81}, 100},
        {"pressure 127 before the first note", false, false, 0, {}, {press(127)}, {69}, 127},
        {"pressure 0 after a note at 127", false, false, 0, {press(127)}, {press(0)}, {69}, 0},
        {"pressure 64 after a note at 127", false, false, 0, {press(127)}, {press(64)}, {69}, 64},
        {"no pressure after a note with key pressure", false, false, 0, {poly(69, 127)}, {}, {69}, 0},
        {"pressure 127, a chord of three", false, false, 0, {}, {press(127)}, {57, 69, 81}, 127},
        {"MPE: the master channel's pressure, a member chord", false, true, 1, {}, {press(127, 0)}, {57, 69, 81}, 127},
        {"MPE: a member note after one with member pressure", false, true, 1, {press(127, 1)}, {}, {69}, 0},
    };
    for (const Case& c : cases) {
        Rack r(c.wheelSource ? tstest::pcof::levelFollowsSourceGraph("midiModWheelSource", "modWheel")
                             : tstest::pcof::levelFollowsSourceGraph("midiAftertouchSource", "aftertouch"));
        if (c.mpe) r->setParam("perform", "mpe", 1.0, -1);
        if (!c.earlier.empty()) {
            std::vector<MidiEvent> events{on(0, 69, 100, c.channel)};
            events.insert(events.end(), c.earlier.begin(), c.earlier.end());
            renderFrom(r, events, 10);
            renderFrom(r, {off(0, 69, c.channel)}, 12);  // the 0.1 s release ends the voice
            ASSERT_EQ(r.activeVoices(), 0) << c.what;
        }
        r.stereoBlock(c.before);
        std::vector<MidiEvent> chord;
        for (int key : c.keys) chord.push_back(on(0, key, 100, c.channel));
        // After the 4410-sample attack; 2400 samples hold whole cycles of 220, 440 and 880 Hz.
        const auto x = renderFrom(r, chord, 20);
        for (int key : c.keys) {
            const double hz = 440.0 * std::exp2((key - 69) / 12.0);
            const double db = tstest::toDb(2.0 * tstest::magnitudeAt(x, hz, kRate, 7200, 9600) / 2400.0);
            EXPECT_NEAR(db, levelFor7Bit(c.heard), 0.05) << c.what << ", key " << key;
        }
    }
}

// The pitch heard in a plucked tone: the lag of the strongest autocorrelation
// between 1 and 5 ms over [from, to).
double periodicityHz(const std::vector<float>& x, std::size_t from, std::size_t to) {
    const int lowest = static_cast<int>(0.001 * kRate), highest = static_cast<int>(0.005 * kRate);
    int best = lowest;
    double bestSum = -1.0;
    for (int lag = lowest; lag <= highest; ++lag) {
        double sum = 0.0;
        for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i + lag];
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return kRate / best;
}

// A voice whose previous note ended in the middle of a glide starts the next
// note at that note's own pitch: the plucked string, which fixes its length
// when the note starts, plays A4 whether the glide is still on or was turned off.
TEST(VoiceRack, ANewNoteDoesNotInheritTheGlideOfTheVoicesLastNote) {
    for (const double glideAfter : {5000.0, 0.0}) {
        Rack r(tstest::engineDoc(TS_ENG_PLUCK));
        r->setParam("perform", "glideMs", 5000.0, -1);
        const MidiEvent soundOff = MidiEvent::controller(1, 0, 120, 0);
        r.block({on(0, 62), soundOff});
        r.block({on(0, 69), soundOff});  // glides up from 62 and is cut off at once
        ASSERT_EQ(r.activeVoices(), 0);
        r->setParam("perform", "glideMs", glideAfter, -1);
        const auto x = renderFrom(r, {on(0, 69)}, 10);
        EXPECT_NEAR(periodicityHz(x, 1024, 3072), 440.0, 440.0 * 0.015) << "glide " << glideAfter << " ms afterwards";
    }
}

TEST(VoiceRackLimiter, PeaksAreLimitedToPointNineAndRecoverWithTheReleaseTime) {
    GraphVoiceRack rack;
    std::string err;
    ASSERT_TRUE(rack.prepare(kRate, kBlock, err)) << err;  // no document: sets the limiter's rate only
    tshost::AudioBuffer buf(3, 7200);
    auto b = buf.block(7200);
    b.clear();
    for (int i = 0; i < 7200; ++i) buf.channel(0)[i] = buf.channel(1)[i] = 0.5f;
    buf.channel(0)[0] = 1.8f;
    buf.channel(2)[0] = 1.2f;
    rack.limitAndClip(b);
    EXPECT_FLOAT_EQ(buf.channel(0)[0], 0.9f);  // 1.8 scaled by 0.5
    EXPECT_FLOAT_EQ(buf.channel(1)[0], 0.25f);
    EXPECT_NEAR(buf.channel(2)[0], 0.9f + 0.1f * std::tanh(3.0f), 1e-6f);
    // The peak follower decays from 1.8 with 0.15 s: gain 0.9 / (1.8 e^(-t/0.15)).
    const int t = 4800;  // 0.1 s
    EXPECT_NEAR(buf.channel(1)[t], 0.5f * 0.9f / (1.8f * std::exp(-0.1f / 0.15f)), 1e-3f);
    EXPECT_FLOAT_EQ(buf.channel(1)[7199], 0.5f);
}

// A non-finite sample, or one past +100 dBFS (a voice running away), on any
// channel is silenced and leaves the limiter's peak alone: the next sample
// plays at its own level, and so does the next block.
TEST(VoiceRackLimiter, NonFiniteAndAbsurdSamplesAreSilencedAndDoNotHoldThePeak) {
    const float kInf = std::numeric_limits<float>::infinity();
    for (const float bad : {kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 3.4e38f, -1e30f, 1.01e5f}) {
        GraphVoiceRack rack;
        std::string err;
        ASSERT_TRUE(rack.prepare(kRate, kBlock, err)) << err;
        tshost::AudioBuffer buf(3, 64);
        auto b = buf.block(64);
        for (int round = 0; round < 2; ++round) {
            for (int ch = 0; ch < 3; ++ch)
                for (int i = 0; i < 64; ++i) buf.channel(ch)[i] = 0.5f;
            if (round == 0) buf.channel(0)[0] = buf.channel(1)[1] = buf.channel(2)[2] = bad;
            rack.limitAndClip(b);
            EXPECT_EQ(buf.channel(0)[0], round == 0 ? 0.0f : 0.5f) << bad;
            EXPECT_EQ(buf.channel(1)[1], round == 0 ? 0.0f : 0.5f) << bad;
            EXPECT_EQ(buf.channel(2)[2], round == 0 ? 0.0f : 0.5f) << bad;
            EXPECT_EQ(buf.channel(0)[1], 0.5f) << bad;
            EXPECT_EQ(buf.channel(1)[63], 0.5f) << bad;
        }
    }
    // A loud sum below that is limited as any peak is.
    GraphVoiceRack rack;
    std::string err;
    ASSERT_TRUE(rack.prepare(kRate, kBlock, err)) << err;
    tshost::AudioBuffer buf(2, 64);
    auto b = buf.block(64);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i) buf.channel(ch)[i] = 0.5f;
    buf.channel(0)[0] = 9e4f;
    rack.limitAndClip(b);
    EXPECT_FLOAT_EQ(buf.channel(0)[0], 0.9f);
    EXPECT_LT(buf.channel(1)[1], 1e-4f);
}

}  // namespace

namespace {

// A saw-like sine through a resonant "ladder", quiet enough that the rack's
// limiter leaves the sum alone.
std::string ladderVoiceDoc() {
    using namespace tstest::pcof;
    return graph(4,
                 node("osc", "sineOsc", "", out("out", 1), R"({"freq":440})") + "," +
                     node("flt", "ladder", in("in", src(1)), out("out", 2), R"({"cutoff":1200,"resonance":0.8})") +
                     "," + node("amp", "gain", in("in", src(2)), out("out", 3), R"({"gainDb":-30})"),
                 src(3), R"(,"instrument":{"graphHasOwnEnvelope":true,"pitchNodes":[{"nodeId":"osc"}]})");
}

// Voices render their graphs two at a time (a ladder's chains for both in one
// pass), and each sounds as it does alone: five held notes, the fifth
// rendered alone, sum sample for sample to the five notes each played by a
// rack of its own, added in the same order.
TEST(VoiceRack, VoicesRenderedTwoAtATimeSoundAsEachAlone) {
    const std::string doc = ladderVoiceDoc();
    const int keys[] = {45, 52, 57, 64, 69};
    constexpr int kBlocks = 12;
    Rack all(doc);
    std::vector<MidiEvent> starts;
    for (int key : keys) starts.push_back(on(0, key));
    std::vector<std::vector<float>> together;
    for (int b = 0; b < kBlocks; ++b) together.push_back(all.stereoBlock(b == 0 ? starts : std::vector<MidiEvent>{}));
    EXPECT_EQ(all.activeVoices(), 5);

    std::vector<std::vector<float>> alone(kBlocks, std::vector<float>(2 * kBlock, 0.0f));
    for (int key : keys) {
        Rack one(doc);
        for (int b = 0; b < kBlocks; ++b) {
            const auto rendered = one.stereoBlock(b == 0 ? std::vector<MidiEvent>{on(0, key)} : std::vector<MidiEvent>{});
            for (std::size_t i = 0; i < rendered.size(); ++i) alone[b][i] += rendered[i];
        }
    }
    float peak = 0.0f;
    for (int b = 0; b < kBlocks; ++b)
        for (std::size_t i = 0; i < together[b].size(); ++i) {
            ASSERT_EQ(together[b][i], alone[b][i]) << "block " << b << ", sample " << i;
            peak = std::max(peak, std::fabs(together[b][i]));
        }
    EXPECT_GT(peak, 0.01f);
    EXPECT_LT(peak, 0.5f);
}

}  // namespace
