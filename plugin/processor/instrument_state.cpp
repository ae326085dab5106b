// The instrument's saved host state: one compact JSON object written from the
// processor's stored values, and read back into locals that are committed
// together once the whole text has been read.
//
// Texts that hold JSON of their own (the document, the page's state, the
// automation map) are embedded as JSON values, but only when they are exactly
// one value of the member's kind: a bad text from the page becomes null
// instead of making the whole state unreadable. Numbers that are not finite
// are written as null and read back as the member's default.

#include <algorithm>
#include <optional>

#include "plugin/processor/instrument_processor.h"
#include "plugin/processor/json_fields.h"
#include "runtime/json.h"
#include "runtime/json_read.h"

namespace tshost {

namespace {

using fields::formatNumber;
using fields::readText;
using json::Value;

enum class Embedded { Object, ObjectOrArray, Array };

bool isKind(const Value& v, Embedded kind) {
    switch (kind) {
        case Embedded::Object: return v.isObject();
        case Embedded::ObjectOrArray: return v.isObject() || v.isArray();
        case Embedded::Array: return v.isArray();
    }
    return false;
}

// The text itself when it is one JSON value of the kind, else null.
std::string embedded(const std::string& text, Embedded kind) {
    if (text.empty()) return "null";
    Value parsed;
    std::string error;
    return json::parse(text, parsed, error) && isKind(parsed, kind) ? text : "null";
}

// The member re-written compactly when it is of the kind; nothing otherwise.
std::optional<std::string> compactIf(const Value* v, Embedded kind) {
    if (!v || !isKind(*v, kind)) return std::nullopt;
    return json::write(*v);
}

// ,"name":value; no comma straight after the opening brace. A text that
// continues after a piece already written starts empty, so it begins with the comma.
void appendMember(std::string& text, const char* name, const std::string& value) {
    if (text != "{") text += ',';
    text += json::quote(name);
    text += ':';
    text += value;
}

// The items of an array, or the member values of an object, in order.
std::vector<const Value*> itemsOf(const Value& v) {
    std::vector<const Value*> items;
    for (const Value& e : v.elements()) items.push_back(&e);
    for (const auto& m : v.members()) items.push_back(&m.second);
    return items;
}

constexpr json::ParseOptions kSavedStateReading{.firstOfEqualNames = true, .ignoreTrailing = true};

}  // namespace

// ------------------------------------------------------------------ writing

std::string InstrumentProcessor::stateJson() const {
    std::string text;
    writeState([&text](std::string_view piece) { text.append(piece); });
    return text;
}

void InstrumentProcessor::writeState(const std::function<void(std::string_view)>& write) const {
    const HostParamValues hostParams = currentHostParams(host);

    const std::lock_guard<std::mutex> hold(buildMutex);
    std::string text = "{";
    appendMember(text, "v", "1");
    appendMember(text, "pcof", embedded(pcofText, Embedded::Object));
    appendMember(text, "ui", embedded(uiStateText, Embedded::ObjectOrArray));

    std::string params = "[";
    for (const auto& [key, e] : nodeOverlay) {
        if (params.size() > 1) params += ',';
        params += '[' + json::quote(e.node) + ',' + json::quote(e.param) + ',' + std::to_string(e.ch) + ',' +
                  formatNumber("%.9g", e.value) + ']';
    }
    appendMember(text, "params", params + ']');
    appendMember(text, "autoMap", embedded(automation.mapText(), Embedded::Array));

    const SampleDescription& sample = loaded.description();
    if (!sample.pcm.empty() && sample.frames > 0) {
        appendMember(text, "sampleFrames", std::to_string(sample.frames));
        appendMember(text, "sampleCh", std::to_string(sample.channels));
        appendMember(text, "sampleRate", formatNumber("%.6g", sample.rate));
        appendMember(text, "samplePcm", "");
        write(text);
        json::quoteInPieces(sample.pcm, write);
        text.clear();
        appendMember(text, "sampleName", json::quote(sample.name));
    }

    appendMember(text, "layer", layerStateJson());
    appendMember(text, "chord", chordStateJson(chordCfg));
    appendMember(text, "arp", arpStateJson(arpCfg));
    appendMember(text, "unison", unisonStateJson(unisonCfg));
    appendMember(text, "expression", exprStateJson(exprCfg));
    appendMember(text, "dual", dualStateJson());

    // Left out while every host parameter is at its default, so a processor
    // nobody touched writes exactly the sixteen members above.
    if (!hostParams.allDefault()) appendMember(text, "hostParams", hostParamsJson(hostParams));
    text += '}';
    write(text);
}

// ------------------------------------------------------------------ reading

namespace {

// Everything a saved state holds, read into locals before anything is committed.
struct SavedState {
    std::string pcof, ui;
    std::map<std::string, InstrumentProcessor::OverlayEntry> overlay;
    std::optional<std::string> autoMap;
    SampleDescription sample;
    // The settings members as saved; their holders' readers take them at the commit.
    Value layer, chord, arp, unison, expression, dual;
    HostParamValues hostParams;
};

// The overlay entries of a "params" member: items that hold at least four
// values; any other item, and a member of another kind, adds nothing.
void readOverlay(const Value* params, std::map<std::string, InstrumentProcessor::OverlayEntry>& overlay) {
    if (!params) return;
    for (const Value* item : itemsOf(*params)) {
        const std::vector<const Value*> parts = itemsOf(*item);
        if (parts.size() < 4) continue;
        InstrumentProcessor::OverlayEntry e{readText(parts[0]), readText(parts[1]), json::intOr(parts[2], -1),
                                            json::numberOr(parts[3], 0.0)};
        overlay[InstrumentProcessor::overlayKey(e.node, e.param, e.ch)] = std::move(e);
    }
}

Value memberOrNull(const Value& root, const char* name) {
    const Value* member = root.find(name);
    return member ? *member : Value();
}

// False when the bytes are not UTF-8 JSON with an object at the top. A member
// of the wrong kind takes its default and reading goes on.
bool readSavedState(std::string_view bytes, SavedState& out) {
    Value root;
    std::string error;
    if (!json::parse(bytes, root, error, kSavedStateReading) || !root.isObject()) return false;
    out.pcof = compactIf(root.find("pcof"), Embedded::Object).value_or("");
    out.ui = compactIf(root.find("ui"), Embedded::ObjectOrArray).value_or("");
    readOverlay(root.find("params"), out.overlay);
    out.autoMap = compactIf(root.find("autoMap"), Embedded::Array);
    out.sample.frames = json::intOr(root.find("sampleFrames"), 0);
    out.sample.channels = json::intOr(root.find("sampleCh"), 0);
    // A rate the loop cannot step by is taken as absent.
    out.sample.rate = std::max(json::numberOr(root.find("sampleRate"), 0.0), 0.0);
    out.sample.name = readText(root.find("sampleName"));
    // Taken out of the tree rather than copied: a long sample's text is held once.
    if (Value* pcm = root.find("samplePcm"); pcm && pcm->isString()) out.sample.pcm = pcm->takeString();
    out.layer = memberOrNull(root, "layer");
    out.chord = memberOrNull(root, "chord");
    out.arp = memberOrNull(root, "arp");
    out.unison = memberOrNull(root, "unison");
    out.expression = memberOrNull(root, "expression");
    out.dual = memberOrNull(root, "dual");
    out.hostParams = readHostParams(root.find("hostParams"));
    return true;
}

}  // namespace

void InstrumentProcessor::restoreState(const void* data, size_t size) {
    if (!data || size < 1) return;
    SavedState saved;
    if (!readSavedState(std::string_view(static_cast<const char*>(data), size), saved)) return;
    // Decoded after the parsed tree is gone, so a long sample's text is held once.
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded = decodeSample(saved.sample, host);

    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        pcofText = std::move(saved.pcof);
        uiStateText = std::move(saved.ui);
        nodeOverlay = std::move(saved.overlay);
        replaceSampleLocked(std::move(decoded), std::move(saved.sample));
        // Each reader leaves its holder as it was when the member is not an object.
        loadLayerState(&saved.layer);
        loadChordState(&saved.chord, chordCfg);
        loadArpState(&saved.arp, arpCfg);
        loadUnisonState(&saved.unison, unisonCfg);
        loadExprState(&saved.expression, exprCfg);
        loadDualState(&saved.dual);
    }
    // The host hears of the map's names and the parameter values outside the
    // build lock: it may call back into the processor.
    if (saved.autoMap) setAutoMapJson(*saved.autoMap);
    applyHostParams(saved.hostParams, host);
    rebuildFromState();
}

}  // namespace tshost
