// Loads a built bundle, the instrument or the effect, the way a VST3 host does
// (JUCE's own VST3 hosting, headless) and checks what the host sees, including
// what the VST3 validator checks: identity, units and programs (every program
// has a name), buses and their arrangements, event buses, parameters (unique
// ids, names, flags, ranges, defaults, value texts), MIDI in and out, latency,
// processing across rates, block sizes and suspend/resume, and the saved
// state between two instances. The effect's audio: dry without a graph, a
// compressor graph's level, the sidechain, latency and bypass.
//
// Usage: plugin_host_check instrument|effect <path to the .vst3 bundle>. Exit
// code 0 when every check passed; each failure is printed.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include "plugin/host/host_container.h"
#include "plugin/host/message_pump.h"
#include "plugin/host/vst3_component.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

namespace vst = Steinberg::Vst;
using tstest::componentOf;
using tstest::hostState;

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

template <typename Interface>
Interface* queryOf(vst::IComponent& component, const Steinberg::TUID iid) {
    void* found = nullptr;
    if (component.queryInterface(iid, &found) != Steinberg::kResultOk) return nullptr;
    return static_cast<Interface*>(found);  // the caller releases it
}

// What differs between the two bundles as a host sees them.
struct Bundle {
    bool effect;
    const char* name;
    juce::StringArray categories;
    int eventBuses;  // MIDI buses each way
};

const Bundle kInstrument{false, "Tessaro REDIVIZUVAZ", {"Instrument", "Synth"}, 1};
const Bundle kEffect{true, "Tessaro Host", {"Fx"}, 0};

void checkDescription(const juce::PluginDescription& d, const Bundle& bundle) {
    check(d.name == bundle.name, "name: " + d.name);
    check(d.manufacturerName == "Kelmar", "vendor: " + d.manufacturerName);
    check(d.version == "0.1.0", "version: " + d.version);
    check(d.isInstrument == !bundle.effect, bundle.effect ? "is not an instrument" : "is an instrument");
    bool categories = true;
    for (const juce::String& c : bundle.categories) categories = categories && d.category.contains(c);
    check(categories, "category: " + d.category);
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

// Every bus's arrangement matches its channel count; MIDI comes in and goes
// out on the bundle's event buses (one each way, or none).
void checkBusArrangements(vst::IComponent& component, const Bundle& bundle) {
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
        check(component.getBusCount(vst::kEvent, dir) == bundle.eventBuses,
              juce::String(bundle.eventBuses) + " MIDI " + side + " bus(es)");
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

// ------------------------------------------------------------------ the effect

juce::AudioProcessor::BusesLayout effectLayout(juce::AudioChannelSet in, juce::AudioChannelSet sidechain,
                                               juce::AudioChannelSet out) {
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.inputBuses.add(sidechain);
    l.outputBuses.add(out);
    return l;
}

void checkEffectBuses(juce::AudioPluginInstance& p) {
    const auto off = juce::AudioChannelSet::disabled();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    check(p.getBusCount(true) == 2 && p.getBusCount(false) == 1, "two input buses and one output bus");
    if (p.getBusCount(true) == 2) {
        const auto* in = p.getBus(true, 0);
        const auto* sidechain = p.getBus(true, 1);
        check(in->getName() == "Input" && in->isEnabled() && in->getCurrentLayout() == stereo,
              "input bus \"Input\", stereo and on");
        check(sidechain->getName() == "Sidechain" && !sidechain->isEnabled() &&
                  sidechain->getLastEnabledLayout() == stereo,
              "second input bus \"Sidechain\", stereo and off by default");
    }
    if (p.getBusCount(false) == 1)
        check(p.getBus(false, 0)->getName() == "Output" && p.getBus(false, 0)->getCurrentLayout() == stereo,
              "output bus \"Output\", stereo");
    struct Case {
        juce::AudioChannelSet in, sidechain, out;
        bool accepted;
        const char* what;
    };
    // A host may switch the main input off whatever the plug-in says (the
    // framework then hands it silence), so that case is the adapter tests'.
    const Case cases[] = {
        {stereo, off, stereo, true, "stereo in, stereo out"},
        {mono, off, mono, true, "mono in, mono out"},
        {mono, off, stereo, true, "mono in, stereo out"},
        {stereo, off, mono, false, "stereo in, mono out"},
        {stereo, off, juce::AudioChannelSet::create5point1(), false, "5.1 out"},
        {stereo, stereo, stereo, true, "a stereo sidechain"},
        {stereo, mono, stereo, true, "a mono sidechain"},
        {stereo, juce::AudioChannelSet::createLCR(), stereo, false, "a three-channel sidechain"},
    };
    for (const Case& c : cases)
        check(p.checkBusesLayoutSupported(effectLayout(c.in, c.sidechain, c.out)) == c.accepted,
              juce::String(c.accepted ? "accepts " : "refuses ") + c.what);
    check(p.setBusesLayout(effectLayout(stereo, off, stereo)), "takes the default layout back");
}

// Renders the whole input in blocks of `block` samples (bypassed as hosts do
// it, when asked); in[0..1] are the main input, in[2..3] (when given) the
// sidechain. Returns the two output channels.
std::vector<std::vector<float>> renderEffect(juce::AudioPluginInstance& p, const std::vector<std::vector<float>>& in,
                                             int block = 256, bool bypassed = false) {
    const int total = static_cast<int>(in[0].size());
    const int channels = std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
    const int sidechainFirst = p.getBus(true, 1) && p.getBus(true, 1)->isEnabled()
                                   ? p.getChannelIndexInProcessBlockBuffer(true, 1, 0)
                                   : -1;
    std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(total)));
    juce::AudioBuffer<float> buffer(channels, block);
    juce::MidiBuffer midi;
    for (int at = 0; at < total; at += block) {
        const int n = std::min(block, total - at);
        buffer.setSize(channels, n, false, false, true);
        buffer.clear();
        for (int ch = 0; ch < 2; ++ch) buffer.copyFrom(ch, 0, in[static_cast<size_t>(ch)].data() + at, n);
        if (sidechainFirst >= 0)
            for (size_t ch = 2; ch < std::min<size_t>(in.size(), 4); ++ch)
                buffer.copyFrom(sidechainFirst + int(ch) - 2, 0, in[ch].data() + at, n);
        if (bypassed)
            p.processBlockBypassed(buffer, midi);
        else
            p.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            std::copy_n(buffer.getReadPointer(ch), n, out[static_cast<size_t>(ch)].data() + at);
    }
    return out;
}

std::vector<float> noise(int n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = unit(random);
    return v;
}

std::vector<float> sine(int n, double hz, double peakDb) {
    std::vector<float> v(static_cast<size_t>(n));
    const double peak = std::pow(10.0, peakDb / 20.0);
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = float(peak * std::sin(2.0 * M_PI * hz * i / 48000.0));
    return v;
}

// The peak in dB of the samples from `from` on.
double peakDb(const std::vector<float>& v, size_t from) {
    float peak = 0.0f;
    for (size_t i = from; i < v.size(); ++i) peak = std::max(peak, std::abs(v[i]));
    return 20.0 * std::log10(std::max(peak, 1e-12f));
}

void checkEffectProcessing(juce::AudioPluginInstance& p) {
    constexpr int kBlock = 256;
    check(std::abs(p.getTailLengthSeconds() - 4.0) < 1e-9, "tail 4 s");
    check(!p.acceptsMidi() && !p.producesMidi(), "no MIDI in or out");
    bool rates = true, exact = true;
    for (const double rate : {48000.0, 44100.0, 96000.0}) {
        p.setRateAndBufferSizeDetails(rate, kBlock);
        p.prepareToPlay(rate, kBlock);
        if (rate == 48000.0) check(p.getLatencySamples() == 0, "latency 0 without a graph");
        // Blocks of 1 to 256 samples, one after the other.
        for (const int n : {1, 7, 64, kBlock}) {
            const std::vector<std::vector<float>> in{noise(n * 3, 1u + unsigned(n)), noise(n * 3, 99u + unsigned(n))};
            bool& passed = rate == 48000.0 ? exact : rates;
            passed = renderEffect(p, in, n) == in && passed;
        }
        p.releaseResources();
    }
    check(exact, "without a graph the input passes bit for bit (blocks of 1 to 256 samples)");
    check(rates, "suspends and resumes at 44.1 and 96 kHz, passing the input");

    const auto stereo = juce::AudioChannelSet::stereo();
    const bool sidechainOn = p.setBusesLayout(effectLayout(stereo, stereo, stereo));
    check(sidechainOn && p.getTotalNumInputChannels() == 4, "the sidechain switched on: four input channels");
    if (sidechainOn) {
        p.prepareToPlay(48000.0, kBlock);
        const std::vector<std::vector<float>> in{noise(1024, 5), noise(1024, 6), noise(1024, 7), noise(1024, 8)};
        const auto out = renderEffect(p, in);
        check(out[0] == in[0] && out[1] == in[1], "with the sidechain on the main input passes bit for bit");
        p.releaseResources();
    }
    p.setBusesLayout(effectLayout(stereo, juce::AudioChannelSet::disabled(), stereo));
}

