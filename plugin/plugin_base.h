#pragma once
// What both plug-ins' framework processors share: the 128 automation slots
// and "bypass" over the framework-free processor's host side, one program,
// the 4 s tail, the window and the 500 ms timer. Each plug-in adds its buses,
// block, state and page.

#include <string_view>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/plugin_host_side.h"
#include "plugin/tshost_editor.h"
#include "runtime/fresh_pages.h"

namespace tshost {

class TshostPluginBase : public juce::AudioProcessor, public juce::Timer, protected PluginHostSide {
public:
    static constexpr int kTimerIntervalMs = 500;

    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 4.0; }
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParameter(); }
    juce::AudioProcessorEditor* createEditor() override { return new TshostEditor(*this, editorPage()); }
    bool hasEditor() const override { return true; }
    // One program; VST3 validators refuse a program without a name.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

    using PluginHostSide::autoParam;
    // The plug-in's page: its splash and its functions.
    virtual EditorPage editorPage() = 0;

protected:
    explicit TshostPluginBase(const BusesProperties& buses)
        : juce::AudioProcessor(buses), PluginHostSide(static_cast<juce::AudioProcessor&>(*this)) {}

    // The constructor's last step, once the processor exists: the slots (their
    // host moves posted to pending) and "bypass", then the timer.
    void startPlugin(PendingSlotValues& pending) {
        addParameters(pending);
        startTimer(kTimerIntervalMs);
    }

    // The processor's state written straight into the host's block, so a long
    // sample's text is written once. Room for that text is taken first: a
    // block grown a piece at a time would be moved and copied as it grows. Its
    // new pages are mapped a piece ahead of the writes.
    template <class Processor>
    static void writeStateInto(const Processor& proc, juce::MemoryBlock& block) {
        juce::MemoryOutputStream out(block, false);
        const std::size_t room = proc.sampleTextBytes();
        const bool fresh = room >= kFreshPagesWorthMapping && block.getSize() <= room;
        out.preallocate(room);
        proc.writeState([&](std::string_view piece) {
            if (fresh) mapFreshPages(static_cast<char*>(block.getData()) + out.getPosition(), piece.size());
            return out.write(piece.data(), piece.size());
        });
    }
};

}  // namespace tshost
