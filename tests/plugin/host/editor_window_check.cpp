// Opens the instrument's window on an X display with the bundle's web view
// helper and the test page as its page, and checks what a user would see:
// the page loads, its calls reach the instrument and their answers reach the
// page, the note it plays sounds, the window shows the page (a screenshot is
// kept as an artefact), closing and reopening leaves no helper process and no
// descriptor behind, a helper killed mid-session leaves the failure notice
// instead of a crash, and a host that destroys its own window before the
// editor has the helper leave quietly. It prints the start-up, round-trip and
// memory figures.
//
// Usage: editor_window_check <helper program> <page folder | plug-in library> <screenshot.png>

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "plugin/tshost_plugin.h"
#include "window_harness.h"

namespace {

using namespace tstest::window;

double renderRmsDb(tshost::TshostProcessor& processor, int blocks) {
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    double sum = 0.0;
    long count = 0;
    for (int b = 0; b < blocks; ++b) {
        buffer.clear();
        midi.clear();
        processor.processBlock(buffer, midi);
        for (int i = 0; i < 512; ++i) sum += double(buffer.getSample(0, i)) * buffer.getSample(0, i);
        count += 512;
    }
    return 10.0 * std::log10(sum / double(count) + 1e-30);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (!setUp(argc, argv, arguments)) return 2;
    const juce::ScopedJuceInitialiser_GUI gui;

    tshost::TshostProcessor processor;
    processor.setPlayConfigDetails(0, 2, 48000.0, 512);
    processor.prepareToPlay(48000.0, 512);

    StderrCapture quiet;
    // ---- the page drives the instrument
    {
        Session s(processor, arguments.helper, arguments.page);
        const nlohmann::json r = pageReport(s, [&] { return processor.processor().uiState(); });
        check(r.value("ping", nlohmann::json(0)).is_null(), "__tshost_ping resolves with null");
        check(r.value("load", std::string()) == "1", "__tshost_loadPcof answers 1");
        check(r.value("bad", std::string()) == "0:empty pcof push", "__tshost_loadPcof without argument");
        check(r.value("bpm", std::string()) == "0.000", "__tshost_hostBpm before a host tempo");
        check(r.value("noteOn", nlohmann::json(0)).is_null(), "__tshost_noteOn resolves with null");
        check(r.value("meters", nlohmann::json()).is_string(), "__tshost_getMeters answers a text");
        check(r.value("placeholder", std::string()).rfind("{\"enabled\":0,", 0) == 0, "__tshost_getArp answers the arpeggiator settings");
        check(processor.processor().currentEngine() != nullptr, "the pushed document was built");
        check(renderRmsDb(processor, 20) > -40.0, "the page's note sounds");

        checkWindowShowsPage(s, arguments.screenshotPath);
        std::printf("figure round trip of a 1 kB answer: median %.3f ms, p99 %.3f ms\n",
                    r.value("rtMedianMs", -1.0), r.value("rtP99Ms", -1.0));
        if (s.kit)
            std::printf("figure resident memory with the window open: host %.1f MB, helper %.1f MB\n",
                        residentMb(getpid()), residentMb(s.kit->helperProcess()));
    }
    checkWindowClosed();
    // Without TESSARO_LOG the plug-in and its helper write nothing.
    const std::string written = quiet.finish();
    check(written.empty(), "opening and closing the window wrote nothing to stderr" +
                               (written.empty() ? std::string() : ": " + written.substr(0, 400)));
    checkWindowLifecycle(processor, arguments);
    checkHostWindowDestroyedFirst(processor, arguments);

    processor.releaseResources();
    return finish();
}