// The effect's state document in a saved state: the host's container holds
// it, followed by the framework's own data after a zero byte.
std::string stateDocument(juce::AudioPluginInstance& p) {
    const juce::MemoryBlock block = savedState(p);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    const juce::XmlElement* component = xml ? xml->getChildByName("IComponent") : nullptr;
    juce::MemoryBlock bytes;
    if (!component || !bytes.fromBase64Encoding(component->getAllSubText())) return {};
    const char* data = static_cast<const char*>(bytes.getData());
    return std::string(data, strnlen(data, bytes.getSize()));
}

void checkEffectDefaultState(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    auto p = newInstance(format, d);
    if (!p) return check(false, "an instance for the default state");
    const std::string text = stateDocument(*p);
    check(text == R"({"v":1,"pcof":null,"ui":null,"params":[],"autoMap":null,"agOn":0,"agDb":0.0000})",
          "the default state document: " + juce::String(text));
}

// The sidechain through a unity "gain" to the output; the main input unused.
std::string sidechainGraph() {
    using namespace tstest::pcof;
    return R"({"buffers":[0,0,0],"nodes":[)" + node("g", "gain", in("in", src(1)), out("out", 2)) +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"sidechains":[{"bufferIdx":1}],"outputs":[{"sources":[)" +
           src(2) + "]}]}}";
}

void checkEffectGraphs(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    // A -6 dB sine into the compressor comes rendered at -18 + (-6 + 18) / 4 = -15 dB.
    auto first = newInstance(format, d);
    auto second = newInstance(format, d);
    if (!first || !second) return check(false, "instances for the graph checks");
    const juce::MemoryBlock compressor = hostState(R"({"v":1,"pcof":)" + tstest::pcof::compressorGraph() + "}");
    first->setStateInformation(compressor.getData(), static_cast<int>(compressor.getSize()));
    const std::vector<std::vector<float>> loud{sine(24000, 997.0, -6.0), sine(24000, 997.0, -6.0)};
    auto rendered = renderEffect(*first, loud);
    const double left = peakDb(rendered[0], 14400), right = peakDb(rendered[1], 14400);
    check(std::abs(left + 15.0) < 0.5 && std::abs(right + 15.0) < 0.5,
          "a -6 dB sine through the compressor graph comes out at -15 dB: " + juce::String(left, 2) + " / " +
              juce::String(right, 2) + " dB");
    check(stateDocument(*first).rfind(R"({"v":1,"pcof":{)", 0) == 0, "the saved state holds the graph");

    // The state round trip between two instances: same bytes, same sound.
    const juce::MemoryBlock saved = savedState(*first);
    second->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    check(savedState(*second) == saved, "the graph's state restored in a second instance saves the same bytes");
    rendered = renderEffect(*second, loud);
    check(std::abs(peakDb(rendered[0], 14400) + 15.0) < 0.5, "the second instance compresses the same way");

    // Bypassed the way JUCE's hosts do it: the plug-in's "bypass" goes on,
    // and the input passes bit for bit.
    {
        const std::vector<std::vector<float>> in{noise(2048, 11), noise(2048, 12)};
        check(renderEffect(*first, in, 256, true) == in, "bypassed, the input passes bit for bit");
        check(first->getBypassParameter() && first->getBypassParameter()->getValue() == 1.0f,
              "bypassing sets the \"bypass\" parameter");
    }

    // A graph with latency reports it to the host. Until an editor ties the
    // plug-in to the host's run loop, the report travels through the
    // plug-in's own message thread and may reach the host after the state
    // call returns, as a message for the host's message thread: the check
    // runs the host's loop until it arrives.
    using namespace tstest::pcof;
    const juce::MemoryBlock eq =
        hostState(R"({"v":1,"pcof":)" + graph(2, node("eq", "linearPhaseEQ", in("in", src(0)), out("out", 1)), src(1)) + "}");
    second->setStateInformation(eq.getData(), static_cast<int>(eq.getSize()));
    tstest::pumpUntil([&] { return second->getLatencySamples() == 4599; }, 5000);
    check(second->getLatencySamples() == 4599, "a linear-phase graph reports 4599 samples of latency: " +
                                                   juce::String(second->getLatencySamples()));

    // The sidechain reaches the graph when its bus is on, and reads as silence when off.
    auto side = newInstance(format, d);
    if (!side) return check(false, "an instance for the sidechain");
    const auto stereo = juce::AudioChannelSet::stereo();
    side->releaseResources();
    const bool on = side->setBusesLayout(effectLayout(stereo, stereo, stereo));
    side->prepareToPlay(48000.0, 256);
    const juce::MemoryBlock sidechain = hostState(R"({"v":1,"pcof":)" + sidechainGraph() + "}");
    side->setStateInformation(sidechain.getData(), static_cast<int>(sidechain.getSize()));
    const std::vector<std::vector<float>> in{sine(8192, 440.0, -6.0), sine(8192, 440.0, -6.0), noise(8192, 21),
                                             noise(8192, 22)};
    rendered = renderEffect(*side, in);
    float worst = 0.0f;
    for (size_t i = 4096; i < 8192; ++i)
        for (size_t ch = 0; ch < 2; ++ch) worst = std::max(worst, std::abs(rendered[ch][i] - in[2 + ch][i]));
    check(on && worst < 1e-6f, "a graph reading the sidechain outputs it: largest error " + juce::String(worst));
    side->releaseResources();
    side->setBusesLayout(effectLayout(stereo, juce::AudioChannelSet::disabled(), stereo));
    side->prepareToPlay(48000.0, 256);
    rendered = renderEffect(*side, in);
    check(peakDb(rendered[0], 4096) < -200.0 && peakDb(rendered[1], 4096) < -200.0, "with the sidechain off it reads as silence");
}

// ------------------------------------------------------------------ saved state reading

// A unity "gain" node "g": over the effect's input, or in the instrument's
// post-effect graph over a constant 0.5 (no note needed).
std::string gainDocument(bool effect) {
    using namespace tstest::pcof;
    const std::string g = node("g", "gain", in("in", src(effect ? 0 : 1)), out("out", 2), R"({"gainDb":0})");
    if (effect) return graph(3, g, src(2));
    const std::string constant = node("c", "constant", "", out("out", 1), R"({"value":0.5})");
    return R"({"tsSplit":1,"voice":{"buffers":[0,1],"nodes":[)" +
           node("v", "constant", "", out("out", 1), R"({"value":0})") +
           R"(],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]},"instrument":{"graphHasOwnEnvelope":true}},)"
           R"("fx":{"buffers":[0,1,2],"nodes":[)" + constant + "," + g +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]}}})";
}

// Each channel's level, relative to unity, after a second of input 1.0 (the
// effect) or of silence with no note (the instrument).
std::vector<double> settledLevels(juce::AudioPluginInstance& p, bool effect) {
    const std::vector<std::vector<float>> in(2, std::vector<float>(48000, effect ? 1.0f : 0.0f));
    const auto out = renderEffect(p, in);
    const double unity = effect ? 1.0 : 0.5;
    return {out[0].back() / unity, out[1].back() / unity};
}

