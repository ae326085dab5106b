// The voices' second sound: the dual engine of engine-document voices (the
// dual block reader, the rack's configuration and route setters, the
// destinations text, the hand-over to sounding and idle voices) and layer B
// of graph voices (mix, tune, cross-modulation scales, loading off the audio
// thread).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "instrument/graph_voice_rack.h"
#include "instrument/instrument_engine.h"
#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/mock_ops.h"
#include "support/signal_measure.h"
#include "support/voice_test_ops.h"

namespace {

using tshost::GraphVoice;
using tshost::GraphVoiceRack;
using tshost::MidiEvent;
using tshost::MidiEventList;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Engine 20 as a pure sine (RES 0, SUB 0) with a quick attack and full sustain.
std::string sineEngineDoc(const std::string& dual = "") {
    std::string doc = tstest::engineDoc(TS_ENG_DSF, R"({"TS_P_RES":0,"TS_P_SUB":0,"TS_P_ATTACK":0.001,"TS_P_SUSTAIN":1})");
    // The block is spliced in before the last character, so the document must end in its closing
    // brace with nothing after it. `dual` goes in as raw JSON and brings its own braces.
    if (!dual.empty()) doc.insert(doc.size() - 1, R"(,"dual":)" + dual);
    return doc;
}

// Calls the rack's render directly, block by block. The constructor loads the same document into
// every voice and then prepares the rack. Later settings, made through the rack or the engine,
// reach the voices at the start of a rendered block, which is why the tests often render an empty
// block before they look at a voice.
struct Rack {
    std::unique_ptr<tshost::InstrumentEngine> engine = std::make_unique<tshost::InstrumentEngine>();
    // Members initialise in declaration order, so `engine` has to stay above this reference into
    // it.
    GraphVoiceRack& rack = engine->rack;
    tshost::AudioBuffer out{2, kBlock};
    MidiEventList midi;

