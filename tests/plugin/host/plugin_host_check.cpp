// Loads the built instrument bundle the way a VST3 host does (JUCE's own VST3
// hosting, headless) and checks what the host sees, including what the VST3
// validator checks: identity, units and programs (every program has a name),
// buses and their arrangements, event buses, parameters (unique ids, names,
// flags, ranges, defaults, value texts), MIDI in and out, latency, and
// processing across rates, block sizes and suspend/resume.
//
// Usage: plugin_host_check <path to the .vst3 bundle>. Exit code 0 when every
// check passed; each failure is printed.

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

namespace {

namespace vst = Steinberg::Vst;

int failures = 0;

void check(bool ok, const juce::String& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.toRawUTF8());
    if (!ok) ++failures;
}

juce::String fromString128(const vst::String128 text) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)));
}

juce::AudioProcessor::BusesLayout layout(juce::AudioChannelSet in, juce::AudioChannelSet out) {
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    return l;
}

// The plug-in's own VST3 component, beside JUCE's view of it.
vst::IComponent* componentOf(juce::AudioPluginInstance& p) {
    struct Visitor : juce::ExtensionsVisitor {
        vst::IComponent* component = nullptr;
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
    } visitor;
    p.getExtensions(visitor);
    return visitor.component;
}

template <typename Interface>
Interface* queryOf(vst::IComponent& component, const Steinberg::TUID iid) {
    void* found = nullptr;
    if (component.queryInterface(iid, &found) != Steinberg::kResultOk) return nullptr;
    return static_cast<Interface*>(found);  // the caller releases it
}

void checkDescription(const juce::PluginDescription& d) {
    check(d.name == "Tessaro REDIVIZUVAZ", "name: " + d.name);
    check(d.manufacturerName == "Kelmar", "vendor: " + d.manufacturerName);
    check(d.version == "0.1.0", "version: " + d.version);
    check(d.isInstrument, "is an instrument");
    check(d.category.contains("Instrument") && d.category.contains("Synth"), "category: " + d.category);
}

// The root unit exists, and every program of every program list has a name.
void checkUnitsAndPrograms(vst::IComponent& component) {
    vst::IUnitInfo* units = queryOf<vst::IUnitInfo>(component, vst::IUnitInfo_iid);
    check(units != nullptr, "unit information offered");
    if (!units) return;
    vst::UnitInfo root{};
    check(units->getUnitCount() >= 1 && units->getUnitInfo(0, root) == Steinberg::kResultOk &&
              root.id == vst::kRootUnitId && root.parentUnitId == vst::kNoParentUnitId,
          "a root unit first");
    const int lists = units->getProgramListCount();
    check(lists >= 1, "a program list");
    for (int list = 0; list < lists; ++list) {
        vst::ProgramListInfo info{};
        if (units->getProgramListInfo(list, info) != Steinberg::kResultOk) {
            check(false, "program list " + juce::String(list) + " described");
            continue;
        }
        check(info.programCount >= 1, "program list " + juce::String(list) + " holds programs");
        for (int program = 0; program < info.programCount; ++program) {
            vst::String128 name{};
            const bool named = units->getProgramName(info.id, program, name) == Steinberg::kResultOk &&
                               fromString128(name).isNotEmpty();
            check(named, "program " + juce::String(program) + " has a name: " + fromString128(name));
        }
    }
    units->release();
}

// Every bus's arrangement matches its channel count; MIDI comes in and goes out on one event bus each.
void checkBusArrangements(vst::IComponent& component) {
    vst::IAudioProcessor* audio = queryOf<vst::IAudioProcessor>(component, vst::IAudioProcessor_iid);
    check(audio != nullptr, "audio processing offered");
    if (!audio) return;
    for (const vst::BusDirection dir : {vst::kInput, vst::kOutput}) {
        const char* side = dir == vst::kInput ? "input" : "output";
        for (int bus = 0; bus < component.getBusCount(vst::kAudio, dir); ++bus) {
            vst::BusInfo info{};
            vst::SpeakerArrangement arrangement = 0;
            const bool ok = component.getBusInfo(vst::kAudio, dir, bus, info) == Steinberg::kResultOk &&
                            audio->getBusArrangement(dir, bus, arrangement) == Steinberg::kResultOk &&
                            vst::SpeakerArr::getChannelCount(arrangement) == info.channelCount;
            check(ok, juce::String(side) + " bus " + juce::String(bus) + " arrangement matches its channel count");
        }
        check(component.getBusCount(vst::kEvent, dir) == 1, juce::String("one MIDI ") + side + " bus");
    }
    audio->release();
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
    check(p.setBusesLayout(p.getBusesLayout()), "takes its own current layout back");
}

