// The instrument's saved host state: the exact default text, round trips of
// everything a user made, and restores of bad or corrupt input that never
// crash and never leave a half-applied state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "processor/processor_docs.h"
#include "plugin/processor/json_fields.h"
#include "processor/processor_fixture.h"
#include "runtime/json.h"

namespace {

using namespace tstest::processor;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

const std::string kDefaultState =
    R"({"v":1,"pcof":null,"ui":null,"params":[],"autoMap":null,)"
    R"("layer":{"pcof":null,"id":"","label":"","knobs":null,"routes":null,"params":[],"bal":0.5,"lvlA":1,"lvlB":1,)"
    R"("panA":0,"panB":0,"octB":0,"semiB":0,"centB":0},)"
    R"("chord":{"enabled":0,"keyRoot":-1,"keyMinor":0,"mode":0,"style":-1,"tension":0,"lead":1,"octave":0,)"
    R"("voice":0,"bass":0,"override":0,"types":[0],"exts":[]},)"
    R"("arp":{"enabled":0,"mode":0,"div":2,"octaves":1,"gatePct":60,"src":0,"bpm":120.0000,"hz":8.0000,)"
    R"("multIdx":2,"swingIdx":0,"latch":0},)"
    R"("unison":{"voices":1,"detuneCents":14.000},"expression":{"glideMs":0.0,"bendRange":2.0,"mpe":false},)"
    R"("dual":{"cfg":null,"routes":null}})";

using tstest::pcm16;

tshost::json::Value parsed(const std::string& text) {
    tshost::json::Value v;
    std::string error;
    EXPECT_TRUE(tshost::json::parse(text, v, error)) << error << "\n" << text;
    return v;
}

struct StateRig : ProcessorRig {
    void restore(const std::string& text) { p.restoreState(text.data(), text.size()); }
};

// A state with a document, page state, overlay, automation map, sample and
// settings, made through the processor's own operations.
std::string editedState(StateRig& rig) {
    rig.prepare(kRate, kBlock);
    rig.restore(R"({"pcof":)" + split(inputVoice(false), constFx("c", 0.25)) +
                R"(,"chord":{"enabled":1,"types":[2,1]}})");
    EXPECT_NE(rig.p.currentEngine(), nullptr);
    EXPECT_TRUE(rig.upload({1000, -2000, 3000, -4000, 5000, 6000, 7000, 8000, 9000}, 44100.0, "take \"1\""));
    rig.p.setNodeParam("c", "value", 0.5, -1);
    rig.p.setNodeParam("n\"q", "gain", 2.0, 1);
    rig.p.setUiState(R"({"tab":"mix","zoom":[1,2]})");
    rig.p.setAutoMapJson(R"([{"slot":2,"name":"Level","targets":[{"node":"c","param":"value"}]}])");
    return rig.p.stateJson();
}

// A member of a state as compact text.
std::string member(const std::string& state, const char* name) {
    const tshost::json::Value root = parsed(state);
    const tshost::json::Value* v = root.find(name);
    return v ? tshost::json::write(*v) : "absent";
}

TEST(HostState, ANeverEditedProcessorWritesTheDefaultTextByteForByte) {
    StateRig rig;
    EXPECT_EQ(rig.p.stateJson(), kDefaultState);
    rig.prepare(kRate, kBlock);
    EXPECT_EQ(rig.p.stateJson(), kDefaultState);
}

TEST(HostState, ASavedStateReopensWithEverythingTheUserMade) {
    StateRig saved;
    const std::string state = editedState(saved);
    const tshost::json::Value v = parsed(state);
    EXPECT_EQ(v.find("params")->elements().size(), 2u);
    EXPECT_EQ(v.find("sampleName")->asString(), "take \"1\"");
    EXPECT_EQ(v.find("chord")->find("types")->elements().size(), 2u);

    StateRig reopened;
    reopened.restore(state);
    EXPECT_EQ(reopened.p.stateJson(), state);
    reopened.prepare(kRate, kBlock);
    EXPECT_EQ(reopened.p.stateJson(), state);
    EXPECT_EQ(reopened.p.uiState(), saved.p.uiState());
    EXPECT_EQ(reopened.p.sampleInfoJson(), saved.p.sampleInfoJson());
    EXPECT_EQ(reopened.host.names[2], "Level");

    // The same audio: the overlay's 0.5 over the document's 0.25, both after their fades.
    const auto a = saved.left(8192), b = reopened.left(8192);
    EXPECT_NEAR(a.back(), 0.5f, 1e-5f);
    EXPECT_NEAR(b.back(), 0.5f, 1e-5f);
}

TEST(HostState, TheRestoredSampleIsTheLoopInputAndPlaysTheSameAudio) {
    StateRig saved;
    saved.prepare(kRate, kBlock);
    ASSERT_TRUE(saved.p.loadPcofText(inputVoice(false)));
    ASSERT_TRUE(saved.upload({16384, -8192, 4096, 0, 8192, -16384, 2048, 12000}));
    StateRig reopened;
    reopened.restore(saved.p.stateJson());
    reopened.prepare(kRate, kBlock);

    for (StateRig* rig : {&saved, &reopened}) {
        rig->render(4096);
        rig->midi.clear();
    }
    const auto play = [](StateRig& rig) {
        tshost::AudioBuffer buffer(2, kBlock);
        std::vector<float> out;
        for (int i = 0; i < 4; ++i) {
            const tshost::AudioBlock b = buffer.block(kBlock);
            b.clear();
            rig.midi.clear();
            if (i == 0) rig.midi.add(tshost::MidiEvent::noteOn(0, 0, 60, 1.0f));
            rig.p.processBlock(b, nullptr, nullptr, rig.midi, 0.0);
            out.insert(out.end(), b.channel(0), b.channel(0) + kBlock);
        }
        return out;
    };
    const std::vector<float> a = play(saved), b = play(reopened);
    ASSERT_EQ(a.size(), b.size());
    float peak = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_FLOAT_EQ(a[i], b[i]) << i;
        peak = std::max(peak, std::abs(a[i]));
    }
    EXPECT_GT(peak, 0.4f);  // the sample really sounds
}