    explicit Rack(const std::string& doc, int channels = 2) : out(channels, kBlock) {
        std::string err;
        for (auto& v : rack.voices) {
            tstest::registerVoiceTestOps(v->graphA.registry);
            EXPECT_TRUE(v->load(doc, err)) << err;
        }
        EXPECT_TRUE(rack.prepare(kRate, kBlock, err)) << err;
    }
    GraphVoiceRack* operator->() { return &rack; }
    GraphVoice& voice(int i = 0) { return *rack.voices[static_cast<std::size_t>(i)]; }
    // One block; returns every channel, one after another.
    std::vector<std::vector<float>> block(std::initializer_list<MidiEvent> events = {}) {
        midi.clear();
        for (const auto& e : events) midi.add(e);
        auto b = out.block(kBlock);
        rack.render(b, midi);
        // The samples are copied out because the next call renders into the same `out` buffer; a
        // result stays valid while more blocks are rendered.
        std::vector<std::vector<float>> channels;
        for (int c = 0; c < b.numChannels; ++c) channels.emplace_back(b.channels[c], b.channels[c] + kBlock);
        return channels;
    }
    // Joins the first channel of `n` blocks into one signal of n * 512 samples. The events in
    // `first` go into the first block alone.
    std::vector<float> blocks(int n, std::initializer_list<MidiEvent> first = {}) {
        std::vector<float> left;
        for (int i = 0; i < n; ++i) {
            auto ch = block(i == 0 ? first : std::initializer_list<MidiEvent>{});
            left.insert(left.end(), ch[0].begin(), ch[0].end());
        }
        return left;
    }
    // Gives the first active voice in pool order, or null when all are idle. It identifies a note
    // only while a single voice is active, so tests with a second note either silence the first or
    // search by note number.
    GraphVoice* sounding() {
        for (auto& v : rack.voices)
            if (v->active) return v.get();
        return nullptr;
    }
};

MidiEvent on(int key, int vel = 127) { return MidiEvent::make(0, 0x90, 0, key, vel); }
MidiEvent off(int key) { return MidiEvent::make(0, 0x80, 0, key, 0); }

double zeroCrossingHz(const std::vector<float>& x, std::size_t from) {
    return tstest::zeroCrossingHz(x, kRate, from);
}

// ---------------------------------------------------------------- dual block

TEST(DualBlock, ReaderCases) {
    auto read = [](const std::string& text, ts_dual_cfg& cfg) {
        tshost::json::Value v;
        std::string err;
        EXPECT_TRUE(tshost::json::parse(text, v, err)) << err;
        return GraphVoice::parseDualBlock(&v, cfg);
    };
    ts_dual_cfg defaults;
    ts_dual_cfg_defaults(&defaults);
    struct Case {
        const char* text;
        bool result;
        int engineIdB;
    };
    // 27 is accepted and 28 refused, as are -1, a missing id and an array. Numbers are cut to
    // whole ones (4.9 gives 4), while strings and booleans are read as numbers. 4294967300 is 2^32
    // + 4, so its low 32 bits give 4.
    const Case cases[] = {
        {R"({"engineIdB":27})", true, 27},       {R"({"engineIdB":28})", false, -1},
        {R"({"engineIdB":-1})", false, -1},      {R"({"engineIdB":4.9})", true, 4},
        {R"({"engineIdB":"5"})", true, 5},       {R"({"engineIdB":true})", true, 1},
        {R"({"mode":3})", false, -1},            {R"([1,2])", false, -1},
        {R"({"engineIdB":"nan"})", false, -1},   {R"({"engineIdB":4294967300})", true, 4},  // low 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ts_dual_cfg cfg;
        EXPECT_EQ(read(c.text, cfg), c.result);
        EXPECT_EQ(cfg.engineIdB, c.engineIdB);
        // `cfg` starts uninitialised, so a refused block must still fill it with the defaults. The
        // comparison is by bytes, which covers every field and any padding between them.
        if (!c.result) {
            EXPECT_EQ(std::memcmp(&cfg, &defaults, sizeof cfg), 0);
        }
    }

    ts_dual_cfg cfg;
    ASSERT_TRUE(read(R"({"engineIdB":2,"mode":"3","bal":"nan","lvlA":"inf","lvlB":"-inf","panB":0.25,)"
                     R"("keyLoB":"7","muteB":true,"paramsB":{"TS_P_CUTOFF":0.3,"cutoff":0.9,"TS_P_RES":null}})",
                     cfg));
    EXPECT_EQ(cfg.mode, 3);
    EXPECT_DOUBLE_EQ(cfg.bal, 0.5);  // non-finite numbers give the fallback
    EXPECT_DOUBLE_EQ(cfg.lvlA, 1.0);
    EXPECT_DOUBLE_EQ(cfg.lvlB, 1.0);
    EXPECT_DOUBLE_EQ(cfg.panB, 0.25);
    EXPECT_EQ(cfg.keyLoB, 7);
    EXPECT_EQ(cfg.muteB, 1);
    EXPECT_EQ(cfg.paramsBSet, 1);
    // NaN marks a parameter the block left alone. The lower-case "cutoff" with 0.9 neither
    // overwrites the 0.3 nor lands in another slot, and a null for "TS_P_RES" leaves that slot
    // unset.
    for (int i = 0; i < TS_P_COUNT; ++i) {
        if (i == TS_P_CUTOFF)
            EXPECT_DOUBLE_EQ(cfg.paramsB[i], 0.3);
        else
            EXPECT_TRUE(std::isnan(cfg.paramsB[i])) << i;
    }
    // The flag in `cfg` is still 1 from the read above, so the 0 shows that an earlier result does
    // not leak into the next read.
    ASSERT_TRUE(read(R"({"engineIdB":2,"paramsB":{}})", cfg));
    EXPECT_EQ(cfg.paramsBSet, 0);

    // The entry 5 is not an object and gives a route that is off with a smoothing of 0. An object
    // without "smooth" gets 15 instead, even the empty one at index 3.
    ASSERT_TRUE(read(R"({"engineIdB":2,"routes":[5,{"src":1,"dst":100,"on":true},{},{},{"src":7,"on":1}]})", cfg));
    EXPECT_EQ(cfg.routes[0].on, 0);
    EXPECT_DOUBLE_EQ(cfg.routes[0].smooth, 0.0);
    EXPECT_EQ(cfg.routes[1].src, 1);
    EXPECT_EQ(cfg.routes[1].dst, 100);
    EXPECT_EQ(cfg.routes[1].on, 1);
    EXPECT_DOUBLE_EQ(cfg.routes[1].depth, 0.0);
    EXPECT_DOUBLE_EQ(cfg.routes[1].smooth, 15.0);
    EXPECT_DOUBLE_EQ(cfg.routes[3].smooth, 15.0);
    // The reader does not limit route values; the rack's setter, `setDualRoute`, does.
    ASSERT_TRUE(read(R"({"engineIdB":2,"routes":[{"src":99,"dst":-5,"on":1,"depth":7,"smooth":9000}]})", cfg));
    EXPECT_EQ(cfg.routes[0].src, 99);  // stored as read
    EXPECT_DOUBLE_EQ(cfg.routes[0].depth, 7.0);
    EXPECT_DOUBLE_EQ(cfg.routes[0].smooth, 9000.0);
}

TEST(DualBlock, EngineDocumentWithDualPlaysStereoAndMonoGetsTheSum) {
    // Both engines play the same sine, B an octave higher, and the pans put them on opposite
    // sides. Each channel then rests on one engine, so a missing engine would show as a silent
    // side.
    Rack stereo(sineEngineDoc(R"({"engineIdB":20,"octB":1,"bal":0.5,"panA":-1,"panB":1})"));
    EXPECT_TRUE(stereo.voice().dualOn);
    auto ch = stereo.block({on(57)});
    // The first block is dropped and the second kept. The mono rack below is also read at its
    // second block, so the two can be compared sample by sample.
    ch = stereo.block();
    double left = 0.0, right = 0.0;
    // Absolute values keep the two halves of the wave from cancelling. A sum above 1 over 512
    // samples is a mean of only about 0.002, so this asks for sound and not for a level.
    for (int i = 0; i < kBlock; ++i) left += std::fabs(ch[0][i]), right += std::fabs(ch[1][i]);
    EXPECT_GT(left, 1.0);
    EXPECT_GT(right, 1.0);

    Rack mono(sineEngineDoc(R"({"engineIdB":20,"octB":1,"bal":0.5,"panA":-1,"panB":1})"), 1);
    mono.block({on(57)});
    const auto sum = mono.block()[0];
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(sum[i], ch[0][i] + ch[1][i], 1e-6f) << i;

    Rack single(sineEngineDoc());
    EXPECT_FALSE(single.voice().dualOn);
}

// ---------------------------------------------------------------- rack setters

TEST(DualRack, KeySplitThroughSetDualConfigJsonWithAndWithoutWrapper) {
    // The split keys count from key 60: -1 means 59, the top key of engine A, and 0 means 60, the
    // lowest of engine B.
    for (const char* text : {R"({"dual":{"engineIdB":4,"mode":2,"keyHiA":-1,"keyLoB":0}})",
                             R"({"engineIdB":4,"mode":2,"keyHiA":-1,"keyLoB":0})"}) {
        SCOPED_TRACE(text);
        Rack r(sineEngineDoc());
        ASSERT_TRUE(r->setDualConfigJson(text));
        EXPECT_EQ(r->dualCfg.engineIdB, 4);
        r.block();
        EXPECT_TRUE(r.voice().dualOn);  // idle voices switch at the next block start
        r.block({on(59)});
        GraphVoice* below = r.sounding();
        ASSERT_NE(below, nullptr);
        EXPECT_EQ(below->dual.playA, 1);
        EXPECT_EQ(below->dual.playB, 0);
        // Controller 120 is All Sound Off. The two blocks after it give the voice time to end, so
        // that `sounding()` does not return the voice of key 59 once key 60 is played.
        r.block({off(59), MidiEvent::controller(0, 0, 120, 0)});
        r.blocks(2);
        r.block({on(60)});
        GraphVoice* above = r.sounding();
        ASSERT_NE(above, nullptr);
        EXPECT_EQ(above->dual.playA, 0);
        EXPECT_EQ(above->dual.playB, 1);
    }
}

TEST(DualRack, RefusedAndResettingTexts) {
    Rack r(sineEngineDoc());
    ASSERT_TRUE(r->setDualConfigJson(R"({"engineIdB":4})"));
    for (const char* bad : {"5", "{\"dual\":", "\"x\""}) {
        EXPECT_FALSE(r->setDualConfigJson(bad)) << bad;
        EXPECT_EQ(r->dualCfg.engineIdB, 4);
    }
    r.block();
    EXPECT_TRUE(r.voice().dualOn);
    // A well-formed object without an engine id is not refused: the setter answers true and resets
    // the configuration, which switches the dual engine off at the next block. The array "[]"
    // below resets it too.
    ASSERT_TRUE(r->setDualConfigJson(R"({"dual":{"mode":3}})"));
    EXPECT_EQ(r->dualCfg.engineIdB, -1);
    r.block();
    EXPECT_FALSE(r.voice().dualOn);
    ASSERT_TRUE(r->setDualConfigJson(R"({"engineIdB":4})"));
    ASSERT_TRUE(r->setDualConfigJson("[]"));
    ts_dual_cfg defaults;
    ts_dual_cfg_defaults(&defaults);
    EXPECT_EQ(std::memcmp(&r->dualCfg, &defaults, sizeof defaults), 0);
}

TEST(DualRack, HandOverReachesIdleSoundingDualAndSoundingSingleVoices) {
    Rack r(sineEngineDoc());
    r.block({on(57)});
    GraphVoice* single = r.sounding();
    ASSERT_NE(single, nullptr);
    ASSERT_TRUE(r->setDualConfigJson(R"({"engineIdB":20,"bal":0})"));
    r.block();
    EXPECT_FALSE(single->dualOn);  // a sounding single-engine voice changes at its next note
    EXPECT_TRUE(r.voice(1).dualOn);
    // Key 57 still sounds, so this note takes another voice, one that switched to dual while idle.
    // It is looked up by its note number because `sounding()` could return the first voice.
    r.block({on(64)});
    GraphVoice* dual = nullptr;
    for (auto& v : r->voices)
        if (v->active && v->note == 64) dual = v.get();
    ASSERT_NE(dual, nullptr);
    EXPECT_TRUE(dual->dualOn);
    EXPECT_FLOAT_EQ(dual->dual.gainTarget[TS_DUAL_BL], 0.0f);
    // A sounding dual voice regains: its targets move, its gains glide.
    ASSERT_TRUE(r->setDualConfigJson(R"({"engineIdB":20,"bal":1})"));
    EXPECT_FLOAT_EQ(dual->dual.gainTarget[TS_DUAL_BL], 0.0f);  // not before the next block
    r.block();
    EXPECT_NEAR(dual->dual.gainTarget[TS_DUAL_BL], 1.0f, 1e-6f);
    // The target has arrived, but the gain is still on its way: one block, about 10.7 ms, takes it
    // past the halfway mark.
    EXPECT_GT(dual->dual.gain[TS_DUAL_BL], 0.5f);
    EXPECT_EQ(std::memcmp(&dual->dualCfg, &r->dualCfg, sizeof r->dualCfg), 0);
}

TEST(DualRack, RoutesAndDestinationsText) {
    Rack graphs(tstest::voiceGraphDoc(true));
    const std::string text = graphs->dualDestsJson();
    EXPECT_EQ(text.rfind(R"({"engA":-1,"engB":-1,"dests":[{"eng":19,"id":100,"name":"FM","audio":1},)", 0), 0u) << text;
    EXPECT_NE(text.find(R"({"eng":-1,"id":99,"name":"A<>B","audio":0}],"routes":[)"), std::string::npos);
    std::size_t rows = 0;
    // Counts the destinations by their "eng" member. The closing quote in the pattern keeps "engA"
    // and "engB" at the head of the text from being counted.
    for (std::size_t at = text.find("\"eng\":"); at != std::string::npos; at = text.find("\"eng\":", at + 1)) ++rows;
    EXPECT_EQ(rows, 47u);

    Rack r(tstest::engineDoc(TS_ENG_FM6));
    EXPECT_FALSE(r->setDualRoute(4, 0, 1004, 0.5, 20, 1));
    EXPECT_FALSE(r->setDualRoute(0, 0, 1004, 0.5, 20, 1));  // no engine B yet
    ASSERT_TRUE(r->setDualConfigJson(R"({"engineIdB":0})"));
    ASSERT_TRUE(r->setDualRoute(0, 0, 1004, 0.5, 20, 1));
    // Values out of range are limited, not refused: the depth 2.0 becomes 1 and the smoothing 900
    // becomes 500.
    ASSERT_TRUE(r->setDualRoute(1, 1, 100, 2.0, 900, 1));
    r.block();
    for (auto& v : r->voices) {
        EXPECT_EQ(v->dualCfg.routes[0].dst, 1004);
        EXPECT_DOUBLE_EQ(v->dualCfg.routes[1].depth, 1.0);
        EXPECT_DOUBLE_EQ(v->dualCfg.routes[1].smooth, 500.0);
    }
    const std::string routed = r->dualDestsJson();
    EXPECT_EQ(routed.rfind(R"({"engA":19,"engB":0,)", 0), 0u);
    EXPECT_NE(routed.find(R"("routes":[{"src":0,"dst":1004,"on":1,"depth":0.500000,"smooth":20.000000},)"
                          R"({"src":1,"dst":100,"on":1,"depth":1.000000,"smooth":500.000000},)"),
              std::string::npos)
        << routed;
    // JSON has no NaN, so a "nan" in the text would make it unreadable to a strict parser.
    EXPECT_EQ(routed.find("nan"), std::string::npos);
}

// ---------------------------------------------------------------- layer B

// A layer that passes its input through: a node named with "__xmod_" marks it
// as taking graph A's output.
std::string passThroughLayer() {
    // Buffer 0 is the layer's input and buffer 1 its output, with a gain of 1 between them. No
    // node makes a sound of its own, so whatever is heard came in from outside the layer.
    return R"({"buffers":[0,1],"nodes":[{"id":"__xmod_in","op":"mockGain","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],)"
           R"("outputs":[{"port":"out","bufferIdx":1}],"params":{"gain":1}}],)"
           R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})";
}

