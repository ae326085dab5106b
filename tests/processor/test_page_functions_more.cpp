// The page functions over the loaded sample, the automation slots, the
// instrument settings, the user's library and session exports: answers and
// effects through the web view double, one table per group, and every
// function called with hostile arguments.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/processor/page_functions.h"
#include "plugin/processor/user_files.h"
#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"
#include "runtime/json.h"
#include "support/fake_web_view.h"
#include "webview/diag_log.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tstest::processor::ProcessorRig;

// HOME points at a fresh temporary folder for the test's life, so the
// library and exports never touch the real user's files.
class TemporaryHome {
public:
    // HOME belongs to the whole process, so the old value is kept for the destructor. It is copied
    // into a string because setenv may invalidate the pointer getenv returned.
    TemporaryHome() {
        const char* old = std::getenv("HOME");
        if (old) saved_ = old;
        hadHome_ = old != nullptr;
        // mkdtemp writes the folder's real name over the X's, so the pattern must be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/tessaro-home-XXXXXX";
        folder_ = mkdtemp(pattern);
        setenv("HOME", folder_.c_str(), 1);
    }
    ~TemporaryHome() {
        // A HOME that was unset is unset again; setting it to an empty string would leave a
        // different environment for the tests that follow.
        if (hadHome_)
            setenv("HOME", saved_.c_str(), 1);
        else
            unsetenv("HOME");
        // The error_code form does not throw on a file system error, which in a destructor would
        // end the program.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    const fs::path& path() const { return folder_; }

private:
    fs::path folder_;
    std::string saved_;
    // Tells a HOME that was unset from one that was set but empty; saved_ is empty in both cases.
    bool hadHome_ = false;
};

std::string fileText(const fs::path& file) {
    // Binary, so that tests can compare line ends and zero bytes exactly. A file that cannot be
    // opened reads as empty text.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PageFunctionsMore : public ::testing::Test {
protected:
    PageFunctionsMore() { tshost::bindPageFunctions(view, rig.p); }
    void withEngine() {
        ASSERT_TRUE(rig.p.loadPcofText(R"({"tsEngine":1,"engineId":0})"));
        rig.prepare(48000.0, 512);
        ASSERT_NE(rig.p.currentEngine(), nullptr);
    }
    // A braced list of plain values becomes a JSON array, so {5} is one argument and {"s", 4, 2}
    // three. dump() throws on text that is not valid UTF-8, so such arguments cannot go through
    // here.
    json call(const std::string& name, const json& args = json::array()) { return view.call(name, args.dump()); }

    // Declared first, so HOME already points at the temporary folder while the processor is built,
    // and is put back only after the processor is gone.
    TemporaryHome home;
    ProcessorRig rig;
    tstest::FakeWebView view;
};

// ------------------------------------------------------------------ sample and automation

TEST_F(PageFunctionsMore, ASampleUploadedInChunksIsDecodedAndClearedAgain) {
    EXPECT_EQ(call("__tshost_sampleEnd", {"s", 4, 2}), json("0:bad sample header"));
    // The answer is the four-letter text "null", a JSON string. A function that answers nothing
    // gives json(nullptr) instead.
    EXPECT_EQ(call("__tshost_getSampleInfo"), json("null"));

    // Four stereo frames, sent in three chunks.
    const std::string text = tstest::base64Encode(tstest::pcm16({1000, -1000, 2000, -2000, 3000, -3000, 4000, -4000}));
    call("__tshost_sampleBegin");
    // Eight 16-bit samples are 16 bytes, or 24 base64 characters, sent as 5, 9 and 10. Base64
    // decodes in groups of four, so the chunks have to be joined before they are decoded.
    call("__tshost_sampleChunk", {text.substr(0, 5)});
    call("__tshost_sampleChunk");  // no argument: nothing
    call("__tshost_sampleChunk", {text.substr(5, 9)});
    call("__tshost_sampleChunk", {text.substr(14)});
    EXPECT_EQ(call("__tshost_sampleEnd", {"take", "4", "2", "48000"}), json("1"));
    // The answer is a string that holds JSON, so it is parsed once more to compare contents.
    const json info = json::parse(call("__tshost_getSampleInfo").get<std::string>());
    EXPECT_EQ(info.dump(), json::parse(rig.p.sampleInfoJson()).dump());
    EXPECT_NE(rig.p.sampleInfoJson(), "null");

    // A refused upload keeps the loaded sample.
    call("__tshost_sampleBegin");
    // The data, frame count and channel count are those of the accepted upload; the rate is what
    // makes this one fail.
    call("__tshost_sampleChunk", {text});
    EXPECT_EQ(call("__tshost_sampleEnd", {"bad", "4", "2", "nan"}), json("0:sample decode failed"));
    EXPECT_EQ(json::parse(call("__tshost_getSampleInfo").get<std::string>()), info);

    call("__tshost_sampleClear");
    EXPECT_EQ(call("__tshost_getSampleInfo"), json("null"));
}

TEST_F(PageFunctionsMore, AutomationSlotsAreMappedMovedAndGestured) {
    call("__tshost_setAutoMap", {R"([{"slot":2,"name":"Level","targets":[{"node":"c","param":"value"}]}])"});
    call("__tshost_setAutoMap");  // no argument: nothing
    EXPECT_EQ(rig.host.names[2], "Level");

    struct WriteCase {
        json args;
        int slot;
        // A row that should change nothing expects 0.5, the value the slot had before.
        float expected;  // the slot's host value after the call
    };
    // Slots -1 and 128 are just outside the range, so the rows look at 0 and 127 to show that the
    // number is not pulled to the nearest slot. Values are: 2 becomes 1 and -3 becomes 0. The text
    // "x" reads as slot 0, and "nan" as the value 0.
    const WriteCase writes[] = {
        {{"-1", 0.9}, 0, 0.5f},  {{"128", 0.9}, 127, 0.5f}, {{"2"}, 2, 0.5f},
        {{"2", "2"}, 2, 1.0f},   {{"2", "-3"}, 2, 0.0f},    {{"x", 0.25}, 0, 0.25f},
        {{"3", "nan"}, 3, 0.0f},
    };
    for (const WriteCase& w : writes) {
        call("__tshost_autoWrite", w.args);
        EXPECT_EQ(rig.host.values[static_cast<size_t>(w.slot)], w.expected) << w.args.dump();
        // The page's own move is not applied again by the audio thread.
        EXPECT_EQ(rig.p.pendingSlots().take(w.slot), tshost::PendingSlotValues::kNothingPending) << w.args.dump();
    }
    // Of the seven rows, the two bad slots and the missing value tell the host nothing, which
    // leaves four.
    EXPECT_EQ(rig.host.notifiedMoves, 4);
    // Slots 0 and 3 were written too, but only slot 2 has a target in the map. Its last write was
    // -3, held at 0.
    EXPECT_EQ(call("__tshost_getAutoValues"), json("[[2,0.000000]]"));

    // The last three calls, one without a state and two with slots out of range, are dropped. Slot
    // 5 shows that an end is passed on even when no start came before it.
    for (const json& args : {json{"4", "1"}, json{"4", "true"}, json{"4", 1}, json{"5", "0"}, json{"4"},
                             json{"-1", "1"}, json{"128", "1"}})
        call("__tshost_autoGesture", args);
    // A page number 1 arrives as the text "1" as well; "true" ends a gesture.
    EXPECT_EQ(rig.host.gestures, (std::vector<std::pair<int, bool>>{{4, true}, {4, false}, {4, true}, {5, false}}));
}

// ------------------------------------------------------------------ instrument settings

TEST_F(PageFunctionsMore, UnisonAndExpressionAreStoredWithinTheirLimits) {
    struct Case {
        const char* function;
        json args;
        const char* answerFunction;
        const char* answer;
    };
    // The rows run in order on one processor. A row with too few arguments therefore expects what
    // the row before it stored: {5} leaves 3 voices, and {1, 2} leaves the bend range at 12. The
    // third expression value counts as on from 0.5, so 0.4 is off.
    const Case cases[] = {
        {"__tshost_setUnisonConfig", {0, -3}, "__tshost_getUnison", R"({"voices":1,"detuneCents":0.000})"},
        {"__tshost_setUnisonConfig", {12, 80}, "__tshost_getUnison", R"({"voices":8,"detuneCents":50.000})"},
        {"__tshost_setUnisonConfig", {"3", "nan"}, "__tshost_getUnison", R"({"voices":3,"detuneCents":0.000})"},
        {"__tshost_setUnisonConfig", {5}, "__tshost_getUnison", R"({"voices":3,"detuneCents":0.000})"},
        {"__tshost_setExpressionConfig", {-5, 0, 0.5}, "__tshost_getExpression",
         R"({"glideMs":0.0,"bendRange":1.0,"mpe":true})"},
        {"__tshost_setExpressionConfig", {9000, 100, 0.4}, "__tshost_getExpression",
         R"({"glideMs":5000.0,"bendRange":48.0,"mpe":false})"},
        {"__tshost_setExpressionConfig", {"inf", "12", "1"}, "__tshost_getExpression",
         R"({"glideMs":0.0,"bendRange":12.0,"mpe":true})"},
        {"__tshost_setExpressionConfig", {1, 2}, "__tshost_getExpression",
         R"({"glideMs":0.0,"bendRange":12.0,"mpe":true})"},
    };
    for (const Case& c : cases) {
        // The setters answer nothing, even when they refuse, so the effect is read through the
        // matching getter.
        EXPECT_EQ(call(c.function, c.args), json(nullptr));
        EXPECT_EQ(call(c.answerFunction), json(c.answer)) << c.function << " " << c.args.dump();
    }
}

TEST_F(PageFunctionsMore, ChordConfigTakesEightOrThirteenValues) {
    EXPECT_EQ(call("__tshost_getChord"), json(tshost::chordStateJson(tshost::ChordCfg{})));
    call("__tshost_setChordConfig", {1, 4, 1, 3, 2, 1, 0});  // 7 values: nothing
    EXPECT_FALSE(rig.p.chordCfg.enabled);

    // Had the values after the eighth been read, "9,9" would give two types and the 5 would change
    // the voice.
    call("__tshost_setChordConfig", {1, 4, 1, 3, 2, 1, 0, -1, "9,9", "9", 5});  // 11: the first 8 only
    EXPECT_TRUE(rig.p.chordCfg.enabled);
    EXPECT_EQ(rig.p.chordCfg.keyRoot, 4);
    EXPECT_EQ(rig.p.chordCfg.octave, -1);
    EXPECT_EQ(rig.p.chordCfg.typeCount, 1);
    EXPECT_EQ(rig.p.chordCfg.voice, 0);

    // The type list keeps two of its three entries, 2 and 0. The extension list drops its empty
    // item and keeps 1 and 3. The last value, "true", is not the text "1", so override stays 0.
    call("__tshost_setChordConfig", {1, 4, 1, 3, 2, 1, 0, -1, "2,0,1", "1,,3", 2, "1", "true"});
    EXPECT_EQ(call("__tshost_getChord"),
              json(R"({"enabled":1,"keyRoot":4,"keyMinor":1,"mode":3,"style":2,"tension":1,"lead":0,"octave":-1,)"
                   R"("voice":2,"bass":1,"override":0,"types":[2,0],"exts":[1,3]})"));
    // An empty type list still leaves one type, 0, so the count does not fall to zero. The
    // extension list now has one entry, and the 3 from the call before stays in the second place.
    call("__tshost_setChordConfig", {1, 4, 1, 3, 2, 1, 0, -1, "", "7", 2, 1, 0});
    EXPECT_EQ(rig.p.chordCfg.types[0], 0);
    EXPECT_EQ(rig.p.chordCfg.typeCount, 1);
    EXPECT_EQ(rig.p.chordCfg.extCount, 1);
    EXPECT_EQ(rig.p.chordCfg.exts[1], 3);  // beyond the count: kept
}

TEST_F(PageFunctionsMore, ArpConfigTakesFiveToElevenValuesWithDefaults) {
    call("__tshost_setArpConfig", {1, 2, 3, 2});  // 4 values: nothing
    EXPECT_EQ(call("__tshost_getArp"), json(tshost::arpStateJson(tshost::ArpCfg{})));
    call("__tshost_setArpConfig", {1, 3, 4, 2, 80, 1, 90, 2, 0, 3, 1});
    EXPECT_EQ(call("__tshost_getArp"),
              json(R"({"enabled":1,"mode":3,"div":4,"octaves":2,"gatePct":80,"src":1,"bpm":90.0000,"hz":2.0000,)"
                   R"("multIdx":0,"swingIdx":3,"latch":1})"));
    // The six values left out go back to their defaults instead of keeping the last call's: bpm
    // returns from 90 to 120, and hz from 2 to 8.
    call("__tshost_setArpConfig", {1, 3, 4, 2, 80});
    EXPECT_EQ(call("__tshost_getArp"),
              json(R"({"enabled":1,"mode":3,"div":4,"octaves":2,"gatePct":80,"src":0,"bpm":120.0000,"hz":8.0000,)"
                   R"("multIdx":2,"swingIdx":0,"latch":0})"));
}

TEST_F(PageFunctionsMore, LayerAndDualSettersStoreWithoutAnEngine) {
    EXPECT_EQ(call("__tshost_setLayerB"), json("0:empty call"));
    // The refused call must leave no trace: the layer text below still has an empty id and an
    // empty document.
    EXPECT_EQ(call("__tshost_setLayerB", {"{}", "id"}), json("0:no instrument loaded yet"));
    call("__tshost_setLayerTune", {-1, 7});  // too few: nothing
    call("__tshost_setLayerTune", {-1, 7, "12.5"});
    call("__tshost_setLayerMix", {0.25, 0.75, 0.5, -0.5});  // too few: nothing
    // The infinite last value is stored as 0, which shows as panB below.
    call("__tshost_setLayerMix", {0.25, 0.75, 0.5, -0.5, "inf"});
    call("__tshost_setLayerKnobs", {"[1]"});
    call("__tshost_setLayerRoutes", {"{\"r\":2}"});
    call("__tshost_setLayerParam", {"osc", "detune"});  // too few: nothing
    // The call passes the value and then the channel; the saved entry has them the other way
    // round, channel 1 and then 0.5.
    call("__tshost_setLayerParam", {"osc", "detune", 0.5, 1});
    EXPECT_EQ(call("__tshost_getLayer"),
              json(R"({"pcof":{},"id":"","label":"","knobs":[1],"routes":{"r":2},)"
                   R"("params":[["osc","detune",1,0.5]],"bal":0.25,"lvlA":0.75,"lvlB":0.5,"panA":-0.5,"panB":0,)"
                   R"("octB":-1,"semiB":7,"centB":12.5})"));

    call("__tshost_setDualConfig", {R"({"mode":1})"});
    EXPECT_EQ(call("__tshost_getDual"), json(R"({"cfg":{"mode":1},"routes":null})"));
    EXPECT_EQ(call("__tshost_getDualDests"), json(""));
    // Five values are one too few. The next line has all six and is refused because no engine is
    // there to check the route.
    EXPECT_EQ(call("__tshost_setDualRoute", {0, 0, 1, 0.5, 20}), json("0"));
    EXPECT_EQ(call("__tshost_setDualRoute", {0, 0, 1, 0.5, 20, 1}), json("0"));  // no engine
    EXPECT_FALSE(rig.p.dualSettings().routesSet);
}

TEST_F(PageFunctionsMore, WithAnEngineTheLayerLoadsAndRoutesAreCheckedByTheRack) {
    // Layer B needs an instrument under it, so the main voice is loaded and prepared first.
    ASSERT_TRUE(rig.p.loadPcofText(tstest::processor::silentVoice()));
    rig.prepare(48000.0, 512);
    EXPECT_EQ(call("__tshost_setLayerB", {tstest::processor::silentVoice(), "b", "Bass"}), json("1"));
    EXPECT_EQ(rig.p.layerSettings().id, "b");
    EXPECT_EQ(rig.p.layerSettings().label, "Bass");
    // Only the "0:" that marks a failure is checked, not the parser's wording.
    EXPECT_EQ(call("__tshost_setLayerB", {"not json"}).get<std::string>().rfind("0:", 0), 0u);

    call("__tshost_setDualConfig", {R"({"engineIdB":0})"});
    EXPECT_EQ(call("__tshost_getDualDests"), json(rig.p.dualDestsJson()));
    EXPECT_NE(rig.p.dualDestsJson(), "");
    // This call and the accepted one below differ only in the first argument, the route's index: 5
    // is refused, 2 is taken. A refused route must also leave routesSet false.
    EXPECT_EQ(call("__tshost_setDualRoute", {5, 0, 1004, 0.5, 20, 1}), json("0"));
    EXPECT_FALSE(rig.p.dualSettings().routesSet);
    EXPECT_EQ(call("__tshost_setDualRoute", {2, 0, 1004, 0.5, 20, 1}), json("1"));
    EXPECT_TRUE(rig.p.dualSettings().routesSet);
    EXPECT_EQ(rig.p.dualSettings().routes[2].dst, 1004);
}

// ------------------------------------------------------------------ library, export, browser

TEST_F(PageFunctionsMore, TheLibraryRoundTripsWithCrLfLineEnds) {
    EXPECT_EQ(call("__tshost_libGet"), json(""));
    // Without an argument not even the folder is made, which the next line checks.
    call("__tshost_libPut");  // no argument: nothing
    EXPECT_FALSE(fs::exists(home.path() / ".config" / "Tessaro"));
    // The text holds a bare line feed, a CR LF pair and another bare line feed. The bare ones gain
    // a carriage return and the pair stays as it is, so the page reads back the stored form, not
    // exactly what it sent.
    call("__tshost_libPut", {"{\"a\":1}\n{\"b\":2}\r\n\n"});
    EXPECT_EQ(call("__tshost_libGet"), json("{\"a\":1}\r\n{\"b\":2}\r\n\r\n"));
    EXPECT_EQ(fileText(home.path() / ".config" / "Tessaro" / "tsLibrary.json"), "{\"a\":1}\r\n{\"b\":2}\r\n\r\n");
    // Replaced whole, with no temporary file left beside it.
    call("__tshost_libPut", {"x"});
    EXPECT_EQ(call("__tshost_libGet"), json("x"));
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home.path() / ".config" / "Tessaro")) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(PageFunctionsMore, AFailedLibraryWriteIsLoggedButNotAnswered) {
    std::vector<std::string> lines;
    kelm::webview::DiagLog::setSink([&lines](const std::string& line) { lines.push_back(line); });
    fs::create_directories(home.path() / ".config");
    // A plain file with the folder's name keeps the folder from being made. The unnamed stream
    // closes at the end of the statement, so the file is complete before the call.
    std::ofstream(home.path() / ".config" / "Tessaro") << "in the way";
    EXPECT_EQ(call("__tshost_libPut", {"x"}), json(nullptr));
    // The sink refers to the local lines, so it is removed before the first ASSERT, which could
    // leave the test early.
    kelm::webview::DiagLog::setSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("library file not written"), std::string::npos);
    EXPECT_EQ(call("__tshost_libGet"), json(""));
}

