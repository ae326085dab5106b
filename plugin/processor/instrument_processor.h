#pragma once
// The instrument's processor without the plug-in framework: the voices and
// their MIDI over the shared engine host (documents, swaps, overlay, sample,
// automation), the voices' external input, the instrument settings and the
// telemetry texts the page polls. The plug-in (TshostProcessor) adapts the
// host's buffers, MIDI, parameters and timer to it.
//
// Threads. The audio thread runs processBlock only; it never allocates, never
// locks (the automation map is only try-locked) and never waits. Everything
// that builds, publishes or deletes an engine holds buildMutex; the audio
// thread never takes it. The values both sides read are atomics.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/audio_block.h"
#include "instrument/held_performance.h"
#include "instrument/instrument_engine.h"
#include "instrument/midi_events.h"
#include "plugin/processor/engine_host.h"
#include "plugin/processor/host_state.h"
#include "plugin/processor/instrument_settings.h"
#include "runtime/graph_runtime.h"
#include "runtime/json.h"

namespace tshost {

class InstrumentProcessor : public EngineHost<InstrumentEngine> {
public:
    static constexpr int kTelemetryMax = 520;
    static constexpr int kSpectrumBins = 256;

    using OverlayEntry = tshost::OverlayEntry;
    static std::string overlayKey(const std::string& node, const std::string& param, int ch) {
        return tshost::overlayKey(node, param, ch);
    }

    explicit InstrumentProcessor(HostSide& host);

    // ------------------------------------------------------------ host setup
    // Takes the rate and the largest block, then builds the stored document
    // in place of the running engine, at once; maxChannels is every channel a
    // block can carry. False (nothing changes) for a rate that is not finite
    // and positive or a block size below 1.
    bool prepare(double sampleRate, int maximumBlockSize, int maxChannels);

    // ------------------------------------------------------------ audio block
    // Audio thread. Renders the current engine into `out`, crossfading from the
    // replaced one and holding the sum of the two under full scale. voiceL/voiceR are the "Voice" bus (null when it carries
    // nothing; a loaded sample takes its place); `midi` holds the block's MIDI
    // in and, on return, the current engine's MIDI out; hostBpm is the host
    // tempo, used when above 1; `offline` says the host renders this block
    // offline (then a new engine the running one asked for is built first, on
    // this thread). False when there is no engine or the block is
    // longer than prepared: nothing is rendered, `out` and `midi` are left as
    // they are, and the fade does not advance.
    bool processBlock(const AudioBlock& out, const float* voiceL, const float* voiceR, MidiEventList& midi,
                      double hostBpm, bool offline = false);

    // ------------------------------------------------------------ host state
    // The whole state (stateJson(), in pieces): document, page state,
    // overlay, automation map, loaded sample, instrument settings and the
    // host parameters that differ from their defaults.
    void writeState(const TextPieces& write) const override;
    // Restores a saved state, then rebuilds when a sample rate is known; the
    // state the processor holds and plays already changes nothing (held notes
    // sound on). Reads at most `size` bytes; bad UTF-8, text that is not JSON
    // or not an object change nothing; a member of the wrong kind is skipped
    // (see SavedState).
    void restoreState(const void* data, size_t size);

    // ------------------------------------------------------------ telemetry
    std::string drainMetersJson();
    std::string spectrumJson(const std::string& key);
    std::string grainTelemetryJson();

    // ------------------------------------------------------------ page
    // A page keyboard event for the next block; false (dropped) without an engine.
    bool queueUiMidi(const MidiEvent& event);

    // ------------------------------------------------------------ instrument settings
    // Each stores its whole group and applies it to the running engine; every
    // build applies all groups to the new engine before it is published.
    void setChordConfig(const ChordCfg& cfg);
    void setArpConfig(const ArpCfg& cfg);
    void setUnisonConfig(const UnisonCfg& cfg);
    void setExpressionConfig(const ExprCfg& cfg);
    ChordCfg chordCfg;
    ArpCfg arpCfg;
    UnisonCfg unisonCfg;
    ExprCfg exprCfg;

