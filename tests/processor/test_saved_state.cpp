// Both plug-ins read their saved state by one rule: a saved parameter edit's
// channel, when it cannot be read, means every channel; a member of the wrong
// kind, or a "params" item that is no entry, is skipped and named in the log
// while everything else is restored.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "plugin/processor/saved_state.h"
#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"
#include "support/pcof_builder.h"
#include "webview/diag_log.h"

namespace {

using namespace tstest::processor;
namespace pcof = tstest::pcof;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// The log lines written while it lives.
struct LogLines {
    std::vector<std::string> lines;
    LogLines() {
        kelm::webview::DiagLog::setSink([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogLines() { kelm::webview::DiagLog::setSink(nullptr); }
    std::string all() const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
};

struct EffectRig {
    RecordingHostSide host;
    tshost::EffectProcessor p{host};
    EffectRig() { host.pending = &p.pendingSlots(); }

    // Both output channels' last sample after `total` samples of input 1.0 on both.
    std::vector<float> settledLevels(int total) {
        std::vector<float> l, r;
        for (int done = 0; done < total; done += kBlock) {
            l.assign(kBlock, 1.0f);
            r.assign(kBlock, 1.0f);
            float* channels[2] = {l.data(), r.data()};
            p.processBlock({channels, 2, 2, nullptr, nullptr, kBlock}, 0.0);
        }
        return {l.back(), r.back()};
    }
};

// A gain node "g" over the input, at 0 dB.
std::string effectGainGraph() {
    return pcof::graph(2, pcof::node("g", "gain", pcof::in("in", pcof::src(0)), pcof::out("out", 1), R"({"gainDb":0})"),
                       pcof::src(1));
}

// The same gain node in the instrument's post-effect graph, over a constant 0.5.
std::string instrumentGainDocument() {
    const std::string fx = R"({"buffers":[0,1,2],"nodes":[)" + constNode("c", 0.5, 1) + "," +
                           pcof::node("g", "gain", pcof::in("in", pcof::src(1)), pcof::out("out", 2),
                                      R"({"gainDb":0})") +
                           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]}})";
    return split(silentVoice(), fx);
}

// A saved edit of "g" to -12 dB with the channel as written; which output
// channels it turns down. A channel that cannot be read means all of them,
// as null does; one past the node's channels moves none.
struct ChannelCase {
    const char* channel;
    int readAs;
    bool left, right;
};

const ChannelCase kChannelCases[] = {
    {"0", 0, true, false},           {"1", 1, false, true},         {"-1", -1, true, true},
    {"null", -1, true, true},        {R"("x")", -1, true, true},    {R"("NaN")", -1, true, true},
    {R"("1")", 1, false, true},      {"1e9", 1000000000, false, false},
};

std::string editState(const std::string& document, const ChannelCase& c) {
    return R"({"v":1,"pcof":)" + document + R"(,"params":[["g","gainDb",)" + c.channel + ",-12]]}";
}

// The level a channel settles at: unity, or 12 dB below where the edit reached it.
double expectedLevel(bool turnedDown, double unity) { return turnedDown ? unity * std::pow(10.0, -12.0 / 20.0) : unity; }

TEST(SavedState, AnEditsChannelIsReadAsAllChannelsWhenItCannotBeRead) {
    for (const ChannelCase& c : kChannelCases) {
        tshost::SavedState saved;
        ASSERT_TRUE(saved.read(editState("{}", c))) << c.channel;
        ASSERT_EQ(saved.overlay.size(), 1u) << c.channel;
        EXPECT_EQ(saved.overlay.begin()->second.ch, c.readAs) << c.channel;
    }
}

TEST(SavedState, TheEffectsSavedEditMovesTheChannelsItNames) {
    for (const ChannelCase& c : kChannelCases) {
        EffectRig rig;
        ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
        rig.p.restoreState(editState(effectGainGraph(), c));
        const std::vector<float> level = rig.settledLevels(8192);
        EXPECT_NEAR(level[0], expectedLevel(c.left, 1.0), 1e-4) << c.channel << ": left";
        EXPECT_NEAR(level[1], expectedLevel(c.right, 1.0), 1e-4) << c.channel << ": right";
    }
}

TEST(SavedState, TheInstrumentsSavedEditMovesTheChannelsItNames) {
    for (const ChannelCase& c : kChannelCases) {
        ProcessorRig rig;
        rig.prepare(kRate, kBlock);
        const std::string state = editState(instrumentGainDocument(), c);
        rig.p.restoreState(state.data(), state.size());
        const std::vector<std::vector<float>> out = rig.render(8192, kBlock);
        EXPECT_NEAR(out[0].back(), expectedLevel(c.left, 0.5), 1e-4) << c.channel << ": left";
        EXPECT_NEAR(out[1].back(), expectedLevel(c.right, 0.5), 1e-4) << c.channel << ": right";
    }
}

