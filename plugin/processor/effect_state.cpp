// The effect's host state document: the stored graph document, the page's UI
// state, the parameter overlay, the automation map, the loaded sample and the
// automatic gain; then, only when one differs from its default, the host
// parameters' values (the framework saves none of them).

#include "plugin/processor/effect_processor.h"
#include "plugin/processor/host_state.h"
#include "plugin/processor/host_state_json.h"
#include "plugin/processor/json_fields.h"
#include "runtime/json.h"

namespace tshost {

std::string EffectProcessor::stateJson() const {
    using state::Kind;
    const HostParamValues hostParams = currentHostParams(host);
    const std::lock_guard<std::mutex> hold(buildMutex);
    std::string text = R"({"v":1,"pcof":)" + state::embedded(pcofText, Kind::Object);
    text += R"(,"ui":)" + state::embedded(uiStateText, Kind::ObjectOrArray);
    text += R"(,"params":[)";
    bool first = true;
    for (const auto& [key, e] : nodeOverlay) {
        if (!first) text += ',';
        first = false;
        text += state::overlayEntry(e.node, e.param, e.ch, e.value);
    }
    text += R"(],"autoMap":)" + state::embedded(automation.mapText(), Kind::Array);
    const SampleDescription& sample = loaded.description();
    if (!sample.pcm.empty() && sample.frames > 0) {
        text += R"(,"sampleFrames":)" + std::to_string(sample.frames);
        text += R"(,"sampleCh":)" + std::to_string(sample.channels);
        text += R"(,"sampleRate":)" + fields::formatNumber("%.6g", sample.rate);
        text += R"(,"samplePcm":)" + json::quote(sample.pcm);
        text += R"(,"sampleName":)" + json::quote(sample.name);
    }
    text += R"(,"agOn":)" + std::string(agOn.load(std::memory_order_acquire) ? "1" : "0");
    text += R"(,"agDb":)" + state::fixed4(agDb.load(std::memory_order_acquire));
    if (!hostParams.allDefault()) text += R"(,"hostParams":)" + hostParamsJson(hostParams);
    return text + "}";
}

namespace {

// The overlay a "params" member gives; false when the member is of a kind that
// cannot hold entries, or holds a null entry.
bool readOverlay(const json::Value* params, NodeOverlay& overlay) {
    if (!params || params->isNull()) return true;
    std::vector<const json::Value*> entries;
    if (params->isArray()) {
        for (const json::Value& v : params->elements()) entries.push_back(&v);
    } else if (params->isObject()) {
        for (const auto& [name, v] : params->members()) entries.push_back(&v);
    } else {
        return false;
    }
    for (const json::Value* entry : entries) {
        if (entry->isNull()) return false;
        std::vector<const json::Value*> fields;
        if (entry->isArray())
            for (const json::Value& v : entry->elements()) fields.push_back(&v);
        else if (entry->isObject())
            for (const auto& [name, v] : entry->members()) fields.push_back(&v);
        if (fields.size() < 4) continue;
        OverlayEntry e{state::readText(fields[0]), state::readText(fields[1]),
                                        state::readInt(fields[2], -1), state::readNumber(fields[3], 0.0)};
        overlay[overlayKey(e.node, e.param, e.ch)] = e;
    }
    return true;
}

}  // namespace

void EffectProcessor::restoreState(const std::string& text) {
    using state::Kind;
    json::Value doc;
    std::string error;
    if (text.empty() || !json::parse(text, doc, error) || !doc.isObject()) return;

    // Everything is read first; a bad member leaves the processor as it was.
    NodeOverlay overlay;
    if (!readOverlay(doc.find("params"), overlay)) return;
    std::string pcof = state::compactIf(doc.find("pcof"), Kind::Object);
    std::string ui = state::compactIf(doc.find("ui"), Kind::ObjectOrArray);
    const bool autoGainOn = state::readInt(doc.find("agOn"), 0) != 0;
    const float autoGainDb = static_cast<float>(state::readNumber(doc.find("agDb"), 0.0));
    const std::string autoMap = state::compactIf(doc.find("autoMap"), Kind::Array);
    const HostParamValues hostParams = readHostParams(doc.find("hostParams"));
    SampleDescription sample{state::readText(doc.find("sampleName")), state::readText(doc.find("samplePcm")),
                             state::readInt(doc.find("sampleFrames"), 0), state::readInt(doc.find("sampleCh"), 0),
                             state::readNumber(doc.find("sampleRate"), 0.0)};
    // Decoded before anything changes; a sample that does not decode is not kept.
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded =
        !sample.pcm.empty() && sample.frames > 0 ? decodeSample(sample, host) : nullptr;
    if (!decoded) sample = SampleDescription{};

    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        pcofText = std::move(pcof);
        uiStateText = std::move(ui);
        nodeOverlay = std::move(overlay);
        agOn.store(autoGainOn, std::memory_order_release);
        agDb.store(autoGainDb, std::memory_order_release);
        replaceSampleLocked(std::move(decoded), std::move(sample));
    }
    // The host hears of the map's names and the parameter values outside the
    // build lock: it may call back into the processor.
    if (!autoMap.empty()) setAutoMapJson(autoMap);
    applyHostParams(hostParams, host);
    rebuildFromState();
}

}  // namespace tshost
