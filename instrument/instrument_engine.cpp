/*
 * Loads a document into the voice rack and an optional effect graph, then runs each block through
 * the rack first and the graph second. Whether fx exists decides the rest: with it, meters come
 * from the graph; without it, render gathers the rack's peaks in two atomics, which drainMeters
 * empties, and only if rackTapKey is set. Loading replaces these members without a lock, so it
 * must not overlap with rendering. A failed load can leave some voices changed.
 */
#include "instrument/instrument_engine.h"

#include <algorithm>
#include <cmath>

#include "runtime/json.h"

namespace tshost {

namespace {

// A NaN sample is skipped, because std::max keeps its first argument when the comparison is false.
// An empty block gives 0.
float blockPeak(const float* x, int n) {
    float peak = 0.0f;
    for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

}  // namespace

bool InstrumentEngine::loadVoices(const std::string& text, std::string& err) {
    rack.ready = false;
    for (auto& voice : rack.voices)
        if (!voice->load(text, err)) return false;
    // Every voice got the same text, so checking the first one is enough.
    const GraphVoice& first = *rack.voices.front();
    if (first.isEngine || first.graphA.isInstrument) return true;
    err = "PCOF is not an instrument (no pcof.instrument block)";
    return false;
}

bool InstrumentEngine::loadPcofText(const std::string& text, std::string& err) {
    // Cleared first, so a failed load or a document without an effect can't keep the previous
    // effect or tap key.
    fx.reset();
    fxText.clear();
    rackTapKey.clear();
    if (text.find("\"tsSplit\"") == std::string::npos) return loadVoices(text, err);

    json::Value root;
    std::string parseError;
    if (!json::parse(text, root, parseError)) {
        err = "JSON parse: " + parseError;
        return false;
    }
    if (!root.isObject()) {
        err = "tsSplit doc is not a JSON object";
        return false;
    }
    const json::Value* voice = root.find("voice");
    if (!voice || !voice->isObject()) {
        err = "tsSplit doc missing voice pcof";
        return false;
    }
    if (!loadVoices(json::write(*voice), err)) return false;

    if (const json::Value* fxPart = root.find("fx"); fxPart && fxPart->isObject()) {
        std::string partText = json::write(*fxPart);
        // Built in a local and moved to fx only after both checks, so fx stays null on failure.
        auto runtime = std::make_unique<GraphRuntime>();
        if (!runtime->loadPcofText(partText, err)) return false;
        if (runtime->isInstrument) {
            err = "fx pcof is instrument-typed";
            return false;
        }
        fxText = std::move(partText);
        fx = std::move(runtime);
    }
    if (const json::Value* key = root.find("rackTapKey"); !fx && key && !key->isNull())
        rackTapKey = key->isString() ? key->asString() : std::string();
    return true;
}

void InstrumentEngine::render(const AudioBlock& buffer, MidiEventList& midi) {
    rack.render(buffer, midi);
    const int n = buffer.numSamples;
    if (buffer.numChannels < 1) return;
    float* left = buffer.channels[0];
    // In mono both pointers name the same channel, so the effect graph reads and writes one buffer
    // for both sides.
    float* right = buffer.numChannels > 1 ? buffer.channels[1] : left;
    if (fx) {
        // A block longer than the prepared size skips the effect and leaves the rack's sum as it
        // is.
        if (n <= preparedBlock) fx->process(left, right, left, right, n, nullptr, nullptr);
        return;
    }
    if (rackTapKey.empty() || n <= 0) return;
    // Meters are informative: a peak written between this read and write may be lost.
    peakL.store(std::max(peakL.load(std::memory_order_relaxed), blockPeak(left, n)), std::memory_order_relaxed);
    peakR.store(std::max(peakR.load(std::memory_order_relaxed), blockPeak(right, n)), std::memory_order_relaxed);
}

void InstrumentEngine::drainMeters(std::vector<GraphRuntime::MeterOut>& out) {
    if (fx) {
        fx->drainMeters(out);
        return;
    }
    out.clear();
    if (rackTapKey.empty()) return;
    GraphRuntime::MeterOut rack;
    // Points at the member string, so the entry is valid only while this engine lives and its key
    // is unchanged.
    rack.key = &rackTapKey;
    rack.peakL = peakL.exchange(0.0f, std::memory_order_relaxed);
    rack.peakR = peakR.exchange(0.0f, std::memory_order_relaxed);
    out.push_back(rack);
}

int InstrumentEngine::setSampleForOp(const char* opName,
                                     const std::shared_ptr<const GraphRuntime::SampleBuf>& sample) {
    int bound = rack.setSampleForOp(opName, sample);
    if (fx) bound += fx->setSampleForOp(opName, sample);
    return bound;
}

void InstrumentEngine::settleParams() {
    rack.settleParams();
    if (fx) fx->settleParams();
}

void InstrumentEngine::setLayerTune(int octB, int semiB, double centB) {
    rack.octB.store(octB);
    rack.semiB.store(semiB);
    if (std::isfinite(centB)) rack.centB.store(centB);
    // Reads the cents back from the rack, so after a non-finite centB the voices get the value
    // kept there.
    rack.handOverLayerTune(octB, semiB, rack.centB.load());
}

}  // namespace tshost
