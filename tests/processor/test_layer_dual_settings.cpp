// The processor's layer-B and dual settings: their texts, restores, page
// setters, automation components and re-application after a build.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "processor_docs.h"
#include "processor_fixture.h"
#include "runtime/audio_thread.h"

namespace {

using tstest::processor::ProcessorRig;

// Returned by value, so a caller keeps the result in a local variable while the processor reads
// through its address.
tshost::json::Value parsed(const std::string& text) {
    tshost::json::Value v;
    std::string err;
    EXPECT_TRUE(tshost::json::parse(text, v, err)) << err;
    return v;
}

TEST(LayerDualSettings, FreshTexts) {
    ProcessorRig rig;
    EXPECT_EQ(rig.p.layerStateJson(),
              R"({"pcof":null,"id":"","label":"","knobs":null,"routes":null,"params":[],"bal":0.5,"lvlA":1,"lvlB":1,)"
              R"("panA":0,"panB":0,"octB":0,"semiB":0,"centB":0})");
    EXPECT_EQ(rig.p.dualStateJson(), R"({"cfg":null,"routes":null})");
}

TEST(LayerDualSettings, LayerBeforeAnEngineIsStoredAndLoadedByTheNextBuild) {
    ProcessorRig rig;
    std::string err;
    // The call returns false because there is no engine, yet the layer is stored: the build
    // further down loads it into every voice with no second call.
    EXPECT_FALSE(rig.p.setLayerB(tstest::processor::silentVoice(), "L1", &err));
    EXPECT_EQ(err, "no instrument loaded yet");
    ASSERT_TRUE(rig.p.loadPcofText(tstest::processor::silentVoice()));
    rig.prepare(48000.0, 512);
    rig.render(1024);
    ASSERT_NE(rig.p.currentEngine(), nullptr);
    for (const auto& v : rig.p.currentEngine()->rack.voices) EXPECT_TRUE(v->layerLoaded);
    // The overlay belongs to the layer's identifier.
    rig.p.setLayerMeta("L1", "one");
    rig.p.setLayerParam("v", "value", 0.25, -1);
    // Loading again under the same identifier, L1, keeps the one overlay entry; the change to L2
    // below empties it.
    ASSERT_TRUE(rig.p.setLayerB(tstest::processor::silentVoice(), "L1", &err)) << err;
    EXPECT_EQ(rig.p.layerSettings().layerOverlay.size(), 1u);
    ASSERT_TRUE(rig.p.setLayerB(tstest::processor::silentVoice(), "L2", &err)) << err;
    EXPECT_TRUE(rig.p.layerSettings().layerOverlay.empty());
    // An empty text removes the layer, and the stored identifier is cleared even though L2 is
    // passed along with it.
    ASSERT_TRUE(rig.p.setLayerB("", "L2", &err));
    EXPECT_TRUE(rig.p.layerSettings().id.empty());
    rig.render(512);
    for (const auto& v : rig.p.currentEngine()->rack.voices) EXPECT_FALSE(v->layerLoaded);
}

// The host's automation reaches layer B as it reaches the voice graph: 200
// targets in the layer, moved for the first time together, take their ramps
// on the audio thread without asking for a new engine, whether the layer was
// loaded before the map or after it.
TEST(LayerDualSettings, AMapsLayerTargetsTakeTheirRampsWithoutANewEngine) {
    std::string targets;
    // The raw strings are split around the index, so i = 0 gives
    // {"node":"v","param":"x0","layer":1}, and later entries start with a comma. Each target
    // therefore has its own parameter name.
    for (int i = 0; i < 200; ++i)
        targets += std::string(i ? "," : "") + R"({"node":"v","param":"x)" + std::to_string(i) + R"(","layer":1})";
    const std::string map = R"([{"slot":0,"targets":[)" + targets + "]}]";
    for (const bool layerFirst : {true, false}) {
        SCOPED_TRACE(layerFirst ? "the layer loaded before the map" : "the map set before the layer");
        ProcessorRig rig;
        rig.prepare(48000.0, 512);
        ASSERT_TRUE(rig.p.loadPcofText(tstest::processor::silentVoice()));
        std::string err;
        const auto loadLayer = [&] { return rig.p.setLayerB(tstest::processor::silentVoice(), "L", &err); };
        if (layerFirst) {
            ASSERT_TRUE(loadLayer()) << err;
        }
        rig.p.setAutoMapJson(map);
        if (!layerFirst) {
            ASSERT_TRUE(loadLayer()) << err;
        }
        rig.render(1024);
        // Kept only as an address to compare with later; it is never read through.
        const void* engine = rig.p.currentEngine();
        // One move of slot 0 reaches all 200 targets at once, which is the largest demand for
        // ramps this map can make in a single block.
        rig.host.move(0, 1.0f);
        // The watch starts after the setup and the first render, so it covers only the block in
        // which the ramps are taken.
        const tshost::MemoryRequests::Watch asked;
        rig.render(512);
        EXPECT_FALSE(asked.raised());
        // The tick runs before the comparison so that an engine swap made on the timer would show
        // up as a changed address.
        rig.p.timerTick();
        EXPECT_EQ(rig.p.currentEngine(), engine);
    }
}

TEST(LayerDualSettings, AutomationComponents) {
    ProcessorRig rig;
    rig.p.applyLayerMixComponent(nullptr, "octB", 1.5);
    // Halves round away from zero: 1.5 becomes 2 and -0.5 becomes -1, where rounding to even would
    // give 0. Cents keep their fraction.
    rig.p.applyLayerMixComponent(nullptr, "semiB", -0.5);
    rig.p.applyLayerMixComponent(nullptr, "centB", 12.5);
    rig.p.applyLayerMixComponent(nullptr, "lvlB", 0.25);
    // A value that is not a number is ignored, so lvlA keeps its default of 1. The unknown name
    // after it must not disturb the checked fields either.
    rig.p.applyLayerMixComponent(nullptr, "lvlA", std::numeric_limits<double>::quiet_NaN());
    rig.p.applyLayerMixComponent(nullptr, "other", 3.0);
    const auto& c = rig.p.layerSettings();
    EXPECT_EQ(c.octB.load(), 2);
    EXPECT_EQ(c.semiB.load(), -1);
    EXPECT_DOUBLE_EQ(c.centB.load(), 12.5);
    EXPECT_DOUBLE_EQ(c.lvlB.load(), 0.25);
    EXPECT_DOUBLE_EQ(c.lvlA.load(), 1.0);
}

TEST(LayerDualSettings, DualRestores) {
    struct Case {
        const char* text;
        const char* saved;
    };
    // Null routes stay null, but any array is filled up to four entries with zeroed routes. In the
    // last case the text cfg becomes null, the depth "nan" becomes 0 and the stray 7 becomes a
    // zeroed route, while the valid fields beside them survive.
    const Case cases[] = {
        {R"({"routes":null})", R"({"cfg":null,"routes":null})"},
        {R"({"cfg":{"engineIdB":4},"routes":[]})",
         R"({"cfg":{"engineIdB":4},"routes":[{"src":0,"dst":0,"on":0,"depth":0,"smooth":0},)"
         R"({"src":0,"dst":0,"on":0,"depth":0,"smooth":0},{"src":0,"dst":0,"on":0,"depth":0,"smooth":0},)"
         R"({"src":0,"dst":0,"on":0,"depth":0,"smooth":0}]})"},
        {R"({"cfg":"text","routes":[{"src":6,"dst":2099,"on":1,"depth":"nan","smooth":20},7]})",
         R"({"cfg":null,"routes":[{"src":6,"dst":2099,"on":1,"depth":0,"smooth":20},)"
         R"({"src":0,"dst":0,"on":0,"depth":0,"smooth":0},{"src":0,"dst":0,"on":0,"depth":0,"smooth":0},)"
         R"({"src":0,"dst":0,"on":0,"depth":0,"smooth":0}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProcessorRig rig;
        const auto v = parsed(c.text);
        rig.p.loadDualState(&v);
        EXPECT_EQ(rig.p.dualStateJson(), c.saved);
    }
}

TEST(LayerDualSettings, LayerRestoreReadsNumbersTextsAndSkipsBadParams) {
    ProcessorRig rig;
    // Of the four params, "bad" and the one-element array are skipped. The entry with numbers
    // written as text is accepted, which leaves two.
    const auto v = parsed(R"({"pcof":{"nodes":[]},"id":"L","label":5,"knobs":[1,2],"routes":"x",)"
                          R"("params":[["n","p",2,0.5],"bad",["n"],["m","q","1","0.25"]],)"
                          R"("bal":"nan","lvlA":"0.5","octB":2.7,"semiB":"3","centB":"inf"})");
    rig.p.loadLayerState(&v);
    const auto& c = rig.p.layerSettings();
    EXPECT_EQ(c.pcof, R"({"nodes":[]})");
    EXPECT_EQ(c.id, "L");
    // A label of the wrong kind gives an empty text, as does a routes member that is text rather
    // than JSON structure; knobs keeps its array as text.
    EXPECT_EQ(c.label, "");
    EXPECT_EQ(c.knobs, "[1,2]");
    EXPECT_EQ(c.routes, "");
    EXPECT_EQ(c.layerOverlay.size(), 2u);
    EXPECT_DOUBLE_EQ(c.bal.load(), 0.5);
    EXPECT_DOUBLE_EQ(c.lvlA.load(), 0.5);
    // Restoring cuts 2.7 down to 2, whereas the automation path rounds 1.5 up to 2, so the two
    // paths must not be assumed to convert alike.
    EXPECT_EQ(c.octB.load(), 2);
    EXPECT_EQ(c.semiB.load(), 3);
    EXPECT_DOUBLE_EQ(c.centB.load(), 0.0);
    const std::string saved = rig.p.layerStateJson();
    // The params are saved with m before n although n came first in the input, and the texts "1"
    // and "0.25" come back as numbers.
    EXPECT_NE(saved.find(R"("params":[["m","q",1,0.25],["n","p",2,0.5]])"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("nan"), std::string::npos);
    // Page texts that do not parse are saved as null.
    rig.p.setLayerKnobs("{broken");
    // A bare 7 is valid JSON, yet it is saved as null too, so parsing alone is not enough for a
    // text to be kept.
    rig.p.setLayerRoutes("7");
    const std::string guarded = rig.p.layerStateJson();
    EXPECT_NE(guarded.find(R"("knobs":null,"routes":null)"), std::string::npos) << guarded;
    // The result is dropped on purpose: the helper itself fails the test if the broken knobs text
    // has spoiled the saved JSON.
    parsed(guarded);
}

TEST(LayerDualSettings, DualConfigAndRoutesSurviveABuild) {
    ProcessorRig rig;
    ASSERT_TRUE(rig.p.loadPcofText(R"({"tsEngine":1,"engineId":0,"label":"B"})"));
    rig.prepare(48000.0, 512);
    ASSERT_TRUE(rig.p.setDualConfig(R"({"engineIdB":0})"));
    ASSERT_TRUE(rig.p.setDualRoute(0, 0, 1004, 0.5, 20, 1));
    // Route index 5 is refused, in line with the four route entries that the saved state holds.
    EXPECT_FALSE(rig.p.setDualRoute(5, 0, 1004, 0.5, 20, 1));
    ASSERT_TRUE(rig.p.rebuildFromState());
    rig.render(512);
    // Fetched after the rebuild, since a reference taken earlier could belong to an engine that
    // has been replaced.
    const auto& rack = rig.p.currentEngine()->rack;
    EXPECT_EQ(rack.dualCfg.engineIdB, 0);
    EXPECT_EQ(rack.dualCfg.routes[0].dst, 1004);
    // Each voice has its own dualCfg, so the route is checked there as well as in the rack.
    EXPECT_EQ(rack.voices.front()->dualCfg.routes[0].dst, 1004);
    EXPECT_TRUE(rack.voices.front()->dualOn);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(rig.p.dualDestsJson().rfind(R"({"engA":0,"engB":0,)", 0), 0u);
}

}  // namespace