// Texts the page supplies are embedded only when they are one JSON value of their kind.
TEST(HostState, BadPageTextsAreWrittenAsNullAndCannotInjectMembers) {
    for (const std::string& ui : {std::string("not json"), std::string("{\"a\":1}x"), std::string("3"),
                                 std::string(R"({"a":1},"pcof":{"evil":1})"), std::string("\"text\"")}) {
        StateRig rig;
        rig.p.setUiState(ui);
        rig.p.loadPcofText(R"({"nodes":[]},"v":2)");  // stored as is before prepare
        const tshost::json::Value v = parsed(rig.p.stateJson());
        EXPECT_TRUE(v.find("ui")->isNull()) << ui;
        EXPECT_TRUE(v.find("pcof")->isNull());
        EXPECT_EQ(v.members().size(), 11u);
    }
    StateRig rig;
    rig.p.setUiState(R"([1, {"b": true}])");
    EXPECT_EQ(parsed(rig.p.stateJson()).find("ui")->elements().size(), 2u);
}

TEST(HostState, NonFiniteValuesAreNeverPrintedAndReadBackAsDefaults) {
    StateRig rig;
    rig.p.setNodeParam("a", "x", std::nan(""), -1);
    rig.p.setNodeParam("a", "y", std::numeric_limits<double>::infinity(), -1);
    const std::string state = rig.p.stateJson();
    EXPECT_NE(state.find(R"(["a","x",-1,null])"), std::string::npos) << state;
    EXPECT_NE(state.find(R"(["a","y",-1,null])"), std::string::npos) << state;

    StateRig back;
    back.restore(state);
    for (const auto& [key, e] : back.p.overlay()) EXPECT_EQ(e.value, 0.0) << key;
    back.restore(R"({"params":[["a","x",-1,"nan"],["a","y",-1,"-inf"],["a","z",-1,"1e999"]]})");
    ASSERT_EQ(back.p.overlay().size(), 3u);
    for (const auto& [key, e] : back.p.overlay()) EXPECT_EQ(e.value, 0.0) << key;
}

struct OverlayCase {
    const char* params;
    std::vector<std::string> expected;  // node/param/channel/value per entry in key order
};

