#include "plugin/processor/effect_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "ops/common/helpers.h"
#include "plugin/processor/param_only_update.h"
#include "plugin/processor/telemetry_text.h"
#include "runtime/audio_thread.h"
#include "runtime/json.h"

namespace tshost {

namespace {

constexpr const char* kGrainOp = "grainEngine";

bool usableRate(double hz) { return std::isfinite(hz) && hz > 0.0; }

}  // namespace

bool effectLayoutSupported(int mainInputs, int mainOutputs, int sidechainChannels) {
    const auto monoOrStereo = [](int channels) { return channels == 1 || channels == 2; };
    if (!monoOrStereo(mainOutputs) || !monoOrStereo(mainInputs)) return false;
    if (mainInputs == 2 && mainOutputs == 1) return false;
    return sidechainChannels == 0 || monoOrStereo(sidechainChannels);
}

EffectProcessor::EffectProcessor(HostSide& hostSide) : host(hostSide) {}

bool EffectProcessor::prepare(double sampleRate, int maximumBlockSize) {
    if (!usableRate(sampleRate) || maximumBlockSize <= 0) return false;
    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        for (auto* buffer : {&renderL, &renderR, &fadeL, &fadeR})
            buffer->assign(static_cast<size_t>(maximumBlockSize), 0.0f);
        ringLength = static_cast<int>(kelm::dsp::truncToInt(sampleRate / 10.0, 0, kelm::dsp::kIntMax, 0));
        ringL = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(ringLength));
        ringR = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(ringLength));
        ringWrite.store(0, std::memory_order_release);
        maxBlock.store(maximumBlockSize, std::memory_order_release);
        hostRate.store(sampleRate, std::memory_order_release);
    }
    rebuildFromState();
    return true;
}

// ------------------------------------------------------------------ audio block

void EffectProcessor::recordRing(const float* inL, const float* inR, int n) {
    if (ringLength <= 0) return;
    int w = ringWrite.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        ringL[static_cast<size_t>(w)].store(inL[i], std::memory_order_relaxed);
        ringR[static_cast<size_t>(w)].store(inR[i], std::memory_order_relaxed);
        if (++w == ringLength) w = 0;
    }
    ringWrite.store(w, std::memory_order_release);
}

void EffectProcessor::passDry(const EffectBlock& b) {
    if (b.mainInputs != 1 || b.numChannels < 2) return;
    std::copy_n(b.channels[0], b.numSamples, b.channels[1]);
}

void EffectProcessor::processBlock(const EffectBlock& b, double bpm) {
    const ScopedFlushDenormals flushDenormals;
    const AudioThreadScope audioThread;
    if (bpm > 1.0 && std::isfinite(bpm)) hostBpm.store(bpm, std::memory_order_relaxed);
    if (b.numChannels < 1) return;

    const int n = b.numSamples;
    // The right input is the main bus's own: a mono main input feeds both sides.
    const float* inL = b.channels[0];
    const float* inR = b.mainInputs >= 2 && b.numChannels >= 2 ? b.channels[1] : inL;
    const Swap::Block view = swap.beginBlock();
    if (n > maxBlock.load(std::memory_order_acquire)) {
        passDry(b);
        swap.endBlock(view, view.fadeStart);
        return;
    }
    recordRing(inL, inR, n);
    // A graph prepared for smaller blocks (a re-prepare whose rebuild failed) is not asked for more.
    if (!view.current || n > view.current->maxBlockSize()) {
        passDry(b);
        swap.endBlock(view, view.fadeStart);
        return;
    }

    GraphRuntime& current = *view.current;
    automation.applyPending([&current](const AutoTarget& t, double value) {
        current.setParam(t.node.c_str(), t.param.c_str(), value, t.ch);
    });
    current.process(inL, inR, renderL.data(), renderR.data(), n, b.sidechainL, b.sidechainR);
    agDb.store(current.autoGainDb.load(std::memory_order_acquire), std::memory_order_release);

    float* outL = b.channels[0];
    float* outR = b.numChannels >= 2 ? b.channels[1] : nullptr;
    int32_t c = view.fadeStart;
    if (c > 0 && view.fading && n <= view.fading->maxBlockSize()) {
        view.fading->process(inL, inR, fadeL.data(), fadeR.data(), n, b.sidechainL, b.sidechainR);
        for (int i = 0; i < n; ++i) {
            const float t = (1.0f - static_cast<float>(c) * (1.0f / kFadeSamples)) * 1.5707963f;
            const float in = std::sin(t), out = std::cos(t);
            outL[i] = renderL[static_cast<size_t>(i)] * in + fadeL[static_cast<size_t>(i)] * out;
            if (outR) outR[i] = renderR[static_cast<size_t>(i)] * in + fadeR[static_cast<size_t>(i)] * out;
            if (c > 0) --c;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const float g = c > 0 ? 1.0f - static_cast<float>(c) * (1.0f / kFadeSamples) : 1.0f;
            outL[i] = renderL[static_cast<size_t>(i)] * g;
            if (outR) outR[i] = renderR[static_cast<size_t>(i)] * g;
            if (c > 0) --c;
        }
    }
    swap.endBlock(view, c);
}

