/*
 * Pins the JSON text of the chord, arp, unison and expr settings and the limits they meet on the
 * way to the engine. Parsed JSON goes through a load function into a config struct. For chord,
 * expr and unison, an apply function then passes that struct to the engine's rack. Some
 * out-of-range values survive loading and are limited only when applied, so both stages are
 * checked. The last test applies to one shared engine, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "instrument/instrument_engine.h"
#include "plugin/processor/instrument_settings.h"
#include "runtime/json.h"

namespace {

using namespace tshost;

// The parsed text, kept alive for the test's run.
const json::Value* parsed(const std::string& text) {
    // A list never moves its elements as it grows, so pointers returned earlier stay valid; a
    // vector could leave them dangling.
    static std::list<json::Value> kept;
    json::Value& v = kept.emplace_back();
    std::string error;
    EXPECT_TRUE(json::parse(text, v, error)) << error;
    return &v;
}

TEST(InstrumentSettings, FreshHoldersPrintTheirDefaultsByteForByte) {
    EXPECT_EQ(chordStateJson(ChordCfg{}),
              R"({"enabled":0,"keyRoot":-1,"keyMinor":0,"mode":0,"style":-1,"tension":0,"lead":1,"octave":0,)"
              R"("voice":0,"bass":0,"override":0,"types":[0],"exts":[]})");
    EXPECT_EQ(arpStateJson(ArpCfg{}),
              R"({"enabled":0,"mode":0,"div":2,"octaves":1,"gatePct":60,"src":0,"bpm":120.0000,"hz":8.0000,)"
              R"("multIdx":2,"swingIdx":0,"latch":0})");
    EXPECT_EQ(unisonStateJson(UnisonCfg{}), R"({"voices":1,"detuneCents":14.000})");
    EXPECT_EQ(exprStateJson(ExprCfg{}), R"({"glideMs":0.0,"bendRange":2.0,"mpe":false})");
}

TEST(InstrumentSettings, FormatTextNeverCutsAValue) {
    ArpCfg wide;
    wide.bpm = 1e300;
    // The default bpm prints as 120.0000, 8 characters. 1e300 prints 301 digits before the point
    // plus ".0000", 5 more, so a fixed-size buffer would show up as a shorter text.
    EXPECT_EQ(arpStateJson(wide).size(), arpStateJson(ArpCfg{}).size() - 8 + 301 + 5);
}

TEST(InstrumentSettings, RestoresAndLimitsOnTheWayIntoTheEngine) {
    ChordCfg chord;
    loadChordState(parsed(R"({"keyRoot":14,"style":25,"tension":150,"octave":-3,"voice":7,"mode":12,)"
                           R"("types":[5,2,1],"exts":[1,9,2],"lead":"0"})"),
                   chord);
    // Loading keeps only the first two of the three types but leaves 5 in place, and extension 9
    // also stays until the apply step.
    EXPECT_EQ(chord.typeCount, 2);
    EXPECT_EQ(chord.types[0], 5);
    EXPECT_EQ(chord.types[1], 2);
    EXPECT_EQ(chord.extCount, 3);
    EXPECT_FALSE(chord.lead);
    InstrumentEngine engine;
    applyChordCfg(chord, &engine);
    const ChordSettings s = engine.rack.chordHandover.latest();
    // The key root and style wrap (14 to 2, 25 to 1), while tension, octave and voice stop at
    // their nearest limit.
    EXPECT_EQ(s.keyRoot, 2);
    EXPECT_EQ(s.style, 1);
    EXPECT_EQ(s.tension, 100);
    EXPECT_EQ(s.octave, -2);
    EXPECT_EQ(s.voice, 3);
    EXPECT_EQ(s.mode, 0);  // 12 is not applied
    // Type 5 is dropped and 2 moves to the front; extension 9 goes the same way, leaving 1 and 2.
    EXPECT_EQ(s.typeCount, 1);
    EXPECT_EQ(s.types[0], 2);
    EXPECT_EQ(s.extCount, 2);
    EXPECT_EQ(s.exts[0], 1);
    EXPECT_EQ(s.exts[1], 2);
    chord.keyRoot = -5;
    chord.types[0] = 7;
    chord.typeCount = 1;
    chord.mode = 4;
    applyChordCfg(chord, &engine);
    // Mode 4 was applied first so that the refused 12 has a value other than the default to leave
    // standing.
    chord.mode = 12;
    applyChordCfg(chord, &engine);
    EXPECT_EQ(engine.rack.chordHandover.latest().keyRoot, -1);
    EXPECT_EQ(engine.rack.chordHandover.latest().types[0], 0);
    EXPECT_EQ(engine.rack.chordHandover.latest().mode, 4);  // the running engine keeps its mode

    // Wrong kinds give that member's default and the rest is still read.
    ChordCfg wrongKinds;
    loadChordState(parsed(R"({"types":3,"exts":"x","enabled":1})"), wrongKinds);
    EXPECT_TRUE(wrongKinds.enabled);
    EXPECT_EQ(wrongKinds.typeCount, 1);
    EXPECT_EQ(wrongKinds.extCount, 0);

    ArpCfg arp;
    loadArpState(parsed(R"({"bpm":500,"hz":"nan"})"), arp);
    EXPECT_NE(arpStateJson(arp).find("\"bpm\":500.0000,\"hz\":8.0000"), std::string::npos);
    ArpCfg kept = arp;
    // An array at the top level leaves the config as it was, unlike an object with a missing
    // member.
    loadArpState(parsed("[1]"), kept);
    EXPECT_EQ(kept.bpm, 500.0);

    // Starting from 3 cents shows that a missing detuneCents is reset to 14 and does not keep its
    // old value.
    UnisonCfg unison{5, 3.0f};
    loadUnisonState(parsed(R"({"voices":0})"), unison);
    EXPECT_EQ(unison.voices, 1);
    EXPECT_EQ(unison.detuneCents, 14.0f);
    // 1e300 does not fit a float, so the default 14 comes back, not the upper limit of 50 seen on
    // applying.
    loadUnisonState(parsed(R"({"voices":20,"detuneCents":1e300})"), unison);
    EXPECT_EQ(unisonStateJson(unison), R"({"voices":8,"detuneCents":14.000})");

    struct ExprCase {
        const char* text;
        float glide, bend;
        bool mpe;
    };
    // Loading raises low values to 0 and 1 but lets a glide of 9000 through; the apply step below
    // cuts it to 5000.
    for (const ExprCase& c : {ExprCase{R"({"glideMs":-5,"bendRange":0.5,"mpe":"true"})", 0, 1, true},
                              ExprCase{R"({"glideMs":9000,"mpe":"1"})", 9000, 2, true},
                              ExprCase{R"({"mpe":"yes"})", 0, 2, false}}) {
        ExprCfg e;
        loadExprState(parsed(c.text), e);
        EXPECT_EQ(e.glideMs, c.glide) << c.text;
        EXPECT_EQ(e.bendRange, c.bend) << c.text;
        EXPECT_EQ(e.mpe, c.mpe) << c.text;
    }
    ExprCfg expr;
    expr.glideMs = 9000;
    expr.bendRange = 60;
    applyExprCfg(expr, &engine);
    EXPECT_EQ(engine.rack.glideMs.load(), 5000.0f);
    EXPECT_EQ(engine.rack.bendRange.load(), 48.0f);
    applyUnisonCfg(UnisonCfg{12, 80.0f}, &engine);
    EXPECT_EQ(engine.rack.unisonVoices.load(), 8);
    EXPECT_EQ(engine.rack.detuneCents.load(), 50.0f);
}

}  // namespace