TEST(HostState, OverlayItemsAreReadTolerantlyAndWrongShapesAreSkipped) {
    const OverlayCase cases[] = {
        {R"([["n","p",0,0.5],["n","p",0,0.7]])", {"n/p/0/0.7"}},
        {R"([["n","p"],["n","q",-1,1]])", {"n/q/-1/1"}},
        {R"([["n","p","2",1]])", {"n/p/2/1"}},
        {R"([["n","p",null,1]])", {"n/p/-1/1"}},
        {R"([null,3,"x",true,["n","p",1,2]])", {"n/p/1/2"}},
        {R"({"a":{"0":"n","1":"p","2":3,"3":4}})", {"n/p/3/4"}},
        {R"(3)", {}},
        {R"("params")", {}},
        {R"(null)", {}},
    };
    for (const OverlayCase& c : cases) {
        StateRig rig;
        rig.p.setNodeParam("old", "p", 1.0, -1);
        rig.restore(std::string(R"({"params":)") + c.params + R"(,"ui":{"kept":1},"unison":{"voices":4}})");
        std::vector<std::string> got;
        for (const auto& [key, e] : rig.p.overlay())
            got.push_back(e.node + "/" + e.param + "/" + std::to_string(e.ch) + "/" +
                          tshost::fields::formatNumber("%.9g", e.value));
        EXPECT_EQ(got, c.expected) << c.params;
        // A wrong shape never stops the restore half-way.
        EXPECT_EQ(rig.p.uiState(), R"({"kept":1})") << c.params;
        EXPECT_EQ(rig.p.unisonCfg.voices, 4) << c.params;
    }
}

TEST(HostState, AWrongShapedParamsMemberStillRestoresAndRebuildsEverythingElse) {
    StateRig saved;
    std::string state = editedState(saved);
    const size_t at = state.find("\"params\":[");
    const size_t end = state.find("]]", at) + 2;
    state.replace(at, end - at, "\"params\":3");

    StateRig rig;
    rig.prepare(kRate, kBlock);
    rig.restore(state);
    EXPECT_TRUE(rig.p.overlay().empty());
    EXPECT_NE(rig.p.currentEngine(), nullptr);
    EXPECT_NE(rig.p.sampleInfoJson(), "null");
    EXPECT_EQ(rig.host.names[2], "Level");
    EXPECT_EQ(member(rig.p.stateJson(), "chord"), member(state, "chord"));
}

TEST(HostState, OfEqualMemberNamesTheFirstCountsAndTrailingBytesAreIgnored) {
    StateRig rig;
    const std::string text = R"({"ui":{"first":1},"ui":{"second":2},"params":[["a","b",0,1]]})";
    std::string withTail = text + std::string("\0\xFF garbage", 10);
    withTail[text.size() + 1] = 'x';  // keep the tail valid UTF-8
    rig.restore(withTail);
    EXPECT_EQ(rig.p.uiState(), R"({"first":1})");
    EXPECT_EQ(rig.p.overlay().size(), 1u);
}

// Every settings group, edited away from its default, saved and restored into
// a fresh processor: the second save is byte-identical to the first.
TEST(HostState, EverySettingsGroupRoundTripsToTheSameBytes) {
    StateRig saved;
    // The dual routes are set through an engine's limits; a restore is the other way in.
    saved.restore(R"({"dual":{"cfg":{"mode":1,"split":60},"routes":[{"src":1,"dst":1004,"on":1,"depth":0.5,"smooth":20},)"
                  R"({"src":2,"dst":3,"on":0,"depth":-0.25,"smooth":0},{},{"src":0,"dst":0,"on":0,"depth":0,"smooth":0}]}})");
    tshost::ChordCfg chord;
    chord.enabled = true;
    chord.keyRoot = 4;
    chord.keyMinor = true;
    chord.mode = 3;
    chord.style = 2;
    chord.types[0] = 2;
    chord.types[1] = 5;
    chord.typeCount = 2;
    chord.exts[0] = 1;
    chord.exts[1] = 3;
    chord.extCount = 2;
    saved.p.setChordConfig(chord);
    tshost::ArpCfg arp;
    arp.enabled = true;
    arp.mode = 4;
    arp.bpm = 97.5;
    arp.hz = 3.25;
    arp.swingIdx = 3;
    arp.latch = true;
    saved.p.setArpConfig(arp);
    saved.p.setUnisonConfig(tshost::UnisonCfg{5, 21.5f});
    tshost::ExprCfg expr;
    expr.glideMs = 120.5f;
    expr.bendRange = 12.0f;
    expr.mpe = true;
    saved.p.setExpressionConfig(expr);
    saved.p.setLayerMeta("pad", "Pad \"B\"");
    saved.p.setLayerParam("osc", "detune", 0.125, 1);
    saved.p.setLayerMix(0.25, 0.75, 0.5, -0.5, 0.5);
    saved.p.setLayerTune(-1, 7, 12.5);
    saved.p.setLayerKnobs(R"([{"k":1}])");
    saved.p.setLayerRoutes(R"({"r":[1,2]})");
    const std::string first = saved.p.stateJson();
    for (const char* group : {"layer", "chord", "arp", "unison", "expression", "dual"})
        EXPECT_NE(member(first, group), member(kDefaultState, group)) << group;

    StateRig reopened;
    reopened.restore(first);
    EXPECT_EQ(reopened.p.stateJson(), first);
    EXPECT_EQ(reopened.p.chordCfg.typeCount, 2);
    EXPECT_EQ(reopened.p.layerSettings().label, "Pad \"B\"");
    EXPECT_EQ(reopened.p.layerSettings().layerOverlay.size(), 1u);
    EXPECT_EQ(reopened.p.dualSettings().routes[1].depth, -0.25);
    reopened.prepare(kRate, kBlock);
    EXPECT_EQ(reopened.p.stateJson(), first);
}

