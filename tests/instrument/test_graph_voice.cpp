// One voice, driven as the rack drives it: engine document refusals, the
// built-in envelope, the fade-in and kill fade, glide, pitch and the hand-over
// of engine parameters from another thread.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "instrument/graph_voice.h"
#include "runtime/audio_thread.h"
#include "support/voice_test_ops.h"

namespace {

// The fade and release lengths expected below are samples at this rate: 240 are 5 ms, 192 are 4 ms
// and 4800 are 0.1 s.
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

using tshost::GraphVoice;

// A loaded and prepared voice with its own stereo buffer. The test operators must be registered
// before load, because the documents name them. Failures use EXPECT, since gtest's ASSERT macros
// return from the function and cannot be used in a constructor.
struct Voice {
    std::unique_ptr<GraphVoice> v = std::make_unique<GraphVoice>();
    tshost::AudioBuffer out{2, kBlock};
    std::string err;

    explicit Voice(const std::string& doc) {
        tstest::registerVoiceTestOps(v->graphA.registry);
        EXPECT_TRUE(v->load(doc, err)) << err;
        EXPECT_TRUE(v->prepare(kRate, kBlock, err)) << err;
    }
    GraphVoice* operator->() { return v.get(); }
    // Renders n samples in spans of `span` and returns the left channel.
    std::vector<float> render(int n, int span = kBlock) {
        // Each span is rendered at the start of a freshly cleared block, so nothing from the
        // previous span is left in it. The last span is cut to fit: 5410 samples become ten spans
        // of 512 and one of 290.
        std::vector<float> left;
        for (int done = 0; done < n; done += span) {
            const int m = std::min(span, n - done);
            auto block = out.block(m);
            block.clear();
            v->renderInto(block, 0, m);
            left.insert(left.end(), block.channels[0], block.channels[0] + m);
        }
        return left;
    }
};

// The graph puts out a constant 1, so each output sample shows directly the gain the voice
// applied. The flag says whether the graph claims an envelope of its own or the voice must supply
// the built-in one.
std::string constDoc(bool ownEnvelope) {
    return std::string(R"({"buffers":[0,1],"nodes":[{"id":"c","op":"mockConst","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],)"
                       R"("params":{"value":1}}],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]},)"
                       R"("instrument":{"graphHasOwnEnvelope":)") +
           (ownEnvelope ? "true" : "false") + "}}";
}

double zeroCrossingHz(const std::vector<float>& x) {
    int first = -1, last = -1, count = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
            ++count;
        }
    }
    return count > 1 ? (count - 1) * kRate / (last - first) : 0.0;
}

TEST(GraphVoiceEngineDoc, RefusesDocumentsWithClearMessages) {
    // An empty message means that the document is accepted.
    struct Case {
        std::string text;
        std::string message;  // exact, or a prefix when it ends in ": "
    };
    const Case cases[] = {
        {R"({"tsEngine":1})", "engine doc: engineId out of range"},
        {R"({"tsEngine":1,"engineId":28})", "engine doc: engineId out of range"},
        {R"({"tsEngine":1,"engineId":-1})", "engine doc: engineId out of range"},
        {R"({"tsEngine":1,"engineId":"x"})", "engine doc: engineId out of range"},
        {R"({"tsEngine":1,"engineId":4294967296})", ""},  // low 32 bits: 0, accepted
        {R"({"tsEngine": oops)", "engine doc parse: "},
        {R"(["tsEngine",{"engineId":3}])", "engine doc parse: top level is not a JSON object"},
    };
    for (const auto& c : cases) {
        GraphVoice v;
        std::string err;
        const bool ok = v.load(c.text, err);
        EXPECT_EQ(ok, c.message.empty()) << c.text;
        // After ": " comes the JSON parser's own wording, so only the start of the message is
        // compared.
        if (c.message.size() > 2 && c.message.substr(c.message.size() - 2) == ": ") {
            EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        } else if (!c.message.empty()) {
            EXPECT_EQ(err, c.message);
        }
        // Holds for the accepted document too: loading alone does not prepare a voice.
        EXPECT_FALSE(v.prepared);
    }
}