// A layer with one cross-modulation scale node and a sine output.
std::string scaleLayer() {
    // The sine goes from buffer 1 through "__xmodp_3" into the output, buffer 2. The 3 in that id
    // picks the slot of `xmodScale`. No node reads the input terminal, buffer 0.
    return R"({"buffers":[0,1,2],"nodes":[{"id":"osc","op":"testSine","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{"freq":440}},)"
           R"({"id":"__xmodp_3","op":"mockGain","inputs":[{"port":"in","sources":[{"bufferIdx":1}]}],)"
           R"("outputs":[{"port":"out","bufferIdx":2}],"params":{"gain":1}}],)"
           R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]},)"
           R"("instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]}})";
}

TEST(LayerB, MixGains) {
    struct Case {
        double bal, lvlA, lvlB, panA, panB;
        // In the order A left, A right, B left, B right.
        float g[4];
    };
    // The balance has equal power: 0.5 gives cos(45 degrees) = 0.7071 to both layers. It is
    // limited to 0..1, so -1 silences B. Pan lowers the far side only: A at level 0.8 and pan 0.5
    // gives 0.8 * (1 - 0.5) = 0.4 on the left and 0.8 on the right. A level of 1e300 acts as 1000.
    const Case cases[] = {
        {0.5, 1, 1, 0, 0, {0.70710678f, 0.70710678f, 0.70710678f, 0.70710678f}},
        {-1, 0.8, 1, 0.5, 0, {0.4f, 0.8f, 0.0f, 0.0f}},
        {1, 1, 1, 0, 1, {0.0f, 0.0f, 0.0f, 1.0f}},
        {1, 1, 1, 0, 2, {0.0f, 0.0f, 0.0f, 1.0f}},  // a pan of 2 acts as 1
        {0, 1e300, 1, 0, 0, {1000.0f, 1000.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bal << " " << c.lvlA << " " << c.panA << " " << c.panB);
        float g[4];
        GraphVoiceRack::layerMixGains(c.bal, c.lvlA, c.lvlB, c.panA, c.panB, g);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(g[k], c.g[k], 1e-6f) << k;
    }
    Rack r(tstest::voiceGraphDoc(false));
    r->setLayerMix(0.5, 1, 1, 0, 0);
    r->setLayerMix(kNaN, std::numeric_limits<double>::infinity(), 1, 0, 0);  // keeps the values held
    EXPECT_DOUBLE_EQ(r->bal.load(), 0.5);
    EXPECT_DOUBLE_EQ(r->lvlA.load(), 1.0);
    // The voices are idle, so one block puts their gains on the new values with no glide left
    // over.
    r.block();
    for (auto& v : r->voices)
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(v->layerGain[k], 0.70710678f, 1e-6f);
}

TEST(LayerB, PitchFollowsTheLayerTune) {
    Rack r(tstest::voiceGraphDoc(false));
    std::string err;
    ASSERT_TRUE(r->setLayerB(tstest::voiceGraphDoc(false), &err)) << err;
    r->setLayerMix(1, 1, 1, 0, 0);  // layer B alone
    // One octave, 7 semitones and 50 cents add up to 19.5 semitones, so key 57 (220 Hz) should
    // sound at 220 * 2^(19.5 / 12), about 678.6 Hz.
    r.engine->setLayerTune(1, 7, 50);
    r.block();
    EXPECT_TRUE(r.voice().layerLoaded);
    const auto x = r.blocks(8, {on(57)});
    const double expected = 220.0 * std::exp2((12.0 + 7.0 + 0.5) / 12.0);
    // The error is taken in cents; 1 cent at this pitch is about 0.4 Hz. The first two blocks,
    // 1024 samples, are left out of the measurement.
    EXPECT_NEAR(1200.0 * std::log2(zeroCrossingHz(x, 1024) / expected), 0.0, 1.0);
}

TEST(LayerB, TuneIsClampedInTheVoicesButNotInTheRack) {
    Rack r(tstest::voiceGraphDoc(false));
    // The rack stores these values unchanged, and each voice limits its own copy: 5 octaves to 4,
    // -13 semitones to -12 and 150 cents to 100.
    r.engine->setLayerTune(5, -13, 150);
    r.block();
    EXPECT_EQ(r->octB.load(), 5);
    EXPECT_EQ(r->semiB.load(), -13);
    EXPECT_DOUBLE_EQ(r->centB.load(), 150.0);
    for (auto& v : r->voices) {
        EXPECT_EQ(v->octB, 4);
        EXPECT_EQ(v->semiB, -12);
        EXPECT_DOUBLE_EQ(v->centB, 100.0);
    }
    r.engine->setLayerTune(0, 0, kNaN);  // a non-finite cent value keeps the one held
    r.block();
    EXPECT_DOUBLE_EQ(r->centB.load(), 150.0);
    EXPECT_DOUBLE_EQ(r.voice().centB, 100.0);
}

TEST(LayerB, MixGlidesIn8MsWhileSounding) {
    Rack r(tstest::voiceGraphDoc(false));
    std::string err;
    ASSERT_TRUE(r->setLayerB(tstest::voiceGraphDoc(false), &err)) << err;
    r->setLayerMix(0, 1, 1, 0, 0);
    // The mix was set while the voices were idle, so the note starts with A at gain 1 and B at 0,
    // and the glide below is measured from those ends.
    r.block({on(57)});
    GraphVoice* v = r.sounding();
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->layerSounding);
    r->setLayerMix(1, 1, 1, 0, 0);
    r.block();  // the hand-over, then one 512-sample span of glide
    // Each sample closes 1 - exp(-1 / 384) of the remaining gap, 384 samples being 8 ms. After 512
    // samples the gap is exp(-512 / 384), about 0.264, so B has risen to about 0.736 and A has
    // fallen by as much. With both pans at 0 the two sides of a layer have equal gains, so one
    // side of each is enough.
    const double expected = 1.0 - std::pow(1.0 - (1.0 - std::exp(-1.0 / (0.008 * kRate))), kBlock);
    EXPECT_NEAR(v->layerGain[2], expected, 1e-3);
    EXPECT_NEAR(1.0 - v->layerGain[0], expected, 1e-3);
}