TEST(UserFiles, ExportNamesAreLegalEndInJsonAndKeepTo128Characters) {
    // 195 + 5 = 200 characters. The cut takes the letters and keeps the ending: 123 + 5 = 128.
    const std::string longName = std::string(195, 'a') + ".json";
    const std::string longNoDot = std::string(200, 'b');
    // What follows this dot is far too long to count as an ending, so the name is cut plainly to 2
    // + 126 characters.
    const std::string longFarDot = "x." + std::string(198, 'c');
    struct Case {
        std::string name, expected;
    };
    // An ending is recognised in either case, so "x.JSON" gains no second one. Where ".json" is
    // missing it is added after the cut, so those names can reach 128 + 5 = 133 characters. Dots
    // are legal and stay; slashes are dropped, which turns a path into one plain name. A name with
    // nothing left gets the default.
    const Case cases[] = {
        {"My Song", "My Song.json"},
        {"a/b:c", "abc.json"},
        {"x.JSON", "x.JSON"},
        {"?", "tessaro-session.json"},
        {"", "tessaro-session.json"},
        {"\"#@,;:<>*^|?\\/", "tessaro-session.json"},
        {"../../etc/passwd", "....etcpasswd.json"},
        {std::string("a\0b", 3), "ab.json"},
        {longName, std::string(123, 'a') + ".json"},
        {longNoDot, std::string(128, 'b') + ".json"},
        {longFarDot, "x." + std::string(126, 'c') + ".json"},
        // 130 two-byte characters: cut by characters, never inside one.
        {[] {
             std::string s;
             for (int i = 0; i < 130; ++i) s += "\xC3\xA9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
             return s + ".json";
         }()},
    };
    for (const Case& c : cases) EXPECT_EQ(tshost::exportFileName(c.name), c.expected) << c.name;
    EXPECT_EQ(tshost::legalFileName(longName).size(), 128u);
    // A pair is not doubled, and a carriage return with no line feed after it stays alone.
    EXPECT_EQ(tshost::withCrLf("a\nb\r\nc\r"), "a\r\nb\r\nc\r");
}

