// The instrument engine: plain, engine and split documents, their refusals,
// the post-effect graph and the rack meter.

#include <gtest/gtest.h>

#include <memory>

#include "instrument/instrument_engine.h"
#include "support/voice_test_ops.h"

namespace {

using tshost::InstrumentEngine;
using tshost::MidiEvent;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// The instrument block is what lets this document load as a voice. Its single node puts a constant
// 0.2 into buffer 1, the output terminal's source, so the expected peaks below are that level, or
// twice it after the effect graph.
const std::string kConstVoice =
    R"({"buffers":[0,1],"nodes":[{"id":"c","op":"mockConst","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],)"
    R"("params":{"value":0.2}}],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]},)"
    R"("instrument":{"graphHasOwnEnvelope":true}})";
// Reads the input terminal's buffer 0 and writes it to buffer 1 at gain 2. With no instrument
// block it is accepted as an effect part but refused as a plain document or as a voice part.
const std::string kDoubler =
    R"({"buffers":[0,1],"nodes":[{"id":"g","op":"mockGain","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],)"
    R"("outputs":[{"port":"out","bufferIdx":1}],"params":{"gain":2}}],)"
    R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})";

// Call load before prepare. The constructor can register the test ops with the voice graphs at
// once, but the effect graph does not exist until a document with an effect part has been loaded,
// so prepare registers its ops.
struct Engine {
    std::unique_ptr<InstrumentEngine> e = std::make_unique<InstrumentEngine>();
    std::string err;
    Engine() {
        for (auto& v : e->rack.voices) tstest::registerVoiceTestOps(v->graphA.registry);
    }
    bool load(const std::string& text) { return e->loadPcofText(text, err); }
    // Stops at the first failure and leaves the reason in err. preparedBlock is set last, once the
    // rack and any effect graph are ready for kBlock frames.
    bool prepare() {
        if (!e->rack.prepare(kRate, kBlock, err)) return false;
        if (e->fx) {
            tstest::registerVoiceTestOps(e->fx->registry);
            if (!e->fx->prepare(kRate, kBlock, err)) return false;
        }
        e->preparedBlock = kBlock;
        return true;
    }
    InstrumentEngine* operator->() { return e.get(); }
};

// Members is raw JSON text placed after the first member and a comma, so it must hold at least one
// complete member and no outer braces.
std::string split(const std::string& members) { return R"({"tsSplit":1,)" + members + "}"; }

TEST(InstrumentEngineDocs, RefusalsCarryTheirMessages) {
    const std::string notInstrument = kDoubler;
    struct Case {
        std::string text;
        std::string message;
    };
    // Messages are compared in full. A voice member that is a string counts as missing, and an
    // array holding the quoted word is still taken for a split document before being refused for
    // not being an object.
    const Case cases[] = {
        {notInstrument, "PCOF is not an instrument (no pcof.instrument block)"},
        {split(R"("voice":)" + notInstrument), "PCOF is not an instrument (no pcof.instrument block)"},
        {split(R"("fx":)" + kDoubler), "tsSplit doc missing voice pcof"},
        {split(R"("voice":"text")"), "tsSplit doc missing voice pcof"},
        {split(R"("voice":)" + kConstVoice + R"(,"fx":)" + kConstVoice), "fx pcof is instrument-typed"},
        {R"(["tsSplit",{"voice":{}}])", "tsSplit doc is not a JSON object"},
        {split(R"("voice":{"tsEngine":1,"engineId":99})"), "engine doc: engineId out of range"},
        {R"({"label":"tsSplit","nodes":[]})", "tsSplit doc missing voice pcof"},  // the quoted word anywhere
    };
    for (const auto& c : cases) {
        // A new engine for each case keeps an earlier message from satisfying a later check.
        Engine e;
        EXPECT_FALSE(e.load(c.text)) << c.text;
        EXPECT_EQ(e.err, c.message) << c.text;
    }
    Engine bad;
    EXPECT_FALSE(bad.load(R"({"tsSplit":)"));
    // Only the start is compared, because the rest is the JSON parser's own wording. rfind from
    // position 0 can match nowhere but at the start.
    EXPECT_EQ(bad.err.rfind("JSON parse: ", 0), 0u) << bad.err;
}

TEST(InstrumentEngineDocs, APlainDocumentGoesToEveryVoice) {
    Engine e;
    ASSERT_TRUE(e.load(kConstVoice)) << e.err;
    ASSERT_TRUE(e.prepare()) << e.err;
    EXPECT_FALSE(e->fx);
    for (auto& v : e->rack.voices) EXPECT_TRUE(v->graphA.isInstrument);
}