    // ------------------------------------------------------------ layer B and dual settings
    // Kept outside the engine so that they outlive every build. The numbers
    // are atomics: the automation writes them on the audio thread.
    struct LayerCfg {
        std::string pcof, id, label;
        std::atomic<double> bal{0.5}, lvlA{1.0}, lvlB{1.0}, panA{0.0}, panB{0.0};
        std::atomic<int32_t> octB{0}, semiB{0};
        std::atomic<double> centB{0.0};
        std::map<std::string, OverlayEntry> layerOverlay;
        std::string knobs, routes;  // the page's own texts, never interpreted
    };
    struct DualRouteCfg {
        int32_t src = 0, dst = 0, on = 0;
        double depth = 0.0, smooth = 0.0;
    };
    struct DualCfg {
        std::string cfg;
        std::array<DualRouteCfg, 4> routes{};
        bool routesSet = false;
    };
    std::string layerStateJson() const;
    std::string dualStateJson() const;
    void loadLayerState(const json::Value* value);
    void loadDualState(const json::Value* value);
    bool setLayerB(const std::string& pcof, const std::string& id, std::string* err);
    void setLayerMeta(const std::string& id, const std::string& label);
    void setLayerParam(const std::string& node, const std::string& param, double value, int channel);
    void setLayerMix(double bal, double lvlA, double lvlB, double panA, double panB);
    void setLayerTune(int octB, int semiB, double centB);
    void setLayerKnobs(const std::string& text) { layerCfg.knobs = text; }
    void setLayerRoutes(const std::string& text) { layerCfg.routes = text; }
    bool setDualConfig(const std::string& text);
    bool setDualRoute(int slot, int src, int dst, double depth, double smooth, int on);
    std::string dualDestsJson() const;
    // Audio thread (automation): one mix or tune component.
    void applyLayerMixComponent(InstrumentEngine* target, const std::string& component, double value);
    void applyLayer(InstrumentEngine* target);
    void applyDualRoutes(InstrumentEngine* target);
    const LayerCfg& layerSettings() const { return layerCfg; }
    const DualCfg& dualSettings() const { return dualCfg; }

    uint64_t blocksRendered() const { return swap.blocks().blocksEnded(); }

private:
    std::unique_ptr<InstrumentEngine> buildEngine(const std::string& text, std::string& error) override;
    void applyParam(InstrumentEngine& target, const std::string& node, const std::string& param, double value,
                    int ch) override;
    void applySlotTarget(InstrumentEngine& target, const AutoTarget& t, double value) override;
    // The instrument settings.
    void bindSession(InstrumentEngine& fresh) override;
    // The first voice graph's latency and the effect graph's.
    int latencyOf(const InstrumentEngine& engine) const override;
    void collectEngine(InstrumentEngine& running) override;
    // Each voice graph and the effect graph get an equal share of the budget.
    void holdReach(InstrumentEngine& fresh, const std::vector<ParamReach>& reach,
                   GraphRuntime::PastBudget pastBudget) override;
    void reserveRamps(InstrumentEngine& engine, int appends) override;
    bool sizesMemory(const InstrumentEngine& engine, const std::string& node, const std::string& param) const override;
    // Kept once in any of the engine's graphs.
    bool keepsOnce(const InstrumentEngine& engine, const std::string& node, const std::string& param) const override;
    void keepLayerValueLocked(const AutoTarget& t, double value) override;
    // The rebuilt engine resumes the held notes at its first block.
    void continuePerformance(InstrumentEngine& fresh) override { fresh.resumeHeldNotes = true; }
    // A new engine starts its voices and its effect graph afresh: a held
    // note starts again at another phase, so nothing it plays is the old
    // engine's signal.
    FadeLaw sameDocumentFade() const override { return FadeLaw::EqualPower; }
    // Audio thread: the voices' external input for this block.
    void prepareEngineInput(const float* voiceL, const float* voiceR, int n, GraphVoiceRack& rack);
    void loopSampleInto(const GraphRuntime::SampleBuf& sample, int n);
    // Audio thread: renders the replaced engine and mixes the fade; the fade left.
    int32_t crossfade(const Swap::Block& view, const AudioBlock& out);

    // ---- audio thread
    AudioBuffer fadeBuffer{0, 0};
    MidiEventList fadeMidi{MidiEventList::kDefaultCapacity};  // a copy of the block's MIDI in for the fading engine
    FadeLimiter fadeLimiter;
    // What the player held at the end of the last rendered block.
    HeldPerformance held;
    std::vector<float> inputCopyL, inputCopyR;
    const GraphRuntime::SampleBuf* loopSample = nullptr;
    double loopPos = 0.0;  // frames

    // ---- telemetry
    std::vector<GraphRuntime::MeterOut> meterScratch;
    std::array<float, kTelemetryMax> telemetryScratch{};

    // ---- layer B and dual settings
    LayerCfg layerCfg;
    DualCfg dualCfg;
    void applyLayerAndDual(InstrumentEngine& target);
    // A move of the layer's parameter: into the layer overlay (see
    // recordMove) and the running engine's layers. buildMutex held.
    void moveLayerParamLocked(const std::string& node, const std::string& param, double value, int ch);
    // The layer overlay into `target`'s layers, only the latest move of each
    // parameter the layer keeps once for both channels. buildMutex held.
    void applyLayerOverlay(InstrumentEngine& target);
    // Whether the layer document's node keeps `param` once for both
    // channels. The voices' own layer graphs are swapped in by the audio
    // thread under the rack's lock, out of this side's reach; the document
    // loaded on its own (layerProbe, no op made) answers for them.
    // buildMutex held.
    bool layerKeepsOnceLocked(const std::string& node, const std::string& param);
    // layerProbe's document; the probe is loaded when a move needs it and
    // replaced once the layer document changes.
    std::string layerProbeText;
    std::unique_ptr<GraphRuntime> layerProbe;
};

}  // namespace tshost
