// Loads a built bundle, the instrument or the effect, through JUCE's VST3
// hosting (headless) and drives its audio processor the way a host's audio
// thread does, straight through the VST3 interfaces, so that everything
// counted on that thread is the plug-in's doing. Counted there: heap
// allocations and frees, mutex locks and waits (audio_thread_probe.h; FFTW's
// buffers and plans are allocations), and from the kernel's accounts of the
// thread, its file reads and writes (logging among them) and the times it
// blocked. Expected: none at all, but for the framework's own locks (below).
//
// Each of 3 rates and 5 block sizes renders for a while: notes held and
// changing (the instrument), noise through a graph (the effect), the host
// automating mapped slots and "bypass", every second run with every input bus
// on, while the main thread sets the next state (the effect's graphs: a
// compressor, a reverb and an FFT suppressor in turn; the instrument's voices
// through the same as post effects). First, the probe has to show that it
// sees the plug-in at all: a state set and read back on the probed thread
// allocates, takes the plug-in's build lock and plans FFTs.
//
// Known, and counted apart: JUCE's VST3 wrapper holds the processor's
// callback lock around every block (nothing else takes it but
// suspendProcessing, which the plug-ins never call), and each parameter the
// host moves notifies its listeners under the parameter's listener lock
// (taken elsewhere when a listener comes or goes, or the page moves or
// gestures that slot). Both are JUCE's own priority-inheriting locks, in code
// the plug-ins cannot change; every other lock counts.
// The first use of the bundle's thread-local storage on a new thread makes
// the dynamic loader allocate its block, once per thread: each audio thread
// starts with an unprobed parameter flush (a process call without audio, as
// hosts make), which takes it.
//
// The page's document push is not reachable from a host: only the page calls
// it, through the plug-in window's web view. The processor soaks
// (tests/stress/) push documents from the page's side while rendering.
//
// Usage: audio_thread_check instrument|effect <path to the .vst3 bundle>.
// Exit code 0 when every check passed; each failure is printed with the
// first calls counted.

#include <elf.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include "plugin/host/audio_thread_probe.h"
#include "plugin/host/host_objects.h"
#include "plugin/host/vst3_component.h"
#include "processor/processor_docs.h"
#include "support/pcof_builder.h"

namespace {

namespace vst = Steinberg::Vst;
using Steinberg::int32;
using Steinberg::int64;
using Steinberg::tresult;
using tstest::HostObject;
using tstest::ProbedCall;
using tstest::StateStream;
using tstest::componentOf;

constexpr int kMaxBlock = 4096;
constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr int kBlockSizes[] = {1, 64, 512, 4096, 333};
constexpr double kRunSeconds = 0.5;
constexpr int kFadeSamples = 2048;  // the plug-ins' crossfade after a new graph
constexpr int kAutomatedSlots = 2;

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// ------------------------------------------------------------------ the host's side of process()

class EventList final : public HostObject<vst::IEventList> {
public:
    EventList() : HostObject(vst::IEventList_iid) {}
    int32 PLUGIN_API getEventCount() override { return count; }
    tresult PLUGIN_API getEvent(int32 index, vst::Event& e) override {
        if (index < 0 || index >= count) return Steinberg::kInvalidArgument;
        e = events[static_cast<size_t>(index)];
        return Steinberg::kResultOk;
    }
    tresult PLUGIN_API addEvent(vst::Event& e) override {
        if (count == kCapacity) return Steinberg::kResultFalse;
        events[static_cast<size_t>(count++)] = e;
        return Steinberg::kResultOk;
    }
    void clear() { count = 0; }

private:
    static constexpr int32 kCapacity = 256;
    std::array<vst::Event, kCapacity> events{};
    int32 count = 0;
};

class ParamValueQueue final : public HostObject<vst::IParamValueQueue> {
public:
    ParamValueQueue() : HostObject(vst::IParamValueQueue_iid) {}
    void reset(vst::ParamID newId) {
        id = newId;
        count = 0;
    }
    vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return count; }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, vst::ParamValue& value) override {
        if (index < 0 || index >= count) return Steinberg::kInvalidArgument;
        offset = points[static_cast<size_t>(index)].offset;
        value = points[static_cast<size_t>(index)].value;
        return Steinberg::kResultOk;
    }
    tresult PLUGIN_API addPoint(int32 offset, vst::ParamValue value, int32& index) override {
        if (count == kCapacity) return Steinberg::kResultFalse;
        points[static_cast<size_t>(count)] = {offset, value};
        index = count++;
        return Steinberg::kResultOk;
    }

