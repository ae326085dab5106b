// The effect's 25 page functions through the web view double.

#include <gtest/gtest.h>

#include "plugin/processor/effect_page_functions.h"
#include "processor/processor_fixture.h"
#include "support/base64_text.h"
#include "support/fake_web_view.h"
#include "support/pcof_builder.h"

namespace {

using nlohmann::json;

// Calls the effect's page functions by name, as the page would, and checks both the answer and
// what changed behind it. The constructor binds the functions to a fake view, whose call takes the
// arguments as the text of a JSON array. Handlers then act on the processor, which reports slot
// moves, gestures and browser launches to the recording host. Most tests need no prepared engine;
// the one that loads a graph prepares first.
class EffectPage : public ::testing::Test {
protected:
    EffectPage() {
        host.pending = &p.pendingSlots();
        tshost::bindEffectPageFunctions(view, p);
    }
    // The order matters: the processor takes the host at construction, and the view, whose
    // handlers reach the processor, is destroyed first.
    tstest::processor::RecordingHostSide host;
    tshost::EffectProcessor p{host};
    tstest::FakeWebView view;
};

TEST_F(EffectPage, TwentyFiveNamesInNumberOrderWithTheirKinds) {
    const auto& table = tshost::effectPageFunctions();
    // Stops here on a wrong count, because the loop indexes boundNames by table position.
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
    // json(text) makes a JSON string, so answers are compared character by character, down to the
    // decimals in 0.000.
    EXPECT_EQ(view.call("__tshost_getAutoGain"), json(R"({"on":0,"db":0.000})"));
    view.call("__tshost_setAutoGain", R"(["1"])");
    EXPECT_TRUE(p.autoGainOn());
    view.call("__tshost_setAutoGain", R"(["true"])");
    EXPECT_FALSE(p.autoGainOn());
    view.call("__tshost_setAutoGain", R"(["1"])");
    // Auto gain was switched on just before, so this shows that a missing argument switches it
    // off.
    view.call("__tshost_setAutoGain");
    EXPECT_FALSE(p.autoGainOn());
}

TEST_F(EffectPage, SharedHandlersReachTheEffect) {
    using namespace tstest::pcof;
    // A failure answers "0:" and a reason, a success plain "1".
    EXPECT_EQ(view.call("__tshost_loadPcof"), json("0:empty pcof push"));
    const std::string doc = graph(2, node("g", "gain", in("in", src(0)), out("out", 1), R"({"gainDb":0})"), src(1));
    ASSERT_TRUE(p.prepare(48000.0, 256));
    EXPECT_EQ(view.call("__tshost_loadPcof", json::array({doc}).dump()), json("1"));
    view.call("__tshost_setParam", R"(["g","gainDb","-6"])");
    EXPECT_EQ(p.overlay().size(), 1u);
    // The state is JSON text inside a JSON string, hence the escapes; it comes back with one level
    // removed.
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
    // 1.5 is clamped to 1.
    EXPECT_EQ(host.values[7], 1.0f);
    EXPECT_EQ(host.notifiedMoves, 1);
    // take gives a negative value when nothing is pending. The recording host posted this move, so
    // the processor must have removed it.
    EXPECT_LT(p.pendingSlots().take(7), 0.0f);  // the page's move is not sent to the graph again
    view.call("__tshost_autoWrite", R"(["128","0.5"])");
    // Slot 128 is out of range, so the count stays at one.
    EXPECT_EQ(host.notifiedMoves, 1);
    view.call("__tshost_autoGesture", R"(["7","1"])");
    view.call("__tshost_autoGesture", R"(["7","yes"])");
    ASSERT_EQ(host.gestures.size(), 2u);
    EXPECT_TRUE(host.gestures[0].second);
    // "yes" is not "1", so it counts as the end of the gesture.
    EXPECT_FALSE(host.gestures[1].second);
    view.call("__tshost_openExternal", R"(["http://example.org"])");
    view.call("__tshost_openExternal", R"(["https://example.org"])");
    // Only the https address was opened; the http one was dropped.
    EXPECT_EQ(host.places.opened, std::vector<std::string>{"https://example.org"});
    EXPECT_EQ(view.call("__tshost_saveExport", R"(["name"])"), json("!args"));
}

// The loaded sample: uploaded in chunks, described with its peaks, saved in
// the state and restored from it, cleared.
TEST_F(EffectPage, ASampleUploadsTravelsInTheStateAndClears) {
    const std::string text = tstest::base64Encode(tstest::pcm16({1000, -1000, 2000, -2000, 3000, -3000, 4000, -4000}));
    EXPECT_EQ(view.call("__tshost_getSampleInfo"), json("null"));
    view.call("__tshost_sampleBegin");
    // Eight characters hold six bytes, or three samples, so a chunk may end in the middle of a
    // stereo frame.
    view.call("__tshost_sampleChunk", json::array({text.substr(0, 8)}).dump());
    view.call("__tshost_sampleChunk", json::array({text.substr(8)}).dump());
    // Channels and rate are missing. The refusal keeps the uploaded chunks, since the next call
    // succeeds without sending them again.
    EXPECT_EQ(view.call("__tshost_sampleEnd", R"(["take","4"])"), json("0:bad sample header"));
    // Four frames of two 16-bit channels take 16 bytes, exactly what was uploaded.
    EXPECT_EQ(view.call("__tshost_sampleEnd", R"(["take","4","2","48000"])"), json("1"));
    // Text that is not base64 of enough PCM fails and keeps the loaded sample.
    view.call("__tshost_sampleBegin");
    // Valid base64, but only three bytes where 16 are needed.
    view.call("__tshost_sampleChunk", R"(["AAAA"])");
    EXPECT_EQ(view.call("__tshost_sampleEnd", R"(["short","4","2","48000"])"), json("0:sample decode failed"));
    const json info = json::parse(view.call("__tshost_getSampleInfo").get<std::string>());
    EXPECT_EQ(info["name"], "take");
    EXPECT_EQ(info["frames"], 4);
    EXPECT_EQ(info["channels"], 2);
    // The number of peaks does not shrink with the sample: 1024 even for four frames.
    EXPECT_EQ(info["peaks"].size(), 1024u);

    const std::string saved = p.stateJson();
    EXPECT_NE(saved.find(R"("autoMap":null,"sampleFrames":4,"sampleCh":2,"sampleRate":48000,"samplePcm":")" + text +
                         R"(","sampleName":"take","agOn":0)"),
              std::string::npos)
        << saved;
    tstest::processor::RecordingHostSide otherHost;
    tshost::EffectProcessor other{otherHost};
    other.restoreState(saved);
    EXPECT_EQ(other.sampleInfoJson(), p.sampleInfoJson());
    // Saving the restored state gives the same text, so nothing is lost or reordered on the way.
    EXPECT_EQ(other.stateJson(), saved);
    // A restored channel count other than 1 or 2, or too few frames, loads no sample.
    for (const char* bad : {R"("sampleCh":0)", R"("sampleCh":-2)", R"("sampleCh":3)"}) {
        std::string broken = saved;
        // 12 is the length of "sampleCh":2 with its quotes.
        broken.replace(broken.find(R"("sampleCh":2)"), 12, bad);
        other.restoreState(broken);
        // The first pass starts with a sample loaded, so null shows that a refused one also
        // removes what was there.
        EXPECT_EQ(other.sampleInfoJson(), "null") << bad;
    }

    view.call("__tshost_sampleClear");
    EXPECT_EQ(view.call("__tshost_getSampleInfo"), json("null"));
    // Without a sample the state leaves the key out instead of writing a zero.
    EXPECT_EQ(p.stateJson().find("sampleFrames"), std::string::npos);
}

}  // namespace
