// Engine builds, the crossfade between engines, retirement and the ways a
// pushed document reaches the running engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/processor/param_only_update.h"
#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"

namespace {

using namespace tstest::processor;
using tshost::InstrumentProcessor;

constexpr double kRate = 48000.0;
constexpr int kFade = InstrumentProcessor::kFadeSamples;
// Parameter moves glide with a 12 ms time constant: 200 ms settles them to 1e-7.
constexpr int kSettle = 9600;

class EngineSwap : public testing::Test, protected ProcessorRig {
protected:
    void prepare(int maxBlock = 512) { ProcessorRig::prepare(kRate, maxBlock); }

    // Ticks the retirement timer as the message thread would.
    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) p.timerTick();
    }
};

TEST_F(EngineSwap, PrepareRefusesUnusableSampleRatesAndBlockSizes) {
    for (double rate : {0.0, -48000.0, std::nan(""), HUGE_VAL}) {
        EXPECT_FALSE(p.prepare(rate, 256, 2));
        EXPECT_EQ(p.sampleRate(), 0.0) << rate;
    }
    EXPECT_FALSE(p.prepare(48000.0, 0, 2));
    EXPECT_EQ(p.sampleRate(), 0.0);
    EXPECT_TRUE(p.prepare(48000.0, 256, 2));
    EXPECT_EQ(p.sampleRate(), 48000.0);
    EXPECT_FALSE(p.prepare(std::nan(""), 256, 2));
    EXPECT_EQ(p.sampleRate(), 48000.0);
}

TEST_F(EngineSwap, APushBeforePrepareIsStoredWhenAJsonObjectAndBuiltByPrepare) {
    EXPECT_FALSE(p.loadPcofText("not even JSON"));
    EXPECT_EQ(p.lastBuildError().rfind("JSON parse: ", 0), 0u) << p.lastBuildError();
    EXPECT_TRUE(p.storedDocument().empty());
    EXPECT_TRUE(p.loadPcofText(constEngine("a", 0.5)));
    EXPECT_EQ(p.currentEngine(), nullptr);
    EXPECT_EQ(p.storedDocument(), constEngine("a", 0.5));
    prepare();
    EXPECT_NE(p.currentEngine(), nullptr);
}

class FirstFade : public EngineSwap, public testing::WithParamInterface<int> {};

TEST_P(FirstFade, FirstEngineFadesInLinearlyFromSilence) {
    const int block = GetParam();
    prepare(block);
    p.loadPcofText(constEngine("a", 0.5));
    const std::vector<float> out = left(2 * kFade, block);
    for (int m : {0, 1, 512, 1024, 2047})
        EXPECT_NEAR(out[m], 0.5f * static_cast<float>(m) / kFade, 1e-6f) << "sample " << m;
    EXPECT_FLOAT_EQ(out[kFade], 0.5f);
    EXPECT_FLOAT_EQ(out[2 * kFade - 1], 0.5f);
    EXPECT_EQ(p.fadeSamplesLeft(), 0);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, FirstFade, testing::Values(100, 512, 4096));

class SecondFade : public EngineSwap, public testing::WithParamInterface<int> {};

TEST_P(SecondFade, SecondEngineCrossfadesWithEqualPowerGains) {
    const int block = GetParam();
    p.loadPcofText(constEngine("a", 0.5));
    prepare(block);
    left(2 * kFade, block);
    ASSERT_TRUE(p.loadPcofText(constEngine("b", 0.25)));
    const std::vector<float> out = left(2 * kFade, block);
    EXPECT_NEAR(out[0], 0.5f, 1e-6f);  // all old engine
    const float diagonal = std::sin(static_cast<float>(M_PI / 4));
    EXPECT_NEAR(out[1024], 0.75f * diagonal, 1e-5f);
    for (int m : {256, 1500, 2047}) {
        const double t = (1.0 - (kFade - m) / double(kFade)) * M_PI / 2;
        EXPECT_NEAR(out[m], 0.25 * std::sin(t) + 0.5 * std::cos(t), 1e-5) << "sample " << m;
    }
    EXPECT_FLOAT_EQ(out[kFade], 0.25f);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SecondFade, testing::Values(100, 512, 4096));

