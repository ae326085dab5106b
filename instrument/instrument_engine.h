#pragma once
// What the plug-in builds from one instrument document and swaps in as a
// whole: the voice rack and, for a split document, a post-effect graph that
// processes the rack's stereo sum in place.
//
// Documents: a text containing the quoted key "tsSplit" is a split document
// (a JSON object with a "voice" part loaded into every voice, an optional "fx"
// part and an optional "rackTapKey"); any other text is a voice text (a graph
// document or an engine document) loaded into every voice.

#include <atomic>
#include <memory>
#include <string>

#include "instrument/graph_voice_rack.h"
#include "runtime/graph_runtime.h"

namespace tshost {

class InstrumentEngine {
public:
    bool loadPcofText(const std::string& text, std::string& err);
    // Audio thread: the rack's limited sum, then the effect graph in place.
    void render(const AudioBlock& buffer, MidiEventList& midi);
    // Message thread: the effect graph's meter taps; without an effect graph,
    // the rack's output peaks under rackTapKey, when the document named one.
    void drainMeters(std::vector<GraphRuntime::MeterOut>& out);
    // Message thread: binds a shared sample to every voice graph, the voices'
    // layers (made or still waiting for their swap) and the effect graph; the
    // number of nodes bound.
    int setSampleForOp(const char* opName, const std::shared_ptr<const GraphRuntime::SampleBuf>& sample);

    // Stores the layer-B tune in the rack as given and tunes every voice
    // (clamped there); a non-finite cent value keeps the one held before.
    void setLayerTune(int octB, int semiB, double centB);
    // Puts every parameter written since the build in place in every graph
    // (GraphRuntime::settleParams); only before the engine's first block.
    void settleParams();

    GraphVoiceRack rack;
    std::unique_ptr<GraphRuntime> fx;
    std::string fxText;
    std::string rackTapKey;
    // Largest rack output per channel since the meters were last read; the
    // reader exchanges them with 0.
    std::atomic<float> peakL{0.0f};
    std::atomic<float> peakR{0.0f};
    int32_t preparedBlock = 0;
    // Set by the builder before the engine is published: its first block
    // starts from the performance the engine it replaces held
    // (GraphVoiceRack::resumePerformance). The audio thread clears it.
    bool resumeHeldNotes = false;

private:
    bool loadVoices(const std::string& text, std::string& err);
};

}  // namespace tshost