// A saved parameter edit of "g" to -12 dB moves the channels it names: an
// unreadable channel means all of them, as null does; one past the node's
// channels moves none.
void checkSavedEditChannels(juce::VST3PluginFormat& format, const juce::PluginDescription& d, bool effect) {
    struct Case {
        const char* channel;
        bool left, right;
    };
    const Case cases[] = {{"0", true, false},      {"1", false, true},   {"-1", true, true},  {"null", true, true},
                          {R"("x")", true, true}, {"1e9", false, false}, {R"("NaN")", true, true}};
    const double down = std::pow(10.0, -12.0 / 20.0);
    for (const Case& c : cases) {
        auto p = newInstance(format, d);
        if (!p) return check(false, "an instance for the saved edits");
        const juce::MemoryBlock state = hostState(R"({"v":1,"pcof":)" + gainDocument(effect) +
                                                  R"(,"params":[["g","gainDb",)" + c.channel + ",-12]]}");
        p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        const std::vector<double> level = settledLevels(*p, effect);
        const bool ok = std::abs(level[0] - (c.left ? down : 1.0)) < 1e-3 &&
                        std::abs(level[1] - (c.right ? down : 1.0)) < 1e-3;
        check(ok, juce::String("a saved edit on channel ") + c.channel + " moves " +
                      (c.left ? (c.right ? "both channels" : "the left channel") : (c.right ? "the right channel" : "no channel")) +
                      ": " + juce::String(level[0], 4) + " / " + juce::String(level[1], 4));
    }
}

// A member of the wrong kind and a null "params" item are skipped; the rest
// of the state comes back. Reals in the document stay reals.
void checkSavedStateSkipsBadParts(juce::VST3PluginFormat& format, const juce::PluginDescription& d, bool effect) {
    auto p = newInstance(format, d);
    if (!p) return check(false, "an instance for the bad parts of a state");
    std::string document = gainDocument(effect);
    document.replace(document.find(R"("buffers":[0,)"), 13, R"("buffers":[0.0,)");
    const std::string ownMember = effect ? R"("agOn":[1],"agDb":-2.5)" : R"("unison":3,"chord":{"enabled":1})";
    const juce::MemoryBlock state =
        hostState(R"({"v":1,"pcof":)" + document + R"(,"ui":{"kept":1},"params":[null,["g","gainDb",0,-12]],)" +
                  R"("autoMap":7,"later":{"x":1},)" + ownMember + "}");
    p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    const std::string saved = stateDocument(*p);
    check(saved.find(R"("ui":{"kept":1})") != std::string::npos && saved.find(R"("autoMap":null)") != std::string::npos,
          "a state with bad parts still restores the page state: " + juce::String(saved.substr(0, 200)));
    check(saved.find(R"("params":[["g","gainDb",0,-12]])") != std::string::npos,
          "a null \"params\" item is skipped and the next entry restored");
    check(saved.find(R"("buffers":[0.0,)") != std::string::npos, "the document keeps 0.0 apart from 0");
    if (effect)
        check(saved.find(R"("agOn":0,"agDb":-2.5000)") != std::string::npos,
              "an \"agOn\" of the wrong kind is skipped, \"agDb\" restored");
    else
        check(saved.find(R"("unison":{"voices":1,)") != std::string::npos &&
                  saved.find(R"("chord":{"enabled":1,)") != std::string::npos,
              "a \"unison\" of the wrong kind is skipped, \"chord\" restored");
    const std::vector<double> level = settledLevels(*p, effect);
    check(std::abs(level[0] - std::pow(10.0, -12.0 / 20.0)) < 1e-3 && std::abs(level[1] - 1.0) < 1e-3,
          "the restored edit sounds on the left channel only");
}

// ------------------------------------------------------------------ bad numbers in a state

// A graph that scales 1.0 by node "s" of `op` with `params`: over the effect's
// input, and in the instrument's post-effect graph over a constant or, with
// `voice`, in the voice graph over a constant while a note plays.
std::string scaleDocument(bool effect, bool voice, const std::string& op, const std::string& params) {
    using namespace tstest::pcof;
    const std::string s = node("s", op, in("in", src(1)), out("out", 2), params);
    const std::string one = node("c", "constant", "", out("out", 1), R"({"value":1})");
    if (effect)
        return graph(3, node("s", op, in("in", src(0)), out("out", 2), params), src(2));
    if (voice) return graph(3, one + "," + s, src(2), R"(,"instrument":{"graphHasOwnEnvelope":true})");
    return R"({"tsSplit":1,"voice":{"buffers":[0,1],"nodes":[)" +
           node("v", "constant", "", out("out", 1), R"({"value":0})") +
           R"(],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]},"instrument":{"graphHasOwnEnvelope":true}},)"
           R"("fx":{"buffers":[0,1,2],"nodes":[)" + one + "," + s +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]}}})";
}

// Renders `total` samples of input 1.0 (the effect) or silence with a held
// note (the instrument; its note-on at the start unless `noteOn` is false, for
// a note held since an earlier render); both channels.
std::vector<std::vector<float>> renderWithNote(juce::AudioPluginInstance& p, int total, int block = 256,
                                               bool noteOn = true) {
    const int channels = std::max(2, std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()));
    std::vector<std::vector<float>> out(2);
    juce::AudioBuffer<float> buffer(channels, block);
    juce::MidiBuffer midi;
    for (int at = 0; at < total; at += block) {
        buffer.clear();
        midi.clear();
        for (int ch = 0; ch < 2; ++ch) juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), 1.0f, block);
        if (at == 0 && noteOn) midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 0);
        p.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            out[size_t(ch)].insert(out[size_t(ch)].end(), buffer.getReadPointer(ch), buffer.getReadPointer(ch) + block);
    }
    return out;
}

bool allFinite(const std::vector<std::vector<float>>& channels) {
    return std::all_of(channels.begin(), channels.end(), [](const auto& c) { return tstest::allFinite(c); });
}

// A state whose graph turns a steady signal into huge or non-finite numbers
// (through the saved overlay, the document's "params" or a saved setting),
// rendered, then a good state restored on the same instance: every sample the
// host receives is finite, and the good state plays at its own level, also
// after all the bad states before it.
void checkBadNumbersThenAGoodState(juce::VST3PluginFormat& format, const juce::PluginDescription& d, bool effect) {
    struct Case {
        const char* what;
        bool voice;       // the instrument's voice graph rather than its post-effect graph
        const char* op;   // the node "s"
        const char* params;
        const char* overlay;  // the state's "params" entries
        const char* settings; // more members of the state
    };
    // 1e999 is no double: the JSON layer reads it as infinity or refuses it;
    // "inf" and "NaN" are strings a number may be read from.
    const std::vector<Case> cases = {
        {"overlay k 1e308", false, "scaleBy", R"({"k":1})", R"([["s","k",-1,1e308]])", ""},
        {"overlay k -1e308", false, "scaleBy", R"({"k":1})", R"([["s","k",-1,-1e308]])", ""},
        {"overlay k 1e999", false, "scaleBy", R"({"k":1})", R"([["s","k",-1,1e999]])", ""},
        {"overlay k \"inf\"", false, "scaleBy", R"({"k":1})", R"([["s","k",-1,"inf"]])", ""},
        {"overlay k \"NaN\"", false, "scaleBy", R"({"k":1})", R"([["s","k",-1,"NaN"]])", ""},
        {"overlay gainDb 1e30", false, "gain", R"({"gainDb":0})", R"([["s","gainDb",-1,1e30]])", ""},
        {"params k 1e308", false, "scaleBy", R"({"k":1e308})", "[]", ""},
        {"params k -1e308", false, "scaleBy", R"({"k":-1e308})", "[]", ""},
        {"params k 1e999", false, "scaleBy", R"({"k":1e999})", "[]", ""},
        {"params gainDb 1e308", false, "gain", R"({"gainDb":1e308})", "[]", ""},
        {"params gainDb \"inf\"", false, "gain", R"({"gainDb":"inf"})", "[]", ""},
        {"voice graph overlay k 1e308", true, "scaleBy", R"({"k":1})", R"([["s","k",-1,1e308]])", ""},
        {"voice graph params k -1e308", true, "scaleBy", R"({"k":-1e308})", "[]", ""},
    };
    std::vector<Case> all = cases;
    if (effect) {
        all.push_back({"setting agDb 1e30", false, "gain", R"({"gainDb":0})", "[]", R"(,"agOn":1,"agDb":1e30)"});
        all.push_back({"setting agDb -1e308", false, "gain", R"({"gainDb":0})", "[]", R"(,"agOn":1,"agDb":-1e308)"});
        all.push_back({"setting agDb \"inf\"", false, "gain", R"({"gainDb":0})", "[]", R"(,"agOn":1,"agDb":"inf")"});
    } else {
        all.push_back({"setting layer levels 1e308", true, "scaleBy", R"({"k":1})", "[]",
                       R"(,"layer":{"on":1,"lvlA":1e308,"lvlB":1e308,"bal":1e308})"});
        all.push_back({"setting unison detune 1e308", true, "scaleBy", R"({"k":1})", "[]",
                       R"(,"unison":{"voices":8,"detuneCents":1e308})"});
    }
    auto p = newInstance(format, d);
    if (!p) return check(false, "an instance for the bad numbers");
    const juce::MemoryBlock good = hostState(R"({"v":1,"pcof":)" + gainDocument(effect) + "}");
    for (const Case& c : all) {
        if (effect && c.voice) continue;
        const juce::MemoryBlock bad = hostState(R"({"v":1,"pcof":)" + scaleDocument(effect, c.voice, c.op, c.params) +
                                                R"(,"params":)" + c.overlay + c.settings + "}");
        p->setStateInformation(bad.getData(), static_cast<int>(bad.getSize()));
        const bool badFinite = allFinite(renderWithNote(*p, 8192));
        p->setStateInformation(good.getData(), static_cast<int>(good.getSize()));
        const auto played = renderWithNote(*p, 16384);
        const double unity = effect ? 1.0 : 0.5;
        const double left = played[0].back() / unity, right = played[1].back() / unity;
        check(badFinite && allFinite(played) && std::abs(left - 1.0) < 1e-3 && std::abs(right - 1.0) < 1e-3,
              juce::String("after a state with ") + c.what + (badFinite ? "" : " (which reached the host non-finite)") +
                  ", a good state plays at its level, finite: " + juce::String(left, 4) + " / " + juce::String(right, 4));
    }
}

