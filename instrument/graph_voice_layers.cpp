// Layer B of a graph voice: a second graph following the voice's notes at its
// own tuning, mixed with graph A by four gliding gains, optionally fed by
// graph A's output, with up to eight cross-modulation scale nodes whose
// "scale" follows the note pitch.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "instrument/graph_voice.h"

namespace tshost {

namespace {

// This is note 60 at A = 440 Hz. Cross-modulation scales keep the value they were set to at this
// pitch and change in proportion to frequency elsewhere.
constexpr double kMiddleCHz = 261.6255653005986;
constexpr double kLayerGlideSeconds = 0.008;
constexpr const char* kXmodScalePrefix = "__xmodp_";
constexpr std::size_t kXmodScalePrefixLen = 8;

// The scale node's number after the prefix, read like atoi but saturating
// (strtol clamps an overflow instead of leaving it undefined).
long xmodScaleIndex(const char* node) {
    // The caller has already matched the prefix. A name with no digits after it reads as 0, and
    // text after the digits is ignored.
    return std::strtol(node + kXmodScalePrefixLen, nullptr, 10);
}

// A base of 0, as before the first retune, gives a neutral factor of 1. A note at 523.25 Hz gives
// about 2.
double pitchTracking(double baseHz) { return baseHz > 0.0 ? baseHz / kMiddleCHz : 1.0; }

}  // namespace

// The underscore after "xmod" matters: a scale node named "__xmodp_0" does not match, so scale
// nodes alone do not make the layer take input.
bool GraphVoice::layerTakesInput(const std::string& pcof) { return pcof.find("__xmod_") != std::string::npos; }

std::unique_ptr<GraphRuntime> GraphVoice::buildLayer(const std::string& pcof, std::string& err) const {
    auto layer = std::make_unique<GraphRuntime>();
    layer->registry = graphA.registry;
    // The host's automation reaches the layer as it reaches graph A.
    layer->reserveRamps(graphA.audioRampRoom());
    if (!layer->loadPcofText(pcof, err)) return nullptr;
    if (sampleRate > 0.0 && !layer->prepare(sampleRate, maxBlock, err)) return nullptr;
    if (!isEngine)
        for (const auto& [op, sample] : graphA.boundSamples)
            if (sample) layer->setSampleForOp(op.c_str(), sample);
    return layer;
}

// Empty text leaves the new layer null, so the swap unloads the current one. If building fails,
// both flags go off and the voice plays graph A alone.
bool GraphVoice::loadLayerB(const std::string& pcof, std::string* err) {
    std::unique_ptr<GraphRuntime> layer;
    if (!pcof.empty()) {
        std::string message;
        layer = buildLayer(pcof, message);
        if (!layer) {
            layerLoaded = false;
            layerSounding = false;
            if (err) *err = message;
            return false;
        }
    }
    const std::size_t scratchLen = 2 * static_cast<std::size_t>(std::max(0, maxBlock));
    if (scratchB.size() != scratchLen) scratchB.assign(scratchLen, 0.0f);
    swapLayerB(layer, layerTakesInput(pcof));
    return true;
}

// The previous layer goes back to the caller through the same pointer, so no graph is freed here
// and the caller decides where that happens.
void GraphVoice::swapLayerB(std::unique_ptr<GraphRuntime>& layer, bool takesA) {
    layerB.swap(layer);
    layerLoaded = layerB != nullptr;
    layerTakesA = layerLoaded && takesA;
    // A layer that arrives during a note joins from the voice's next note.
    layerSounding = false;
    if (!layerLoaded || isEngine) return;
    const double hz = pitchHz(true);
    if (std::isfinite(hz) && hz > 0.0) retuneGraphs(hz);
    pushMidiSources();
}

void GraphVoice::prepareLayerB() {
    // At 44100 Hz this is about 0.00283, the share of the remaining distance a gain covers per
    // sample, or about 63 % after 8 ms.
    layerGlideCoef = static_cast<float>(1.0 - std::exp(-1.0 / (kLayerGlideSeconds * sampleRate)));
    const std::size_t scratchLen = 2 * static_cast<std::size_t>(std::max(0, maxBlock));
    if (scratchB.size() != scratchLen) scratchB.assign(scratchLen, 0.0f);
    if (!layerLoaded) return;
    std::string ignored;
    if (!layerB->prepare(sampleRate, maxBlock, ignored)) {
        layerLoaded = false;
        layerSounding = false;
    }
}

double GraphVoice::layerTuneFactor() const {
    // One octave up, 5 semitones down and 50 cents up make 7.5 semitones, a factor of about 1.542.
    const double semis = octB * 12.0 + semiB + centB / 100.0;
    return semis == 0.0 ? 1.0 : std::exp2(semis / 12.0);
}

void GraphVoice::retuneGraphs(double hz) {
    graphA.setNoteFreq(hz);
    if (layerLoaded) layerB->setNoteFreq(hz * layerTuneFactor());
    // The base is the note's pitch without the layer's tuning, so retuning the layer leaves the
    // scales alone. It is stored first because applyXmodPitchTracking reads it back.
    baseFreq.store(hz, std::memory_order_relaxed);
    applyXmodPitchTracking();
}

void GraphVoice::setLayerTune(int oct, int semi, double cents) {
    octB = std::clamp(oct, -4, 4);
    semiB = std::clamp(semi, -12, 12);
    // Cents that are not finite keep the previous value, while the octave and semitone still take
    // effect. An idle voice only stores the tuning.
    if (std::isfinite(cents)) centB = std::clamp(cents, -100.0, 100.0);
    if (note < 0 || isEngine) return;
    const double hz = pitchHz(true);
    if (std::isfinite(hz) && hz > 0.0) retuneGraphs(hz);
}

void GraphVoice::setLayerParam(const char* node, const char* param, double value, int channel) {
    if (layerLoaded) sendLayerParam(*layerB, node, param, value, channel);
}

void GraphVoice::sendLayerParam(GraphRuntime& layer, const char* node, const char* param, double value,
                                int channel) {
    if (node && param && std::strcmp(param, "scale") == 0 &&
        std::strncmp(node, kXmodScalePrefix, kXmodScalePrefixLen) == 0) {
        const long n = xmodScaleIndex(node);
        if (n >= 0 && n < kXmodScales) {
            // The untracked value is kept, because each retune multiplies it afresh; storing the
            // product would compound the factor. With 0.5 set at 523.25 Hz, 0.5 is stored and
            // about 1.0 is sent. Indices outside 0 to 7 pass through unscaled.
            xmodScale[n].store(value, std::memory_order_relaxed);
            value *= pitchTracking(baseFreq.load(std::memory_order_relaxed));
        }
    }
    layer.setParam(node, param, value, channel);
}

void GraphVoice::applyXmodPitchTracking() {
    if (!layerLoaded) return;
    const double k = pitchTracking(baseFreq.load(std::memory_order_relaxed));
    for (int n = 0; n < kXmodScales; ++n) {
        const double scale = xmodScale[n].load(std::memory_order_relaxed);
        // NaN marks a slot without a scale, so the node's own value stays.
        if (std::isnan(scale)) continue;
        char name[24];  // room for any int
        std::snprintf(name, sizeof name, "__xmodp_%d", n);
        layerB->setParam(name, "scale", scale * k, -1);
    }
}

// Graph A must already have rendered into scratchA, which is layer B's input when layerTakesA is
// set and is then overwritten with the mix. The count must not exceed maxBlock, where the right
// halves begin. Gains 0 and 1 are graph A's left and right, 2 and 3 layer B's.
void GraphVoice::mixLayerB(int count) {
    float* aL = scratchA.data();
    float* aR = scratchA.data() + maxBlock;
    float* bL = scratchB.data();
    float* bR = scratchB.data() + maxBlock;
    layerB->process(layerTakesA ? aL : nullptr, layerTakesA ? aR : nullptr, bL, bR, count, nullptr, nullptr);
    const float c = layerGlideCoef;
    float g[4];
    std::copy(std::begin(layerGain), std::end(layerGain), g);
    // The exact comparison works because a finished glide is snapped onto its target below.
    const bool gliding = !std::equal(std::begin(g), std::end(g), std::begin(layerGainTarget));
    if (!gliding) {
        for (int i = 0; i < count; ++i) {
            const float l = g[0] * aL[i] + g[2] * bL[i];
            const float r = g[1] * aR[i] + g[3] * bR[i];
            aL[i] = l;
            aR[i] = r;
        }
        return;
    }
    const float* t = layerGainTarget;
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 4; ++k) g[k] += (t[k] - g[k]) * c;
        const float l = g[0] * aL[i] + g[2] * bL[i];
        const float r = g[1] * aR[i] + g[3] * bR[i];
        aL[i] = l;
        aR[i] = r;
    }
    // Close enough to be inaudible: snap, so the next spans take the plain loop.
    for (int k = 0; k < 4; ++k)
        if (std::fabs(t[k] - g[k]) < 1e-6f) g[k] = t[k];
    std::copy(std::begin(g), std::end(g), layerGain);
}

}  // namespace tshost