// ------------------------------------------------------------------ builds

std::unique_ptr<GraphRuntime> EffectProcessor::buildGraph(const std::string& text, std::string& error) {
    auto fresh = std::make_unique<GraphRuntime>();
    if (!fresh->loadPcofText(text, error)) return nullptr;
    if (!fresh->prepare(hostRate.load(std::memory_order_acquire), maxBlock.load(std::memory_order_acquire), error))
        return nullptr;
    return fresh;
}

// Runs the new graph over the last 100 ms of input so that its filters and
// detectors are settled when it starts to sound; the output is discarded.
void EffectProcessor::preRoll(GraphRuntime& fresh) {
    const int block = maxBlock.load(std::memory_order_acquire);
    if (block <= 0 || ringLength <= 0) return;
    std::vector<float> inL(static_cast<size_t>(ringLength)), inR(static_cast<size_t>(ringLength));
    const int oldest = ringWrite.load(std::memory_order_acquire);
    for (int i = 0; i < ringLength; ++i) {
        const size_t at = static_cast<size_t>((oldest + i) % ringLength);
        inL[static_cast<size_t>(i)] = ringL[at].load(std::memory_order_relaxed);
        inR[static_cast<size_t>(i)] = ringR[at].load(std::memory_order_relaxed);
    }
    std::vector<float> outL(static_cast<size_t>(block)), outR(static_cast<size_t>(block));
    for (int offset = 0; offset < ringLength; offset += block)
        fresh.process(inL.data() + offset, inR.data() + offset, outL.data(), outR.data(),
                      std::min(ringLength - offset, block));
}

void EffectProcessor::swapIn(std::unique_ptr<GraphRuntime> fresh, Session session) {
    // Bound before it sounds: the first blocks already have the sample and the gain.
    if (session == Session::Bind) {
        if (currentSample) fresh->setSampleForOp(kGrainOp, currentSample);
        fresh->restoreAutoGain(agOn.load(std::memory_order_acquire), agDb.load(std::memory_order_acquire));
    }
    host.reportLatency(fresh->latency);
    preRoll(*fresh);
    swap.publish(std::move(fresh));
}

bool EffectProcessor::loadPcofText(const std::string& text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!(hostRate.load(std::memory_order_acquire) > 0.0)) {
        // Stored for the build at prepare time, but only a JSON object.
        json::Value doc;
        std::string error;
        if (!json::parse(text, doc, error) || !doc.isObject()) {
            lastError = "JSON parse: " + (error.empty() ? std::string("the document is not an object") : error);
            return false;
        }
        pcofText = text;
        runningIsStored = false;
        nodeOverlay.clear();
        lastError.clear();
        return true;
    }
    if (runningIsStored && text == pcofText && nodeOverlay.empty()) return true;
    if (runningIsStored && tryParamOnlyApply(text)) {
        pcofText = text;
        nodeOverlay.clear();
        return true;
    }
    std::string error;
    std::unique_ptr<GraphRuntime> fresh = buildGraph(text, error);
    if (!fresh) {
        lastError = error.empty() ? "engine load/prepare failed (no detail)" : error;
        return false;
    }
    lastError.clear();
    pcofText = text;
    nodeOverlay.clear();
    swapIn(std::move(fresh), Session::Bind);
    runningIsStored = true;
    return true;
}

bool EffectProcessor::tryParamOnlyApply(const std::string& text) {
    GraphRuntime* running = swap.running();
    if (!running || pcofText.empty()) return false;
    std::vector<ParamWrite> writes;
    if (!planParamOnlyUpdate(text, pcofText, writes)) return false;
    for (const ParamWrite& w : writes) running->setParam(w.node.c_str(), w.param.c_str(), w.value, -1);
    return true;
}