TEST(LayerB, ScaleNodesFollowThePitch) {
    Rack r(tstest::voiceGraphDoc(false));
    std::string err;
    ASSERT_TRUE(r->setLayerB(scaleLayer(), &err)) << err;
    r.block();
    EXPECT_FALSE(r.voice().layerTakesA);  // "__xmodp_" alone does not take graph A's output
    r.block({on(72)});
    GraphVoice* v = r.sounding();
    ASSERT_NE(v, nullptr);
    // Drops the lines logged by the load and the first note, so that only calls made from here on
    // are searched.
    tstest::callLog().clear();
    v->setLayerParam("__xmodp_3", "scale", 0.5, -1);
    EXPECT_DOUBLE_EQ(v->xmodScale[3].load(), 0.5);
    r.blocks(4);
    std::string last;
    for (const auto& line : tstest::callLog())
        if (line.rfind("set scale=", 0) == 0) last = line;
    // The slot keeps the raw 0.5 while the op receives it scaled by the pitch: key 72 is an octave
    // above key 60, so 0.5 * 2^(12 / 12) = 1.
    EXPECT_EQ(last, "set scale=1.000000");
    // A node number outside 0..7 (or one that overflows) is passed on unscaled and not remembered.
    v->setLayerParam("__xmodp_99999999999999999999", "scale", 0.25, -1);
    // An unset slot holds NaN. The long number must not wrap round or be cut into a valid slot, so
    // the slots other than 3 still have to be NaN.
    for (int n = 0; n < GraphVoice::kXmodScales; ++n) {
        if (n != 3) {
            EXPECT_TRUE(std::isnan(v->xmodScale[n].load())) << n;
        }
    }
}