// A string is read as far as it is a number, true counts as 1, and null or a name in the wrong
// case leaves the entry NaN. NaN means not given, so prepare keeps the preset there. The cutoff of
// 0.5 becomes 40 x 450^0.5, about 848.5 Hz.
TEST(GraphVoiceEngineDoc, ReadsParamsByExactNameWithNumberConversions) {
    GraphVoice v;
    std::string err;
    ASSERT_TRUE(v.load(tstest::engineDoc(15, R"({"TS_P_CUTOFF":"0.5abc","TS_P_RES":null,"ts_p_wave":1,"TS_P_GATE":true})"), err));
    EXPECT_TRUE(v.isEngine);
    EXPECT_EQ(v.engineId, 15);
    EXPECT_EQ(v.label, "T");
    EXPECT_EQ(v.params[TS_P_CUTOFF].load(), 0.5);
    EXPECT_TRUE(std::isnan(v.params[TS_P_RES].load()));
    EXPECT_TRUE(std::isnan(v.params[TS_P_WAVE].load()));
    EXPECT_EQ(v.params[TS_P_GATE].load(), 1.0);
    ASSERT_TRUE(v.prepare(kRate, kBlock, err));
    EXPECT_NEAR(v.synth.p[TS_P_CUTOFF], 40.0 * std::sqrt(450.0), 1e-9);
    EXPECT_EQ(v.synth.p[TS_P_RES], 0.3);  // preset kept

    GraphVoice unlabeled;
    ASSERT_TRUE(unlabeled.load(R"({"tsEngine":0,"engineId":2})", err));
    EXPECT_EQ(unlabeled.label, "ENGINE");
}

// Each index must survive the trip to its name and back. An unknown or lower-case name gives -1,
// and an index without a name gives null.
TEST(GraphVoiceEngineDoc, ParameterNamesMapBothWays) {
    for (int i = 0; i < TS_P_COUNT; ++i) EXPECT_EQ(GraphVoice::engineParamIndex(GraphVoice::engineParamName(i)), i);
    EXPECT_EQ(GraphVoice::engineParamIndex("TS_P_NOPE"), -1);
    EXPECT_EQ(GraphVoice::engineParamIndex("ts_p_tune"), -1);
    EXPECT_EQ(GraphVoice::engineParamName(22), nullptr);
}

// Off the audio thread a change is only marked as pending, and the synth takes it when
// applyPendingParams runs. Within the AudioThreadScope the same call acts at once, and an unknown
// name must leave no pending bit behind.
TEST(GraphVoiceEngine, ParametersFromAnotherThreadArriveAtTheNextBlock) {
    Voice v(tstest::engineDoc(15));
    std::thread([&] { v->setNodeParam("any", "TS_P_CUTOFF", 1.0, -1); }).join();
    EXPECT_EQ(v->synth.p[TS_P_CUTOFF], 900.0);  // not yet: the audio thread may be rendering
    v->applyPendingParams();
    EXPECT_EQ(v->synth.p[TS_P_CUTOFF], 18000.0);

    tshost::AudioThreadScope audio;
    v->setNodeParam("any", "TS_P_RES", 0.7, -1);
    EXPECT_EQ(v->synth.p[TS_P_RES], 0.7);
    v->setNodeParam("any", "NOT_A_PARAM", 0.7, -1);
    EXPECT_EQ(v->pendingParams.load(), 0u);
}

// The bend of one semitone gives 466.16 Hz; with the detune of 0.3 added it would be about 474.3.
// The unlimited gate length leaves the end of the note to the voice instead of the engine's own
// timer.
TEST(GraphVoiceEngine, PitchIgnoresUnisonDetune) {
    Voice v(tstest::engineDoc(15));
    tshost::AudioThreadScope audio;
    v->startNote(69, 1.0f, 0.0f);
    v->detune = 0.3f;
    v->setPitchBend(1.0f);
    EXPECT_NEAR(v->synth.freq, 440.0 * std::exp2(1.0 / 12.0), 1e-9);
    EXPECT_EQ(v->synth.gateLen, std::numeric_limits<int64_t>::max());
}