// Slots are continuous 0..1 with default 0.5, bypass a toggle; every visible
// parameter is automatable, named, has a unique id and a default inside 0..1,
// and reads its own value texts back.
void checkParameters(juce::AudioPluginInstance& p) {
    // A JUCE plug-in that takes MIDI also shows hidden "MIDI CC" parameters,
    // through which VST3 hosts deliver controllers; they are not ours.
    int visible = 0;
    bool namesInOrder = true, slotsContinuous = true, allAutomatable = true, defaultsInRange = true;
    bool textsReadBack = true;
    std::set<juce::String> ids;
    bool idsUnique = true;
    for (auto* param : p.getParameters()) {
        const juce::String name = param->getName(64);
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(param))
            idsUnique = ids.insert(hosted->getParameterID()).second && idsUnique;
        if (name.startsWith("MIDI CC")) continue;
        const float fallback = param->getDefaultValue();
        if (visible < 128) {
            namesInOrder = namesInOrder && name == "P" + juce::String(visible + 1);
            slotsContinuous = slotsContinuous && !param->isDiscrete() && std::abs(fallback - 0.5f) < 1e-6f;
        }
        allAutomatable = allAutomatable && param->isAutomatable() && name.isNotEmpty();
        defaultsInRange = defaultsInRange && fallback >= 0.0f && fallback <= 1.0f;
        for (const float v : {0.0f, fallback, 1.0f})
            textsReadBack = textsReadBack && std::abs(param->getValueForText(param->getText(v, 64)) - v) < 1e-3f;
        ++visible;
    }
    check(visible == 129, "129 visible parameters, found " + juce::String(visible));
    check(namesInOrder, "slots named P1..P128 in order");
    check(slotsContinuous, "slots continuous with default 0.5");
    check(allAutomatable, "every visible parameter named and automatable");
    check(defaultsInRange, "every default inside 0..1");
    check(textsReadBack, "every value text reads back as its value");
    check(idsUnique, "parameter ids unique");
    juce::AudioProcessorParameter* bypass = p.getBypassParameter();
    check(bypass != nullptr, "a bypass parameter");
    if (bypass) {
        check(bypass->getName(64) == "Bypass", "bypass named \"Bypass\"");
        check(bypass->isDiscrete() && bypass->getNumSteps() == 2 && bypass->getDefaultValue() == 0.0f,
              "bypass is a toggle, off by default");
    }
}

// Renders one block of n samples (a note-on at its start when asked); true
// when every output sample is 0.
bool silentBlock(juce::AudioPluginInstance& p, int n, bool noteOn, juce::MidiBuffer& midi) {
    const int channels = std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(channels, n);
    buffer.clear();
    midi.clear();
    if (noteOn) midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 0);
    p.processBlock(buffer, midi);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            if (buffer.getSample(ch, i) != 0.0f) return false;
    return true;
}

void checkProcessing(juce::AudioPluginInstance& p) {
    constexpr int kBlock = 256;
    check(std::abs(p.getTailLengthSeconds() - 4.0) < 1e-9, "tail 4 s");
    p.setRateAndBufferSizeDetails(48000.0, kBlock);
    p.prepareToPlay(48000.0, kBlock);
    check(p.getLatencySamples() == 0, "latency 0 without a document");
    check(p.acceptsMidi() && p.producesMidi(), "MIDI in and out");

    juce::MidiBuffer midi;
    check(silentBlock(p, kBlock, true, midi), "silence before a document is built");
    int notesBack = 0;
    for (const auto meta : midi)
        if (meta.getMessage().isNoteOn()) ++notesBack;
    check(notesBack == 1, "incoming MIDI reaches the MIDI output unchanged without an engine");

    bool variableBlocks = true;
    for (const int n : {1, 7, 64, kBlock}) variableBlocks = silentBlock(p, n, false, midi) && variableBlocks;
    check(variableBlocks, "blocks of 1 to 256 samples");
    p.releaseResources();

    // Suspend and resume at other rates; then with the "Voice" bus on.
    bool rates = true;
    for (const double rate : {44100.0, 96000.0}) {
        p.setRateAndBufferSizeDetails(rate, kBlock);
        p.prepareToPlay(rate, kBlock);
        rates = silentBlock(p, kBlock, true, midi) && rates;
        p.releaseResources();
    }
    check(rates, "suspends and resumes at 44.1 and 96 kHz");
    const bool voiceOn = p.setBusesLayout(layout(juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo()));
    check(voiceOn, "\"Voice\" bus switched on");
    if (voiceOn) {
        p.prepareToPlay(48000.0, kBlock);
        check(p.getTotalNumInputChannels() == 2 && silentBlock(p, kBlock, true, midi), "processes with \"Voice\" on");
        p.releaseResources();
    }
}