TEST(LayerB, XmodLayerTakesGraphAsOutput) {
    Rack r(tstest::voiceGraphDoc(false));
    std::string err;
    ASSERT_TRUE(r->setLayerB(passThroughLayer(), &err)) << err;
    r->setLayerMix(1, 1, 1, 0, 0);  // only the layer is heard
    r.block();
    EXPECT_TRUE(r.voice().layerTakesA);
    // The layer has no oscillator and A's own gain is 0, so 440 Hz for key 69 can only be A's
    // signal passing through the layer.
    const auto x = r.blocks(6, {on(69)});
    EXPECT_NEAR(zeroCrossingHz(x, 2048), 440.0, 2.0);
}

TEST(LayerB, LoadedDuringANoteSoundsFromTheNextNote) {
    Rack r(tstest::voiceGraphDoc(false));
    r.block({on(57)});
    GraphVoice* v = r.sounding();
    ASSERT_NE(v, nullptr);
    std::string err;
    ASSERT_TRUE(r->setLayerB(tstest::voiceGraphDoc(false), &err)) << err;
    r.block();
    EXPECT_TRUE(v->layerLoaded);
    EXPECT_FALSE(v->layerSounding);
    r.block({MidiEvent::controller(0, 0, 120, 0)});
    r.blocks(2);
    r.block({on(59)});
    GraphVoice* next = r.sounding();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->layerSounding);
    r->collectRetiredLayers();
    // An empty text unloads layer B everywhere.
    ASSERT_TRUE(r->setLayerB("", &err));
    r.block();
    for (auto& voice : r->voices) EXPECT_FALSE(voice->layerLoaded);
}