private:
    struct Point {
        int32 offset;
        vst::ParamValue value;
    };
    static constexpr int32 kCapacity = 16;
    std::array<Point, kCapacity> points{};
    vst::ParamID id = 0;
    int32 count = 0;
};

class ParameterChanges final : public HostObject<vst::IParameterChanges> {
public:
    ParameterChanges() : HostObject(vst::IParameterChanges_iid) {}
    int32 PLUGIN_API getParameterCount() override { return count; }
    vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override {
        return index >= 0 && index < count ? &queues[static_cast<size_t>(index)] : nullptr;
    }
    vst::IParamValueQueue* PLUGIN_API addParameterData(const vst::ParamID& id, int32& index) override {
        for (index = 0; index < count; ++index)
            if (queues[static_cast<size_t>(index)].getParameterId() == id) return &queues[static_cast<size_t>(index)];
        if (count == kCapacity) return nullptr;
        queues[static_cast<size_t>(count)].reset(id);
        return &queues[static_cast<size_t>(count++)];
    }
    // One point at the block's start.
    void add(vst::ParamID id, double value) {
        int32 index = 0;
        if (vst::IParamValueQueue* queue = addParameterData(id, index)) queue->addPoint(0, value, index);
    }
    void clear() { count = 0; }

private:
    static constexpr int32 kCapacity = 16;
    std::array<ParamValueQueue, kCapacity> queues;
    int32 count = 0;
};

// Channel buffers for every channel of every audio bus of one direction,
// active or not, kMaxBlock samples each.
class BusBuffers {
public:
    BusBuffers(vst::IComponent& component, vst::IAudioProcessor& audio, vst::BusDirection dir) {
        const int buses = component.getBusCount(vst::kAudio, dir);
        for (int bus = 0; bus < buses; ++bus) {
            vst::SpeakerArrangement arrangement = 0;
            audio.getBusArrangement(dir, bus, arrangement);
            const int channels = vst::SpeakerArr::getChannelCount(arrangement);
            pointers.emplace_back();
            for (int ch = 0; ch < channels; ++ch) {
                samples.emplace_back(kMaxBlock, 0.0f);
                pointers.back().push_back(samples.back().data());
            }
        }
        for (auto& bus : pointers) {
            vst::AudioBusBuffers b{};
            b.numChannels = static_cast<int32>(bus.size());
            b.channelBuffers32 = bus.data();
            busBuffers.push_back(b);
        }
    }
    int32 count() const { return static_cast<int32>(busBuffers.size()); }
    vst::AudioBusBuffers* data() { return busBuffers.data(); }
    // The largest magnitude of the first n samples of every channel.
    float peak(int n) const {
        float largest = 0.0f;
        for (const auto& channel : samples)
            for (int i = 0; i < n; ++i) largest = std::max(largest, std::abs(channel[static_cast<size_t>(i)]));
        return largest;
    }
    // Every channel from the noise table, starting at `at`.
    void fill(const std::vector<float>& noise, size_t at, int n) {
        for (auto& channel : samples) {
            for (int i = 0; i < n; ++i) channel[static_cast<size_t>(i)] = noise[(at + static_cast<size_t>(i)) % noise.size()];
            at += 7919;
        }
    }

private:
    std::vector<std::vector<float>> samples;
    std::vector<std::vector<float*>> pointers;
    std::vector<vst::AudioBusBuffers> busBuffers;
};

// ------------------------------------------------------------------ the kernel's accounts of a thread

// File reads and writes (stdout and stderr among them) and the times the
// thread blocked (voluntary context switches).
struct KernelCounts {
    long reads = -1, writes = -1, blocked = -1;
    bool readable() const { return reads >= 0 && writes >= 0 && blocked >= 0; }
};

// A "name: value" line of a /proc file; -1 when it is not there.
long fieldOf(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    return -1;
}

long currentThreadId() { return syscall(SYS_gettid); }

KernelCounts kernelCounts(long tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid) + "/";
    return {fieldOf(task + "io", "syscr:"), fieldOf(task + "io", "syscw:"),
            fieldOf(task + "status", "voluntary_ctxt_switches:")};
}