TEST_F(EngineSwap, APublishDuringAFadeRestartsItFromTheCurrentEngine) {
    prepare();
    p.loadPcofText(constEngine("a", 0.5));
    left(2 * kFade);
    p.loadPcofText(constEngine("b", 0.25));
    left(1024);
    p.loadPcofText(constEngine("c", -0.25));
    const std::vector<float> out = left(2 * kFade);
    EXPECT_NEAR(out[0], 0.25f, 1e-6f);  // the engine that was current, not the older one
    EXPECT_FLOAT_EQ(out[kFade], -0.25f);
}

TEST_F(EngineSwap, IdenticalPushBuildsNothing) {
    prepare();
    p.loadPcofText(constEngine("a", 0.5));
    left(2 * kFade);
    const auto* running = p.currentEngine();
    EXPECT_TRUE(p.loadPcofText(constEngine("a", 0.5)));
    EXPECT_EQ(p.currentEngine(), running);
    EXPECT_EQ(p.fadeSamplesLeft(), 0);
}

TEST_F(EngineSwap, ValueOnlyPushIsAppliedInPlace) {
    prepare();
    p.loadPcofText(constEngine("a", 0.5));
    left(2 * kFade);
    const auto* running = p.currentEngine();
    EXPECT_TRUE(p.loadPcofText(constEngine("a", 0.125)));
    EXPECT_EQ(p.currentEngine(), running);
    EXPECT_EQ(p.fadeSamplesLeft(), 0);
    EXPECT_EQ(p.storedDocument(), constEngine("a", 0.125));
    EXPECT_NEAR(left(kSettle).back(), 0.125f, 1e-4f);
}

TEST_F(EngineSwap, ShapeChangesForceABuild) {
    prepare();
    const std::string base = constEngine("a", 0.5);
    p.loadPcofText(base);
    left(2 * kFade);
    // Another node id, a plain document instead of a split one, an added "fx" member.
    for (const std::string& text : {constEngine("z", 0.5), silentVoice(),
                                    split(silentVoice(), constFx("a", 0.5), R"(,"note":1)")}) {
        const auto* before = p.currentEngine();
        ASSERT_TRUE(p.loadPcofText(text)) << p.lastBuildError();
        EXPECT_NE(p.currentEngine(), before) << text;
        left(2 * kFade);
    }
}

TEST_F(EngineSwap, SameShapeComparesEverythingButParameterValues) {
    using tshost::json::Value;
    auto parse = [](const std::string& text) {
        Value v;
        std::string error;
        EXPECT_TRUE(tshost::json::parse(text, v, error)) << error;
        return v;
    };
    const Value a = parse(R"({"nodes":[{"id":"n","op":"gain","params":{"gainDb":1,"mode":"x"},"paramSet":[1,2]}],"t":1})");
    EXPECT_TRUE(tshost::samePcofShape(a, parse(R"({"nodes":[{"id":"n","op":"gain","params":{"gainDb":7,"mode":"y"},"paramSet":[{"k":"q"},3]}],"t":1})")));
    EXPECT_FALSE(tshost::samePcofShape(a, parse(R"({"nodes":[{"id":"n","op":"gain","params":{"mode":"x","gainDb":1},"paramSet":[1,2]}],"t":1})")));
    EXPECT_FALSE(tshost::samePcofShape(a, parse(R"({"nodes":[{"id":"n","op":"mix","params":{"gainDb":1,"mode":"x"},"paramSet":[1,2]}],"t":1})")));
    EXPECT_FALSE(tshost::samePcofShape(a, parse(R"({"nodes":[{"id":"n","op":"gain","params":{"gainDb":1,"mode":"x"},"paramSet":[1]}],"t":1})")));
    EXPECT_FALSE(tshost::samePcofShape(a, parse(R"({"nodes":[{"id":"n","op":"gain","params":{"gainDb":1,"mode":"x"},"paramSet":[1,2]}],"t":2})")));
}

TEST_F(EngineSwap, ChangedTextParameterForcesABuild) {
    prepare();
    const std::string withMode = R"(,"mode":"soft"}})";
    std::string a = constEngine("a", 0.5), b = a;
    a.replace(a.find("}}"), 2, withMode);
    b.replace(b.find("}}"), 2, R"(,"mode":"hard"}})");
    ASSERT_TRUE(p.loadPcofText(a)) << p.lastBuildError();
    left(2 * kFade);
    const auto* running = p.currentEngine();
    std::string sameMode = a;
    sameMode.replace(sameMode.find("0.500000"), 8, "0.300000");
    EXPECT_TRUE(p.loadPcofText(sameMode));
    EXPECT_EQ(p.currentEngine(), running);
    EXPECT_TRUE(p.loadPcofText(b));
    EXPECT_NE(p.currentEngine(), running);
}

