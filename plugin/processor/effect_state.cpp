// The effect's host state document: the stored graph document, the page's UI
// state, the parameter overlay, the automation map, the loaded sample and the
// automatic gain; then, only when one differs from its default, the host
// parameters' values (the framework saves none of them).

#include "plugin/processor/effect_processor.h"
#include "plugin/processor/host_state.h"
#include "plugin/processor/host_state_json.h"
#include "plugin/processor/json_fields.h"
#include "plugin/processor/saved_state.h"
#include "runtime/json.h"

namespace tshost {

void EffectProcessor::writeState(const TextPieces& write) const {
    using state::Kind;
    const HostParamValues hostParams = hostParamValues();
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
    if (loaded.hasText()) {
        text += R"(,"sampleFrames":)" + std::to_string(sample.frames);
        text += R"(,"sampleCh":)" + std::to_string(sample.channels);
        text += R"(,"sampleRate":)" + fields::formatNumber("%.6g", sample.rate);
        text += R"(,"samplePcm":)";
        if (!write(text) || !loaded.writeText(write)) return;
        text = R"(,"sampleName":)" + json::quote(sample.name);
    }
    text += R"(,"agOn":)" + std::string(agOn.load(std::memory_order_acquire) ? "1" : "0");
    text += R"(,"agDb":)" + state::fixed4(agDb.load(std::memory_order_acquire));
    if (!hostParams.allDefault()) text += R"(,"hostParams":)" + hostParamsJson(hostParams);
    text += '}';
    write(text);
}

void EffectProcessor::restoreState(std::string_view text) {
    if (text.empty() || restoresNothing(text)) return;
    SavedState saved;
    if (!saved.read(text)) return;
    const bool autoGainOn = saved.integer("agOn", 0) != 0;
    const float autoGainDb = GraphRuntime::autoGainInRange(saved.number("agDb", 0.0));
    saved.logSkipped();
    SampleDescription& sample = saved.sample;
    // Decoded before anything changes; a sample that does not decode is not kept.
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded =
        sample.frames > 0 ? decodeSample(sample, saved.samplePcm) : nullptr;
    if (!decoded) sample = SampleDescription{};
    const std::string_view pcm = decoded ? saved.samplePcm : std::string_view();

    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        pcofText = std::move(saved.pcof);
        uiStateText = std::move(saved.ui);
        nodeOverlay = std::move(saved.overlay);
        agOn.store(autoGainOn, std::memory_order_release);
        agDb.store(autoGainDb, std::memory_order_release);
        replaceSampleLocked(std::move(decoded), std::move(sample), pcm);
    }
    // The host hears of the map's names and the parameter values outside the
    // build lock: it may call back into the processor.
    if (saved.autoMap) restoreAutoMap(*saved.autoMap);
    restoreHostParams(saved.hostParams);
    rebuildFromState();
}

}  // namespace tshost