TEST(GraphVoiceEnvelope, BuiltInEnvelopeAttacksHoldsAndReleasesInATenthOfASecond) {
    Voice v(constDoc(false));
    tshost::AudioThreadScope audio;
    v->startNote(60, 1.0f, 0.0f);
    auto held = v.render(4410 + 1000);
    EXPECT_NEAR(held[2205], 0.5f, 0.01f);  // halfway through the 4410-sample attack
    EXPECT_NEAR(held[4409], 1.0f, 1e-3f);
    EXPECT_FLOAT_EQ(held[5000], 1.0f);
    EXPECT_TRUE(v->active);
    v->releaseTail(0.0f);
    EXPECT_TRUE(v->active);
    int tail = 0;
    // One sample at a time, so that the count shows the exact sample where the voice goes
    // inactive. The bound ends the loop if it never does.
    while (v->active && tail < 20000) {
        v.render(1, 1);
        ++tail;
    }
    EXPECT_NEAR(tail, 4800, 2);  // 0.1 s at 48 kHz
    EXPECT_TRUE(v->ended);
    EXPECT_EQ(v->note, -1);
}

// Quiet spans are counted from the release on: the voice survives 15 of them and ends with the
// 16th, here 1024 samples. A silent passage in a held note therefore does not cut the note off.
TEST(GraphVoiceEnvelope, OwnEnvelopeEndsAfterSixteenQuietSpansFollowingRelease) {
    Voice v(constDoc(true));
    tshost::AudioThreadScope audio;
    v->startNote(60, 1.0f, 0.0f);
    v.render(48000, 64);
    EXPECT_TRUE(v->active);  // a held note never ends by itself
    v->graphA.setParam("c", "value", 0.0, -1);
    v.render(64 * 300, 64);  // the level ramps down within 0.2 s
    EXPECT_TRUE(v->active);  // silence before the release does not count
    v->releaseTail(0.0f);
    EXPECT_TRUE(v->released);
    v.render(64 * 15, 64);
    EXPECT_TRUE(v->active);
    v.render(64, 64);
    EXPECT_FALSE(v->active);
    EXPECT_TRUE(v->ended);
}

// The fade-in gain at sample n is n/240, so sample 239 is just short of full and 240 is the first
// at the tone gain. The kill fade falls as (192 - n)/192: sample 96 is half of 0.5, and from 192
// on there is silence and the voice has ended.
TEST(GraphVoiceFades, FadeInStartsAtZeroAndKillFadeLastsFourMilliseconds) {
    Voice v(constDoc(true));
    tshost::AudioThreadScope audio;
    EXPECT_EQ(v->attackLen, 240);
    EXPECT_EQ(v->killLen, 192);
    v->toneGain = 0.5f;
    v->startNote(60, 1.0f, 0.0f);
    auto x = v.render(512);
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_FLOAT_EQ(x[239], 0.5f * 239.0f / 240.0f);
    EXPECT_FLOAT_EQ(x[240], 0.5f);

    v->startKillFade();
    v->releaseTail(0.0f);  // ignored while the fade runs
    EXPECT_FALSE(v->released);
    x = v.render(512);
    EXPECT_FLOAT_EQ(x[0], 0.5f);
    EXPECT_NEAR(x[96], 0.25f, 0.01f);
    EXPECT_GT(x[191], 0.0f);
    EXPECT_EQ(x[192], 0.0f);
    EXPECT_FALSE(v->active);
    EXPECT_TRUE(v->ended);
}

// Bend and detune are both in semitones and add to the note: 69 with a bend of 2 is 493.88 Hz, and
// with a detune of -0.14 alone 436.46 Hz. The second measurement continues the same note.
TEST(GraphVoicePitch, GraphVoiceSoundsAtNotePlusBendPlusDetune) {
    Voice v(tstest::voiceGraphDoc(true));
    tshost::AudioThreadScope audio;
    v->startNote(69, 1.0f, 2.0f);
    EXPECT_NEAR(zeroCrossingHz(v.render(24000)), 440.0 * std::exp2(2.0 / 12.0), 0.5);
    v->detune = -0.14f;
    v->setPitchBend(0.0f);
    EXPECT_NEAR(zeroCrossingHz(v.render(24000)), 440.0 * std::exp2(-0.14 / 12.0), 0.5);
}

