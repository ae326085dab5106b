#pragma once
// The host-facing audio processor of the instrument: buses, the 128 automation
// slots and "bypass", engines built off the audio thread and swapped in with a
// crossfade, the page's parameter overlay and the telemetry texts the page polls.
//
// Threads. The audio thread runs processBlock only; it never allocates, never
// locks (the automation map is only try-locked) and never waits. Everything
// that builds, publishes or deletes an engine holds buildMutex; the audio
// thread never takes it. The values both sides read are atomics.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "instrument/instrument_engine.h"
#include "instrument/midi_events.h"
#include "plugin/auto_slot_param.h"
#include "runtime/graph_runtime.h"
#include "runtime/json.h"
#include "runtime/spin_lock.h"

namespace tshost {

class TshostProcessor : public juce::AudioProcessor, public juce::Timer {
public:
    static constexpr int kFadeSamples = 2048;
    static constexpr int kTimerIntervalMs = 500;
    static constexpr int kRetireTicks = 2;
    static constexpr int kTelemetryMax = 520;
    static constexpr int kSpectrumBins = 256;
    static constexpr int kMidiCapacity = MidiEventList::kDefaultCapacity;
    // Live reload of a document file exists only in developer builds.
    static constexpr bool kLiveReload = TESSARO_LIVE_RELOAD != 0;

    // One target of an automation slot.
    struct AutoTarget {
        std::string node;
        std::string param;
        std::string mix;  // a layer mix or tune component; when set, node and param are unused
        int ch = -1;
        float lo = 0.0f;
        float hi = 1.0f;
        bool exp = false;
        bool layer = false;

        // The target value for a slot value v in 0..1: exponential between two
        // positive bounds when asked for, else linear.
        double map(double v) const;
    };
    struct AutoSlotMap {
        bool enabled = false;
        std::vector<AutoTarget> targets;
    };

    // One remembered page parameter move.
    struct OverlayEntry {
        std::string node;
        std::string param;
        int ch = -1;
        double value = 0.0;
    };
    // Orders by node, then parameter, then channel text: 0x1F sorts below every printable byte.
    static std::string overlayKey(const std::string& node, const std::string& param, int ch);

    TshostProcessor();
    ~TshostProcessor() override;

    // ------------------------------------------------------------ framework
    const juce::String getName() const override { return "Tessaro REDIVIZUVAZ"; }
    void prepareToPlay(double sampleRate, int maximumBlockSize) override;
    void releaseResources() override {}
    using AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 4.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParam; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    void timerCallback() override;

    // ------------------------------------------------------------ engine builds
    // A document pushed by the page. True when stored, accepted, applied in
    // place or built; false with lastBuildError() when the build failed.
    bool loadPcofText(const std::string& text);
    // Builds the stored document with the saved overlay; false when there is
    // nothing to build, no sample rate yet, or the build failed.
    bool rebuildFromState();
    // Writes new parameter values into the running engine when the pushed
    // document differs from the running one only in values.
    bool tryParamOnlyApply(const std::string& text);
    static bool samePcofShape(const json::Value& a, const json::Value& b);
    const std::string& lastBuildError() const { return lastError; }
    const std::string& storedDocument() const { return pcofText; }
    // The live-reload file: inside the user's own application-data folder; an
    // empty File when live reload is not built in.
    static juce::File liveReloadFile();

    // ------------------------------------------------------------ loaded sample
    // Publishes a sample as the loop input and binds it to the "grainEngine"
    // nodes of the running engine; null drops it.
    void publishSample(std::shared_ptr<const GraphRuntime::SampleBuf> sample);

    // ------------------------------------------------------------ automation
    void setAutoMapJson(const std::string& json);
    std::string autoValuesJson() const;
    AutoSlotParam& autoParam(int slot) { return *autoParams[static_cast<size_t>(slot)]; }
    const std::string& autoMapText() const { return autoMapText_; }

    // ------------------------------------------------------------ overlay and telemetry
    void setNodeParam(const std::string& node, const std::string& param, double value, int ch);
    const std::map<std::string, OverlayEntry>& overlay() const { return nodeOverlay; }
    // The poll answers, built from readings the runtimes gathered.
    static std::string metersJson(const std::vector<GraphRuntime::MeterOut>& readings);
    static std::string spectrumText(double sampleRate, const float* bins, int count);
    static std::string telemetryText(const float* values, int count);
    std::string drainMetersJson();
    std::string spectrumJson(const std::string& key);
    std::string grainTelemetryJson();