TEST(LayerB, FailingLayerAnswersFalseWithTheMessageAndIsForgotten) {
    Rack r(tstest::voiceGraphDoc(false));
    std::string err;
    ASSERT_TRUE(r->setLayerB(tstest::voiceGraphDoc(false), &err));
    EXPECT_EQ(r->layerPcof, tstest::voiceGraphDoc(false));
    // The text breaks off after a colon and cannot be parsed. The failure empties `layerPcof`
    // instead of keeping the text of the layer that loaded before.
    EXPECT_FALSE(r->setLayerB("{\"nodes\":", &err));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(r->layerPcof.empty());
}

// ---------------------------------------------------------------- layer B and the loaded sample

// A layer that plays grains of the bound sample (and is silent without one).
std::string grainLayer() {
    return R"({"buffers":[0,1],"nodes":[{"id":"g","op":"grainEngine","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],)"
           R"("params":{"bufSec":1,"density":16,"sizeMs":30}}],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]}})";
}

std::shared_ptr<const tshost::GraphRuntime::SampleBuf> constantSample(float value) {
    // One second at 48 kHz with the same value throughout. Wherever a grain reads, it finds that
    // value, so the expected level follows from `value`.
    auto s = std::make_shared<tshost::GraphRuntime::SampleBuf>();
    s->left.assign(48000, value);
    s->right.assign(48000, value);
    s->frames = 48000;
    s->stereo = true;
    s->sampleRate = kRate;
    s->finalizeMips();
    return s;
}