// ------------------------------------------------------------------ re-prepare, reset and swaps

// Prepared the way a host resumes: released, told the new rate, prepared.
void reprepare(juce::AudioPluginInstance& p, double rate, int block = 256) {
    p.releaseResources();
    p.setRateAndBufferSizeDetails(rate, block);
    p.prepareToPlay(rate, block);
}

// Renders `total` samples of the left channel, the note-ons at sample 0.
std::vector<float> renderKeys(juce::AudioPluginInstance& p, const std::vector<int>& keys, int total, int n = 256) {
    std::vector<float> out;
    juce::AudioBuffer<float> buffer(std::max(2, p.getTotalNumOutputChannels()), n);
    juce::MidiBuffer midi;
    for (int done = 0; done < total; done += n) {
        buffer.clear();
        midi.clear();
        if (done == 0)
            for (int key : keys) midi.addEvent(juce::MidiMessage::noteOn(1, key, 0.8f), 0);
        p.processBlock(buffer, midi);
        out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + std::min(n, total - done));
    }
    return out;
}

float peakOf(const std::vector<float>& v, size_t from, size_t to) {
    float peak = 0.0f;
    for (size_t i = from; i < std::min(to, v.size()); ++i) peak = std::max(peak, std::abs(v[i]));
    return peak;
}

// The FM engine with no modulation: every note a pure sine.
const char* const kPureSineEngine = R"({"tsEngine":1,"engineId":4,"params":{"TS_P_INDEX":0}})";

// After a re-prepare at another rate, nothing of the engine that played at the
// old rate is heard: A4 is one 440 Hz line; a 32-note chord stays at the
// engine's own limit; the same MIDI after each reset gives the same samples.
void checkInstrumentHostBoundary(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    struct Rates {
        double from, to;
    };
    const juce::MemoryBlock state = hostState(std::string(R"({"v":1,"pcof":)") + kPureSineEngine + "}");
    std::vector<int> chord;
    for (int k = 0; k < 32; ++k) chord.push_back(36 + k);
    for (const Rates r : {Rates{44100.0, 96000.0}, Rates{96000.0, 44100.0}, Rates{44100.0, 48000.0}}) {
        auto p = newInstance(format, d);
        if (!p) return check(false, "an instance for the re-prepare");
        p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        reprepare(*p, r.from);
        renderKeys(*p, {60, 64, 67}, 8192);  // still sounding at the re-prepare
        reprepare(*p, r.to);
        const tstest::SpectralLine line = tstest::strongestLine(renderKeys(*p, {69}, 4096), r.to);
        check(std::abs(line.hz - 440.0) <= r.to / 4096.0 && line.restDb < -60.0,
              "A4 after a re-prepare from " + juce::String(r.from / 1000.0) + " to " + juce::String(r.to / 1000.0) +
                  " kHz is 440 Hz alone: line at " + juce::String(line.hz, 1) + " Hz, the rest " +
                  juce::String(line.restDb, 1) + " dB");
        reprepare(*p, r.from);
        renderKeys(*p, chord, 4096);
        reprepare(*p, r.to);
        const std::vector<float> loud = renderKeys(*p, chord, static_cast<int>(r.to / 2));
        const float atOnce = peakOf(loud, 0, 4096), steady = peakOf(loud, loud.size() / 2, loud.size());
        // The engine limits at 0.9; 1e-6 is the rounding of its gain.
        check(atOnce <= 1.0f && steady <= 0.9f + 1e-6f, "a 32-note chord at once after a re-prepare peaks at " +
                                                    juce::String(atOnce, 4) + ", held at " + juce::String(steady, 4));
    }

    auto p = newInstance(format, d);
    if (!p) return check(false, "an instance for the resets");
    p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    p->reset();
    const std::vector<float> first = renderKeys(*p, {57, 60, 64}, 8192);
    renderKeys(*p, {40, 47}, 3000);  // held into the reset
    p->reset();
    const std::vector<float> second = renderKeys(*p, {57, 60, 64}, 8192);
    p->reset();
    const std::vector<float> third = renderKeys(*p, {57, 60, 64}, 8192);
    check(peakOf(first, 0, first.size()) > 0.05f && first == second && second == third,
          "render, reset, the same MIDI, reset, again: the same samples");
}

// The effect after a reset plays a graph with state (a 50 ms delay) as it did
// the first time; re-prepared with an unchanged 0 dB graph, its level stays
// where it was.
void checkEffectHostBoundary(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    using namespace tstest::pcof;
    auto p = newInstance(format, d);
    if (!p) return check(false, "an instance for the resets");
    const juce::MemoryBlock delay = hostState(
        R"({"v":1,"pcof":)" +
        graph(2, node("d", "delay", in("in", src(0)), out("out", 1), R"({"time":50})"), src(0) + "," + src(1)) + "}");
    p->setStateInformation(delay.getData(), static_cast<int>(delay.getSize()));
    p->reset();
    const std::vector<std::vector<float>> input{sine(9600, 997.0, -6.0), sine(9600, 997.0, -6.0)};
    const auto first = renderEffect(*p, input);
    renderEffect(*p, {noise(4800, 31), noise(4800, 32)});
    p->reset();
    const auto second = renderEffect(*p, input);
    p->reset();
    const auto third = renderEffect(*p, input);
    check(first == second && second == third, "a delay graph: render, reset, render, reset, render: the same samples");

    const juce::MemoryBlock gain =
        hostState(R"({"v":1,"pcof":)" + graph(2, node("g", "gain", in("in", src(0)), out("out", 1), R"({"gainDb":0})"), src(1)) + "}");
    p->setStateInformation(gain.getData(), static_cast<int>(gain.getSize()));
    // 750 Hz at 48 kHz: every 256-sample span holds 4 whole cycles and the same level.
    const std::vector<std::vector<float>> tone{sine(8192, 750.0, -6.0), sine(8192, 750.0, -6.0)};
    std::vector<float> across = renderEffect(*p, tone)[0];
    reprepare(*p, 48000.0);
    const std::vector<float> after = renderEffect(*p, tone)[0];
    across.insert(across.end(), after.begin(), after.end());
    double lowest = 1e9, highest = -1e9;
    for (size_t at = 4096; at + 256 <= across.size(); at += 256) {
        double sum = 0.0;
        for (size_t i = at; i < at + 256; ++i) sum += static_cast<double>(across[i]) * across[i];
        const double db = 10.0 * std::log10(sum / 256.0);
        lowest = std::min(lowest, db);
        highest = std::max(highest, db);
    }
    check(highest - lowest <= 0.1, "an unchanged 0 dB graph re-prepared: level per 256 samples within " +
                                       juce::String(highest - lowest, 3) + " dB across the swap");
}

// ------------------------------------------------------------------ the mod wheel and new notes

