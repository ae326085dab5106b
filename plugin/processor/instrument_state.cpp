// The instrument's saved host state: one compact JSON object written from the
// processor's stored values, and read back (see SavedState) into locals that
// are committed together once the whole text has been read.
//
// Texts that hold JSON of their own (the document, the page's state, the
// automation map) are embedded as JSON values, but only when they are exactly
// one value of the member's kind: a bad text from the page becomes null
// instead of making the whole state unreadable. Numbers that are not finite
// are written as null and read back as the member's default.

#include "plugin/processor/host_state_json.h"
#include "plugin/processor/instrument_processor.h"
#include "plugin/processor/json_fields.h"
#include "plugin/processor/saved_state.h"
#include "runtime/json.h"

namespace tshost {

namespace {

using fields::formatNumber;
using state::embedded;
using Embedded = state::Kind;

// ,"name":value; no comma straight after the opening brace. A text that
// continues after a piece already written starts empty, so it begins with the comma.
void appendMember(std::string& text, const char* name, const std::string& value) {
    if (text != "{") text += ',';
    text += json::quote(name);
    text += ':';
    text += value;
}

}  // namespace

// ------------------------------------------------------------------ writing

void InstrumentProcessor::writeState(const TextPieces& write) const {
    const HostParamValues hostParams = hostParamValues();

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
    if (loaded.hasText()) {
        appendMember(text, "sampleFrames", std::to_string(sample.frames));
        appendMember(text, "sampleCh", std::to_string(sample.channels));
        appendMember(text, "sampleRate", formatNumber("%.6g", sample.rate));
        appendMember(text, "samplePcm", "");
        if (!write(text) || !loaded.writeText(write)) return;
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

void InstrumentProcessor::restoreState(const void* data, size_t size) {
    if (!data || size < 1) return;
    const std::string_view text(static_cast<const char*>(data), size);
    if (restoresNothing(text)) return;
    SavedState saved;
    if (!saved.read(text)) return;
    const json::Value* layer = saved.object("layer");
    const json::Value* chord = saved.object("chord");
    const json::Value* arp = saved.object("arp");
    const json::Value* unison = saved.object("unison");
    const json::Value* expression = saved.object("expression");
    const json::Value* dual = saved.object("dual");
    saved.logSkipped();
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded = decodeSample(saved.sample, saved.samplePcm);

    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        pcofText = std::move(saved.pcof);
        uiStateText = std::move(saved.ui);
        nodeOverlay = std::move(saved.overlay);
        replaceSampleLocked(std::move(decoded), std::move(saved.sample), saved.samplePcm);
        // Each reader leaves its holder as it was without its member.
        loadLayerState(layer);
        loadChordState(chord, chordCfg);
        loadArpState(arp, arpCfg);
        loadUnisonState(unison, unisonCfg);
        loadExprState(expression, exprCfg);
        loadDualState(dual);
    }
    // The host hears of the map's names and the parameter values outside the
    // build lock: it may call back into the processor.
    if (saved.autoMap) restoreAutoMap(*saved.autoMap);
    restoreHostParams(saved.hostParams);
    rebuildFromState();
}

}  // namespace tshost