// ------------------------------------------------------------------ shape

// "1" and "1.0" are different documents outside the parameter values: a push
// that differs only so is built, not written into the running graph; inside
// "params" it is a value like any other.
TEST(SavedState, AnIntegerAgainstARealOutsideParamsIsAnotherShape) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(kRate, kBlock));
    const std::string integers = effectGainGraph();
    std::string reals = integers;
    reals.replace(reals.find(R"("buffers":[0,0])"), 15, R"("buffers":[0.0,0])");
    ASSERT_TRUE(rig.p.loadPcofText(integers));
    rig.settledLevels(4096);
    const tshost::GraphRuntime* first = rig.p.currentGraph();
    ASSERT_TRUE(rig.p.loadPcofText(reals));
    EXPECT_NE(rig.p.currentGraph(), first);
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 2048);

    rig.settledLevels(4096);
    const tshost::GraphRuntime* second = rig.p.currentGraph();
    std::string realGain = reals;
    realGain.replace(realGain.find(R"("gainDb":0)"), 10, R"("gainDb":0.0)");
    ASSERT_TRUE(rig.p.loadPcofText(realGain));
    EXPECT_EQ(rig.p.currentGraph(), second);
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 0);
}

// ------------------------------------------------------------------ members

// One member of a state as compact text, "absent" when there is none.
std::string member(const std::string& state, const std::string& name) {
    tshost::json::Value root;
    std::string error;
    EXPECT_TRUE(tshost::json::parse(state, root, error)) << error;
    const tshost::json::Value* v = root.find(name);
    return v ? tshost::json::write(*v) : "absent";
}

// `state` with one member's value replaced (or, for a new name, added).
std::string withMember(const std::string& state, const std::string& name, const std::string& value) {
    tshost::json::Value root, replacement;
    std::string error;
    EXPECT_TRUE(tshost::json::parse(state, root, error)) << error;
    EXPECT_TRUE(tshost::json::parse("[" + value + "]", replacement, error)) << error;
    tshost::json::Value out = tshost::json::Value::object();
    bool replaced = false;
    for (const auto& [n, v] : root.members()) {
        replaced = replaced || n == name;
        out.add(n, n == name ? replacement.elements()[0] : v);
    }
    if (!replaced) out.add(name, replacement.elements()[0]);
    return tshost::json::write(out);
}

// A member replaced by a value of the wrong kind: that member is skipped (it
// reads as absent, so it takes what a state without it gives) and named in
// the log; every other member comes back as saved.
struct MemberCase {
    const char* name;
    const char* value;
};

const MemberCase kCommonCases[] = {
    {"pcof", "3"},        {"pcof", "[1]"},          {"ui", R"("text")"},      {"params", "3"},
    {"params", "true"},   {"autoMap", R"({"a":1})"}, {"hostParams", "[1]"},
};

// Restores `saved` with each bad member into a fresh processor and compares
// the state it then saves, member by member, with the saved one and with a
// fresh processor's.
template <typename Rig>
void checkMemberTable(const std::string& saved, const std::string& fresh, const std::vector<MemberCase>& cases,
                      const std::vector<std::string>& names) {
    for (const MemberCase& c : cases) {
        Rig rig;
        LogLines log;
        rig.restore(withMember(saved, c.name, c.value));
        const std::string back = rig.state();
        for (const std::string& name : names) {
            const std::string& expected = name == c.name ? fresh : saved;
            EXPECT_EQ(member(back, name), member(expected, name)) << c.name << "=" << c.value << ": " << name;
        }
        ASSERT_EQ(log.lines.size(), 1u) << c.name << "=" << c.value << "\n" << log.all();
        EXPECT_EQ(log.lines[0], std::string("[tS orphan] saved state: skipped ") + c.name) << c.value;
    }
}

struct EffectStateRig : EffectRig {
    void restore(const std::string& text) { p.restoreState(text); }
    std::string state() const { return p.stateJson(); }
};

struct InstrumentStateRig : ProcessorRig {
    void restore(const std::string& text) { p.restoreState(text.data(), text.size()); }
    std::string state() const { return p.stateJson(); }
};

// A state with every member away from its default, as the processor saves it.
template <typename Rig>
std::string savedState(const std::string& edited) {
    Rig rig;
    rig.restore(edited);
    return rig.state();
}