TEST_F(PageFunctionsMore, SaveExportWritesTheWholeContentAndAnswersItsPath) {
    // An answer that starts with "!" is a failure; success answers the full path of the file.
    EXPECT_EQ(call("__tshost_saveExport", {"My Song"}), json("!args"));
    const fs::path folder = home.path() / "Documents" / "Tessaro";
    EXPECT_EQ(call("__tshost_saveExport", {"My Song", "{\n}"}), json((folder / "My Song.json").string()));
    EXPECT_EQ(fileText(folder / "My Song.json"), "{\r\n}");

    // A zero byte in the content is written, not a cut file reported as success.
    const std::string withZero("a\0b", 3);
    // The handler is called directly with strings, so the content skips the JSON step. withZero
    // was built with its length, since a plain literal would end at the zero byte.
    EXPECT_EQ(view.results["__tshost_saveExport"]({"z", withZero}), (folder / "z.json").string());
    EXPECT_EQ(fileText(folder / "z.json"), withZero);

    // A folder where the file should go: the write fails.
    fs::create_directories(folder / "d.json");
    EXPECT_EQ(call("__tshost_saveExport", {"d", "x"}), json("!write"));
    // A plain file where the folder should be.
    fs::remove_all(folder);
    // The folder was just removed, so a plain file can take its name and creating the folder
    // fails.
    std::ofstream(folder) << "in the way";
    EXPECT_EQ(call("__tshost_saveExport", {"e", "x"}), json("!mkdir"));
}