TEST_F(EngineSwap, FailingDocumentsAnswerWithTheLoaderMessageAndChangeNothing) {
    prepare();
    const std::string good = constEngine("a", 0.5);
    p.loadPcofText(good);
    const auto* running = p.currentEngine();
    struct Case {
        std::string text;
        std::string messageStart;
    };
    const Case cases[] = {
        {"{", "JSON parse: "},
        {split(silentVoice(), R"({"buffers":[0,1],"nodes":[{"id":"x","op":"noSuchOp","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{}}],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})"),
         "no kernel registered for op 'noSuchOp'"},
        {split(silentVoice(), silentVoice()), "fx pcof is instrument-typed"},
    };
    for (const Case& c : cases) {
        for (int attempt = 0; attempt < 2; ++attempt) {  // not stored: the same push is tried again
            EXPECT_FALSE(p.loadPcofText(c.text));
            EXPECT_EQ(p.lastBuildError().rfind(c.messageStart, 0), 0u) << p.lastBuildError();
        }
        EXPECT_EQ(p.currentEngine(), running);
        EXPECT_EQ(p.storedDocument(), good);
    }
}

TEST_F(EngineSwap, LatencyIsTheFirstVoiceGraphPlusThePostEffectGraph) {
    prepare();
    ASSERT_TRUE(p.loadPcofText(split(inputVoice(true), delayFx()))) << p.lastBuildError();
    EXPECT_EQ(host.latency, 2);
    ASSERT_TRUE(p.loadPcofText(split(inputVoice(false), delayFx()))) << p.lastBuildError();
    EXPECT_EQ(host.latency, 1);
    ASSERT_TRUE(p.loadPcofText(inputVoice(true))) << p.lastBuildError();
    EXPECT_EQ(host.latency, 1);
}

// A replaced engine goes as soon as no block can render it: at once when no
// block ever did, else once the fade from it has ended, at the next publish
// or tick (never on the audio thread).
TEST_F(EngineSwap, ReplacedEnginesGoOnceNoBlockCanRenderThem) {
    prepare();
    p.loadPcofText(constEngine("a", 0.5));
    p.loadPcofText(constEngine("b", 0.25));
    p.loadPcofText(constEngine("c", 0.125));
    EXPECT_EQ(p.retiredEngineCount(), 0) << "a and b never played";
    left(512);
    p.loadPcofText(constEngine("d", 0.5));
    EXPECT_EQ(p.retiredEngineCount(), 1) << "c fades out";
    left(2 * kFade);
    EXPECT_EQ(p.retiredEngineCount(), 1) << "the audio thread frees nothing";
    tick();
    EXPECT_EQ(p.retiredEngineCount(), 0);
}

// Pushed again before a block played it, an engine is never heard: the fade
// runs from the engine that played, and the one skipped is gone at once.
TEST_F(EngineSwap, AnEngineReplacedBeforeItPlayedIsSkippedByTheFade) {
    prepare();
    p.loadPcofText(constEngine("a", 0.5));
    left(2 * kFade);
    p.loadPcofText(constEngine("b", 0.25));
    p.loadPcofText(constEngine("c", -0.25));
    EXPECT_EQ(p.retiredEngineCount(), 1) << "a fades out, b is gone";
    const std::vector<float> out = left(2 * kFade);
    EXPECT_NEAR(out[0], 0.5f, 1e-6f);
    for (int m : {256, 1024, 2047}) {
        const double t = (1.0 - (kFade - m) / double(kFade)) * M_PI / 2;
        EXPECT_NEAR(out[m], -0.25 * std::sin(t) + 0.5 * std::cos(t), 1e-5) << "sample " << m;
    }
    EXPECT_FLOAT_EQ(out[kFade], -0.25f);
}