const char* const kEditedCommon =
    R"({"v":1,"pcof":{"buffers":[0.0,1],"nodes":[]},"ui":{"tab":2},"params":[["g","gainDb",0,-6],["h","q",-1,2]],)"
    R"("autoMap":[{"slot":3,"name":"Drive","targets":[{"node":"g","param":"gainDb"}]}],)"
    R"("hostParams":{"slots":[[3,0.25]],"bypass":1})";

TEST(SavedState, TheEffectSkipsEachBadMemberAndRestoresTheRest) {
    const std::string saved =
        savedState<EffectStateRig>(std::string(kEditedCommon) + R"(,"agOn":1,"agDb":-3.5})");
    const std::string fresh = EffectStateRig().state();
    const std::vector<std::string> names = {"pcof", "ui", "params", "autoMap", "agOn", "agDb", "hostParams"};
    for (const std::string& name : names) ASSERT_NE(member(saved, name), member(fresh, name)) << name;

    std::vector<MemberCase> cases(std::begin(kCommonCases), std::end(kCommonCases));
    cases.push_back({"agOn", R"("on")"});
    cases.push_back({"agOn", "[1]"});
    cases.push_back({"agDb", R"({"db":1})"});
    checkMemberTable<EffectStateRig>(saved, fresh, cases, names);
}

TEST(SavedState, TheInstrumentSkipsEachBadMemberAndRestoresTheRest) {
    const std::string saved = savedState<InstrumentStateRig>(
        std::string(kEditedCommon) +
        R"(,"layer":{"id":"L","bal":0.25},"chord":{"enabled":1,"types":[2]},"arp":{"enabled":1,"bpm":90},)"
        R"("unison":{"voices":4},"expression":{"glideMs":50},"dual":{"cfg":{"mode":1}}})");
    const std::string fresh = InstrumentStateRig().state();
    const std::vector<std::string> names = {"pcof",  "ui",    "params",  "autoMap",    "layer",     "chord",
                                            "arp",   "unison", "expression", "dual", "hostParams"};
    for (const std::string& name : names) ASSERT_NE(member(saved, name), member(fresh, name)) << name;

    std::vector<MemberCase> cases(std::begin(kCommonCases), std::end(kCommonCases));
    for (const char* settings : {"layer", "chord", "arp", "unison", "expression", "dual"}) {
        cases.push_back({settings, "7"});
        cases.push_back({settings, R"(["x"])"});
    }
    checkMemberTable<InstrumentStateRig>(saved, fresh, cases, names);
}

// Items of "params" that are no entry are skipped one by one and named by
// position; members nobody reads are ignored and not logged.
template <typename Rig>
void checkItemsAndUnknownMembers() {
    Rig rig;
    LogLines log;
    rig.restore(R"({"ui":{"kept":1},"params":[null,["g","gainDb",1,-6],3,["short"]],"later":{"x":1}})");
    EXPECT_EQ(member(rig.state(), "params"), R"([["g","gainDb",1,-6]])");
    EXPECT_EQ(member(rig.state(), "ui"), R"({"kept":1})");
    EXPECT_EQ(member(rig.state(), "later"), "absent");
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    EXPECT_EQ(log.lines[0], "[tS orphan] saved state: skipped params[0], params[2], params[3]");

    // Scalar members that cannot be read, and sample members of the wrong kind.
    LogLines more;
    rig.restore(R"({"ui":{"kept":2},"sampleFrames":"many","sampleCh":[2],"sampleRate":{},"samplePcm":3,)"
                R"("sampleName":false})");
    EXPECT_EQ(member(rig.state(), "ui"), R"({"kept":2})");
    ASSERT_EQ(more.lines.size(), 1u) << more.all();
    EXPECT_EQ(more.lines[0],
              "[tS orphan] saved state: skipped sampleFrames, sampleCh, sampleRate, sampleName, samplePcm");
}

TEST(SavedState, BadParamsItemsAreNamedAndUnknownMembersIgnored) {
    checkItemsAndUnknownMembers<EffectStateRig>();
    checkItemsAndUnknownMembers<InstrumentStateRig>();
}

TEST(SavedState, AWellFormedStateLogsNothingAndATextThatIsNoObjectRestoresNothing) {
    LogLines log;
    tshost::SavedState saved;
    EXPECT_TRUE(saved.read(R"({"v":1,"pcof":null,"ui":null,"params":[],"autoMap":null})"));
    saved.logSkipped();
    EXPECT_TRUE(log.lines.empty()) << log.all();
    for (const char* text : {"", "[1]", "not json", R"({"a":)"}) {
        tshost::SavedState bad;
        EXPECT_FALSE(bad.read(text)) << text;
    }
}

}  // namespace