// The mod wheel as a host sends it reaches the notes started after it moved: a
// note played at wheel 64 ends, the wheel goes to 127, and a chord started
// together then sounds every key at the graph's level for 127, -16.48 dB.
void checkNewNotesHearTheWheel(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    auto p = newInstance(format, d);
    if (!p) return check(false, "an instance for the mod wheel");
    const juce::MemoryBlock state = hostState(
        R"({"v":1,"pcof":)" + tstest::pcof::levelFollowsSourceGraph("midiModWheelSource", "modWheel") + "}");
    p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));

    // `total` samples in blocks of 256, the messages at the first sample; the left channel.
    const auto play = [&p](const std::vector<juce::MidiMessage>& messages, int total) {
        std::vector<float> left;
        juce::AudioBuffer<float> buffer(std::max(2, p->getTotalNumOutputChannels()), 256);
        juce::MidiBuffer midi;
        for (int done = 0; done < total; done += 256) {
            buffer.clear();
            midi.clear();
            if (done == 0)
                for (const auto& m : messages) midi.addEvent(m, 0);
            p->processBlock(buffer, midi);
            left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + 256);
        }
        return left;
    };
    play({}, 4096);  // past the fade-in of the restored graph
    play({juce::MidiMessage::controllerEvent(1, 1, 64)}, 256);
    play({juce::MidiMessage::noteOn(1, 69, 0.8f)}, 9600);
    play({juce::MidiMessage::noteOff(1, 69)}, 14400);  // its 0.1 s release has ended
    play({juce::MidiMessage::controllerEvent(1, 1, 127)}, 256);
    const std::vector<float> chord = play({juce::MidiMessage::noteOn(1, 57, 0.8f), juce::MidiMessage::noteOn(1, 69, 0.8f),
                                           juce::MidiMessage::noteOn(1, 81, 0.8f)},
                                          9728);
    // After the voices' 0.1 s attack; 2400 samples hold whole cycles of 220, 440 and 880 Hz.
    bool agree = true;
    juce::String heard;
    for (const double hz : {220.0, 440.0, 880.0}) {
        const double db = tstest::toDb(2.0 * tstest::magnitudeAt(chord, hz, 48000.0, 7200, 9600) / 2400.0);
        agree = agree && std::abs(db - tstest::toDb(0.15)) < 0.05;
        heard += " " + juce::String(db, 2);
    }
    check(agree, "a chord started after the wheel moved from 64 to 127 sounds at -16.48 dB on every key:" + heard);
}

// ------------------------------------------------------------------ what the host set is what plays

// A target of slot 0 in a document. The level the bundle plays, with input
// 1.0 (the effect) or a held note (the instrument), then depends on the slot
// alone: at `unity` for 0 dB of a gain target (0 where no level is predicted).
struct SlotCase {
    const char* what;
    std::string document;
    const char* target;
    double unity;
};

std::vector<SlotCase> slotCases(bool effect) {
    const char* gain = R"({"node":"g","param":"gainDb","lo":-24,"hi":0})";
    if (effect) return {{"a gain over the input", gainDocument(true), gain, 1.0}};
    return {{"a gain after the voices", gainDocument(false), gain, 0.5},
            {"a gain in the voice graph", scaleDocument(false, true, "gain", R"({"gainDb":0})"),
             R"({"node":"s","param":"gainDb","lo":-24,"hi":-6})", 0.0},
            {"the engine's level", kPureSineEngine, R"({"node":"engine","param":"TS_P_LEVEL","lo":0.1,"hi":0.9})",
             0.0}};
}

// Slot 0, as a host moves it: the value reaches the plug-in with the next block.
void moveSlot(juce::AudioPluginInstance& p, float value) { ownParameters(p)[0]->setValue(value); }

constexpr int kSlotRender = 48000;  // a second: every glide of a move has ended exactly
constexpr size_t kSlotTail = 1024;  // two periods of the engine's middle C at 96 kHz

// The peak of the left channel's last kSlotTail samples, in dB of `unity` (or of 1).
double tailDb(const std::vector<std::vector<float>>& out, double unity) {
    const double peak = tstest::peakAbs(out[0], out[0].size() - kSlotTail);
    return 20.0 * std::log10(std::max(peak, 1e-12) / (unity > 0.0 ? unity : 1.0));
}

// Every sample of the left channel at the level `at`.
bool allAt(const std::vector<std::vector<float>>& out, float at) {
    return std::all_of(out[0].begin(), out[0].end(), [at](float x) { return x == at; });
}

// What the host set on a slot plays after every re-activation (the same rate
// and block size, another rate, another block size) as it played before,
// from the first sample where the level is steady, and a state saved with the
// slot at 0, 0.5 or 1 plays bit for bit the same in a fresh instance; a move
// during playback still moves the target, gliding.
void checkSlotValuesSurviveReactivation(juce::VST3PluginFormat& format, const juce::PluginDescription& d, bool effect) {
    struct Reactivation {
        const char* what;
        double rate;
        int block;
    };
    const Reactivation reactivations[] = {{"re-activated", 48000.0, 256},
                                          {"re-activated at 96 kHz", 96000.0, 256},
                                          {"re-activated for 64-sample blocks", 48000.0, 64}};
    for (const SlotCase& c : slotCases(effect))
        for (const float v : {0.0f, 0.5f, 1.0f}) {
            const juce::String what = juce::String(c.what) + ", slot at " + juce::String(v, 1) + ": ";
            auto p = newInstance(format, d);
            if (!p) return check(false, "an instance for the slot values");
            const juce::MemoryBlock state = hostState(R"({"v":1,"pcof":)" + c.document +
                                                      R"(,"autoMap":[{"slot":0,"targets":[)" + c.target + "]}]}");
            p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            // Moved twice, so that it also moves to 0.5, where a host parameter starts.
            moveSlot(*p, 0.3f);
            renderWithNote(*p, kSlotRender);
            moveSlot(*p, v);
            const auto before = renderWithNote(*p, kSlotRender, 256, false);
            if (c.unity > 0.0)
                check(std::abs(tailDb(before, c.unity) - (-24.0 + 24.0 * v)) < 0.01,
                      what + "plays " + juce::String(tailDb(before, c.unity), 2) + " dB");

            for (const Reactivation& r : reactivations) {
                reprepare(*p, r.rate, r.block);
                const auto after = renderWithNote(*p, kSlotRender, r.block);
                const bool same = c.unity > 0.0 ? allAt(after, before[0].back())
                                                : std::abs(tailDb(after, 0.0) - tailDb(before, 0.0)) < 0.01;
                check(same, what + r.what + ", it plays " + juce::String(tailDb(after, c.unity), 2) + " dB, before " +
                                juce::String(tailDb(before, c.unity), 2) + " dB" +
                                (c.unity > 0.0 ? " (every sample from the first)" : ""));
            }

            // The same session reopened in a fresh instance plays the same samples.
            reprepare(*p, 48000.0, 256);
            const auto reference = renderWithNote(*p, kSlotRender);
            const juce::MemoryBlock saved = savedState(*p);
            juce::String error;
            auto reopened = format.createInstanceFromDescription(d, 48000.0, 256, error);
            if (!reopened) return check(false, "an instance to reopen the session " + error);
            reopened->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
            reopened->setRateAndBufferSizeDetails(48000.0, 256);
            reopened->prepareToPlay(48000.0, 256);
            check(renderWithNote(*reopened, kSlotRender) == reference,
                  what + "saved and reopened in a fresh instance, it plays the same samples");

            // A host move during playback glides to its level.
            const float next = 0.25f;
            moveSlot(*p, next);
            const auto moved = renderWithNote(*p, kSlotRender, 256, false);
            if (c.unity > 0.0) {
                const double first = 20.0 * std::log10(moved[0].front() / c.unity);
                const double from = -24.0 + 24.0 * v, to = -24.0 + 24.0 * next;
                check(std::abs(tailDb(moved, c.unity) - to) < 0.01 && std::min(from, to) < first &&
                          first < std::max(from, to),
                      what + "moved to 0.25 during playback, it glides from " + juce::String(first, 2) + " dB to " +
                          juce::String(tailDb(moved, c.unity), 2) + " dB");
            } else {
                check(std::abs(tailDb(moved, 0.0) - tailDb(reference, 0.0)) > 1.0,
                      what + "moved to 0.25 during playback, it plays " + juce::String(tailDb(moved, 0.0), 2) +
                          " dB instead of " + juce::String(tailDb(reference, 0.0), 2) + " dB");
            }
        }
}

// ------------------------------------------------------------------ a size grown while playing