std::string kernelText(const KernelCounts& before, const KernelCounts& after) {
    std::string out;
    const auto add = [&out](long n, const char* what) {
        if (n != 0) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(after.reads - before.reads, "file reads");
    add(after.writes - before.writes, "file writes");
    add(after.blocked - before.blocked, "blocking waits");
    return out.empty() ? "none" : out;
}

// ------------------------------------------------------------------ the bundles

// What each bundle renders: three states in turn, each mapping slots 1 and 2
// to parameters of its graph.
struct Bundle {
    bool instrument;
    std::string states[3];
    std::string fftState;  // for the probe's own check
};

std::string withAutoMap(const std::string& pcof, const std::string& targets1, const std::string& targets2,
                        const std::string& extra = "") {
    return R"({"v":1,"pcof":)" + pcof + R"(,"autoMap":[{"slot":0,"targets":[)" + targets1 +
           R"(]},{"slot":1,"targets":[)" + targets2 + "]}]" + extra + "}";
}

std::string target(const std::string& node, const std::string& param, double lo, double hi) {
    return R"({"node":")" + node + R"(","param":")" + param + R"(","lo":)" + std::to_string(lo) + R"(,"hi":)" +
           std::to_string(hi) + "}";
}

// Single-node graphs from the input terminal to the output.
std::string reverbGraph() {
    using namespace tstest::pcof;
    return graph(2, node("fx", "plate", in("in", src(0)), out("out", 1), R"({"decay":0.7})"), src(1));
}

std::string suppressorGraph() {
    using namespace tstest::pcof;
    return graph(3, node("fx", "spectralSuppressor", in("in", src(0)), out("out", 1) + "," + out("gr", 2)), src(1));
}

Bundle effectBundle() {
    const std::string compressor = withAutoMap(tstest::pcof::compressorGraph(), target("curve", "thresholdDb", -40, 0),
                                               target("det", "release", 20, 400), R"(,"agOn":1)");
    const std::string reverb =
        withAutoMap(reverbGraph(), target("fx", "decay", 0.2, 0.9), target("fx", "damping", 0, 1));
    const std::string suppressor =
        withAutoMap(suppressorGraph(), target("fx", "thresholdDb", -40, 0), target("fx", "quality", 0, 1));
    return {false, {compressor, reverb, suppressor}, suppressor};
}

// A sine voice through the rack's envelope ("osc" follows the note), its
// level on slot 1, into the given post-effect graph.
std::string instrumentState(const std::string& fx, const std::string& fxTarget) {
    const std::string voice =
        R"({"buffers":[0,1,2],"nodes":[)"
        R"({"id":"osc","op":"sineOsc","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{"freq":440}},)"
        R"({"id":"amp","op":"gain","inputs":[{"port":"in","sources":[{"bufferIdx":1}]}],"outputs":[{"port":"out","bufferIdx":2}],"params":{"gainDb":-20}}],)"
        R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]},)"
        R"("instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]}})";
    return withAutoMap(tstest::processor::split(voice, fx), target("amp", "gainDb", -40, -10), fxTarget);
}

Bundle instrumentBundle() {
    const std::string reverb = instrumentState(reverbGraph(), target("fx", "decay", 0.2, 0.9));
    const std::string compressor = instrumentState(tstest::pcof::compressorGraph(), target("curve", "thresholdDb", -40, 0));
    const std::string suppressor = instrumentState(suppressorGraph(), target("fx", "quality", 0, 1));
    return {true, {reverb, compressor, suppressor}, suppressor};
}

// ------------------------------------------------------------------ hosting

// The framework's lock sites in the loaded bundle's library (see the top),
// found by name in its symbol table.
std::vector<tstest::CodeRange> frameworkLockSites() {
    static constexpr const char* kSites[] = {
        "_ZN4juce17JuceVST3Component12processAudioI",
        "_ZN4juce23AudioProcessorParameter34sendValueChangedMessageToListenersEf"};
    struct Library {
        uintptr_t base = 0;
        std::string file;
    } library;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, ".vst3/Contents/")) return 0;
            *static_cast<Library*>(out) = {info->dlpi_addr, info->dlpi_name};
            return 1;
        },
        &library);
    std::ifstream in(library.file, std::ios::binary);
    const std::vector<char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<tstest::CodeRange> sites;
    if (image.size() < sizeof(Elf64_Ehdr)) return sites;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (int s = 0; s < header->e_shnum; ++s) {
        if (sections[s].sh_type != SHT_SYMTAB) continue;
        const char* names = image.data() + sections[sections[s].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[s].sh_offset);
        for (size_t i = 0; i < sections[s].sh_size / sizeof(Elf64_Sym); ++i) {
            const char* name = names + symbols[i].st_name;
            const bool site = std::any_of(std::begin(kSites), std::end(kSites),
                                          [name](const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; });
            if (!site || ELF64_ST_TYPE(symbols[i].st_info) != STT_FUNC) continue;
            const auto* begin = reinterpret_cast<const char*>(library.base + symbols[i].st_value);
            sites.push_back({begin, begin + symbols[i].st_size});
        }
    }
    return sites;
}