    // What the tests and the host check observe of the swap machinery.
    const InstrumentEngine* currentEngine() const { return audioEngine.load(std::memory_order_acquire); }
    int retiredEngineCount() const;
    int fadeSamplesLeft() const { return fadeRemaining.load(std::memory_order_acquire); }

    double sampleRate() const { return hostRate.load(std::memory_order_acquire); }
    double tempoBpm() const { return hostBpm.load(std::memory_order_relaxed); }
    uint64_t blocksRendered() const { return blockCounter.load(std::memory_order_acquire); }

private:
    // The host tempo, when the play head reports one above 1 bpm.
    bool readHostTempo(double& bpm) const;
    // Builds and prepares a complete engine for the current rate and block
    // size; null with a message in error when a step failed. buildMutex held.
    std::unique_ptr<InstrumentEngine> buildEngine(const std::string& text, std::string& error);
    // Reports the engine's latency, then hands it to the audio thread. buildMutex held.
    void publish(std::unique_ptr<InstrumentEngine> fresh);
    // Pushes the loaded sample and the instrument settings into a new engine.
    void reapplySettings(InstrumentEngine& target);
    static void applyToEngine(InstrumentEngine& target, const std::string& node, const std::string& param,
                              double value, int ch);
    void checkLiveReload();
    // Audio thread: the voices' external input for this block.
    void prepareEngineInput(juce::AudioBuffer<float>& buffer, int n, GraphVoiceRack& rack);
    void loopSampleInto(const GraphRuntime::SampleBuf& sample, int n);
    void applyAutomation(InstrumentEngine& target);
    void crossfade(juce::AudioBuffer<float>& buffer, int n);

    // ---- build and swap
    mutable std::mutex buildMutex;  // every build, publish and engine deletion; never the audio thread
    std::unique_ptr<InstrumentEngine> engine;
    std::vector<std::unique_ptr<InstrumentEngine>> retiredEngines;
    std::atomic<InstrumentEngine*> audioEngine{nullptr};
    std::atomic<InstrumentEngine*> fadingEngine{nullptr};
    std::atomic<int32_t> fadeRemaining{0};
    juce::AudioBuffer<float> fadeBuffer;
    MidiEventList blockMidi{kMidiCapacity};  // the block's MIDI in, then the current engine's out
    MidiEventList fadeMidi{kMidiCapacity};   // a copy of the block's MIDI in for the fading engine
    int retireCountdown = 0;
    // Blocks are counted at their end; a retired engine may go once the count
    // has passed its publish (no block that could have read it is running).
    std::atomic<uint64_t> blockCounter{0};
    uint64_t lastPublishBlock = 0;
    juce::Time liveFileTime;

    // ---- host setup
    std::atomic<double> hostRate{0.0};  // 0 until a valid prepareToPlay
    std::atomic<int> maxBlock{0};
    std::vector<float> inputCopyL, inputCopyR;

    // ---- documents and page state
    std::string pcofText;
    std::string lastError;
    std::string uiState;
    std::map<std::string, OverlayEntry> nodeOverlay;

    // ---- automation
    std::vector<AutoSlotParam*> autoParams;  // owned by the framework's parameter list
    juce::AudioParameterBool* bypassParam = nullptr;
    mutable SpinLock autoLock;  // guards autoMaps; the audio thread only tries it
    std::array<AutoSlotMap, AutoSlotParam::kNumSlots> autoMaps;
    std::string autoMapText_;

    // ---- loaded sample
    std::shared_ptr<const GraphRuntime::SampleBuf> currentSample;
    std::shared_ptr<const GraphRuntime::SampleBuf> previousSample;
    std::atomic<const GraphRuntime::SampleBuf*> audioSample{nullptr};
    const GraphRuntime::SampleBuf* loopSample = nullptr;  // audio thread
    double loopPos = 0.0;                                 // audio thread, frames

    // ---- telemetry
    std::vector<GraphRuntime::MeterOut> meterScratch;
    std::array<float, kTelemetryMax> telemetryScratch{};

    std::atomic<double> hostBpm{0.0};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TshostProcessor)
};

}  // namespace tshost