// Whenever the sample is bound (before the layer is made, while the layer
// waits for its swap at the next block, or after the swap), every voice's
// layer holds it and a note plays its grains; without one the layer is silent.
TEST(LayerBSample, TheLayerPlaysTheSampleWhetherBoundBeforeOrAfterItWasMadeOrSwappedIn) {
    enum class Bind { None, BeforeTheLayer, WhileItWaitsForItsSwap, AfterTheSwap };
    for (Bind when : {Bind::None, Bind::BeforeTheLayer, Bind::WhileItWaitsForItsSwap, Bind::AfterTheSwap}) {
        SCOPED_TRACE(static_cast<int>(when));
        Rack r(tstest::voiceGraphDoc(false));
        r->setLayerMix(1, 0, 1, 0, 0);  // layer B alone
        const auto sample = constantSample(0.5f);
        const auto bind = [&] { r.engine->setSampleForOp("grainEngine", sample); };
        if (when == Bind::BeforeTheLayer) bind();
        std::string err;
        ASSERT_TRUE(r->setLayerB(grainLayer(), &err)) << err;
        if (when == Bind::WhileItWaitsForItsSwap) bind();
        r.block();
        // No block runs between this bind and the count below, so the bind itself has to reach
        // layers that are already swapped in.
        if (when == Bind::AfterTheSwap) bind();
        int holding = 0;
        // `layerLoaded` is tested first, so `layerB` is not followed in a voice without a layer.
        // Pointers are compared, so an equal copy of the sample would not count.
        for (auto& v : r->voices) holding += v->layerLoaded && v->layerB->boundSample("grainEngine") == sample;
        EXPECT_EQ(holding, when == Bind::None ? 0 : GraphVoiceRack::kVoices);
        const std::vector<float> played = r.blocks(8, {on(60)});
        if (when == Bind::None)
            EXPECT_EQ(tstest::peakAbs(played), 0.0);
        else
            EXPECT_NEAR(tstest::rmsDb(played), tstest::toDb(0.5), 3.0);  // grains at the sample's level
    }
}

// A replaced sample leaves the layers as it leaves graph A: the collection
// that follows the replacements frees it from both. (A runtime records a
// bound sample whether or not it has a node of that op, so these layers need
// no grains.)
TEST(LayerBSample, AReplacedSampleIsFreedFromTheLayersToo) {
    Rack r(tstest::voiceGraphDoc(false));
    std::string err;
    ASSERT_TRUE(r->setLayerB(tstest::voiceGraphDoc(false), &err)) << err;
    r.block();
    auto sample = constantSample(0.5f);
    r.engine->setSampleForOp("grainEngine", sample);
    // The weak pointer watches the first sample without owning it. Once the test's own pointer is
    // reset, `expired()` tells whether the graphs have let go of it.
    const std::weak_ptr<const tshost::GraphRuntime::SampleBuf> first = sample;
    sample.reset();
    for (int i = 0; i < 20; ++i) {
        r.engine->setSampleForOp("grainEngine", constantSample(0.1f));
        r.block();
    }
    // Graph A's retired samples are collected on their own first. The sample outlives that, which
    // shows the layers to be separate owners until `collectRetiredLayers` runs.
    for (auto& v : r->voices) v->graphA.collectRetiredSamples();
    EXPECT_FALSE(first.expired());  // the layers still hold it
    r->collectRetiredLayers();
    EXPECT_TRUE(first.expired());
}