// A swap at every tick (a size that keeps growing) never keeps more than the
// engine fading out besides the running one.
TEST_F(EngineSwap, SwapsAtEveryTickKeepAtMostTheFadingEngine) {
    prepare();
    for (int i = 0; i < 20; ++i) {
        p.loadPcofText(constEngine(i % 2 ? "a" : "b", 0.5 / (i + 1)));
        left(512);
        tick();
        EXPECT_LE(p.retiredEngineCount(), 1) << "swap " << i;
    }
}

// The host prepares with no block running: what a re-prepare replaces goes
// at once, with no tick.
TEST_F(EngineSwap, EnginesReplacedByPreparesGoAtOnce) {
    p.loadPcofText(constEngine("a", 0.5));
    for (int i = 0; i < 5; ++i) {
        prepare();
        EXPECT_EQ(p.retiredEngineCount(), 0) << "prepare " << i;
        EXPECT_NE(p.currentEngine(), nullptr);
    }
}

TEST_F(EngineSwap, OversizedBlocksAreSilentAndDoNotAdvanceTheFade) {
    prepare(256);
    p.loadPcofText(constEngine("a", 0.5));
    const std::vector<float> out = left(512, 512);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
    EXPECT_EQ(p.fadeSamplesLeft(), kFade);
}

TEST_F(EngineSwap, OverlayIsReappliedByARebuildFromState) {
    prepare();
    p.loadPcofText(constEngine("a", 0.5));
    left(2 * kFade);
    p.setNodeParam("a", "value", 0.2, 0);
    const auto live = render(kSettle);
    EXPECT_NEAR(live[0].back(), 0.2f, 1e-4f);
    EXPECT_NEAR(live[1].back(), 0.5f, 1e-4f);
    ASSERT_GT(p.currentEngine()->fx->renderedBlocks(), 0);
    prepare();  // rebuilds from the stored document plus the overlay
    EXPECT_EQ(p.currentEngine()->fx->renderedBlocks(), 0) << "a new engine (it may sit where the old one was)";
    const auto rebuilt = render(kSettle);
    EXPECT_NEAR(rebuilt[0].back(), 0.2f, 1e-4f);
    EXPECT_NEAR(rebuilt[1].back(), 0.5f, 1e-4f);

    p.loadPcofText(constEngine("a", 0.3));  // an accepted push empties the overlay
    EXPECT_TRUE(p.overlay().empty());
}

// A page move on every channel reaches each channel, so it replaces the
// moves of single channels of that parameter: a rebuild plays what played.
// Moves on one channel after it are kept beside it.
TEST_F(EngineSwap, AMoveOnEveryChannelReplacesTheChannelsOwnMovesInTheOverlay) {
    prepare();
    p.loadPcofText(constEngine("a", 0.5));
    p.setNodeParam("a", "value", 0.2, 0);
    p.setNodeParam("a", "value", 0.1, 1);
    p.setNodeParam("a", "value", 0.3, -1);
    p.setNodeParam("a", "value", 0.4, 1);
    EXPECT_EQ(p.overlay().size(), 2u);
    const auto live = render(kSettle);
    prepare();
    const auto rebuilt = render(kSettle);
    for (const auto& out : {live, rebuilt}) {
        EXPECT_NEAR(out[0].back(), 0.3f, 1e-4f);
        EXPECT_NEAR(out[1].back(), 0.4f, 1e-4f);
    }
}

TEST_F(EngineSwap, AutomationReachesItsTargetAtTheNextBlock) {
    prepare();
    p.loadPcofText(constEngine("a", 0.5));
    left(2 * kFade);
    p.setAutoMapJson(R"([{"slot":3,"targets":[{"node":"a","param":"value","lo":0,"hi":0.5}]}])");
    host.move(3, 0.25f);
    host.move(3, 0.5f);
    EXPECT_NEAR(left(kSettle).back(), 0.25f, 1e-4f);
}

TEST_F(EngineSwap, TelemetryAnswersFollowTheEngine) {
    prepare();
    EXPECT_EQ(p.drainMetersJson(), "");
    EXPECT_EQ(p.spectrumJson("x"), "");
    EXPECT_EQ(p.grainTelemetryJson(), "");
    p.loadPcofText(split(silentVoice(), "", R"(,"rackTapKey":"rack")"));
    left(512);
    EXPECT_EQ(p.drainMetersJson(), R"({"rack":[0,0,0,0,0,0]})");
    EXPECT_EQ(p.spectrumJson("rack"), "");
    EXPECT_EQ(p.grainTelemetryJson(), "");
}