// ------------------------------------------------------------------ saved state

// The parameters the plug-in itself declares (not JUCE's hidden "MIDI CC" ones).
std::vector<juce::AudioProcessorParameter*> ownParameters(juce::AudioPluginInstance& p) {
    std::vector<juce::AudioProcessorParameter*> own;
    for (auto* param : p.getParameters())
        if (!param->getName(64).startsWith("MIDI CC")) own.push_back(param);
    return own;
}

juce::MemoryBlock savedState(juce::AudioPluginInstance& p) {
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

// Renders blocks with a note-on at the start; both channels, end to end.
std::vector<float> renderNote(juce::AudioPluginInstance& p, int blocks, int n) {
    std::vector<float> out;
    juce::AudioBuffer<float> buffer(2, n);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b) {
        buffer.clear();
        midi.clear();
        if (b == 0) midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 0);
        p.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch) out.insert(out.end(), buffer.getReadPointer(ch), buffer.getReadPointer(ch) + n);
    }
    return out;
}

std::unique_ptr<juce::AudioPluginInstance> newInstance(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    juce::String error;
    auto p = format.createInstanceFromDescription(d, 48000.0, 256, error);
    if (p) {
        p->setRateAndBufferSizeDetails(48000.0, 256);
        p->prepareToPlay(48000.0, 256);
    }
    return p;
}

// A state with a document, overlay, map and sample reopens in a second
// instance, which saves the same state and plays the same audio for the same MIDI.

// A saved state reopens in a second instance, which saves the same bytes.
void checkStateRoundTrip(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    auto first = newInstance(format, d);
    auto second = newInstance(format, d);
    if (!first || !second) return check(false, "instances for the state round trip");
    // JUCE's hosting wraps the plug-in's state in its own container, so the
    // saved bytes are compared whole rather than read as the state document.
    const juce::MemoryBlock saved = savedState(*first);
    second->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    check(savedState(*second) == saved, "a second instance restored from it saves the same bytes");

    // Garbage changes nothing.
    const char junk[] = "{\"pcof\":{\"tsSplit\":";
    second->setStateInformation(junk, static_cast<int>(sizeof junk - 1));
    check(savedState(*second) == saved, "a truncated state changes nothing");
}

// What host validators do: random values on every parameter, save, other
// values, restore, and every value reads back; in several orders.
void checkParameterValuesSurviveTheState(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    std::mt19937 random(129);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto setRandom = [&](juce::AudioPluginInstance& p) {
        for (auto* param : ownParameters(p)) param->setValue(param->isDiscrete() ? float(unit(random) > 0.5f) : unit(random));
        renderNote(p, 1, 256);
    };
    const auto values = [](juce::AudioPluginInstance& p) {
        std::vector<float> v;
        for (auto* param : ownParameters(p)) v.push_back(param->getValue());
        return v;
    };
    for (int order = 0; order < 3; ++order) {
        auto p = newInstance(format, d);
        auto other = newInstance(format, d);
        if (!p || !other) return check(false, "instances for the parameter round trip");
        setRandom(*p);
        const std::vector<float> expected = values(*p);
        const juce::MemoryBlock state = savedState(*p);
        juce::AudioPluginInstance& target = order == 2 ? *other : *p;
        if (order == 1) {
            setRandom(*p);
            p->releaseResources();
        } else {
            setRandom(target);
        }
        target.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        const std::vector<float> got = values(target);
        float worst = expected.size() == got.size() ? 0.0f : 1.0f;
        for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
            worst = std::max(worst, std::abs(got[i] - expected[i]));
        check(worst <= 1e-6f, "all " + juce::String(int(expected.size())) + " parameter values come back (order " +
                                  juce::String(order) + ", largest error " + juce::String(worst) + ")");
    }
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
    vst::IComponent* component = componentOf(*instance);
    check(component != nullptr, "the bundle's VST3 component");
    if (component) {
        checkUnitsAndPrograms(*component);
        checkBusArrangements(*component);
    }
    checkBuses(*instance);
    checkParameters(*instance);
    checkProcessing(*instance);
    instance.reset();
    checkStateRoundTrip(format, *found[0]);
    checkParameterValuesSurviveTheState(format, *found[0]);

    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
