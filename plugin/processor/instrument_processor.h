#pragma once
// The instrument's processor without the plug-in framework: engines built off
// the audio thread and swapped in with a crossfade, the retirement of replaced
// engines, the voices' external input, the automation slot map, the page's
// parameter overlay and the telemetry texts the page polls. The plug-in
// (TshostProcessor) adapts the host's buffers, MIDI, parameters and timer to it.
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
#include "instrument/instrument_engine.h"
#include "instrument/midi_events.h"
#include "plugin/processor/automation_map.h"
#include "plugin/processor/automation_slots.h"
#include "plugin/processor/host_side.h"
#include "plugin/processor/host_state.h"
#include "plugin/processor/instrument_settings.h"
#include "plugin/processor/user_files.h"
#include "plugin/processor/loaded_sample.h"
#include "plugin/processor/node_overlay.h"
#include "runtime/graph_runtime.h"
#include "runtime/json.h"
#include "runtime/spin_lock.h"

namespace tshost {

class InstrumentProcessor {
public:
    static constexpr int kFadeSamples = 2048;
    static constexpr int kRetireTicks = 2;
    static constexpr int kTelemetryMax = 520;
    static constexpr int kSpectrumBins = 256;

    using OverlayEntry = tshost::OverlayEntry;
    static std::string overlayKey(const std::string& node, const std::string& param, int ch) {
        return tshost::overlayKey(node, param, ch);
    }

    explicit InstrumentProcessor(HostSide& host);
    ~InstrumentProcessor();
    InstrumentProcessor(const InstrumentProcessor&) = delete;
    InstrumentProcessor& operator=(const InstrumentProcessor&) = delete;

    // ------------------------------------------------------------ host setup
    // Takes the rate and the largest block; maxChannels is every channel a
    // block can carry. False (nothing changes) for a rate that is not finite
    // and positive or a block size below 1.
    bool prepare(double sampleRate, int maximumBlockSize, int maxChannels);

    // ------------------------------------------------------------ audio block
    // Audio thread. Renders the current engine into `out`, crossfading from the
    // replaced one. voiceL/voiceR are the "Voice" bus (null when it carries
    // nothing; a loaded sample takes its place); `midi` holds the block's MIDI
    // in and, on return, the current engine's MIDI out; hostBpm is the host
    // tempo, used when above 1. False when there is no engine or the block is
    // longer than prepared: nothing is rendered, `out` and `midi` are left as
    // they are, and the fade does not advance.
    bool processBlock(const AudioBlock& out, const float* voiceL, const float* voiceR, MidiEventList& midi,
                      double hostBpm);

    // ------------------------------------------------------------ engine builds
    // A document pushed by the page. True when stored, accepted, applied in
    // place or built; false with lastBuildError() when the build failed.
    bool loadPcofText(const std::string& text);
    // Builds the stored document with the saved overlay; false when there is
    // nothing to build, no sample rate yet, or the build failed.
    bool rebuildFromState();
    // A developer's live-reload document: built and published like a push, but
    // a failure is dropped silently and the sample is not bound again.
    bool loadLiveDocument(const std::string& text);
    const std::string& lastBuildError() const { return lastError; }
    const std::string& storedDocument() const { return pcofText; }

    // Message thread, every 500 ms: deletes the replaced engines once the audio
    // thread has provably left them.
    void timerTick();

    // ------------------------------------------------------------ loaded sample
    // Publishes a sample as the loop input and binds it to the "grainEngine"
    // nodes of the running engine; null drops it.
    void publishSample(std::shared_ptr<const GraphRuntime::SampleBuf> sample);

    // ------------------------------------------------------------ sample upload
    // The page sends the base64 text in chunks between sampleBegin and
    // sampleEnd. sampleEnd decodes it and, only when that succeeds, makes it
    // the loaded sample with its description; false (the loaded sample and
    // its description unchanged) for no frames, a channel count other than 1
    // or 2, a rate that is not finite and positive, nothing staged, a staged
    // text over kMaxSampleTextBytes, or text that does not decode to enough PCM.
    void sampleBegin();
    void sampleChunk(std::string_view text);
    bool sampleEnd(const std::string& name, int frames, int channels, double rate);
    void sampleClear();
    // The description with its peak overview, or "null" without a sample.
    std::string sampleInfoJson() const;
    const SampleDescription& loadedSample() const { return sampleDescription; }

    // ------------------------------------------------------------ host state
    // The whole state as one compact JSON object: document, page state,
    // overlay, automation map, loaded sample, instrument settings and the
    // host parameters that differ from their defaults.
    std::string stateJson() const;
    // The same text handed over in pieces, in order; the loaded sample's text
    // goes out as a view of where it is kept, so a long sample is copied once,
    // straight to where the host keeps the state.
    void writeState(const std::function<void(std::string_view)>& write) const;
    // Restores a saved state, then rebuilds when a sample rate is known.
    // Reads at most `size` bytes; bad UTF-8, text that is not JSON or not an
    // object change nothing; a member of the wrong kind is skipped (see SavedState).
    void restoreState(const void* data, size_t size);
    // The page's own state, kept only for the host state.
    void setUiState(const std::string& text);
    const std::string& uiState() const { return uiState_; }

