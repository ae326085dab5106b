// What the page asks of the processor: the automation slot map, the parameter
// overlay, the page keyboard and the telemetry polls. All of it runs on the message thread; the
// numbers come from what the runtimes gathered on the audio thread.

#include <algorithm>
#include <cstdio>

#include "plugin/processor/instrument_processor.h"
#include "plugin/processor/telemetry_text.h"

namespace tshost {

// ------------------------------------------------------------------ automation

void InstrumentProcessor::setAutoMapJson(const std::string& text) {
    AutoMapUpdate update;
    if (!parseAutoMap(text, update)) return;

    // The old targets are released here, on this thread, while the audio thread is kept out.
    std::array<bool, kNumAutoSlots> wasEnabled{};
    {
        const std::lock_guard<SpinLock> hold(autoLock);
        for (size_t i = 0; i < autoMaps.size(); ++i) wasEnabled[i] = autoMaps[i].enabled;
        autoMaps = std::move(update.slots);
    }
    autoMapText_ = text;

    // A newly enabled slot starts at its given value without sending it to the targets.
    for (const auto& [slot, value] : update.initialValues) {
        if (wasEnabled[static_cast<size_t>(slot)]) continue;
        host.setSlotValueQuietly(slot, std::clamp(value, 0.0f, 1.0f));
        pendingSlots_.drop(slot);
    }
    host.setSlotNames(update.names);
}

void InstrumentProcessor::autoWrite(int slot, float value) {
    host.setSlotValueNotifyingHost(slot, value);
    pendingSlots_.drop(slot);
}

std::string InstrumentProcessor::autoValuesJson() const {
    std::string text = "[";
    char entry[48];
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        bool enabled = false;
        {
            const std::lock_guard<SpinLock> hold(autoLock);
            enabled = autoMaps[static_cast<size_t>(slot)].enabled;
        }
        if (!enabled) continue;
        if (text.size() > 1) text += ',';
        std::snprintf(entry, sizeof entry, "[%d,%.6f]", slot, static_cast<double>(host.slotValue(slot)));
        text += entry;
    }
    return text + "]";
}

// ------------------------------------------------------------------ overlay

std::string InstrumentProcessor::overlayKey(const std::string& node, const std::string& param, int ch) {
    return node + '\x1F' + param + '\x1F' + std::to_string(ch);
}

void InstrumentProcessor::setNodeParam(const std::string& node, const std::string& param, double value, int ch) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    nodeOverlay[overlayKey(node, param, ch)] = OverlayEntry{node, param, ch, value};
    if (InstrumentEngine* e = audioEngine.load(std::memory_order_acquire)) applyToEngine(*e, node, param, value, ch);
}

// ------------------------------------------------------------------ page keyboard

// The engine is only deleted under buildMutex, so it outlives the call.
bool InstrumentProcessor::queueUiMidi(const MidiEvent& event) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* e = audioEngine.load(std::memory_order_acquire);
    if (!e) return false;
    e->rack.queueUiMidi(event);
    return true;
}

// ------------------------------------------------------------------ telemetry

// With a post-effect graph its meter taps; without one, the rack's output
// peaks under the split document's rack meter name, when it gave one.
std::string InstrumentProcessor::drainMetersJson() {
    InstrumentEngine* e = audioEngine.load(std::memory_order_acquire);
    if (!e) return {};
    e->drainMeters(meterScratch);
    return metersJson(meterScratch);
}

// Only the post-effect graph is asked: voice graphs are many copies of one.
std::string InstrumentProcessor::spectrumJson(const std::string& key) {
    InstrumentEngine* e = audioEngine.load(std::memory_order_acquire);
    if (!e || !e->fx) return {};
    std::array<float, kSpectrumBins> bins{};
    if (!e->fx->readSpectrum(key, bins.data(), kSpectrumBins)) return {};
    return spectrumText(hostRate.load(std::memory_order_acquire), bins.data(), kSpectrumBins);
}

// Frees the samples the runtimes replaced, then asks the sounding graph voices
// and, failing them, the post-effect graph for the grain op's state.
std::string InstrumentProcessor::grainTelemetryJson() {
    InstrumentEngine* e = audioEngine.load(std::memory_order_acquire);
    if (!e) return {};
    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        collectReplacedSamplesLocked();
    }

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

}  // namespace tshost