// A feed-forward comb with unit gain: a click and one echo (by default a
// line of 100 ms, an echo at 50 ms). Over the effect's input, or in the
// instrument's voice graph over its "Voice" input.
std::string combDocument(bool effect, const char* params = R"({"mode":0,"g":1,"maxDelayMs":100,"delayMs":50})") {
    using namespace tstest::pcof;
    const std::string g = graph(2, node("c", "comb", in("in", src(0)), out("out", 1), params), src(1));
    if (effect) return g;
    return g.substr(0, g.size() - 1) + R"(,"voiceInput":true,"instrument":{"graphHasOwnEnvelope":true}})";
}

// The instrument's "Voice" input on, stereo, and prepared again.
void voiceInputOn(juce::AudioPluginInstance& p) {
    const auto stereo = juce::AudioChannelSet::stereo();
    p.releaseResources();
    check(p.setBusesLayout(layout(stereo, stereo)), "the \"Voice\" input on");
    p.prepareToPlay(48000.0, 256);
}

// Samples from a click on the input to its echo on each channel (-1: none);
// the instrument's voices are silenced and one note started at the first
// block. The click comes `clickAt` samples in (by default half a second, past
// any fade, and past the glides of the values a new voice has not played
// yet). The left output goes to `heard` when given.
std::array<int, 2> echoesAfter(juce::AudioPluginInstance& p, bool effect, int listen, int clickAt = 24000,
                               std::vector<float>* heard = nullptr) {
    constexpr int kBlock = 256;
    juce::AudioBuffer<float> buffer(std::max(2, std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels())),
                                    kBlock);
    juce::MidiBuffer midi;
    std::array<std::vector<float>, 2> out;
    for (int at = 0; at < clickAt + listen; at += kBlock) {
        buffer.clear();
        midi.clear();
        if (at == 0 && !effect) {
            midi.addEvent(juce::MidiMessage::allSoundOff(1), 0);
            midi.addEvent(juce::MidiMessage::noteOn(1, 60, 1.0f), 0);
        }
        if (at <= clickAt && clickAt < at + kBlock)
            for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, clickAt - at, 0.25f);
        p.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            out[static_cast<size_t>(ch)].insert(out[static_cast<size_t>(ch)].end(), buffer.getReadPointer(ch),
                                                buffer.getReadPointer(ch) + kBlock);
    }
    if (heard) *heard = out[0];
    std::array<int, 2> echoes{-1, -1};
    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t i = static_cast<size_t>(clickAt) + 1; i < out[ch].size() && echoes[ch] < 0; ++i)
            if (std::abs(out[ch][i]) > 0.125f) echoes[ch] = static_cast<int>(i) - clickAt;
    return echoes;
}

// The left channel's echo.
int echoAfter(juce::AudioPluginInstance& p, bool effect, int listen, int clickAt = 24000,
              std::vector<float>* heard = nullptr) {
    return echoesAfter(p, effect, listen, clickAt, heard)[0];
}

// A state with combDocument's comb (a line of 100 ms, an echo at 50 ms) and
// two slots over its maximum delay (10 ms up to `maximumHi`) and its delay
// (0..1500 ms).
juce::MemoryBlock combSlotsState(bool effect, double maximumHi) {
    return hostState(R"({"v":1,"pcof":)" + combDocument(effect) +
                     R"(,"autoMap":[{"slot":0,"targets":[{"node":"c","param":"maxDelayMs","lo":10,"hi":)" +
                     std::to_string(maximumHi) +
                     R"(}]},{"slot":1,"targets":[{"node":"c","param":"delayMs","lo":0,"hi":1500}]}]})");
}

// An instance playing combSlotsState, in real time or offline, at `rate`.
std::unique_ptr<juce::AudioPluginInstance> combInstance(juce::VST3PluginFormat& format,
                                                        const juce::PluginDescription& d, bool effect,
                                                        double maximumHi, bool offline, double rate = 48000.0) {
    auto p = newInstance(format, d);
    if (!p) return p;
    p->setNonRealtime(offline);
    if (!effect) voiceInputOn(*p);
    if (rate != 48000.0) reprepare(*p, rate);
    const juce::MemoryBlock state = combSlotsState(effect, maximumHi);
    p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    return p;
}

// Moves both slots to the top of their ranges, in the given order, each in a
// block of its own with no click (its click is due just after the block): a
// click there would echo 1500 ms later, into the next render.
void moveCombSlots(juce::AudioPluginInstance& p, bool effect, bool maximumFirst) {
    const auto slots = ownParameters(p);
    for (const int slot : maximumFirst ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
        slots[static_cast<size_t>(slot)]->setValue(1.0f);
        echoAfter(p, effect, 0, 256);
    }
}

constexpr int kLine = 4800, kGrown = 72000, kShrunk = 2400;

// Two host slots move a comb's maximum delay (10..2000 ms) and delay
// (0..1500 ms) past the line it was built with (100 ms), in either order, in
// real time and offline: every build holds what the map's ranges reach, so
// the echo is at 1500 ms as soon as the moves have glided, with no wait and
// no message loop; saved and reopened, it stays there; moved back down, the
// echo follows at once. Offline, the same render with the host's message loop
// running between blocks is the same, sample for sample.
void checkSlotsMoveASizeAtOnce(juce::VST3PluginFormat& format, const juce::PluginDescription& d, bool effect) {
    for (const bool offline : {false, true})
        for (const bool maximumFirst : {true, false}) {
            const juce::String what = juce::String(offline ? "offline" : "real time") + ", the comb's maximum moved " +
                                      (maximumFirst ? "first" : "second") + ": ";
            auto p = combInstance(format, d, effect, 2000, offline);
            if (!p) return check(false, "an instance for a grown size");
            check(echoAfter(*p, effect, 6000) == kShrunk, what + "the document's echo at 50 ms");
            moveCombSlots(*p, effect, maximumFirst);
            std::vector<float> straight;
            const int heard = echoAfter(*p, effect, kGrown + 1000, 24000, &straight);
            check(heard == kGrown, what + "the echo at 1500 ms with no wait: " + juce::String(heard));

            if (offline) {
                auto again = combInstance(format, d, effect, 2000, offline);
                if (!again) return check(false, "a second instance for the same render");
                echoAfter(*again, effect, 6000);
                moveCombSlots(*again, effect, maximumFirst);
                tstest::pumpUntil([] { return false; }, 600);  // the plug-in's timer ticks meanwhile
                std::vector<float> waited;
                echoAfter(*again, effect, kGrown + 1000, 24000, &waited);
                check(waited == straight, what + "the same render with the message loop run between blocks");
            }

            const juce::MemoryBlock saved = savedState(*p);
            auto reopened = newInstance(format, d);
            if (!reopened) return check(false, "an instance to reopen the grown comb");
            if (!effect) voiceInputOn(*reopened);
            reopened->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
            check(echoAfter(*reopened, effect, kGrown + 1000) == kGrown, what + "saved and reopened, the echo at 1500 ms");

            const auto slots = ownParameters(*p);
            slots[1]->setValue(50.0f / 1500.0f);
            slots[0]->setValue(90.0f / 1990.0f);
            echoAfter(*p, effect, 256, 0);
            const int shrunk = echoAfter(*p, effect, 6000);
            check(shrunk == kShrunk, what + "moved back down, the echo at 50 ms at once: " + juce::String(shrunk));
        }
}