TEST(InstrumentEngineDocs, AnEngineDocumentAsVoicePartMakesEngineVoices) {
    Engine e;
    ASSERT_TRUE(e.load(split(R"("voice":)" + tstest::engineDoc(14) + R"(,"fx":)" + kDoubler))) << e.err;
    ASSERT_TRUE(e.prepare()) << e.err;
    for (auto& v : e->rack.voices) {
        EXPECT_TRUE(v->isEngine);
        EXPECT_EQ(v->engineId, 14);
    }
    EXPECT_FALSE(e->fxText.empty());
}

// Peak of the right channel over the second half of one block, which leaves out the note's onset:
// for n = 256, samples 128 to 255. n must not exceed the buffer's 1024 frames. Without noteOn, a
// key pressed in an earlier call on the same engine is still held and keeps sounding.
float renderPeak(Engine& e, int n, bool noteOn) {
    tshost::AudioBuffer out(2, 1024);
    tshost::MidiEventList midi;
    if (noteOn) midi.add(MidiEvent::make(0, 0x90, 0, 60, 100));
    auto block = out.block(n);
    e->render(block, midi);
    float peak = 0.0f;
    for (int i = n / 2; i < n; ++i) peak = std::max(peak, std::fabs(out.channel(1)[i]));
    return peak;
}

TEST(InstrumentEngineFx, TheEffectGraphProcessesTheRackSumInPlace) {
    Engine e;
    ASSERT_TRUE(e.load(split(R"("voice":)" + kConstVoice + R"(,"fx":)" + kDoubler + R"(,"rackTapKey":"rack")")))
        << e.err;
    ASSERT_TRUE(e.prepare()) << e.err;
    EXPECT_TRUE(e->rackTapKey.empty());  // the effect graph meters itself
    // The held key gives 0.2 from the rack, doubled to 0.4 by the effect graph. The next call
    // sends no note and renders 356 frames, more than preparedBlock, so the same key is heard at
    // 0.2.
    EXPECT_NEAR(renderPeak(e, kBlock, true), 0.4f, 1e-6f);
    // A block longer than the prepared size passes the rack's output unprocessed.
    EXPECT_NEAR(renderPeak(e, kBlock + 100, false), 0.2f, 1e-6f);
}

TEST(InstrumentEngineMeter, RackPeaksAreKeptUntilRead) {
    Engine e;
    ASSERT_TRUE(e.load(split(R"("voice":)" + kConstVoice + R"(,"rackTapKey":"rack")"))) << e.err;
    ASSERT_TRUE(e.prepare()) << e.err;
    EXPECT_EQ(e->rackTapKey, "rack");
    // Rendered only to fill the meter; the returned peak is not needed.
    renderPeak(e, kBlock, true);
    std::vector<tshost::GraphRuntime::MeterOut> meters;
    e->drainMeters(meters);
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(*meters[0].key, "rack");
    EXPECT_NEAR(meters[0].peakL, 0.2f, 1e-6f);
    EXPECT_NEAR(meters[0].peakR, 0.2f, 1e-6f);
    // The signal is not silent, yet the rack's entry leaves RMS at zero: it carries peaks only.
    EXPECT_EQ(meters[0].rmsL, 0.0f);
    e->drainMeters(meters);  // read again at once: the peaks were taken
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0].peakL, 0.0f);

    Engine untapped;
    // A tap key that is not a string does not stop the document from loading; it just leaves the
    // rack untapped. The vector still holds the first engine's entry here, so the empty result
    // also shows that drainMeters clears what it is given.
    ASSERT_TRUE(untapped.load(split(R"("voice":)" + kConstVoice + R"(,"rackTapKey":5)")));
    EXPECT_TRUE(untapped->rackTapKey.empty());
    untapped->drainMeters(meters);
    EXPECT_TRUE(meters.empty());
}

TEST(InstrumentEngineSamples, ASampleIsBoundToEveryVoiceGraphAndTheEffectGraph) {
    Engine e;
    ASSERT_TRUE(e.load(split(R"("voice":)" + kConstVoice + R"(,"fx":)" + kDoubler))) << e.err;
    ASSERT_TRUE(e.prepare()) << e.err;
    auto sample = std::make_shared<tshost::GraphRuntime::SampleBuf>();
    sample->left.assign(16, 0.5f);
    // The frame count is a separate field and has to agree with the 16 values assigned to the
    // channel.
    sample->frames = 16;
    // One node of each op per graph: 34 voice graphs and the effect graph.
    EXPECT_EQ(e->setSampleForOp("mockConst", sample), 34);
    // The return value counts the nodes bound. This op occurs once, in the effect graph, and the
    // op asked for next occurs in no graph, which gives 0.
    EXPECT_EQ(e->setSampleForOp("mockGain", sample), 1);
    EXPECT_EQ(e->setSampleForOp("grainEngine", sample), 0);
}

}  // namespace
