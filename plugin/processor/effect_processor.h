#pragma once
// The effect's processor without the plug-in framework: one graph over a
// stereo input and an optional stereo sidechain, built off the audio thread,
// pre-rolled over the last 100 ms of input and swapped in with a crossfade;
// the page's parameter overlay, automation, automatic gain and host state.
// The plug-in adapts the host's buffers, parameters and timer to it.
//
// Threads. The audio thread runs processBlock only: it never allocates, never
// locks (the automation map is only tried) and never waits. Every build,
// publication, overlay move and deletion holds buildMutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/processor/automation_slots.h"
#include "plugin/processor/engine_swap.h"
#include "plugin/processor/host_side.h"
#include "plugin/processor/loaded_sample.h"
#include "plugin/processor/node_overlay.h"
#include "runtime/graph_runtime.h"

namespace tshost {

// One host block. channels are the main bus's (output, written in place over
// the input); the first mainInputs of them carry the main input. The
// sidechain is null when its bus is absent or off.
struct EffectBlock {
    float* const* channels = nullptr;
    int numChannels = 0;
    int mainInputs = 0;
    const float* sidechainL = nullptr;
    const float* sidechainR = nullptr;
    int numSamples = 0;
};

// Channel counts of the effect's buses (0: disabled or absent): a mono or
// stereo main input and output, never stereo into mono, and a sidechain that
// is off, mono or stereo.
bool effectLayoutSupported(int mainInputs, int mainOutputs, int sidechainChannels);

class EffectProcessor {
public:
    using Swap = EngineSwap<GraphRuntime>;
    static constexpr int kFadeSamples = Swap::kFadeSamples;
    static constexpr int kSpectrumBins = 256;
    static constexpr int kTelemetryMax = 520;


    explicit EffectProcessor(HostSide& host);
    EffectProcessor(const EffectProcessor&) = delete;
    EffectProcessor& operator=(const EffectProcessor&) = delete;

    // ------------------------------------------------------------ host setup
    // Sizes the buffers and the 100 ms input ring, then builds the stored
    // document. False (nothing changes) for a rate that is not finite and
    // positive or a block size below 1.
    bool prepare(double sampleRate, int maximumBlockSize);

    // ------------------------------------------------------------ audio block
    // Audio thread. Renders the running graph over the block; without a graph
    // or past the prepared size the block passes dry (a mono input onto both
    // output channels).
    void processBlock(const EffectBlock& block, double hostBpm);
    // Audio thread. The input stays as the host passed it; a mono input also
    // takes the second output channel, which held no input (or the
    // sidechain's first channel). Blocks that cannot render, and bypassed ones.
    static void passDry(const EffectBlock& block);

    // ------------------------------------------------------------ builds
    bool loadPcofText(const std::string& text);
    bool rebuildFromState();
    bool loadLiveDocument(const std::string& text);
    void timerTick();
    const std::string& lastBuildError() const { return lastError; }
    const std::string& storedDocument() const { return pcofText; }

    // ------------------------------------------------------------ page
    void setNodeParam(const std::string& node, const std::string& param, double value, int ch);
    const NodeOverlay& overlay() const { return nodeOverlay; }
    void setAutoGain(bool on);
    std::string autoGainJson() const;
    std::string drainMetersJson();
    std::string spectrumJson(const std::string& key);
    std::string grainTelemetryJson();
    void setAutoMapJson(const std::string& text) { automation.setMapJson(text, host); }
    std::string autoValuesJson() const { return automation.valuesJson(host); }
    PendingSlotValues& pendingSlots() { return automation.pending(); }
    // A page move of a slot (slot 0..127, value 0..1): the host hears of it,
    // and the audio thread does not apply it again.
    void autoWrite(int slot, float value) { automation.writeFromPage(slot, value, host); }
    void autoGesture(int slot, bool begin) { host.slotGesture(slot, begin); }
    UserPlaces& userPlaces() { return host.userPlaces(); }
    const std::string& uiState() const { return uiStateText; }
    void setUiState(std::string text) { uiStateText = std::move(text); }

    // ------------------------------------------------------------ loaded sample
    // The page sends the base64 text in chunks between sampleBegin and
    // sampleEnd. sampleEnd decodes it and, only when that succeeds, makes it
    // the loaded sample, bound to the running graph's "grainEngine" nodes and
    // to every later graph; false (the loaded sample stays) otherwise.
    void sampleBegin();
    void sampleChunk(std::string_view text);
    bool sampleEnd(const std::string& name, int frames, int channels, double rate);
    void sampleClear();
    // The description with its peak overview, or "null" without a sample.
    std::string sampleInfoJson() const;

    // ------------------------------------------------------------ host state
    std::string stateJson() const;
    // Reads a state text (see SavedState); a text that is not a JSON object
    // changes nothing.
    void restoreState(const std::string& text);

    // What the tests observe.
    const GraphRuntime* currentGraph() const { return swap.current(); }
    int fadeSamplesLeft() const { return swap.fadeSamplesLeft(); }
    int retiredGraphCount() const;
    double sampleRate() const { return hostRate.load(std::memory_order_acquire); }
    double tempoBpm() const { return hostBpm.load(std::memory_order_relaxed); }
    bool autoGainOn() const { return agOn.load(std::memory_order_acquire); }
    float autoGainDb() const { return agDb.load(std::memory_order_acquire); }

private:
    std::unique_ptr<GraphRuntime> buildGraph(const std::string& text, std::string& error);
    // Writes the values of a document that differs from the running one only
    // in parameter values into the running graph. buildMutex held.
    bool tryParamOnlyApply(const std::string& text);
    // Hands the new graph the sample and the automatic gain, reports its
    // latency, pre-rolls it over the ring and publishes it. buildMutex held.
    // Whether a new graph takes over the loaded sample and the automatic gain
    // (builds from the page and the saved state) or starts from its own
    // document alone (the developer live file).
    enum class Session { Bind, Leave };
    void swapIn(std::unique_ptr<GraphRuntime> fresh, Session session);
    void preRoll(GraphRuntime& fresh);
    // Makes the sample the loaded one and binds it to the running graph. buildMutex held.
    void bindSampleLocked(std::shared_ptr<const GraphRuntime::SampleBuf> sample);
    void recordRing(const float* inL, const float* inR, int n);

    HostSide& host;

    mutable std::mutex buildMutex;
    Swap swap;
    // True while the running graph was built from pcofText: only then may a
    // push of the same text, or of new values, skip the build.
    bool runningIsStored = false;

    std::atomic<double> hostRate{0.0};
    std::atomic<int> maxBlock{0};
    std::vector<float> renderL, renderR, fadeL, fadeR;
    // The last 100 ms of main input. The pre-roll reads it while blocks write
    // it: it snapshots the write position and accepts samples a block replaces.
    std::unique_ptr<std::atomic<float>[]> ringL, ringR;
    int ringLength = 0;
    std::atomic<int> ringWrite{0};

    std::string pcofText;
    std::string lastError;
    NodeOverlay nodeOverlay;
    std::string uiStateText;
    AutomationSlots automation;
    std::shared_ptr<const GraphRuntime::SampleBuf> currentSample;
    SampleDescription sampleDescription;
    SampleUpload upload;

    std::vector<GraphRuntime::MeterOut> meterScratch;
    std::vector<float> telemetryScratch = std::vector<float>(kTelemetryMax);
    std::atomic<double> hostBpm{0.0};
    std::atomic<bool> agOn{false};
    std::atomic<float> agDb{0.0f};
};

}  // namespace tshost
