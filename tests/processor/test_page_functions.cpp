// The page functions through a web view double: the binding table, the
// argument readers, and what each core function answers and does.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "plugin/processor/page_functions.h"
#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"
#include "support/fake_web_view.h"
#include "support/signal_measure.h"

namespace {

using nlohmann::json;
using tstest::processor::ProcessorRig;

TEST(PageArguments, ReadersFollowTheCLibraryButSaturateAndDropNonFinite) {
    EXPECT_EQ(tshost::readInt("  -42abc"), -42);
    EXPECT_EQ(tshost::readInt("x1"), 0);
    // Text that does not start with a number reads as 0, so the word "true" is 0 here and not a
    // set flag below.
    EXPECT_EQ(tshost::readInt("true"), 0);
    EXPECT_EQ(tshost::readInt("2.9"), 2);
    // Twenty digits do not fit an int, so the result stops at the nearest limit instead of
    // wrapping round.
    EXPECT_EQ(tshost::readInt("99999999999999999999"), INT_MAX);
    EXPECT_EQ(tshost::readInt("-99999999999999999999"), INT_MIN);
    EXPECT_EQ(tshost::readNumber(" 2.5e1x"), 25.0);
    EXPECT_EQ(tshost::readNumber("abc"), 0.0);
    // "1e999" is well formed but overflows a double to infinity, so it has to become 0 like the
    // spelled-out values.
    for (const char* bad : {"nan", "inf", "-inf", "infinity", "1e999"})
        EXPECT_EQ(tshost::readNumber(bad), 0.0) << bad;
    EXPECT_TRUE(tshost::readFlag("1"));
    EXPECT_FALSE(tshost::readFlag("true"));
    EXPECT_EQ(tshost::readList("2,0,1"), (std::vector<int>{2, 0, 1}));
    // An empty item is skipped, not read as 0. A list longer than four keeps its first four
    // values.
    EXPECT_EQ(tshost::readList("1,,3"), (std::vector<int>{1, 3}));
    EXPECT_EQ(tshost::readList(""), std::vector<int>{});
    EXPECT_EQ(tshost::readList("1,2,3,4,5,6"), (std::vector<int>{1, 2, 3, 4}));
}

class PageFunctions : public ::testing::Test {
protected:
    // Binding comes before any document is loaded, so each test can call a function with no engine
    // and then again after withEngine(). The handlers work on rig.p, so rig is declared before
    // view and outlives it.
    PageFunctions() { tshost::bindPageFunctions(view, rig.p); }
    // A processor with an engine that plays notes (built-in engine 0).
    void withEngine() {
        // An ASSERT in a helper leaves only the helper: the test that called it would carry on,
        // with the failure recorded.
        ASSERT_TRUE(rig.p.loadPcofText(R"({"tsEngine":1,"engineId":0})"));
        rig.prepare(48000.0, 512);
        ASSERT_NE(rig.p.currentEngine(), nullptr);
    }
    ProcessorRig rig;
    tstest::FakeWebView view;
};

TEST_F(PageFunctions, AllFortyFiveNamesAreBoundInNumberOrderWithTheirKinds) {
    const auto& table = tshost::instrumentPageFunctions();
    ASSERT_EQ(view.boundNames.size(), 45u);
    for (size_t i = 0; i < table.size(); ++i) {
        // Numbers start at 1: the row at index 0 is number 1.
        EXPECT_EQ(table[i].number, static_cast<int>(i) + 1);
        EXPECT_EQ(view.boundNames[i], table[i].name);
        EXPECT_EQ(std::string(table[i].name).rfind("__tshost_", 0), 0u);
        // The view double lists a function in results when it was bound as one that answers, so
        // this compares the binding with the table's own flag.
        EXPECT_EQ(view.results.count(table[i].name) == 1, table[i].answers) << table[i].name;
    }
    // Every row holds exactly the handler of its kind.
    for (const tshost::PageFunction& f : table) EXPECT_EQ(f.ask != nullptr, f.answers) << f.name;
    for (const tshost::PageFunction& f : table) EXPECT_EQ(f.call != nullptr, !f.answers) << f.name;
}

TEST_F(PageFunctions, LoadPcofAnswersItsStatus) {
    EXPECT_EQ(view.call("__tshost_loadPcof"), json("0:empty pcof push"));
    rig.prepare(48000.0, 512);  // prepared, a push is built at once and its failure reported
    EXPECT_EQ(view.call("__tshost_loadPcof", R"(["{\"tsSplit\":1}"])"), json("0:tsSplit doc missing voice pcof"));
    // json::array(...).dump() quotes and escapes the whole document as one string argument.
    EXPECT_EQ(view.call("__tshost_loadPcof", json::array({tstest::processor::constEngine("c", 0.25)}).dump()),
              json("1"));
    EXPECT_EQ(view.call("__tshost_ping"), json(nullptr));
    EXPECT_EQ(view.call("__tshost_spaceToHost", "[1]"), json(nullptr));
}

TEST_F(PageFunctions, SetParamReadsItsChannelAndNeedsThreeArguments) {
    view.call("__tshost_setParam", R"(["n","p"])");
    EXPECT_TRUE(rig.p.overlay().empty());
    view.call("__tshost_setParam", R"(["n","p",0.25])");
    // The value may arrive as text. Channel 1 has its own key beside the entry for -1, so "n" and
    // "p" fill two entries and "m" the third.
    view.call("__tshost_setParam", R"(["n","p","0.5",1])");
    view.call("__tshost_setParam", R"(["m","p","nan"])");
    const auto& overlay = rig.p.overlay();
    ASSERT_EQ(overlay.size(), 3u);
    EXPECT_EQ(overlay.at(tshost::InstrumentProcessor::overlayKey("n", "p", -1)).value, 0.25);
    EXPECT_EQ(overlay.at(tshost::InstrumentProcessor::overlayKey("n", "p", 1)).value, 0.5);
    EXPECT_EQ(overlay.at(tshost::InstrumentProcessor::overlayKey("m", "p", -1)).value, 0.0);  // never NaN
}

TEST_F(PageFunctions, TelemetryAnswersAreTheProcessorsTexts) {
    EXPECT_EQ(view.call("__tshost_getMeters"), json(""));
    EXPECT_EQ(view.call("__tshost_getSpectrum"), json(""));
    EXPECT_EQ(view.call("__tshost_getSpectrum", R"(["k"])"), json(""));
    EXPECT_EQ(view.call("__tshost_getGrainState"), json(""));
    withEngine();
    EXPECT_EQ(view.call("__tshost_getMeters"), json(rig.p.drainMetersJson()));
}

TEST_F(PageFunctions, UiStateIsKeptForThePage) {
    EXPECT_EQ(view.call("__tshost_getUiState"), json(""));
    view.call("__tshost_saveUiState", R"(["{\"tab\":2}"])");
    // A call without an argument must not blank what the line above saved.
    view.call("__tshost_saveUiState");  // no argument: nothing
    EXPECT_EQ(view.call("__tshost_getUiState"), json("{\"tab\":2}"));
}

TEST_F(PageFunctions, HostBpmHasThreeDecimals) {
    EXPECT_EQ(view.call("__tshost_hostBpm"), json("0.000"));
    withEngine();
    tshost::AudioBuffer buffer(2, 64);
    // The tempo the page reads back is the one handed in with this block; before a block has run
    // it is 0.
    rig.p.processBlock(buffer.block(64), nullptr, nullptr, rig.midi, 120.0);
    EXPECT_EQ(view.call("__tshost_hostBpm"), json("120.000"));
}

TEST(PageKeyboard, EventsAreOnChannelOneWithScaledVelocity) {
    auto bytes = [](const tshost::MidiEvent& e) { return std::vector<int>{e.data[0], e.data[1], e.data[2]}; };
    // 0.8 * 127 = 101.6, rounded to 102; cutting off the fraction would give 101.
    EXPECT_EQ(bytes(tshost::pageNoteOn(60, 0.8)), (std::vector<int>{0x90, 60, 102}));
    EXPECT_EQ(bytes(tshost::pageNoteOn(60, 1.5)), (std::vector<int>{0x90, 60, 127}));
    // Note 200 keeps its low seven bits, 200 - 128 = 72, while a velocity below 0 stops at 0.
    EXPECT_EQ(bytes(tshost::pageNoteOn(200, -1.0)), (std::vector<int>{0x90, 72, 0}));
    EXPECT_EQ(bytes(tshost::pageNoteOff(61)), (std::vector<int>{0x80, 61, 0}));
    EXPECT_EQ(bytes(tshost::pageAllNotesOff()), (std::vector<int>{0xB0, 123, 0}));
}

TEST_F(PageFunctions, KeyboardNeedsAnEngineThenPlaysAndStops) {
    view.call("__tshost_noteOn", "[60]");  // no engine: dropped
    withEngine();
    // Silence here shows that the note sent before the engine existed was not kept for later.
    EXPECT_LT(tstest::rmsDb(rig.left(4800)), -120.0);
    view.call("__tshost_noteOn", "[]");  // no argument: nothing
    EXPECT_LT(tstest::rmsDb(rig.left(4800)), -120.0);
    view.call("__tshost_noteOn", "[60, 1]");
    EXPECT_GT(tstest::rmsDb(rig.left(4800)), -30.0);
    view.call("__tshost_allNotesOff");
    // One second at 48 kHz lets the note's release die away before the level is measured.
    rig.left(48000);
    EXPECT_LT(tstest::rmsDb(rig.left(4800)), -100.0);
}

}  // namespace