// The note changes at once and the offset, old note minus new, starts at 60 - 72 = -12 and decays
// to zero. After 10 ms of a 100 ms time constant it is -12 x e^-0.1, about -10.86.
TEST(GraphVoicePitch, GlideMovesTowardTheNewNoteWithItsTimeConstant) {
    Voice v(tstest::voiceGraphDoc(true));
    tshost::AudioThreadScope audio;
    v->glideMs = 100.0f;
    v->startNote(60, 1.0f, 0.0f);
    v->moveTo(72);
    EXPECT_FLOAT_EQ(v->glideOffset, -12.0f);
    v.render(480, 480);
    EXPECT_NEAR(v->glideOffset, -12.0 * std::exp(-0.1), 0.01);
    // The offset has to become exactly zero, which a pure exponential would only approach; the
    // loop gives it up to 100 rounds of 0.1 s.
    for (int i = 0; i < 100 && v->glideOffset != 0.0f; ++i) v.render(4800, 480);
    EXPECT_EQ(v->glideOffset, 0.0f);
    EXPECT_NEAR(zeroCrossingHz(v.render(24000)), 440.0 * std::exp2(3.0 / 12.0), 0.5);
}

// The frequency is derived from note plus bend, so a NaN or infinite bend makes it unusable. Graph
// and engine voices must both stay idle instead of starting.
TEST(GraphVoicePitch, ANoteWithoutAFiniteFrequencyIsSkipped) {
    for (float bend : {NAN, INFINITY}) {
        Voice v(tstest::voiceGraphDoc(true));
        tshost::AudioThreadScope audio;
        v->startNote(60, 1.0f, bend);
        EXPECT_FALSE(v->active);
        EXPECT_EQ(v->note, -1);
        Voice e(tstest::engineDoc(15));
        e->startNote(60, 1.0f, bend);
        EXPECT_FALSE(e->active);
        EXPECT_EQ(e->synth.envStage, TS_ENV_IDLE);
    }
}

// The bend is set before any note exists, and the graph puts it out as its level. The first 480
// samples are thrown away, as they contain the 240-sample fade-in.
TEST(GraphVoiceMidi, PitchBendIsPublishedEvenOnAnIdleVoice) {
    Voice v(tstest::voiceGraphDoc(true, "pitchBend"));
    tshost::AudioThreadScope audio;
    v->setPitchBend(0.25f);
    v->startNote(60, 1.0f, 0.25f);
    v.render(480);
    float peak = 0.0f;
    for (float s : v.render(4800)) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.25f, 0.01f);
}

// The renderer has to go by the channel count of the buffer, as there is no second channel to
// write to here. The last sample lies well past the fade-in, so it shows the full level.
TEST(GraphVoiceOutput, AMonoBufferReceivesTheLeftChannel) {
    Voice v(constDoc(true));
    tshost::AudioThreadScope audio;
    v->startNote(60, 1.0f, 0.0f);
    tshost::AudioBuffer mono(1, kBlock);
    auto block = mono.block(kBlock);
    block.clear();
    v->renderInto(block, 0, kBlock);
    EXPECT_FLOAT_EQ(mono.channel(0)[kBlock - 1], 1.0f);
}

}  // namespace

namespace {

// With a prepared block of 64, the 1000 samples need 15 full pieces and one of 40. The last left
// sample and a middle right one show that the pieces reach the end of the span and both channels.
TEST(GraphVoiceOutput, ASpanLongerThanThePreparedBlockIsRenderedInPieces) {
    auto v = std::make_unique<tshost::GraphVoice>();
    tstest::registerVoiceTestOps(v->graphA.registry);
    std::string err;
    ASSERT_TRUE(v->load(constDoc(true), err)) << err;
    ASSERT_TRUE(v->prepare(kRate, 64, err)) << err;
    tshost::AudioThreadScope audio;
    v->startNote(60, 1.0f, 0.0f);
    tshost::AudioBuffer out(2, 1000);
    auto block = out.block(1000);
    block.clear();
    v->renderInto(block, 0, 1000);
    EXPECT_FLOAT_EQ(out.channel(0)[999], 1.0f);
    EXPECT_FLOAT_EQ(out.channel(1)[500], 1.0f);
}

}  // namespace
