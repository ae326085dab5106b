// Opens the effect's window on an X display with the bundle's web view
// helper and the test page as its page, and checks that the effect's own
// functions answer through it: the page pushes a -6 dB gain graph, which
// then sounds, and switches the automatic gain on and off, reading it back
// each time; the window shows the page and closing it ends the helper. (The
// window's reopening and helper failures are the instrument's check: both
// plug-ins share the window.)
//
// Usage: effect_window_check <helper program> <page folder | plug-in library> <screenshot.png>

#include <cmath>
#include <string>

#include "plugin/effect/tshost_effect.h"
#include "window_harness.h"

namespace {

using namespace tstest::window;

constexpr int kBlock = 512;

// The output level over the input level in dB, for a 997 Hz sine at -12 dB
// on both inputs, over the last of `blocks` blocks.
double renderGainDb(tshost::effect::TshostProcessor& processor, int blocks) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    double in = 0.0, out = 0.0;
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < kBlock; ++i) {
            const float x = 0.25f * std::sin(6.2831853f * 997.0f * float(b * kBlock + i) / 48000.0f);
            buffer.setSample(0, i, x);
            buffer.setSample(1, i, x);
        }
        in = buffer.getRMSLevel(0, 0, kBlock);
        processor.processBlock(buffer, midi);
        out = buffer.getRMSLevel(0, 0, kBlock);
    }
    return 20.0 * std::log10(out / in);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (!setUp(argc, argv, arguments)) return 2;
    const juce::ScopedJuceInitialiser_GUI gui;

    tshost::effect::TshostProcessor processor;
    processor.setPlayConfigDetails(2, 2, 48000.0, kBlock);
    processor.prepareToPlay(48000.0, kBlock);

    StderrCapture quiet;
    {
        Session s(processor, arguments.helper, arguments.page);
        const nlohmann::json r = pageReport(s, [&] { return processor.processor().uiState(); });
        check(r.value("ping", nlohmann::json(0)).is_null(), "__tshost_ping resolves with null");
        check(r.value("load", std::string()) == "1", "__tshost_loadPcof answers 1");
        check(r.value("bad", std::string()) == "0:empty pcof push", "__tshost_loadPcof without argument");
        check(r.value("autoGainOn", std::string()) == R"({"on":1,"db":0.000})",
              "__tshost_getAutoGain answers the switched-on automatic gain");
        check(r.value("autoGainOff", std::string()) == R"({"on":0,"db":0.000})",
              "__tshost_getAutoGain answers the switched-off automatic gain");
        check(!processor.processor().autoGainOn(), "the page's last switch holds");
        check(r.value("noteOn", std::string()) == "undefined", "the instrument's __tshost_noteOn is not bound");
        check(processor.processor().currentGraph() != nullptr, "the pushed graph was built");
        const double gainDb = renderGainDb(processor, 10);  // past the 2048-sample fade-in
        check(std::abs(gainDb + 6.0) < 0.05, "the pushed -6 dB graph sounds: " + std::to_string(gainDb) + " dB");
        checkWindowShowsPage(s, arguments.screenshotPath);
    }
    checkWindowClosed();
    // Without TESSARO_LOG the plug-in and its helper write nothing.
    const std::string written = quiet.finish();
    check(written.empty(), "opening and closing the window wrote nothing to stderr" +
                               (written.empty() ? std::string() : ": " + written.substr(0, 400)));

    processor.releaseResources();
    return finish();
}