// A settings member of another kind leaves its holder as it was; wrong-shaped
// items inside a member are skipped and the rest of the member still counts.
TEST(HostState, SettingsMembersOfOtherKindsChangeNothingAndBadItemsAreSkipped) {
    StateRig rig;
    rig.restore(R"({"layer":{"id":"L","bal":0.25,"params":[null,["n","p",0,2],["n"],3]},)"
                R"("dual":{"cfg":{"a":1},"routes":[]},"unison":{"voices":3}})");
    EXPECT_EQ(rig.p.layerSettings().id, "L");
    EXPECT_EQ(rig.p.layerSettings().bal.load(), 0.25);
    EXPECT_EQ(rig.p.layerSettings().layerOverlay.size(), 1u);
    EXPECT_EQ(rig.p.dualSettings().cfg, R"({"a":1})");
    const std::string before = rig.p.stateJson();
    rig.restore(R"({"layer":"string","dual":[1,2],"chord":null,"arp":7,"unison":true})");
    EXPECT_EQ(member(rig.p.stateJson(), "layer"), member(before, "layer"));
    EXPECT_EQ(member(rig.p.stateJson(), "dual"), member(before, "dual"));
    EXPECT_EQ(rig.p.unisonCfg.voices, 3);
    EXPECT_EQ(member(rig.p.stateJson(), "chord"), member(kDefaultState, "chord"));
    EXPECT_EQ(member(rig.p.stateJson(), "arp"), member(kDefaultState, "arp"));
}

TEST(HostState, AStateWithoutADocumentKeepsTheRunningEngineAndSavesNull) {
    StateRig rig;
    rig.prepare(kRate, kBlock);
    ASSERT_TRUE(rig.p.loadPcofText(constEngine("c", 0.25)));
    const tshost::InstrumentEngine* running = rig.p.currentEngine();
    rig.restore(R"({"v":7})");
    EXPECT_EQ(rig.p.currentEngine(), running);
    EXPECT_TRUE(rig.p.storedDocument().empty());
    EXPECT_TRUE(parsed(rig.p.stateJson()).find("pcof")->isNull());
}

TEST(HostState, ARestoreBeforePrepareBuildsNothingUntilPrepare) {
    StateRig rig;
    rig.restore(R"({"pcof":)" + constEngine("c", 0.25) + R"(,"params":[["c","value",-1,0.75]]})");
    EXPECT_EQ(rig.p.currentEngine(), nullptr);
    rig.prepare(kRate, kBlock);
    ASSERT_NE(rig.p.currentEngine(), nullptr);
    EXPECT_NEAR(rig.left(16384).back(), 0.75f, 1e-4f);
}

