/*
 * Moves the performance settings between three forms: holder structs, JSON text and a running
 * engine. Saving prints a holder as compact JSON; restoring reads that JSON back into a holder,
 * with defaults for members it lacks; applying pushes a holder into the engine's voice rack, and
 * for expression into the effect graph as well. The loaders touch no engine, so restored values
 * are heard only after the matching apply call. Limits are mostly enforced on the way into the
 * engine, so a holder can carry numbers the engine will not receive unchanged.
 */
#include "plugin/processor/instrument_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "instrument/instrument_engine.h"
#include "runtime/json_read.h"

namespace tshost {

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list sizing;
    va_copy(sizing, args);
    // The first pass only measures. It walks a copy because vsnprintf consumes its argument list,
    // and the second pass needs the original unread.
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The extra byte is the terminator, which lands on the string's own closing null. A format
    // error (negative length) or an empty result skips this and returns an empty string.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

namespace {

// Values 0 and 7 with count 2 give "[0,7]"; count 0 gives "[]", which stays valid JSON.
std::string intArray(const int32_t* values, int count) {
    // Appended piece by piece: GCC 12 at -O3 reads `"," + std::to_string(...)`
    // as an overlapping copy (-Wrestrict).
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    text += ']';
    return text;
}

// A number stored in single precision that does not fit gives the default.
float singleOr(const json::Value* v, float fallback) {
    // 1e39 is finite as a double but infinite as a float, so the check has to follow the
    // narrowing.
    const auto stored = static_cast<float>(json::numberOr(v, fallback));
    return std::isfinite(stored) ? stored : fallback;
}

// Reads up to max items of an array (or an object's values) as integers; null
// or absent gives none; another kind is not a list (false).
bool readIntList(const json::Value* v, int32_t* out, int max, int32_t& count) {
    // Reset before any return, so a caller never sees a stale count, even when the result is
    // false.
    count = 0;
    if (!v || v->isNull()) return true;
    if (v->isArray()) {
        for (const json::Value& e : v->elements()) {
            // Surplus items are ignored, which keeps writes inside the caller's array: [1,2,3]
            // with max 2 stores 1 and 2.
            if (count == max) break;
            out[count++] = json::intOr(&e, 0);
        }
        return true;
    }
    if (v->isObject()) {
        for (const auto& m : v->members()) {
            if (count == max) break;
            out[count++] = json::intOr(&m.second, 0);
        }
        return true;
    }
    return false;
}

bool intFlag(const json::Value* v, bool fallback) { return json::intOr(v, fallback ? 1 : 0) != 0; }

}  // namespace

// Flags are written as 0 or 1, the form intFlag reads back. The list counts are clamped to the
// array sizes so that a bad count cannot read past them.
std::string chordStateJson(const ChordCfg& c) {
    return formatText(
        "{\"enabled\":%d,\"keyRoot\":%d,\"keyMinor\":%d,\"mode\":%d,\"style\":%d,\"tension\":%d,\"lead\":%d,"
        "\"octave\":%d,\"voice\":%d,\"bass\":%d,\"override\":%d,\"types\":%s,\"exts\":%s}",
        c.enabled ? 1 : 0, c.keyRoot, c.keyMinor ? 1 : 0, c.mode, c.style, c.tension, c.lead ? 1 : 0, c.octave,
        c.voice, c.bass ? 1 : 0, c.override ? 1 : 0, intArray(c.types, std::clamp(c.typeCount, 0, 2)).c_str(),
        intArray(c.exts, std::clamp(c.extCount, 0, 4)).c_str());
}

std::string arpStateJson(const ArpCfg& a) {
    return formatText(
        "{\"enabled\":%d,\"mode\":%d,\"div\":%d,\"octaves\":%d,\"gatePct\":%d,\"src\":%d,\"bpm\":%.4f,\"hz\":%.4f,"
        "\"multIdx\":%d,\"swingIdx\":%d,\"latch\":%d}",
        a.enabled ? 1 : 0, a.mode, a.div, a.octaves, a.gatePct, a.src, a.bpm, a.hz, a.multIdx, a.swingIdx,
        a.latch ? 1 : 0);
}

std::string unisonStateJson(const UnisonCfg& u) {
    return formatText("{\"voices\":%d,\"detuneCents\":%.3f}", u.voices, static_cast<double>(u.detuneCents));
}

// One decimal is kept, so a glide of 12.34 comes back as 12.3. Unlike the other groups' flags, mpe
// is written as true or false and read with flagOr.
std::string exprStateJson(const ExprCfg& e) {
    return formatText("{\"glideMs\":%.1f,\"bendRange\":%.1f,\"mpe\":%s}", static_cast<double>(e.glideMs),
                      static_cast<double>(e.bendRange), e.mpe ? "true" : "false");
}

void loadChordState(const json::Value* v, ChordCfg& cfg) {
    if (!v || !v->isObject()) return;
    // Missing members fall back to these defaults, not to what cfg held before; cfg is replaced as
    // a whole at the end.
    const ChordCfg d;
    ChordCfg c;
    c.enabled = intFlag(v->find("enabled"), d.enabled);
    c.keyRoot = json::intOr(v->find("keyRoot"), d.keyRoot);
    c.keyMinor = intFlag(v->find("keyMinor"), d.keyMinor);
    c.mode = json::intOr(v->find("mode"), d.mode);
    c.style = json::intOr(v->find("style"), d.style);
    c.tension = json::intOr(v->find("tension"), d.tension);
    c.lead = intFlag(v->find("lead"), d.lead);
    c.octave = json::intOr(v->find("octave"), d.octave);
    c.voice = json::intOr(v->find("voice"), d.voice);
    c.bass = intFlag(v->find("bass"), d.bass);
    c.override = intFlag(v->find("override"), d.override);
    // A list of the wrong kind gives that member's default; the rest still counts.
    if (!readIntList(v->find("types"), c.types, 2, c.typeCount) || c.typeCount == 0) {
        // An absent, null or empty list also ends here, since at least one type must remain.
        // Extensions have no such minimum.
        c.types[0] = 0;
        c.typeCount = 1;
    }
    if (!readIntList(v->find("exts"), c.exts, 4, c.extCount)) c.extCount = 0;
    cfg = c;
}

void loadArpState(const json::Value* v, ArpCfg& cfg) {
    if (!v || !v->isObject()) return;
    const ArpCfg d;
    ArpCfg a;
    a.enabled = intFlag(v->find("enabled"), d.enabled);
    a.mode = json::intOr(v->find("mode"), d.mode);
    a.div = json::intOr(v->find("div"), d.div);
    a.octaves = json::intOr(v->find("octaves"), d.octaves);
    a.gatePct = json::intOr(v->find("gatePct"), d.gatePct);
    a.src = json::intOr(v->find("src"), d.src);
    a.bpm = json::numberOr(v->find("bpm"), d.bpm);
    a.hz = json::numberOr(v->find("hz"), d.hz);
    a.multIdx = json::intOr(v->find("multIdx"), d.multIdx);
    a.swingIdx = json::intOr(v->find("swingIdx"), d.swingIdx);
    a.latch = intFlag(v->find("latch"), d.latch);
    cfg = a;
}

void loadUnisonState(const json::Value* v, UnisonCfg& cfg) {
    if (!v || !v->isObject()) return;
    const UnisonCfg d;
    // A saved 0 becomes 1 and 12 becomes 8. The detune is not limited until applyUnisonCfg.
    cfg.voices = std::clamp(json::intOr(v->find("voices"), d.voices), 1, 8);
    cfg.detuneCents = singleOr(v->find("detuneCents"), d.detuneCents);
}

void loadExprState(const json::Value* v, ExprCfg& cfg) {
    if (!v || !v->isObject()) return;
    const ExprCfg d;
    // Negative glide becomes 0, and a bend range of 0.5 becomes 1. mpeBendRange is not read, so
    // cfg keeps its value.
    cfg.glideMs = std::max(0.0f, singleOr(v->find("glideMs"), d.glideMs));
    cfg.bendRange = std::max(1.0f, singleOr(v->find("bendRange"), d.bendRange));
    cfg.mpe = json::flagOr(v->find("mpe"), d.mpe);
}

void applyChordCfg(const ChordCfg& c, InstrumentEngine* engine) {
    if (!engine) return;
    GraphVoiceRack& rack = engine->rack;
    // Starts from the settings last handed to the rack, so whatever is not overwritten below
    // carries over.
    ChordSettings s = rack.chordHandover.latest();
    s.enabled = c.enabled;
    // Any negative root becomes -1, and larger ones wrap: 14 becomes 2. Style follows the same
    // rule.
    s.keyRoot = c.keyRoot < 0 ? -1 : c.keyRoot % 12;
    s.keyMinor = c.keyMinor;
    if (c.mode >= 0 && c.mode <= 11) s.mode = c.mode;  // another mode leaves the engine's as it was
    s.style = c.style < 0 ? -1 : c.style % 12;
    s.tension = std::clamp(c.tension, -100, 100);
    s.lead = c.lead;
    s.octave = std::clamp(c.octave, -2, 2);
    s.typeCount = 0;
    // Out-of-range types are dropped and the rest close up: {5,2} becomes {2} with a count of 1.
    // If none survives, type 0 stands in.
    for (int i = 0; i < std::min(c.typeCount, 2); ++i)
        if (c.types[i] >= 0 && c.types[i] <= 3) s.types[s.typeCount++] = c.types[i];
    if (s.typeCount == 0) {
        s.types[0] = 0;
        s.typeCount = 1;
    }
    s.extCount = 0;
    // Filtered the same way, but an empty result is kept: {0,7,3} becomes {0,3}.
    for (int i = 0; i < std::min(c.extCount, 4); ++i)
        if (c.exts[i] >= 0 && c.exts[i] <= 3) s.exts[s.extCount++] = c.exts[i];
    s.voice = std::clamp(c.voice, -3, 3);
    s.bass = c.bass;
    s.override = c.override;
    rack.setChordSettings(s);  // the voice-leading memory empties when the rack takes it
}

void applyArpCfg(const ArpCfg& a, InstrumentEngine* engine) {
    if (!engine) return;
    engine->rack.setArpConfig(a.enabled, a.mode, a.div, a.octaves, a.gatePct, a.src, a.bpm, a.hz, a.multIdx,
                              a.swingIdx, a.latch);
}

void applyUnisonCfg(const UnisonCfg& u, InstrumentEngine* engine) {
    if (!engine) return;
    // Clamped again because a holder need not have come through the loader.
    engine->rack.unisonVoices.store(std::clamp(u.voices, 1, 8));
    engine->rack.detuneCents.store(std::clamp(u.detuneCents, 0.0f, 50.0f));
}

void applyExprCfg(const ExprCfg& e, InstrumentEngine* engine) {
    if (!engine) return;
    const std::pair<const char*, double> values[] = {
        {"glideMs", e.glideMs}, {"bendRange", e.bendRange}, {"mpeBendRange", e.mpeBendRange}, {"mpe", e.mpe ? 1 : 0}};
    // The rack and the effect graph get the same four values so that both agree; an engine may
    // have no effect graph.
    for (const auto& [name, value] : values) {
        engine->rack.setParam("perform", name, value, -1);
        if (engine->fx) engine->fx->setParam("perform", name, value, -1);
    }
}

}  // namespace tshost
