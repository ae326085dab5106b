#pragma once
// The host-facing audio processor of the instrument: the framework's buses,
// MIDI, the 128 automation slots and "bypass", the program, and the 500 ms
// timer, adapted to the framework-free InstrumentProcessor, which builds and
// swaps the engines and answers the page.

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "instrument/midi_events.h"
#include "plugin/auto_slot_param.h"
#include "plugin/juce_user_places.h"
#include "plugin/processor/instrument_processor.h"

namespace tshost {

class TshostProcessor : public juce::AudioProcessor, public juce::Timer, private HostSide {
public:
    static constexpr int kTimerIntervalMs = 500;
    // Live reload of a document file exists only in developer builds.
    static constexpr bool kLiveReload = TESSARO_LIVE_RELOAD != 0;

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
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    // One program; VST3 validators refuse a program without a name.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    void timerCallback() override;

    // ------------------------------------------------------------ processor
    InstrumentProcessor& processor() { return proc; }
    // A document pushed by the page; false with lastBuildError() when its build failed.
    bool loadPcofText(const std::string& text) { return proc.loadPcofText(text); }
    const std::string& lastBuildError() const { return proc.lastBuildError(); }
    AutoSlotParam& autoParam(int slot) { return *autoParams[static_cast<size_t>(slot)]; }
    // The live-reload file: inside the user's own application-data folder; an
    // empty File when live reload is not built in.
    static juce::File liveReloadFile();

private:
    // HostSide
    void reportLatency(int samples) override { setLatencySamples(samples); }
    float slotValue(int slot) const override;
    void setSlotValueQuietly(int slot, float value) override;
    void setSlotValueNotifyingHost(int slot, float value) override {
        autoParams[static_cast<size_t>(slot)]->setValueNotifyingHost(value);
    }
    void slotGesture(int slot, bool begin) override {
        if (begin)
            autoParams[static_cast<size_t>(slot)]->beginChangeGesture();
        else
            autoParams[static_cast<size_t>(slot)]->endChangeGesture();
    }
    UserPlaces& userPlaces() override { return places; }
    void setSlotNames(const std::array<std::string, kNumAutoSlots>& names) override;
    bool bypassed() const override { return bypassParam->get(); }
    void setBypassedQuietly(bool on) override;
    bool decodeBase64(const std::string& text, Pcm16Reader& reader) const override;

    // The host tempo, when the play head reports one; 0 otherwise.
    double hostTempo() const;
    void checkLiveReload();

    JuceUserPlaces places;
    InstrumentProcessor proc{*this};
    MidiEventList blockMidi{MidiEventList::kDefaultCapacity};  // audio thread: the block's MIDI in, then out
    std::vector<AutoSlotParam*> autoParams;  // owned by the framework's parameter list
    juce::AudioParameterBool* bypassParam = nullptr;
    std::mutex liveLock;  // guards liveFileTime: the timer and prepareToPlay may run on different threads
    juce::Time liveFileTime;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TshostProcessor)
};

}  // namespace tshost
