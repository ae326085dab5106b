// The page's parameter overlay and the telemetry texts it polls. All of it
// runs on the message thread; the numbers come from what the runtimes
// gathered on the audio thread.

#include <cmath>
#include <cstdio>

#include "ops/common/helpers.h"
#include "plugin/tshost_plugin.h"
#include "runtime/json.h"

namespace tshost {

namespace {

// Appends one number in the given print format; the page's JSON reader cannot
// take inf or nan, so those are written as the fallback.
void appendNumber(std::string& text, const char* format, double value, double fallback) {
    char digits[40];
    std::snprintf(digits, sizeof digits, format, std::isfinite(value) ? value : fallback);
    text += digits;
}

}  // namespace

std::string TshostProcessor::overlayKey(const std::string& node, const std::string& param, int ch) {
    return node + '\x1F' + param + '\x1F' + std::to_string(ch);
}

void TshostProcessor::setNodeParam(const std::string& node, const std::string& param, double value, int ch) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    nodeOverlay[overlayKey(node, param, ch)] = OverlayEntry{node, param, ch, value};
    if (InstrumentEngine* e = audioEngine.load(std::memory_order_acquire)) applyToEngine(*e, node, param, value, ch);
}

// With a post-effect graph its meter taps; without one, the rack's output
// peaks under the split document's rack meter name, when it gave one.
std::string TshostProcessor::drainMetersJson() {
    InstrumentEngine* e = audioEngine.load(std::memory_order_acquire);
    if (!e) return {};
    e->drainMeters(meterScratch);
    return metersJson(meterScratch);
}

// Only the post-effect graph is asked: voice graphs are many copies of one.
std::string TshostProcessor::spectrumJson(const std::string& key) {
    InstrumentEngine* e = audioEngine.load(std::memory_order_acquire);
    if (!e || !e->fx) return {};
    std::array<float, kSpectrumBins> bins{};
    if (!e->fx->readSpectrum(key, bins.data(), kSpectrumBins)) return {};
    return spectrumText(hostRate.load(std::memory_order_acquire), bins.data(), kSpectrumBins);
}

// Frees the samples the runtimes replaced, then asks the sounding graph voices
// and, failing them, the post-effect graph for the grain op's state.
std::string TshostProcessor::grainTelemetryJson() {
    InstrumentEngine* e = audioEngine.load(std::memory_order_acquire);
    if (!e) return {};
    for (auto& voice : e->rack.voices)
        if (!voice->isEngine) voice->graphA.collectRetiredSamples();
    if (e->fx) e->fx->collectRetiredSamples();

    int count = 0;
    for (auto& voice : e->rack.voices) {
        if (!voice->active || voice->isEngine) continue;
        count = voice->graphA.readTelemetryForOp("grainEngine", telemetryScratch.data(), kTelemetryMax);
        if (count > 0) break;
    }
    if (count <= 0 && e->fx) count = e->fx->readTelemetryForOp("grainEngine", telemetryScratch.data(), kTelemetryMax);
    if (count <= 0) return {};
    return telemetryText(telemetryScratch.data(), count);
}

std::string TshostProcessor::metersJson(const std::vector<GraphRuntime::MeterOut>& readings) {
    if (readings.empty()) return {};
    std::string text = "{";
    for (const GraphRuntime::MeterOut& m : readings) {
        if (text.size() > 1) text += ',';
        text += json::quote(m.key ? *m.key : std::string());
        text += ":[";
        const float values[] = {m.peakL, m.peakR, m.grL, m.grR, m.rmsL, m.rmsR};
        for (size_t i = 0; i < std::size(values); ++i) {
            if (i > 0) text += ',';
            appendNumber(text, "%.6g", values[i], 0.0);
        }
        text += ']';
    }
    return text + "}";
}

std::string TshostProcessor::spectrumText(double sampleRate, const float* bins, int count) {
    using kelm::dsp::kIntMax;
    using kelm::dsp::kIntMin;
    std::string text = "{\"sr\":" + std::to_string(kelm::dsp::truncToInt(sampleRate, kIntMin, kIntMax, 0)) + ",\"bins\":[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        // A non-finite bin reads as the spectrum's floor.
        const double db = std::isfinite(bins[i]) ? bins[i] : -140.0;
        text += std::to_string(kelm::dsp::truncToInt(db, kIntMin, kIntMax, -140));
    }
    return text + "]}";
}

std::string TshostProcessor::telemetryText(const float* values, int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        appendNumber(text, "%.5g", values[i], 0.0);
    }
    return text + "]";
}

}  // namespace tshost