    // ------------------------------------------------------------ automation
    void setAutoMapJson(const std::string& text) { automation.setMapJson(text, host); }
    std::string autoValuesJson() const { return automation.valuesJson(host); }
    const std::string& autoMapText() const { return automation.mapText(); }
    // A page move of a slot (slot 0..127, value 0..1): the host hears of it,
    // and the audio thread does not apply it again (the page applied it).
    void autoWrite(int slot, float value) { automation.writeFromPage(slot, value, host); }
    void autoGesture(int slot, bool begin) { host.slotGesture(slot, begin); }
    UserPlaces& userPlaces() { return host.userPlaces(); }
    // Where the host's slot moves wait for the next block.
    PendingSlotValues& pendingSlots() { return automation.pending(); }

    // ------------------------------------------------------------ overlay and telemetry
    void setNodeParam(const std::string& node, const std::string& param, double value, int ch);
    const std::map<std::string, OverlayEntry>& overlay() const { return nodeOverlay; }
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

    // What the tests and the benchmarks observe of the swap machinery.
    const InstrumentEngine* currentEngine() const { return audioEngine.load(std::memory_order_acquire); }
    int retiredEngineCount() const;
    int fadeSamplesLeft() const { return fadeRemaining.load(std::memory_order_acquire); }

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

    double sampleRate() const { return hostRate.load(std::memory_order_acquire); }
    double tempoBpm() const { return hostBpm.load(std::memory_order_relaxed); }
    uint64_t blocksRendered() const { return blockCounter.load(std::memory_order_acquire); }

private:
    // Writes new parameter values into the running engine when the pushed
    // document differs from the running one only in values. buildMutex held.
    bool tryParamOnlyApply(const std::string& text);
    // Builds and prepares a complete engine for the current rate and block
    // size; null with a message in error when a step failed. buildMutex held.
    std::unique_ptr<InstrumentEngine> buildEngine(const std::string& text, std::string& error);
    // Reports the engine's latency, then hands it to the audio thread. buildMutex held.
    void publish(std::unique_ptr<InstrumentEngine> fresh);
    // Pushes the loaded sample into a new engine.
    void reapplySettings(InstrumentEngine& target);
    // rebuildFromState with buildMutex held.
    bool rebuildLocked();
    static void applyToEngine(InstrumentEngine& target, const std::string& node, const std::string& param,
                              double value, int ch);
    // Audio thread: the voices' external input for this block.
    void prepareEngineInput(const float* voiceL, const float* voiceR, int n, GraphVoiceRack& rack);
    void loopSampleInto(const GraphRuntime::SampleBuf& sample, int n);
    void applyAutomation(InstrumentEngine& target);
    void crossfade(const AudioBlock& out);

    // Loaded sample. buildMutex held: makes `sample` (or none) the loop input
    // and binds it to the running engine's grain nodes; the one it replaces
    // waits in replacedSamples until no block can still read it.
    void replaceSampleLocked(std::shared_ptr<const GraphRuntime::SampleBuf> sample);
    // Frees the replaced samples that the audio thread has provably left, and
    // those the running engine's runtimes hold. buildMutex held.
    void collectReplacedSamplesLocked();

    HostSide& host;

    // ---- build and swap
    mutable std::mutex buildMutex;  // every build, publish and engine deletion; never the audio thread
    std::unique_ptr<InstrumentEngine> engine;
    std::vector<std::unique_ptr<InstrumentEngine>> retiredEngines;
    std::atomic<InstrumentEngine*> audioEngine{nullptr};
    std::atomic<InstrumentEngine*> fadingEngine{nullptr};
    std::atomic<int32_t> fadeRemaining{0};
    AudioBuffer fadeBuffer{0, 0};
    MidiEventList fadeMidi{MidiEventList::kDefaultCapacity};  // a copy of the block's MIDI in for the fading engine
    int retireCountdown = 0;
    // Blocks are counted at their end; a retired engine may go once the count
    // has passed its publish (no block that could have read it is running).
    std::atomic<uint64_t> blockCounter{0};
    uint64_t lastPublishBlock = 0;

    // ---- host setup
    std::atomic<double> hostRate{0.0};  // 0 until a valid prepare
    std::atomic<int> maxBlock{0};
    std::vector<float> inputCopyL, inputCopyR;

    // ---- documents and page state
    std::string pcofText;
    std::string lastError;
    std::map<std::string, OverlayEntry> nodeOverlay;

    // ---- automation
    AutomationSlots automation;

    // ---- loaded sample
    std::shared_ptr<const GraphRuntime::SampleBuf> currentSample;
    struct ReplacedSample {
        std::shared_ptr<const GraphRuntime::SampleBuf> sample;
        uint64_t blocksAtReplace = 0;  // blockCounter when audioSample stopped pointing at it
    };
    std::vector<ReplacedSample> replacedSamples;
    SampleDescription sampleDescription;
    SampleUpload upload;
    std::atomic<const GraphRuntime::SampleBuf*> audioSample{nullptr};
    const GraphRuntime::SampleBuf* loopSample = nullptr;  // audio thread
    double loopPos = 0.0;                                 // audio thread, frames

    // ---- telemetry
    std::vector<GraphRuntime::MeterOut> meterScratch;
    std::array<float, kTelemetryMax> telemetryScratch{};

    std::atomic<double> hostBpm{0.0};

    // ---- layer B and dual settings
    LayerCfg layerCfg;
    DualCfg dualCfg;
    void applyLayerAndDual(InstrumentEngine& target);

    // ---- saved state
    std::string uiState_;
};

}  // namespace tshost