TEST_F(PageFunctionsMore, OnlyHttpsAddressesReachTheBrowser) {
    for (const char* address : {"http://example.org", "HTTPS://example.org", " https://x", "file:///etc/passwd",
                                "javascript:alert(1)", "https://example.org/a?b=c"})
        call("__tshost_openExternal", {address});
    call("__tshost_openExternal");
    EXPECT_EQ(rig.host.places.opened, std::vector<std::string>{"https://example.org/a?b=c"});
}

// ------------------------------------------------------------------ hostile arguments

TEST_F(PageFunctionsMore, EveryFunctionSurvivesHostileArgumentsAndTheStateStillParses) {
    withEngine();
    const std::string big(1 << 20, 'x');
    // The sets cover no arguments, empty ones, values that are not finite, minus zero, numbers
    // beyond int and double, one-megabyte texts and broken UTF-8. Apart from the empty set they
    // hold at least 13 entries, as many as the longest chord call, so the handlers get past their
    // checks on the number of arguments.
    const std::vector<tshost::PageArgs> argumentSets = {
        {},
        {"", "", "", "", "", "", "", "", "", "", "", "", "", "", ""},
        {"nan", "nan", "nan", "nan", "nan", "nan", "nan", "nan", "nan", "nan", "nan", "nan", "nan"},
        {"inf", "-inf", "inf", "-inf", "inf", "inf", "inf", "inf", "inf", "inf", "inf", "inf", "inf"},
        {"-0", "-0", "-0", "-0", "-0", "-0", "-0", "-0", "-0", "-0", "-0", "-0", "-0"},
        {"99999999999999999999", "-99999999999999999999", "2147483648", "-2147483649", "1e308", "1e999",
         "99999999999999999999", "1", "99999999999999999999,-99999999999999999999", "1,2,3,4,5,6,7", "7", "1", "1"},
        {big, big, big, big, big, big, big, big, big, big, big, big, big},
        {"\xFF\xFE", "\xC0\xAF", "\xED\xA0\x80", "\x80", "\xF8\x88\x80\x80\x80", "\xC3", "1", "1", "\xFF,\xFE",
         "\xC3", "1", "1", "1"},
    };
    // The handlers are called directly because the broken UTF-8 could not be dumped as JSON. One
    // processor takes all the calls, so each starts from whatever the ones before left behind.
    // Files the library and export functions write land in the temporary HOME.
    for (const tshost::PageFunction& f : tshost::instrumentPageFunctions()) {
        for (const tshost::PageArgs& args : argumentSets) {
            // A row holds just the handler of its kind; the other pointer is null.
            if (f.answers)
                f.ask(rig.p, args);
            else
                f.call(rig.p, args);
        }
    }
    // Runs the audio side on what the calls left behind, before the state is read.
    rig.left(2048);
    tshost::json::Value state;
    std::string error;
    // Some of the stored texts came from broken UTF-8 or huge arguments, and the saved state must
    // still be JSON that can be read back.
    EXPECT_TRUE(tshost::json::parse(rig.p.stateJson(), state, error)) << error;
    EXPECT_TRUE(rig.host.places.opened.empty());
    // The settings stayed within their limits.
    EXPECT_GE(rig.p.unisonCfg.voices, 1);
    EXPECT_LE(rig.p.unisonCfg.voices, 8);
    EXPECT_LE(rig.p.exprCfg.bendRange, 48.0f);
}

}  // namespace
