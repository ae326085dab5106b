#pragma once
// The host-facing audio processor of the effect ("Tessaro Host"): a stereo
// input, an optional stereo sidechain and a stereo output, no MIDI, the 128
// automation slots and "bypass", and the 500 ms timer, adapted to the
// framework-free EffectProcessor, which builds and swaps the graphs and
// answers the page.

#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/live_reload_file.h"
#include "plugin/plugin_base.h"
#include "plugin/processor/effect_processor.h"

namespace tshost::effect {

class TshostProcessor : public TshostPluginBase {
public:
    TshostProcessor();
    ~TshostProcessor() override;

    // ------------------------------------------------------------ framework
    const juce::String getName() const override { return "Tessaro Host"; }
    void prepareToPlay(double sampleRate, int maximumBlockSize) override;
    using AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    void timerCallback() override;

    // ------------------------------------------------------------ processor
    EffectProcessor& processor() { return proc; }
    // The effect's page: its splash and its 25 functions.
    EditorPage editorPage() override;

private:
    EffectProcessor proc{*this};
    LiveReloadFile liveFile{"tshost_live.pcof.json"};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TshostProcessor)
};

}  // namespace tshost::effect