bool EffectProcessor::rebuildFromState() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (pcofText.empty() || !(hostRate.load(std::memory_order_acquire) > 0.0)) return false;
    std::string error;
    std::unique_ptr<GraphRuntime> fresh = buildGraph(pcofText, error);
    if (!fresh) {
        runningIsStored = false;
        return false;
    }
    for (const auto& [key, e] : nodeOverlay) fresh->setParam(e.node.c_str(), e.param.c_str(), e.value, e.ch);
    swapIn(std::move(fresh), Session::Bind);
    runningIsStored = true;
    return true;
}

bool EffectProcessor::loadLiveDocument(const std::string& text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!(hostRate.load(std::memory_order_acquire) > 0.0)) return false;
    std::string error;
    std::unique_ptr<GraphRuntime> fresh = buildGraph(text, error);
    if (!fresh) return false;
    pcofText = text;
    nodeOverlay.clear();
    swapIn(std::move(fresh), Session::Leave);
    runningIsStored = true;
    return true;
}

void EffectProcessor::timerTick() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    swap.timerTick();
}

int EffectProcessor::retiredGraphCount() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    return swap.retiredCount();
}

// ------------------------------------------------------------------ loaded sample

void EffectProcessor::sampleBegin() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    upload.begin();
}

void EffectProcessor::sampleChunk(std::string_view text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    upload.chunk(text);
}

bool EffectProcessor::sampleEnd(const std::string& name, int frames, int channels, double rate) {
    std::optional<SampleDescription> uploaded;
    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        uploaded = upload.end(name, frames, channels, rate);
    }
    if (!uploaded) return false;
    // Decoded outside the lock: a long sample takes a while.
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded = decodeSample(*uploaded, host);
    if (!decoded) return false;
    const std::lock_guard<std::mutex> hold(buildMutex);
    sampleDescription = std::move(*uploaded);
    bindSampleLocked(std::move(decoded));
    return true;
}

void EffectProcessor::sampleClear() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    sampleDescription = SampleDescription{};
    upload.clear();
    bindSampleLocked(nullptr);
}

std::string EffectProcessor::sampleInfoJson() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!currentSample || sampleDescription.frames <= 0) return "null";
    return sampleInfoText(*currentSample, sampleDescription);
}

// The running graph keeps a replaced sample until no block can still read it.
void EffectProcessor::bindSampleLocked(std::shared_ptr<const GraphRuntime::SampleBuf> sample) {
    currentSample = std::move(sample);
    if (GraphRuntime* g = swap.running()) g->setSampleForOp(kGrainOp, currentSample);
}

// ------------------------------------------------------------------ page

void EffectProcessor::setNodeParam(const std::string& node, const std::string& param, double value, int ch) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    nodeOverlay[overlayKey(node, param, ch)] = OverlayEntry{node, param, ch, value};
    if (GraphRuntime* g = swap.running()) g->setParam(node.c_str(), param.c_str(), value, ch);
}

void EffectProcessor::setAutoGain(bool on) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    agOn.store(on, std::memory_order_release);
    if (GraphRuntime* g = swap.running()) g->setAutoGainEnabled(on);
}

std::string EffectProcessor::autoGainJson() const {
    const float db = agDb.load(std::memory_order_acquire);
    char text[64];
    std::snprintf(text, sizeof text, R"({"on":%d,"db":%.3f})", agOn.load(std::memory_order_acquire) ? 1 : 0,
                  std::isfinite(db) ? static_cast<double>(db) : 0.0);
    return text;
}

std::string EffectProcessor::drainMetersJson() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    GraphRuntime* g = swap.running();
    if (!g) return {};
    g->drainMeters(meterScratch);
    return metersJson(meterScratch);
}

std::string EffectProcessor::spectrumJson(const std::string& key) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    GraphRuntime* g = swap.running();
    if (!g) return {};
    float bins[kSpectrumBins] = {};
    if (!g->readSpectrum(key, bins, kSpectrumBins)) return {};
    return spectrumText(hostRate.load(std::memory_order_acquire), bins, kSpectrumBins);
}

std::string EffectProcessor::grainTelemetryJson() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    GraphRuntime* g = swap.running();
    if (!g) return {};
    g->collectRetiredSamples();
    const int count = g->readTelemetryForOp(kGrainOp, telemetryScratch.data(), kTelemetryMax);
    if (count <= 0) return {};
    return telemetryText(telemetryScratch.data(), count);
}

}  // namespace tshost
