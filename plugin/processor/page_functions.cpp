/*
 * Turns calls from the web page into calls on the instrument processor, and builds the MIDI its
 * keyboard sends. A handler that needs arguments checks how many texts arrived before it reads
 * them; with too few, a void one does nothing and an answering one returns a text starting with 0.
 * These handlers and the shared ones from the page namespace meet in kFunctions, which
 * bindPageFunctions hands to bindPageTable. The handlers keep no state: a configuration setter
 * fills a struct from the processor's copy, from defaults or from the arguments alone, and passes
 * it on whole.
 */
#include "plugin/processor/page_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace tshost {

// The velocity is scaled from 0..1 to 0..127, so 0.8 becomes 101.6 and then 102. It is clamped
// before the cast because converting an out-of-range double to uint8_t is undefined. The mask
// keeps the note a valid data byte by wrapping, not clamping: 128 becomes 0.
MidiEvent pageNoteOn(int note, double velocity) {
    const double scaled = std::clamp(std::round(velocity * 127.0), 0.0, 127.0);
    return MidiEvent{0, {0x90, static_cast<uint8_t>(note & 0x7F), static_cast<uint8_t>(scaled)}, 3};
}

// Uses the same mask as pageNoteOn, so an out-of-range note is released on the key it started.
MidiEvent pageNoteOff(int note) { return MidiEvent{0, {0x80, static_cast<uint8_t>(note & 0x7F), 0}, 3}; }

// Controller 123 with value 0 is MIDI's All Notes Off message.
MidiEvent pageAllNotesOff() { return MidiEvent{0, {0xB0, 123, 0}, 3}; }

