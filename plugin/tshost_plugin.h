#pragma once
// The host-facing audio processor of the instrument: the framework's buses,
// MIDI, the 128 automation slots and "bypass", the program, and the 500 ms
// timer, adapted to the framework-free InstrumentProcessor, which builds and
// swaps the engines and answers the page.

#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "instrument/midi_events.h"
#include "plugin/live_reload_file.h"
#include "plugin/plugin_base.h"
#include "plugin/processor/instrument_processor.h"

namespace tshost {

class TshostProcessor : public TshostPluginBase {
public:
    TshostProcessor();
    ~TshostProcessor() override;

    // ------------------------------------------------------------ framework
    const juce::String getName() const override { return "Tessaro REDIVIZUVAZ"; }
    void prepareToPlay(double sampleRate, int maximumBlockSize) override;
    using AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    void timerCallback() override;

    // ------------------------------------------------------------ processor
    InstrumentProcessor& processor() { return proc; }
    // A document pushed by the page; false with lastBuildError() when its build failed.
    bool loadPcofText(const std::string& text) { return proc.loadPcofText(text); }
    const std::string& lastBuildError() const { return proc.lastBuildError(); }
    // The instrument's page: its splash and its 45 functions.
    EditorPage editorPage() override;

private:
    InstrumentProcessor proc{*this};
    MidiEventList blockMidi{MidiEventList::kDefaultCapacity};  // audio thread: the block's MIDI in, then out
    LiveReloadFile liveFile{"live-reload.pcof.json"};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TshostProcessor)
};

}  // namespace tshost