TEST(HostState, SampleMembersAreReadAsThePartSaysAndBadRatesAreTakenAsAbsent) {
    StateRig rig;
    ASSERT_TRUE(rig.upload({100, 200, 300, 400}));
    const std::string pcm = rig.p.loadedSampleText();

    // No frames: text and sizes are kept, no sample plays, and the next save leaves them out.
    rig.restore(R"({"sampleFrames":0,"sampleCh":1,"sampleRate":48000,"samplePcm":")" + pcm + R"("})");
    EXPECT_EQ(rig.p.sampleInfoJson(), "null");
    EXPECT_EQ(parsed(rig.p.stateJson()).find("samplePcm"), nullptr);

    for (const char* rate : {"-44100", "\"nan\"", "\"1e999\"", "null"}) {
        rig.restore(std::string(R"({"sampleFrames":"4","sampleCh":1,"sampleRate":)") + rate + R"(,"samplePcm":")" +
                    pcm + R"("})");
        EXPECT_EQ(rig.p.loadedSample().rate, 0.0) << rate;
        EXPECT_NE(rig.p.sampleInfoJson(), "null") << rate;
    }
    // Counts beyond what the text holds, or absurd ones, give no sample and no crash.
    for (const char* frames : {"5", "1e300", "\"99999999999999999999\"", "-3"}) {
        rig.restore(std::string(R"({"sampleFrames":)") + frames + R"(,"sampleCh":1,"samplePcm":")" + pcm + R"("})");
        EXPECT_EQ(rig.p.sampleInfoJson(), "null") << frames;
    }
    rig.restore(R"({"sampleFrames":2,"sampleCh":2147483647,"samplePcm":")" + pcm + R"("})");
    EXPECT_EQ(rig.p.sampleInfoJson(), "null");
    // Only 1 or 2 channels, as an upload from the page.
    rig.restore(R"({"sampleFrames":1,"sampleCh":3,"sampleRate":48000,"samplePcm":")" + pcm + R"("})");
    EXPECT_EQ(rig.p.sampleInfoJson(), "null");
    // A state without sample members after one with a sample: nothing is loaded.
    rig.restore("{}");
    EXPECT_EQ(rig.p.loadedSample().frames, 0);
    EXPECT_EQ(rig.p.sampleInfoJson(), "null");
}

// What host validators do with parameters: set random values on all 129,
// save, set other values, restore, and read every one back.
TEST(HostState, HostParameterValuesAndBypassComeBackExactly) {
    std::mt19937 random(16);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto setRandom = [&](StateRig& rig) {
        for (int slot = 0; slot < tshost::kNumAutoSlots; ++slot) rig.host.setSlotValueQuietly(slot, unit(random));
        rig.host.bypass = unit(random) > 0.5f;
    };
    for (int order = 0; order < 3; ++order) {
        StateRig rig;
        if (order == 1) rig.prepare(kRate, kBlock);
        setRandom(rig);
        rig.host.bypass = true;
        const auto values = rig.host.values;
        const std::string state = rig.p.stateJson();
        setRandom(rig);
        rig.host.bypass = false;
        StateRig other;
        StateRig& target = order == 2 ? other : rig;
        target.restore(state);
        for (int slot = 0; slot < tshost::kNumAutoSlots; ++slot)
            EXPECT_NEAR(target.host.values[static_cast<size_t>(slot)], values[static_cast<size_t>(slot)], 1e-6) << slot;
        EXPECT_TRUE(target.host.bypass);
        EXPECT_EQ(member(target.p.stateJson(), "hostParams"), member(state, "hostParams"));
    }
    // A state saved with every parameter at its default brings the defaults back.
    StateRig rig;
    const std::string defaults = rig.p.stateJson();
    setRandom(rig);
    rig.host.bypass = true;
    rig.restore(defaults);
    for (float v : rig.host.values) EXPECT_EQ(v, 0.5f);
    EXPECT_FALSE(rig.host.bypass);
}

// Input that is not a state changes nothing at all.
TEST(HostState, CorruptInputChangesNothing) {
    StateRig saved;
    const std::string good = editedState(saved);
    std::vector<std::string> corrupt = {
        "", "null", "[]", "3", "\"text\"", "{", "{\"pcof\":", good.substr(0, good.size() / 2), good.substr(0, good.size() - 1),
        "\xEF\xBB\xBF{}", std::string("{\"ui\":\"\xC3\"}"), std::string("{\"ui\":\"\xF8\x88\x80\x80\x80\"}"),
        std::string("{\"ui\":\"\xED\xA0\x80\"}"), std::string("\x80{}"), std::string(1 << 12, '['),
    };
    std::mt19937 random(7);
    for (int i = 0; i < 20; ++i) {
        std::string bytes(static_cast<size_t>(random() % 200), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        corrupt.push_back(bytes);
    }
    StateRig rig;
    rig.restore(good);
    const tshost::InstrumentEngine* engineBefore = nullptr;
    for (const std::string& bytes : corrupt) {
        rig.p.restoreState(bytes.data(), bytes.size());
        EXPECT_EQ(rig.p.stateJson(), good);
        EXPECT_EQ(rig.p.currentEngine(), engineBefore);
    }
    rig.p.restoreState(nullptr, 10);
    rig.p.restoreState(good.data(), 0);
    EXPECT_EQ(rig.p.stateJson(), good);
}

// Mutations of a valid state (bytes changed, removed, repeated, cut) never
// crash, and whatever a restore accepts saves and restores to itself.
void fuzzStatesAround(const std::string& good, uint32_t seed) {
    std::mt19937 random(seed);
    StateRig rig;
    rig.prepare(kRate, kBlock);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0: bytes[at] = static_cast<char>(random()); break;
                case 1: bytes.erase(at, 1 + random() % 16); break;
                case 2: bytes.insert(at, bytes.substr(at, 1 + random() % 16)); break;
                case 3: bytes.resize(at); break;
            }
        }
        const std::string before = rig.p.stateJson();
        rig.p.restoreState(bytes.data(), bytes.size());
        const std::string after = rig.p.stateJson();
        parsed(after);
        if (after == before) continue;
        StateRig again;
        again.restore(after);
        // The same values (settings kept as texts may come back in compact number form).
        EXPECT_EQ(tshost::json::write(parsed(again.p.stateJson())), tshost::json::write(parsed(after)));
        // Past any fade, then the timer may free the replaced engines.
        rig.render(4 * kBlock);
        rig.p.timerTick();
        rig.p.timerTick();
    }
}

