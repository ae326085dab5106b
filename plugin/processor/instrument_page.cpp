// What the page asks of the processor: the page keyboard and the telemetry
// polls. All of it runs on the message thread; the
// numbers come from what the runtimes gathered on the audio thread.

#include <array>

#include "plugin/processor/instrument_processor.h"
#include "plugin/processor/telemetry_text.h"

namespace tshost {

// ------------------------------------------------------------------ page keyboard

bool InstrumentProcessor::queueUiMidi(const MidiEvent& event) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* e = runningLocked();
    if (!e) return false;
    e->rack.queueUiMidi(event);
    return true;
}

// ------------------------------------------------------------------ telemetry

// With a post-effect graph its meter taps; without one, the rack's output
// peaks under the split document's rack meter name, when it gave one.
std::string InstrumentProcessor::drainMetersJson() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* e = runningLocked();
    if (!e) return {};
    e->drainMeters(meterScratch);
    return metersJson(meterScratch);
}

// Only the post-effect graph is asked: voice graphs are many copies of one.
std::string InstrumentProcessor::spectrumJson(const std::string& key) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* e = runningLocked();
    if (!e || !e->fx) return {};
    std::array<float, kSpectrumBins> bins{};
    if (!e->fx->readSpectrum(key, bins.data(), kSpectrumBins)) return {};
    return spectrumText(hostRate.load(std::memory_order_acquire), bins.data(), kSpectrumBins);
}

// Frees the samples the runtimes replaced, then asks the sounding graph voices
// and, failing them, the post-effect graph for the grain op's state.
std::string InstrumentProcessor::grainTelemetryJson() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* e = runningLocked();
    if (!e) return {};
    collectLocked();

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
