// Loads the built instrument bundle the way a VST3 host does (JUCE's own VST3
// hosting, headless) and checks what the host sees: identity, buses and the
// layouts it accepts, parameters, MIDI in and out, latency, silent output
// before a document is built.
//
// Usage: plugin_host_check <path to the .vst3 bundle>. Exit code 0 when every
// check passed; each failure is printed.

#include <cstdio>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

namespace {

int failures = 0;

void check(bool ok, const juce::String& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.toRawUTF8());
    if (!ok) ++failures;
}

juce::AudioProcessor::BusesLayout layout(juce::AudioChannelSet in, juce::AudioChannelSet out) {
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    return l;
}

void checkDescription(const juce::PluginDescription& d) {
    check(d.name == "Tessaro REDIVIZUVAZ", "name: " + d.name);
    check(d.manufacturerName == "Kelmar", "vendor: " + d.manufacturerName);
    check(d.version == "0.1.0", "version: " + d.version);
    check(d.isInstrument, "is an instrument");
    check(d.category.contains("Instrument") && d.category.contains("Synth"), "category: " + d.category);
}

void checkBuses(juce::AudioPluginInstance& p) {
    check(p.getBusCount(true) == 1 && p.getBusCount(false) == 1, "one input and one output bus");
    if (p.getBusCount(true) == 1) {
        check(p.getBus(true, 0)->getName() == "Voice", "input bus is \"Voice\"");
        check(!p.getBus(true, 0)->isEnabled(), "\"Voice\" is off by default");
    }
    if (p.getBusCount(false) == 1) {
        check(p.getBus(false, 0)->getName() == "Output", "output bus is \"Output\"");
        check(p.getBus(false, 0)->getCurrentLayout() == juce::AudioChannelSet::stereo(), "output is stereo");
    }
    const auto off = juce::AudioChannelSet::disabled();
    const auto stereo = juce::AudioChannelSet::stereo();
    check(p.checkBusesLayoutSupported(layout(off, stereo)), "accepts stereo out without input");
    check(p.checkBusesLayoutSupported(layout(stereo, stereo)), "accepts stereo \"Voice\" and stereo out");
    check(p.checkBusesLayoutSupported(layout(juce::AudioChannelSet::mono(), stereo)), "accepts mono \"Voice\"");
    check(!p.checkBusesLayoutSupported(layout(off, juce::AudioChannelSet::create5point1())), "refuses 5.1 out");
}

void checkParameters(juce::AudioPluginInstance& p) {
    // A JUCE plug-in that takes MIDI also shows hidden "MIDI CC" parameters,
    // through which VST3 hosts deliver controllers; they are not ours.
    int visible = 0;
    bool namesInOrder = true;
    for (auto* param : p.getParameters()) {
        const juce::String name = param->getName(64);
        if (name.startsWith("MIDI CC")) continue;
        if (visible < 128 && name != "P" + juce::String(visible + 1)) namesInOrder = false;
        ++visible;
    }
    check(visible == 129, "129 visible parameters, found " + juce::String(visible));
    check(namesInOrder, "slots named P1..P128 in order");
    check(p.getBypassParameter() != nullptr, "a bypass parameter");
    if (visible > 0) {
        auto* first = p.getParameters()[0];
        check(std::abs(first->getDefaultValue() - 0.5f) < 1e-6f, "slot default 0.5");
    }
}

void checkProcessing(juce::AudioPluginInstance& p) {
    constexpr int kBlock = 256;
    p.setRateAndBufferSizeDetails(48000.0, kBlock);
    p.prepareToPlay(48000.0, kBlock);
    check(p.getLatencySamples() == 0, "latency 0 without a document");
    check(p.acceptsMidi() && p.producesMidi(), "MIDI in and out");

    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 10);
    buffer.clear();
    p.processBlock(buffer, midi);
    check(buffer.getMagnitude(0, kBlock) == 0.0f, "silence before a document is built");
    int notesBack = 0;
    for (const auto meta : midi)
        if (meta.getMessage().isNoteOn()) ++notesBack;
    check(notesBack == 1, "incoming MIDI reaches the MIDI output unchanged without an engine");
    p.releaseResources();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <bundle.vst3>\n", argv[0]);
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(argv[1]));
    check(found.size() == 1, "one plug-in in the bundle");
    if (found.isEmpty()) return 1;
    checkDescription(*found[0]);

    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance = format.createInstanceFromDescription(*found[0], 48000.0, 256, error);
    check(instance != nullptr, "instance created " + error);
    if (!instance) return 1;
    checkBuses(*instance);
    checkParameters(*instance);
    checkProcessing(*instance);
    instance.reset();

    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