TEST(HostState, FuzzedStatesNeverCrashAndAcceptedOnesAreWhole) {
    StateRig saved;
    fuzzStatesAround(editedState(saved), 1616);
}

// A sample text long enough to be read beside the JSON parser (see
// runtime/json.cpp): the same checks, with most edits landing in or around it.
TEST(HostState, FuzzedStatesWithALongSampleNeverCrashAndAcceptedOnesAreWhole) {
    StateRig saved;
    editedState(saved);
    ASSERT_TRUE(saved.upload(std::vector<int16_t>(3000, 1234)));
    fuzzStatesAround(saved.p.stateJson(), 1617);
}

// A long sample's state saves, restores and saves again byte for byte.
TEST(HostState, ALongSampleRoundTripsByteForByte) {
    StateRig saved;
    editedState(saved);
    std::vector<int16_t> values(48000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(20000.0 * std::sin(0.01 * double(i)));
    ASSERT_TRUE(saved.upload(values, kRate, "long"));
    const std::string state = saved.p.stateJson();
    StateRig reopened;
    reopened.restore(state);
    EXPECT_EQ(reopened.p.stateJson(), state);
    EXPECT_EQ(reopened.p.sampleInfoJson(), saved.p.sampleInfoJson());
    EXPECT_EQ(reopened.p.loadedSampleText(), saved.p.loadedSampleText());
}

// A stereo sample whose text was encoded in pieces (so padded inside), long
// enough to be read beside the JSON parser: the restored state saves again
// byte for byte, and the sample the engine holds has every value exactly.
TEST(HostState, AStereoSampleInPaddedPiecesRestoresItsValuesAndSavesByteForByte) {
    constexpr int kFrames = 9001;
    std::mt19937 random(62);
    std::vector<int16_t> values(2 * kFrames);
    for (int16_t& v : values) v = static_cast<int16_t>(random());
    const std::vector<uint8_t> bytes = pcm16(values);
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3001)
        text += tstest::base64Encode(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3001, bytes.size()))));
    StateRig rig;
    rig.prepare(kRate, kBlock);
    rig.restore(R"({"pcof":)" + split(silentVoice(), "") + R"(,"sampleFrames":)" + std::to_string(kFrames) +
                R"(,"sampleCh":2,"sampleRate":44100,"samplePcm":")" + text + R"(","sampleName":"pieces"})");
    const std::string state = rig.p.stateJson();
    EXPECT_EQ(member(state, "samplePcm"), '"' + text + '"');

    StateRig reopened;
    reopened.prepare(kRate, kBlock);
    reopened.restore(state);
    EXPECT_EQ(reopened.p.stateJson(), state);
    const std::shared_ptr<const tshost::GraphRuntime::SampleBuf> sample =
        reopened.p.currentEngine()->rack.voices.front()->graphA.boundSample("grainEngine");
    ASSERT_NE(sample, nullptr);
    ASSERT_EQ(sample->frames, kFrames);
    for (size_t f = 0; f < static_cast<size_t>(kFrames); ++f) {
        ASSERT_EQ(sample->left[f], values[2 * f] / 32768.0f) << f;
        ASSERT_EQ(sample->right[f], values[2 * f + 1] / 32768.0f) << f;
    }
}

}  // namespace