// ------------------------------------------------------------------ the swap's own bookkeeping

// An engine that counts the live ones, with memory a block writes to (so
// that a block rendering a freed engine is a use after free the address
// sanitizer reports). Blocks are driven by hand, one at a time.
struct Counted {
    static inline int alive = 0;
    std::vector<float> state = std::vector<float>(64);
    Counted() { ++alive; }
    ~Counted() { --alive; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

class SwapBookkeeping : public testing::Test {
protected:
    using Swap = tshost::EngineSwap<Counted>;
    static constexpr auto kLaw = tshost::FadeLaw::EqualPower;

    void SetUp() override { Counted::alive = 0; }
    void publish() { swap.publish(std::make_unique<Counted>(), kLaw, kLaw); }
    // A whole block that leaves the fade where it was.
    void block() {
        const Swap::Block b = swap.beginBlock();
        swap.endBlock(b, b.fade.left);
    }

    Swap swap;
};

// An engine unlinked while a block runs may be rendered by that block: it
// stays until the block has ended, and goes at the next collect.
TEST_F(SwapBookkeeping, AnEngineUnlinkedDuringABlockOutlivesThatBlock) {
    publish();
    block();
    publish();  // the first fades out
    const Swap::Block running = swap.beginBlock();
    ASSERT_NE(running.fading, nullptr);
    publish();  // the second, which this block plays, fades out; the first is unlinked
    EXPECT_EQ(Counted::alive, 3);
    swap.collect();
    EXPECT_EQ(Counted::alive, 3) << "the block may still render the first";
    swap.endBlock(running, running.fade.left);
    swap.collect();
    EXPECT_EQ(Counted::alive, 2);
}

// Engines published and replaced with no block between go at once, however
// many: only the running engine and the one that played stay.
TEST_F(SwapBookkeeping, EnginesNoBlockReadGoAtOnce) {
    publish();
    block();
    for (int i = 0; i < 8; ++i) publish();
    EXPECT_EQ(Counted::alive, 2);
    EXPECT_EQ(swap.retiredCount(), 1);
    swap.restart(nullptr);
    EXPECT_EQ(Counted::alive, 0);
}

// A block stores its fade back only when no swap came while it ran, even one
// whose fade looks the same.
TEST_F(SwapBookkeeping, ABlockNeverStoresItsFadeOverALaterSwaps) {
    publish();
    const Swap::Block first = swap.beginBlock();
    publish();
    swap.endBlock(first, first.fade.left - 512);
    EXPECT_EQ(swap.fadeSamplesLeft(), Swap::kFadeSamples);
}

// Before a build, settle() waits for the end of a block that may still render
// a replaced engine, so that it is gone before the new one is made.
TEST_F(SwapBookkeeping, SettleWaitsOutTheBlockThatMayRenderAReplacedEngine) {
    publish();
    block();
    publish();
    const Swap::Block running = swap.beginBlock();
    publish();
    ASSERT_EQ(Counted::alive, 3);
    std::atomic<bool> ended{false};
    std::thread audio([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = true;
        swap.endBlock(running, running.fade.left);
    });
    swap.settle();
    EXPECT_TRUE(ended);
    EXPECT_EQ(Counted::alive, 2);
    audio.join();
}

// An audio thread renders block after block while engines are published as
// fast as the message thread can, each after the settle() a build begins
// with: no block renders a freed engine, and at most three are ever alive.
TEST_F(SwapBookkeeping, SwapsAsFastAsPossibleBesideRunningBlocksKeepAtMostThree) {
    std::atomic<bool> done{false};
    std::thread audio([&] {
        while (!done) {
            const Swap::Block b = swap.beginBlock();
            for (Counted* engine : {b.current, b.fading})
                if (engine)
                    for (float& x : engine->state) x += 1.0f;
            swap.endBlock(b, std::max(0, b.fade.left - 64));
        }
    });
    int mostAlive = 0;
    for (int i = 0; i < 3000; ++i) {
        swap.settle();
        auto fresh = std::make_unique<Counted>();
        mostAlive = std::max(mostAlive, Counted::alive);
        swap.publish(std::move(fresh), kLaw, kLaw);
    }
    done = true;
    audio.join();
    EXPECT_LE(mostAlive, 3);
}

}  // namespace