// Two host slots on the comb's delay (0..1024 ms), one on every channel and
// one on the left channel, moved in blocks of their own, in either order, in
// real time and offline: the left channel plays the later move, whichever
// slot is the higher, and the right one the every-channel slot's. Re-activated
// by the host, and saved and reopened in a fresh instance, it plays the same.
void checkTwoSlotsOnOneDelayPlayTheLaterMove(juce::VST3PluginFormat& format, const juce::PluginDescription& d,
                                            bool effect) {
    constexpr int kListen = 36000;
    const auto ms = [](double v) { return static_cast<int>(std::lround(v * 1024.0 * 48.0)); };
    for (const bool offline : {false, true})
        for (const bool leftSlotLast : {true, false}) {
            const juce::String what = juce::String(offline ? "offline" : "real time") + ", two slots on one delay, " +
                                      (leftSlotLast ? "the left channel's" : "every channel's") + " moved last: ";
            auto p = newInstance(format, d);
            if (!p) return check(false, "an instance for two slots");
            p->setNonRealtime(offline);
            if (!effect) voiceInputOn(*p);
            const juce::MemoryBlock state = hostState(
                R"({"v":1,"pcof":)" + combDocument(effect, R"({"mode":0,"g":1,"maxDelayMs":2000,"delayMs":50})") +
                R"(,"autoMap":[{"slot":0,"targets":[{"node":"c","param":"delayMs","lo":0,"hi":1024,"ch":0}]},)"
                R"({"slot":1,"targets":[{"node":"c","param":"delayMs","lo":0,"hi":1024}]}]})");
            p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            const auto slots = ownParameters(*p);
            const std::array<float, 2> value{0.375f, 0.625f};  // slot 0 (left), slot 1 (every channel)
            for (const int slot : leftSlotLast ? std::vector<int>{1, 0} : std::vector<int>{0, 1}) {
                slots[static_cast<size_t>(slot)]->setValue(value[static_cast<size_t>(slot)]);
                echoAfter(*p, effect, 0, 256);
            }
            const std::array<int, 2> due{ms(leftSlotLast ? value[0] : value[1]), ms(value[1])};
            const auto heard = [&](juce::AudioPluginInstance& instance, const juce::String& when) {
                const std::array<int, 2> echoes = echoesAfter(instance, effect, kListen);
                check(echoes == due, what + when + "echoes at " + juce::String(echoes[0]) + " and " +
                                         juce::String(echoes[1]) + " samples, due " + juce::String(due[0]) + " and " +
                                         juce::String(due[1]));
            };
            heard(*p, "");
            reprepare(*p, 48000.0);
            heard(*p, "re-activated, ");
            const juce::MemoryBlock saved = savedState(*p);
            auto reopened = newInstance(format, d);
            if (!reopened) return check(false, "an instance to reopen two slots");
            reopened->setNonRealtime(offline);
            if (!effect) voiceInputOn(*reopened);
            reopened->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
            heard(*reopened, "saved and reopened, ");
        }
}

// The host moves the comb's maximum (10..2000 ms) to 209 ms while it plays,
// the delay kept at 50 ms; impulses every 5 ms start with the next block.
// Every one of them echoes at 50 ms, in real time and offline: the new
// maximum is in place at once, and what comes after it is never cleared.
void checkEveryImpulseAfterASizeMoveEchoes(juce::VST3PluginFormat& format, const juce::PluginDescription& d,
                                           bool effect) {
    constexpr int kBlock = 256, kEvery = 240, kImpulses = 60, kLead = 24064;
    for (const bool offline : {false, true}) {
        const juce::String what = juce::String(offline ? "offline" : "real time") + ", the comb's maximum moved to 209 ms: ";
        auto p = combInstance(format, d, effect, 2000, offline);
        if (!p) return check(false, "an instance for a size move");
        juce::AudioBuffer<float> buffer(std::max(2, std::max(p->getTotalNumInputChannels(), p->getTotalNumOutputChannels())),
                                        kBlock);
        juce::MidiBuffer midi;
        std::vector<float> in(kImpulses * kEvery + kShrunk + kBlock, 0.0f), out;
        for (int i = 0; i < kImpulses; ++i) in[static_cast<size_t>(i * kEvery)] = 0.25f;
        for (int at = 0; at < kLead + static_cast<int>(in.size()); at += kBlock) {
            if (at == kLead) ownParameters(*p)[0]->setValue(0.1f);  // 10 + 0.1 x 1990
            buffer.clear();
            midi.clear();
            if (at == 0 && !effect) midi.addEvent(juce::MidiMessage::noteOn(1, 60, 1.0f), 0);
            for (int j = 0; at >= kLead && j < kBlock; ++j)
                for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, j, in[static_cast<size_t>(at - kLead + j)]);
            p->processBlock(buffer, midi);
            if (at >= kLead) out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
        }
        // An impulse and its echo sound at the first impulse's level each.
        const float level = out[0];
        int silent = 0;
        for (int i = 0; i < kImpulses; ++i) {
            const size_t echo = static_cast<size_t>(i * kEvery + kShrunk);
            const float wanted = level * (1.0f + in[echo] / 0.25f);
            silent += std::abs(out[echo] - wanted) > 0.1f * level;
        }
        check(level > 0.1f && silent == 0, what + juce::String(silent) + " impulses with no echo at 50 ms");
    }
}

// A feed-forward comb at unit gain whose delay reaches its line's last sample
// (the delay at the maximum: lines of 4411 and 22051 samples at 44.1 kHz),
// beside delays short of it and another rate: the click's echo comes when it
// is due on both channels, in real time and offline.
void checkACombAtItsLinesEndEchoes(juce::VST3PluginFormat& format, const juce::PluginDescription& d, bool effect) {
    struct Case {
        double rate, maxDelayMs, delayMs;
        int due;  // samples
    };
    for (const Case& c : {Case{44100, 500, 500, 22050}, Case{44100, 100, 100, 4410}, Case{44100, 500, 400, 17640},
                          Case{44100, 250, 250, 11025}, Case{48000, 500, 500, 24000}})
        for (const bool offline : {false, true}) {
            const juce::String what = juce::String(offline ? "offline" : "real time") + " at " + juce::String(c.rate) +
                                      " Hz, a comb of " + juce::String(c.maxDelayMs) + " ms delayed " +
                                      juce::String(c.delayMs) + " ms: ";
            auto p = newInstance(format, d);
            if (!p) return check(false, "an instance for a comb at its line's end");
            p->setNonRealtime(offline);
            if (!effect) voiceInputOn(*p);
            reprepare(*p, c.rate);
            const std::string params = R"({"mode":0,"g":1,"maxDelayMs":)" + std::to_string(c.maxDelayMs) +
                                       R"(,"delayMs":)" + std::to_string(c.delayMs) + "}";
            const juce::MemoryBlock state = hostState(R"({"v":1,"pcof":)" + combDocument(effect, params.c_str()) + "}");
            p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            const std::array<int, 2> echoes = echoesAfter(*p, effect, c.due + 1024);
            check(echoes == std::array<int, 2>{c.due, c.due}, what + "echoes at " + juce::String(echoes[0]) + " and " +
                                                                  juce::String(echoes[1]) + " samples, due " +
                                                                  juce::String(c.due));
        }
}

// The instrument's voices at 96 kHz with a slot range of 10 s on their comb
// lines: room for it in all 34 voices (522 MB) is more than an engine may
// hold ahead, so the move plays within the line until a new engine holds it.
// Offline that engine comes before the next block, with no wait; in real time
// the plug-in's timer builds it a moment later (the host's loop running).
void checkASizeBeyondTheRoomComesWithTheNextEngine(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    constexpr int kEcho = 2 * kShrunk, kLine96 = 2 * kLine, kGrown96 = 2 * kGrown, kClickAt = 48000;
    for (const bool offline : {true, false}) {
        const juce::String what = juce::String(offline ? "offline" : "real time") + ", a 10 s range at 96 kHz: ";
        auto p = combInstance(format, d, false, 10000, offline, 96000.0);
        if (!p) return check(false, "an instance for a size beyond the room");
        check(echoAfter(*p, false, 12000, kClickAt) == kEcho, what + "the document's echo at 50 ms");
        const auto start = std::chrono::steady_clock::now();
        ownParameters(*p)[0]->setValue(0.2f);  // 10 + 0.2 x 9990: 2008 ms
        ownParameters(*p)[1]->setValue(1.0f);
        echoAfter(*p, false, 256, 0);
        int heard = echoAfter(*p, false, kGrown96 + 2000, kClickAt);
        if (offline) {
            check(heard == kGrown96, what + "the echo at 1500 ms from the next engine, with no wait: " + juce::String(heard));
            continue;
        }
        check(heard == kLine96, what + "until the new engine, the echo plays within the line: " + juce::String(heard));
        while (heard != kGrown96 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            tstest::pumpUntil([] { return false; }, 20);
            heard = echoAfter(*p, false, kGrown96 + 2000, kClickAt);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        check(heard == kGrown96, what + "the echo at 1500 ms after " + juce::String(ms, 0) + " ms: " + juce::String(heard));
        std::printf("instrument: a comb line beyond the room heard after %.0f ms (timer every 500 ms)\n", ms);
    }
}

// ------------------------------------------------------------------ the host's threads

// Every callback the hosted instance's listeners receive (a parameter or a
// gesture the plug-in reports, a change such as its latency), and those that
// come on the watched thread.
class CallsOnAThread : public juce::AudioProcessorListener {
public:
    std::atomic<std::thread::id> watched{};
    std::atomic<int> onWatched{0}, all{0};

    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override { note(); }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override { note(); }
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override { note(); }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int) override { note(); }

private:
    void note() {
        ++all;
        if (std::this_thread::get_id() == watched.load()) ++onWatched;
    }
};

