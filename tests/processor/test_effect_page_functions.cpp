// The effect's 25 page functions through the web view double.

#include <gtest/gtest.h>

#include "plugin/processor/effect_page_functions.h"
#include "processor/processor_fixture.h"
#include "support/fake_web_view.h"
#include "support/pcof_builder.h"

namespace {

using nlohmann::json;

class EffectPage : public ::testing::Test {
protected:
    EffectPage() {
        host.pending = &p.pendingSlots();
        tshost::bindEffectPageFunctions(view, p);
    }
    tstest::processor::RecordingHostSide host;
    tshost::EffectProcessor p{host};
    tstest::FakeWebView view;
};

TEST_F(EffectPage, TwentyFiveNamesInNumberOrderWithTheirKinds) {
    const auto& table = tshost::effectPageFunctions();
    ASSERT_EQ(view.boundNames.size(), 25u);
    int answering = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].number, static_cast<int>(i) + 1);
        EXPECT_EQ(view.boundNames[i], table[i].name);
        EXPECT_EQ(view.results.count(table[i].name) == 1, table[i].answers) << table[i].name;
        answering += table[i].answers ? 1 : 0;
    }
    EXPECT_EQ(answering, 12);
    EXPECT_EQ(view.voids.count("__tshost_noteOn"), 0u);
}

TEST_F(EffectPage, AutoGainSwitchesOnlyOnExactlyOne) {
    EXPECT_EQ(view.call("__tshost_getAutoGain"), json(R"({"on":0,"db":0.000})"));
    view.call("__tshost_setAutoGain", R"(["1"])");
    EXPECT_TRUE(p.autoGainOn());
    view.call("__tshost_setAutoGain", R"(["true"])");
    EXPECT_FALSE(p.autoGainOn());
    view.call("__tshost_setAutoGain", R"(["1"])");
    view.call("__tshost_setAutoGain");
    EXPECT_FALSE(p.autoGainOn());
}

TEST_F(EffectPage, SharedHandlersReachTheEffect) {
    using namespace tstest::pcof;
    EXPECT_EQ(view.call("__tshost_loadPcof"), json("0:empty pcof push"));
    const std::string doc = graph(2, node("g", "gain", in("in", src(0)), out("out", 1), R"({"gainDb":0})"), src(1));
    ASSERT_TRUE(p.prepare(48000.0, 256));
    EXPECT_EQ(view.call("__tshost_loadPcof", json::array({doc}).dump()), json("1"));
    view.call("__tshost_setParam", R"(["g","gainDb","-6"])");
    EXPECT_EQ(p.overlay().size(), 1u);
    view.call("__tshost_saveUiState", R"(["{\"a\":1}"])");
    EXPECT_EQ(view.call("__tshost_getUiState"), json(R"({"a":1})"));
    EXPECT_EQ(view.call("__tshost_hostBpm"), json("0.000"));
    view.call("__tshost_setAutoMap", R"(["[{\"slot\":5,\"targets\":[{\"node\":\"g\",\"param\":\"gainDb\"}]}]"])");
    EXPECT_EQ(view.call("__tshost_getAutoValues"), json("[[5,0.500000]]"));
    EXPECT_EQ(view.call("__tshost_getMeters"), json(""));  // the graph has no meter taps
}

// The slot, browser and export handlers are the instrument's, bound here too.
TEST_F(EffectPage, SlotBrowserAndExportHandlersReachTheHost) {
    view.call("__tshost_autoWrite", R"(["7","1.5"])");
    EXPECT_EQ(host.values[7], 1.0f);
    EXPECT_EQ(host.notifiedMoves, 1);
    EXPECT_LT(p.pendingSlots().take(7), 0.0f);  // the page's move is not sent to the graph again
    view.call("__tshost_autoWrite", R"(["128","0.5"])");
    EXPECT_EQ(host.notifiedMoves, 1);
    view.call("__tshost_autoGesture", R"(["7","1"])");
    view.call("__tshost_autoGesture", R"(["7","yes"])");
    ASSERT_EQ(host.gestures.size(), 2u);
    EXPECT_TRUE(host.gestures[0].second);
    EXPECT_FALSE(host.gestures[1].second);
    view.call("__tshost_openExternal", R"(["http://example.org"])");
    view.call("__tshost_openExternal", R"(["https://example.org"])");
    EXPECT_EQ(host.places.opened, std::vector<std::string>{"https://example.org"});
    EXPECT_EQ(view.call("__tshost_saveExport", R"(["name"])"), json("!args"));
}

}  // namespace