namespace {

using Args = PageArgs;
using Proc = InstrumentProcessor;
using namespace page;

// A missing velocity plays at 0.8, but an unreadable one reads as 0, and MIDI takes a note-on with
// velocity 0 as a note-off.
void noteOn(Proc& p, const Args& a) {
    if (!a.empty()) p.queueUiMidi(pageNoteOn(readInt(a[0]), argNumber(a, 1, 0.8)));
}

void noteOff(Proc& p, const Args& a) {
    if (!a.empty()) p.queueUiMidi(pageNoteOff(readInt(a[0])));
}

void allNotesOff(Proc& p, const Args&) { p.queueUiMidi(pageAllNotesOff()); }

// ------------------------------------------------------------------ layer B and dual

std::string setLayerB(Proc& p, const Args& a) {
    if (a.empty()) return "0:empty call";
    std::string error;
    // A failure without a message still gets a reason, so the page never receives a bare "0:".
    if (!p.setLayerB(a[0], a.size() > 1 ? a[1] : std::string(), &error))
        return "0:" + (error.empty() ? std::string("unknown loader error") : error);
    // Stored only after the load succeeded, so a refused layer leaves the earlier description
    // alone. The second argument goes to both calls.
    if (a.size() >= 3) p.setLayerMeta(a[1], a[2]);
    return "1";
}

std::string getLayer(Proc& p, const Args&) { return p.layerStateJson(); }

void setLayerRoutes(Proc& p, const Args& a) {
    if (!a.empty()) p.setLayerRoutes(a[0]);
}

void setLayerKnobs(Proc& p, const Args& a) {
    if (!a.empty()) p.setLayerKnobs(a[0]);
}

void setLayerParam(Proc& p, const Args& a) {
    if (a.size() < 3) return;
    // Without a fourth argument the move goes to every channel (-1); a channel such as 2 is logged
    // by moveChannel and the move dropped.
    if (const std::optional<int> ch = moveChannel("setLayerParam", a))
        p.setLayerParam(a[0], a[1], readNumber(a[2]), *ch);
}

void setLayerTune(Proc& p, const Args& a) {
    if (a.size() >= 3) p.setLayerTune(readInt(a[0]), readInt(a[1]), readNumber(a[2]));
}

void setLayerMix(Proc& p, const Args& a) {
    if (a.size() >= 5)
        p.setLayerMix(readNumber(a[0]), readNumber(a[1]), readNumber(a[2]), readNumber(a[3]), readNumber(a[4]));
}

void setDualConfig(Proc& p, const Args& a) {
    if (!a.empty()) p.setDualConfig(a[0]);
}

std::string getDualDests(Proc& p, const Args&) { return p.dualDestsJson(); }

std::string setDualRoute(Proc& p, const Args& a) {
    // The page cannot tell a short call from a route the processor refused, since both answer "0".
    if (a.size() < 6) return "0";
    return p.setDualRoute(readInt(a[0]), readInt(a[1]), readInt(a[2]), readNumber(a[3]), readNumber(a[4]),
                          readInt(a[5]))
               ? "1"
               : "0";
}

std::string getDual(Proc& p, const Args&) { return p.dualStateJson(); }

// ------------------------------------------------------------------ chord, arpeggiator, unison, expression

// 8 values, or 13 with the type and extension lists, voicing, bass and override.
void setChordConfig(Proc& p, const Args& a) {
    if (a.size() < 8) return;
    // Starts from the current configuration, so a call with 8 to 12 values leaves the types,
    // extensions, voicing, bass and override as they were.
    ChordCfg c = p.chordCfg;
    c.enabled = readFlag(a[0]);
    c.keyRoot = readInt(a[1]);
    c.keyMinor = readFlag(a[2]);
    c.mode = readInt(a[3]);
    c.style = readInt(a[4]);
    c.tension = readInt(a[5]);
    c.lead = readFlag(a[6]);
    c.octave = readInt(a[7]);
    if (a.size() >= 13) {
        const std::vector<int> types = readList(a[8]);
        // At least one type always counts and at most two do: "3,7,9" gives a count of 2 with
        // types 3 and 7, and an empty list gives a count of 1 with type 0.
        c.typeCount = types.empty() ? 1 : std::min<int32_t>(static_cast<int32_t>(types.size()), 2);
        c.types[0] = types.empty() ? 0 : types[0];
        if (types.size() > 1) c.types[1] = types[1];
        // Entries beyond the count keep their earlier values.
        const std::vector<int> exts = readList(a[9]);
        // The copy has no bound of its own; readList's default limit of four entries is what
        // bounds it, so exts must have room for four.
        std::copy(exts.begin(), exts.end(), c.exts);
        c.extCount = static_cast<int32_t>(exts.size());
        c.voice = readInt(a[10]);
        c.bass = readFlag(a[11]);
        c.override = readFlag(a[12]);
    }
    p.setChordConfig(c);
}

std::string getChord(Proc& p, const Args&) { return chordStateJson(p.chordCfg); }

// 5 to 11 values; the missing ones take the arpeggiator's defaults.
void setArpConfig(Proc& p, const Args& a) {
    if (a.size() < 5) return;
    const ArpCfg d;
    // Unlike the chord setter this does not start from the processor's copy, so a short call
    // resets the omitted values instead of keeping them.
    ArpCfg c;
    c.enabled = readFlag(a[0]);
    c.mode = readInt(a[1]);
    c.div = readInt(a[2]);
    c.octaves = readInt(a[3]);
    c.gatePct = readInt(a[4]);
    // The default applies only when the argument is absent; one that is present but unreadable
    // gives 0.
    c.src = argInt(a, 5, d.src);
    c.bpm = argNumber(a, 6, d.bpm);
    c.hz = argNumber(a, 7, d.hz);
    c.multIdx = argInt(a, 8, d.multIdx);
    c.swingIdx = argInt(a, 9, d.swingIdx);
    c.latch = a.size() > 10 ? readFlag(a[10]) : d.latch;
    p.setArpConfig(c);
}

std::string getArp(Proc& p, const Args&) { return arpStateJson(p.arpCfg); }

void setUnisonConfig(Proc& p, const Args& a) {
    if (a.size() < 2) return;
    // Clamping also covers unreadable text: the first value then reads as 0 and becomes 1, while
    // "12" becomes 8.
    p.setUnisonConfig(UnisonCfg{std::clamp(readInt(a[0]), 1, 8),
                                static_cast<float>(std::clamp(readNumber(a[1]), 0.0, 50.0))});
}

std::string getUnison(Proc& p, const Args&) { return unisonStateJson(p.unisonCfg); }

void setExpressionConfig(Proc& p, const Args& a) {
    if (a.size() < 3) return;
    // Copied so that any field this call does not carry keeps its value.
    ExprCfg c = p.exprCfg;
    c.glideMs = static_cast<float>(std::clamp(readNumber(a[0]), 0.0, 5000.0));
    c.bendRange = static_cast<float>(std::clamp(readNumber(a[1]), 1.0, 48.0));
    // Compared as a number rather than through readFlag, so "0.7" switches it on and "-1" leaves
    // it off, where readFlag would give the opposite for both.
    c.mpe = readNumber(a[2]) >= 0.5;
    p.setExpressionConfig(c);
}

std::string getExpression(Proc& p, const Args&) { return exprStateJson(p.exprCfg); }

// The answers flag must match the filled handler column: bindPageTable looks only at the column
// the flag selects, and a null there makes the function do nothing or answer an empty text.
// Binding follows row order, not the number field. When adding a row, raise kNumPageFunctions too:
// too many rows do not compile, but too few leave trailing entries with a null name.
const std::array<PageFunction, kNumPageFunctions> kFunctions{{
    {1, "__tshost_ping", kVoid, ping<Proc>, nullptr},
    {2, "__tshost_loadPcof", kAnswer, nullptr, loadPcof<Proc>},
    {3, "__tshost_setParam", kVoid, setParam<Proc>, nullptr},
    {4, "__tshost_getMeters", kAnswer, nullptr, getMeters<Proc>},
    {5, "__tshost_getSpectrum", kAnswer, nullptr, getSpectrum<Proc>},
    {6, "__tshost_sampleBegin", kVoid, sampleBegin<Proc>, nullptr},
    {7, "__tshost_sampleChunk", kVoid, sampleChunk<Proc>, nullptr},
    {8, "__tshost_sampleEnd", kAnswer, nullptr, sampleEnd<Proc>},
    {9, "__tshost_sampleClear", kVoid, sampleClear<Proc>, nullptr},
    {10, "__tshost_getSampleInfo", kAnswer, nullptr, getSampleInfo<Proc>},
    {11, "__tshost_getGrainState", kAnswer, nullptr, getGrainState<Proc>},
    {12, "__tshost_saveUiState", kVoid, saveUiState<Proc>, nullptr},
    {13, "__tshost_getUiState", kAnswer, nullptr, getUiState<Proc>},
    {14, "__tshost_hostBpm", kAnswer, nullptr, hostBpm<Proc>},
    {15, "__tshost_libGet", kAnswer, nullptr, libGet<Proc>},
    {16, "__tshost_libPut", kVoid, libPut<Proc>, nullptr},
    {17, "__tshost_setAutoMap", kVoid, setAutoMap<Proc>, nullptr},
    {18, "__tshost_autoWrite", kVoid, autoWrite<Proc>, nullptr},
    {19, "__tshost_autoGesture", kVoid, autoGesture<Proc>, nullptr},
    {20, "__tshost_getAutoValues", kAnswer, nullptr, getAutoValues<Proc>},
    {21, "__tshost_noteOn", kVoid, noteOn, nullptr},
    {22, "__tshost_noteOff", kVoid, noteOff, nullptr},
    {23, "__tshost_allNotesOff", kVoid, allNotesOff, nullptr},
    {24, "__tshost_setLayerB", kAnswer, nullptr, setLayerB},
    {25, "__tshost_getLayer", kAnswer, nullptr, getLayer},
    {26, "__tshost_setLayerRoutes", kVoid, setLayerRoutes, nullptr},
    {27, "__tshost_setLayerKnobs", kVoid, setLayerKnobs, nullptr},
    {28, "__tshost_setLayerParam", kVoid, setLayerParam, nullptr},
    {29, "__tshost_setLayerTune", kVoid, setLayerTune, nullptr},
    {30, "__tshost_setLayerMix", kVoid, setLayerMix, nullptr},
    {31, "__tshost_setDualConfig", kVoid, setDualConfig, nullptr},
    {32, "__tshost_getDualDests", kAnswer, nullptr, getDualDests},
    {33, "__tshost_setDualRoute", kAnswer, nullptr, setDualRoute},
    {34, "__tshost_setChordConfig", kVoid, setChordConfig, nullptr},
    {35, "__tshost_getChord", kAnswer, nullptr, getChord},
    {36, "__tshost_getDual", kAnswer, nullptr, getDual},
    {37, "__tshost_setArpConfig", kVoid, setArpConfig, nullptr},
    {38, "__tshost_getArp", kAnswer, nullptr, getArp},
    {39, "__tshost_setUnisonConfig", kVoid, setUnisonConfig, nullptr},
    {40, "__tshost_getUnison", kAnswer, nullptr, getUnison},
    {41, "__tshost_setExpressionConfig", kVoid, setExpressionConfig, nullptr},
    {42, "__tshost_getExpression", kAnswer, nullptr, getExpression},
    {43, "__tshost_spaceToHost", kVoid, spaceToHost<Proc>, nullptr},
    {44, "__tshost_openExternal", kVoid, openExternal<Proc>, nullptr},
    {45, "__tshost_saveExport", kAnswer, nullptr, saveExport<Proc>},
}};

}  // namespace

const std::array<PageFunction, kNumPageFunctions>& instrumentPageFunctions() { return kFunctions; }

// The bound callbacks hold proc by reference, so the processor must outlive every call the view
// can still make.
void bindPageFunctions(kelm::webview::IWebView& view, InstrumentProcessor& proc) {
    bindPageTable(view, proc, kFunctions);
}

}  // namespace tshost