// The instrument bounced offline on a thread of its own, as hosts render: at
// 96 kHz one slot moves a comb's maximum past the room its 10 s range leaves
// in the engine, so the engine is rebuilt on that thread before the next
// block, and another slot has moved a look-ahead to 50 ms, whose 4800
// samples of latency the rebuilt engine reports. Nothing reaches the host on
// the rendering thread; the latency reaches it afterwards, on its message
// thread, once the plug-in's timer has passed it on.
void checkTheRenderingThreadNeverCallsTheHost(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    using namespace tstest::pcof;
    auto p = newInstance(format, d);
    if (!p) return check(false, "an instance for the rendering thread");
    p->setNonRealtime(true);
    voiceInputOn(*p);
    reprepare(*p, 96000.0);
    const std::string voice = graph(
        4,
        node("c", "comb", in("in", src(0)), out("out", 1), R"({"mode":0,"g":1,"maxDelayMs":100,"delayMs":50})") + "," +
            node("l", "lookahead", in("in", src(1)), out("out", 2) + "," + out("peak", 3), R"({"lookaheadMs":0})"),
        src(2), R"(,"voiceInput":true,"instrument":{"graphHasOwnEnvelope":true})");
    const juce::MemoryBlock state =
        hostState(R"({"v":1,"pcof":)" + voice +
                  R"(,"autoMap":[{"slot":0,"targets":[{"node":"c","param":"maxDelayMs","lo":10,"hi":10000}]},)"
                  R"({"slot":1,"targets":[{"node":"l","param":"lookaheadMs","lo":0,"hi":50}]}]})");
    p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    tstest::pumpUntil([] { return false; }, 600);  // what the restore told the host has arrived
    check(p->getLatencySamples() == 0, "no latency before the moves: " + juce::String(p->getLatencySamples()));

    CallsOnAThread calls;
    p->addListener(&calls);
    ownParameters(*p)[1]->setValue(1.0f);
    ownParameters(*p)[0]->setValue(0.2f);  // 10 + 0.2 x 9990: 2008 ms
    // A note and no controller: the host passes a controller on as a
    // parameter of its own, which its listeners hear on the rendering thread.
    std::thread rendering([&] {
        calls.watched = std::this_thread::get_id();
        renderKeys(*p, {60}, 24000);
    });
    rendering.join();
    const bool told = tstest::pumpUntil([&] { return p->getLatencySamples() == 4800; }, 5000);
    p->removeListener(&calls);
    check(calls.onWatched == 0, juce::String(calls.onWatched.load()) + " of " + juce::String(calls.all.load()) +
                                    " host callbacks on the rendering thread");
    check(told && calls.all > 0, "the rebuilt engine's latency reaches the host on its message thread: " +
                                     juce::String(p->getLatencySamples()));
}

// ------------------------------------------------------------------ the instrument's MIDI out

// The arpeggiator on its own tempo, with blocks whose boundaries fall on its
// steps: every event the instrument sends lies inside its block (0..n-1).
void checkMidiOutStaysInsideItsBlocks(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    struct Case {
        double bpm;
        int block;
    };
    // A sixteenth at 90 BPM is 8000 samples, at 120 BPM 6000, at 150 BPM 4800.
    for (const Case& c : {Case{90, 500}, Case{90, 64}, Case{120, 375}, Case{150, 480}, Case{150, 600}}) {
        const juce::String what = juce::String("arpeggio at ") + juce::String(c.bpm, 0) + " BPM in blocks of " +
                                  juce::String(c.block) + ": ";
        juce::String error;
        auto p = format.createInstanceFromDescription(d, 48000.0, c.block, error);
        if (!p) return check(false, "an instance for the MIDI out " + error);
        p->setRateAndBufferSizeDetails(48000.0, c.block);
        p->prepareToPlay(48000.0, c.block);
        const juce::MemoryBlock state = hostState(
            R"({"v":1,"pcof":)" + std::string(kPureSineEngine) +
            R"(,"arp":{"enabled":1,"mode":0,"div":2,"octaves":2,"gatePct":50,"src":1,"bpm":)" +
            std::to_string(c.bpm) + R"(,"hz":8,"multIdx":2,"swingIdx":0,"latch":0}})");
        p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        juce::AudioBuffer<float> buffer(2, c.block);
        juce::MidiBuffer midi;
        int events = 0, outside = 0, ons = 0, offs = 0;
        const int blocks = 4 * 48000 / c.block;
        for (int b = 0; b < blocks; ++b) {
            buffer.clear();
            midi.clear();
            if (b == 0) {
                midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 0);
                midi.addEvent(juce::MidiMessage::noteOn(1, 64, 0.8f), 0);
            }
            if (b == blocks - 8) {
                midi.addEvent(juce::MidiMessage::noteOff(1, 60), 0);
                midi.addEvent(juce::MidiMessage::noteOff(1, 64), 0);
            }
            p->processBlock(buffer, midi);
            for (const juce::MidiMessageMetadata m : midi) {
                ++events;
                outside += m.samplePosition < 0 || m.samplePosition >= c.block;
                const juce::MidiMessage message = m.getMessage();
                ons += message.isNoteOn();
                offs += message.isNoteOff();
            }
        }
        check(events > 20 && outside == 0,
              what + juce::String(outside) + " of " + juce::String(events) + " events outside their block");
        check(ons == offs, what + juce::String(ons) + " note-ons, " + juce::String(offs) + " note-offs");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const juce::String kind = argc == 3 ? juce::String(argv[1]) : juce::String();
    if (kind != "instrument" && kind != "effect") {
        std::fprintf(stderr, "usage: %s instrument|effect <bundle.vst3>\n", argv[0]);
        return 2;
    }
    const Bundle& bundle = kind == "effect" ? kEffect : kInstrument;
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(argv[2]));
    check(found.size() == 1, "one plug-in in the bundle");
    if (found.isEmpty()) return 1;
    checkDescription(*found[0], bundle);

    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance = format.createInstanceFromDescription(*found[0], 48000.0, 256, error);
    check(instance != nullptr, "instance created " + error);
    if (!instance) return 1;
    vst::IComponent* component = componentOf(*instance);
    check(component != nullptr, "the bundle's VST3 component");
    if (component) {
        checkUnitsAndPrograms(*component);
        checkBusArrangements(*component, bundle);
    }
    if (bundle.effect) {
        checkEffectBuses(*instance);
        checkParameters(*instance);
        checkEffectProcessing(*instance);
    } else {
        checkBuses(*instance);
        checkParameters(*instance);
        checkProcessing(*instance);
    }
    instance.reset();
    checkStateRoundTrip(format, *found[0]);
    checkParameterValuesSurviveTheState(format, *found[0]);
    if (bundle.effect) {
        checkEffectDefaultState(format, *found[0]);
        checkEffectGraphs(format, *found[0]);
    }
    checkSavedEditChannels(format, *found[0], bundle.effect);
    checkSavedStateSkipsBadParts(format, *found[0], bundle.effect);
    checkBadNumbersThenAGoodState(format, *found[0], bundle.effect);
    if (bundle.effect)
        checkEffectHostBoundary(format, *found[0]);
    else
        checkInstrumentHostBoundary(format, *found[0]);
    if (!bundle.effect) checkNewNotesHearTheWheel(format, *found[0]);
    checkSlotValuesSurviveReactivation(format, *found[0], bundle.effect);
    checkSlotsMoveASizeAtOnce(format, *found[0], bundle.effect);
    checkTwoSlotsOnOneDelayPlayTheLaterMove(format, *found[0], bundle.effect);
    checkEveryImpulseAfterASizeMoveEchoes(format, *found[0], bundle.effect);
    checkACombAtItsLinesEndEchoes(format, *found[0], bundle.effect);
    if (!bundle.effect) {
        checkASizeBeyondTheRoomComesWithTheNextEngine(format, *found[0]);
        checkTheRenderingThreadNeverCallsTheHost(format, *found[0]);
        checkMidiOutStaysInsideItsBlocks(format, *found[0]);
    }

    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