// The VST3 ids of the automation slots and "bypass".
struct AutomatedIds {
    vst::ParamID slots[kAutomatedSlots] = {};
    vst::ParamID bypass = 0;
};

AutomatedIds automatedIds(juce::AudioPluginInstance& p) {
    AutomatedIds ids;
    const auto idOf = [](juce::AudioProcessorParameter* param) {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(param);
        return hosted ? static_cast<vst::ParamID>(hosted->getParameterID().getLargeIntValue()) : 0u;
    };
    for (int slot = 0; slot < kAutomatedSlots; ++slot) ids.slots[slot] = idOf(p.getParameters()[slot]);
    if (p.getBypassParameter()) ids.bypass = idOf(p.getBypassParameter());
    return ids;
}

// The probe has to see the plug-in, or a count of none below proves nothing:
// on a probed thread, a state set builds a graph (planning its FFTs) under the
// plug-in's build lock, and reading the state back allocates its text. The
// kernel's accounts have to see a write and a sleep there too.
void checkTheProbeSeesThePlugin(vst::IComponent& component, const Bundle& bundle) {
    StateStream stream(1 << 20);
    stream.assign(bundle.fftState);
    tstest::ProbedCosts seen;
    bool restored = false;
    KernelCounts before, after;
    std::thread([&] {
        tstest::resetProbedCosts();
        {
            tstest::ProbeScope probe;
            restored = component.setState(&stream) == Steinberg::kResultTrue;
            stream.clear();
            component.getState(&stream);
        }
        seen = tstest::probedCosts();
        before = kernelCounts(currentThreadId());
        std::printf("     (a write and a sleep on the probed thread)\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        after = kernelCounts(currentThreadId());
    }).join();
    check(restored && stream.written() > bundle.fftState.size(), "a state set and read back on the probed thread");
    check(seen[ProbedCall::kNew] > 0 && seen[ProbedCall::kDelete] > 0 && seen[ProbedCall::kMalloc] > 0 &&
              seen[ProbedCall::kLock] > 0 && seen.fftw > 0,
          "the probe sees the plug-in's new, delete, malloc, locks and FFT plans: " + seen.text());
    check(before.readable() && after.writes > before.writes && after.blocked > before.blocked,
          "the kernel's accounts of the probed thread see a write and a sleep: " + kernelText(before, after));
}

struct Run {
    double rate;
    int block;
    bool everyInput;
    const std::string* first;
    const std::string* next;
};

std::string runName(const Run& run) {
    return std::to_string(int(run.rate)) + " Hz, blocks of " + std::to_string(run.block) +
           (run.everyInput ? ", every input on" : "");
}

// Renders on a thread of its own until the main thread has set the next
// state and the crossfade to it has ended; the probe counts process() only.
class AudioThread {
public:
    AudioThread(vst::IAudioProcessor& audioProcessor, BusBuffers& in, BusBuffers& out, const Run& run,
                const AutomatedIds& ids, bool instrument)
        : audio(audioProcessor), inputs(in), outputs(out), run(run), ids(ids), instrument(instrument) {
        std::mt19937 random(17);
        std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
        for (float& x : noise) x = unit(random);
        plannedBlocks = std::max(12, int(std::ceil(kRunSeconds * run.rate / run.block)));
        thread = std::thread([this] { render(); });
        while (tid.load() == 0) std::this_thread::yield();
    }
    ~AudioThread() {
        measured.store(true);
        thread.join();
    }

    long threadId() const { return tid.load(); }
    void go() { started.store(true); }
    int blocksRendered() const { return rendered.load(); }
    int planned() const { return plannedBlocks; }
    void stateWasSet() { stateSet.store(true); }
    bool finished() const { return done.load(); }
    int stateSetAtBlock() const { return setAt; }
    float peak() const { return outputPeak; }

private:
    void render() {
        flushParameters();
        tid.store(currentThreadId());
        spinUntil(started);
        vst::ProcessContext context{};
        context.state = vst::ProcessContext::kPlaying | vst::ProcessContext::kTempoValid;
        context.sampleRate = run.rate;
        context.tempo = 120.0;
        vst::ProcessData data;
        data.processMode = vst::kRealtime;
        data.symbolicSampleSize = vst::kSample32;
        data.numSamples = run.block;
        data.numInputs = inputs.count();
        data.inputs = inputs.data();
        data.numOutputs = outputs.count();
        data.outputs = outputs.data();
        data.inputParameterChanges = &changes;
        data.outputParameterChanges = &changesOut;
        data.inputEvents = instrument ? &events : nullptr;
        data.outputEvents = instrument ? &eventsOut : nullptr;
        data.processContext = &context;

        const int fadeBlocks = std::max(3, (2 * kFadeSamples + run.block - 1) / run.block);
        for (int b = 0;; ++b) {
            const int64 at = context.projectTimeSamples;
            inputs.fill(noise, static_cast<size_t>(at), run.block);
            automate(b, double(at) / run.rate);
            if (instrument) playNotes(at);
            {
                tstest::ProbeScope probe;
                audio.process(data);
            }
            outputPeak = std::max(outputPeak, outputs.peak(run.block));
            context.projectTimeSamples += run.block;
            events.clear();
            eventsOut.clear();
            changes.clear();
            changesOut.clear();
            rendered.store(b + 1);
            if (setAt < 0 && stateSet.load()) setAt = b;
            if (b + 1 >= plannedBlocks && setAt >= 0 && b - setAt >= fadeBlocks) break;
        }
        done.store(true);
        spinUntil(measured);
    }

    // Moves the automated slots without audio, as hosts flush parameters.
    void flushParameters() {
        for (const vst::ParamID id : ids.slots) changes.add(id, 0.01);
        vst::ProcessData data;
        data.inputParameterChanges = &changes;
        audio.process(data);
        changes.clear();
    }

    // Slots 1 and 2 swing through their range; "bypass" is on for a tenth of the run.
    void automate(int b, double seconds) {
        for (int slot = 0; slot < kAutomatedSlots; ++slot)
            changes.add(ids.slots[slot], 0.5 + 0.45 * std::sin(2.0 * M_PI * (seconds / 0.7 + 0.3 * slot)));
        const bool bypassed = b * 10 / plannedBlocks == 5;
        if (ids.bypass) changes.add(ids.bypass, bypassed ? 1.0 : 0.0);
    }

    // A chord from the start; every 50 ms a new note, and the oldest of four lets go.
    void playNotes(int64 at) {
        static constexpr int16_t kPitches[] = {48, 55, 60, 64, 67, 71, 74, 79};
        const int64 every = int64(0.05 * run.rate);
        const int64 first = at == 0 ? 0 : (at + every - 1) / every, last = (at + run.block - 1) / every;
        for (int64 k = first; k <= last; ++k) {
            const int32 offset = static_cast<int32>(k * every - at);
            if (k == 0) {
                for (int i = 0; i < 3; ++i) noteEvent(true, kPitches[i], offset);
                continue;
            }
            noteEvent(true, kPitches[(k + 2) % 8], offset);
            if (k >= 2) noteEvent(false, kPitches[(k - 2) % 8], offset);
        }
    }

    void noteEvent(bool on, int16_t pitch, int32 offset) {
        vst::Event e{};
        e.busIndex = 0;
        e.sampleOffset = offset;
        if (on) {
            e.type = vst::Event::kNoteOnEvent;
            e.noteOn = {0, pitch, 0.0f, 0.8f, 0, -1};
        } else {
            e.type = vst::Event::kNoteOffEvent;
            e.noteOff = {0, pitch, 0.0f, -1, 0.0f};
        }
        events.addEvent(e);
    }

    static void spinUntil(const std::atomic<bool>& flag) {
        while (!flag.load()) __builtin_ia32_pause();
    }

    vst::IAudioProcessor& audio;
    BusBuffers& inputs;
    BusBuffers& outputs;
    const Run run;
    const AutomatedIds ids;
    const bool instrument;
    std::vector<float> noise = std::vector<float>(1 << 16);
    EventList events, eventsOut;
    ParameterChanges changes, changesOut;
    int plannedBlocks = 0;
    int setAt = -1;
    float outputPeak = 0.0f;
    std::atomic<long> tid{0};
    std::atomic<int> rendered{0};
    std::atomic<bool> started{false}, stateSet{false}, done{false}, measured{false};
    std::thread thread;
};

// The inputs on by default, or every input bus on (stereo).
juce::AudioProcessor::BusesLayout layoutFor(juce::AudioPluginInstance& p, bool everyInput) {
    juce::AudioProcessor::BusesLayout layout = p.getBusesLayout();
    for (int bus = 0; bus < layout.inputBuses.size(); ++bus)
        layout.inputBuses.getReference(bus) = everyInput || p.getBus(true, bus)->isEnabledByDefault()
                                                  ? juce::AudioChannelSet::stereo()
                                                  : juce::AudioChannelSet::disabled();
    return layout;
}

void checkRun(juce::AudioPluginInstance& p, vst::IComponent& component, vst::IAudioProcessor& audio,
              const Bundle& bundle, const Run& run) {
    p.releaseResources();
    const bool laidOut = p.setBusesLayout(layoutFor(p, run.everyInput));
    p.setRateAndBufferSizeDetails(run.rate, run.block);
    p.prepareToPlay(run.rate, run.block);
    StateStream state(1 << 20);
    state.assign(*run.first);
    const bool firstSet = component.setState(&state) == Steinberg::kResultTrue;

    BusBuffers inputs(component, audio, vst::kInput), outputs(component, audio, vst::kOutput);
    tstest::resetProbedCosts();
    AudioThread audioThread(audio, inputs, outputs, run, automatedIds(p), bundle.instrument);
    const KernelCounts before = kernelCounts(audioThread.threadId());
    audioThread.go();
    while (audioThread.blocksRendered() < audioThread.planned() / 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.assign(*run.next);
    const bool nextSet = component.setState(&state) == Steinberg::kResultTrue;
    audioThread.stateWasSet();
    while (!audioThread.finished()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const KernelCounts after = kernelCounts(audioThread.threadId());
    const tstest::ProbedCosts costs = tstest::probedCosts();

    const std::string kernel = kernelText(before, after);
    const bool clean = costs.unexpected() == 0 && before.readable() && after.readable() && kernel == "none";
    // Silence throughout would mean nothing played, and prove little.
    const bool audible = audioThread.peak() > 1e-3f;
    check(laidOut && firstSet && nextSet && audible && clean,
          runName(run) + ": " + std::to_string(audioThread.blocksRendered()) + " blocks, peak " +
              std::to_string(audioThread.peak()) + ", the next state set at block " +
              std::to_string(audioThread.stateSetAtBlock()) + "; calls: " + costs.text() + "; kernel: " + kernel);
    if (costs.unexpected() > 0) std::printf("%s", tstest::firstProbedCallers().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 3 ? argv[1] : "";
    if (kind != "instrument" && kind != "effect") {
        std::fprintf(stderr, "usage: %s instrument|effect <bundle.vst3>\n", argv[0]);
        return 2;
    }
    // Unbuffered, so whatever the plug-in prints on the audio thread is a
    // write the kernel counts there at once.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const Bundle bundle = kind == "effect" ? effectBundle() : instrumentBundle();
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(argv[2]));
    check(found.size() == 1, "one plug-in in the bundle");
    if (found.isEmpty()) return 1;
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> p = format.createInstanceFromDescription(*found[0], 48000.0, 512, error);
    check(p != nullptr, "instance created " + error.toStdString());
    if (!p) return 1;
    vst::IComponent* component = componentOf(*p);
    vst::IAudioProcessor* audio = nullptr;
    if (component) component->queryInterface(vst::IAudioProcessor_iid, reinterpret_cast<void**>(&audio));
    check(component && audio, "the bundle's VST3 component and audio processor");
    if (!component || !audio) return 1;

    const auto& params = p->getParameters();
    check(params.size() > kAutomatedSlots && params[0]->getName(16) == "P1" && params[1]->getName(16) == "P2" &&
              p->getBypassParameter() && p->getBypassParameter()->getName(16) == "Bypass",
          "the host automates slots P1 and P2 and \"Bypass\"");
    const std::vector<tstest::CodeRange> lockSites = frameworkLockSites();
    check(lockSites.size() >= 2, "the framework's lock sites in the bundle: " + std::to_string(lockSites.size()));
    tstest::setKnownLockSites(lockSites);
    p->prepareToPlay(48000.0, 512);
    checkTheProbeSeesThePlugin(*component, bundle);
    int runs = 0;
    for (const double rate : kRates)
        for (const int block : kBlockSizes) {
            checkRun(*p, *component, *audio, bundle,
                     {rate, block, runs % 2 == 1, &bundle.states[runs % 3], &bundle.states[(runs + 1) % 3]});
            ++runs;
        }
    p->releaseResources();
    audio->release();
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
