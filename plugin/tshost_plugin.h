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

#include "plugin/auto_slot_param.h"
#include "runtime/graph_runtime.h"
#include "runtime/spin_lock.h"

namespace tshost {

class TshostProcessor : public juce::AudioProcessor, public juce::Timer {
public:
    static constexpr int kFadeSamples = 2048;
    static constexpr int kTimerIntervalMs = 500;
    static constexpr int kRetireTicks = 2;
    static constexpr int kTelemetryMax = 520;
    static constexpr int kSpectrumBins = 256;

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

    double sampleRate() const { return hostRate.load(std::memory_order_acquire); }
    double tempoBpm() const { return hostBpm.load(std::memory_order_relaxed); }
    uint64_t blocksRendered() const { return blockCounter.load(std::memory_order_acquire); }

private:
    // The host tempo, when the play head reports one above 1 bpm.
    bool readHostTempo(double& bpm) const;

    // ---- build and swap
    std::mutex buildMutex;
    std::atomic<uint64_t> blockCounter{0};  // advanced at the end of every block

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

    // ---- telemetry
    std::vector<GraphRuntime::MeterOut> meterScratch;
    std::array<float, kTelemetryMax> telemetryScratch{};

    std::atomic<double> hostBpm{0.0};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TshostProcessor)
};

}  // namespace tshost