// The graphs a new layer set replaces: a render that may wait (offline)
// frees them at the swap; in real time the message thread frees them.
TEST(LayerBSample, AnOfflineSwapFreesTheReplacedLayersAtOnce) {
    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "real time");
        Rack r(tstest::voiceGraphDoc(false));
        const auto sample = constantSample(0.5f);
        r.engine->setSampleForOp("grainEngine", sample);
        std::string err;
        ASSERT_TRUE(r->setLayerB(tstest::voiceGraphDoc(false), &err)) << err;
        r.block();
        const long graphs = GraphVoiceRack::kVoices;
        ASSERT_EQ(sample.use_count(), 1 + 2 * graphs);  // graph A and layer B of every voice
        ASSERT_TRUE(r->setLayerB("", &err));
        {
            // The argument says whether this render may wait, which decides who frees the old
            // layers: the swap in this block, or the collection below.
            const tshost::AudioThreadScope rendering(offline);
            r.block();
        }
        EXPECT_FALSE(r.voice().layerLoaded);
        // Offline, the test's own reference and one per voice for graph A are left. In real time
        // both references per voice remain until the collection, although the voices no longer
        // have a layer.
        EXPECT_EQ(sample.use_count(), 1 + (offline ? 1 : 2) * graphs);
        r->collectRetiredLayers();
        EXPECT_EQ(sample.use_count(), 1 + graphs);
    }
}

// ---------------------------------------------------------------- realtime

TEST(VoiceLayersRealtime, DualAndLayerRacksRenderRandomMidiWithoutAllocationOrNaN) {
    for (bool dual : {true, false}) {
        SCOPED_TRACE(dual ? "dual engine" : "layer B");
        Rack r(dual ? sineEngineDoc(R"({"engineIdB":19,"octB":1,"mode":6,"routes":[{"src":0,"dst":1100,"on":1,"depth":0.5}]})")
                    : tstest::voiceGraphDoc(true, "velocity"));
        std::string err;
        if (!dual) {
            ASSERT_TRUE(r->setLayerB(tstest::voiceGraphDoc(false), &err)) << err;
            r->setLayerMix(0.3, 1, 0.8, -0.2, 0.4);
        }
        // The voices take up the configuration and the layer in this block, before the counting
        // starts, so the work of the hand-over is not counted.
        r.block();
        // The fixed seed makes each run play the same events. Unsigned arithmetic wraps at 32
        // bits, and the low 8 bits are dropped because they repeat soonest in this kind of
        // generator.
        uint32_t rng = 777;
        auto next = [&rng](int range) {
            rng = rng * 1664525u + 1013904223u;
            return static_cast<int>((rng >> 8) % static_cast<uint32_t>(range));
        };
        long nonFinite = 0;
        tstest::resetCountedAllocations();
        for (int b = 0; b < 400; ++b) {
            r.midi.clear();
            for (int e = 0; e < 6; ++e) {
                const int t = next(kBlock), key = 30 + next(60);
                // Two of the four outcomes start a note and one ends a random key, so more notes
                // start than end and the voices stay under pressure.
                switch (next(4)) {
                    case 0:
                    // The velocity runs from 1 to 127; a note-on with velocity 0 would mean a
                    // note-off.
                    case 1: r.midi.add(MidiEvent::make(t, 0x90, 0, key, 1 + next(127))); break;
                    case 2: r.midi.add(MidiEvent::make(t, 0x80, 0, key, 0)); break;
                    case 3: r.midi.add(MidiEvent::pitchWheel(t, 0, next(16384))); break;
                }
            }
            auto block = r.out.block(kBlock);
            {
                // Only the render is inside the counting scope; filling `midi` and checking the
                // output are outside it and may allocate.
                tstest::CountAllocations counting;
                r->render(block, r.midi);
            }
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i) nonFinite += std::isfinite(block.channels[c][i]) ? 0 : 1;
        }
        EXPECT_EQ(tstest::countedAllocations(), 0);
        EXPECT_EQ(nonFinite, 0);
    }
}

}  // namespace
