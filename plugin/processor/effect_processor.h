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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/processor/engine_host.h"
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
    // The host renders this block offline (an export): it may wait.
    bool offline = false;
};

// Channel counts of the effect's buses (0: disabled or absent): a mono or
// stereo main input and output, never stereo into mono, and a sidechain that
// is off, mono or stereo.
bool effectLayoutSupported(int mainInputs, int mainOutputs, int sidechainChannels);

class EffectProcessor : public EngineHost<GraphRuntime> {
public:
    static constexpr int kSpectrumBins = 256;
    static constexpr int kTelemetryMax = 520;

    explicit EffectProcessor(HostSide& host);

    // ------------------------------------------------------------ host setup
    // Sizes the buffers and the 100 ms input ring (emptied), then builds the
    // stored document in place of the running graph, at once. False (nothing
    // changes) for a rate that is not finite and positive or a block size below 1.
    bool prepare(double sampleRate, int maximumBlockSize);

    // ------------------------------------------------------------ audio block
    // Audio thread. Renders the running graph over the block; without a graph
    // or past the prepared size the block passes dry (a mono input onto both
    // output channels). Offline, a new engine the running one asked for is
    // built first, on this thread.
    void processBlock(const EffectBlock& block, double hostBpm);
    // Audio thread. The input stays as the host passed it; a mono input also
    // takes the second output channel, which held no input (or the
    // sidechain's first channel). Blocks that cannot render, and bypassed ones.
    static void passDry(const EffectBlock& block);

    // ------------------------------------------------------------ page
    void setAutoGain(bool on);
    std::string autoGainJson() const;
    std::string drainMetersJson();
    std::string spectrumJson(const std::string& key);
    std::string grainTelemetryJson();

    // ------------------------------------------------------------ host state
    // The whole state (stateJson(), in pieces): document, page state, overlay,
    // automation map, loaded sample, automatic gain and the host parameters
    // that differ from their defaults.
    void writeState(const TextPieces& write) const override;
    // Reads a state text (see SavedState) and rebuilds; a text that is not a
    // JSON object, or the state the processor holds and plays already,
    // changes nothing.
    void restoreState(std::string_view text);

    const GraphRuntime* currentGraph() const { return currentEngine(); }
    bool autoGainOn() const { return agOn.load(std::memory_order_acquire); }
    float autoGainDb() const { return agDb.load(std::memory_order_acquire); }

private:
    std::unique_ptr<GraphRuntime> buildEngine(const std::string& text, std::string& error) override;
    void applyParam(GraphRuntime& target, const std::string& node, const std::string& param, double value,
                    int ch) override;
    // Only node parameters: the effect has no layers.
    void applySlotTarget(GraphRuntime& target, const AutoTarget& t, double value) override;
    // The automatic gain.
    void bindSession(GraphRuntime& fresh) override;
    // The pre-roll.
    void startEngine(GraphRuntime& fresh) override { preRoll(fresh); }
    int latencyOf(const GraphRuntime& engine) const override { return engine.latency; }
    void collectEngine(GraphRuntime& running) override;
    void holdReach(GraphRuntime& fresh, const std::vector<ParamReach>& reach,
                   GraphRuntime::PastBudget pastBudget) override;
    void reserveRamps(GraphRuntime& engine, int appends) override;
    bool sizesMemory(const GraphRuntime& engine, const std::string& node, const std::string& param) const override;
    bool keepsOnce(const GraphRuntime& engine, const std::string& node, const std::string& param) const override;
    void preRoll(GraphRuntime& fresh);
    void recordRing(const float* inL, const float* inR, int n);

    std::vector<float> renderL, renderR, fadeL, fadeR;
    // The last 100 ms of main input. The pre-roll reads it while blocks write
    // it: it snapshots the write position and accepts samples a block replaces.
    std::unique_ptr<std::atomic<float>[]> ringL, ringR;
    int ringLength = 0;
    std::atomic<int> ringWrite{0};

    std::vector<GraphRuntime::MeterOut> meterScratch;
    std::vector<float> telemetryScratch = std::vector<float>(kTelemetryMax);
    std::atomic<bool> agOn{false};
    std::atomic<float> agDb{0.0f};
};

}  // namespace tshost
