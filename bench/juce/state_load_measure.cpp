// What restoring a saved state costs a host: the built instrument (or effect)
// bundle loaded through JUCE's VST3 hosting, a fresh instance given the state
// and prepared, and its first note rendered. Prints, for each step (the
// prepares before the restore, the restore, each prepare after it, the first
// note), its wall time, the memory (resident set) held after it and the peak
// during it.
//
// Usage:
//   state_load_measure <bundle.vst3> --state <file>      the plug-in's state text (JSON) from a file
//   state_load_measure <bundle.vst3> --op <key> [--count N] [--map <param>:<lo>:<hi>]
//                                    N nodes (default 8) of one op at its defaults,
//                                    chained, as the voice graph of an instrument state
//                                    (the graph of an effect state); --map drives
//                                    each node's <param> over lo..hi by a slot of its own
// Options: --rate <Hz> (48000), --block <samples> (256),
//          --prepares-before <n> (0) and --prepares-after <n> (1): how often
//          the host prepares (a reset: deactivate, then prepare) before and
//          after it restores (a host that opens a project restores first; some
//          prepare again, or prepare first). A restore builds an engine only
//          once the instance has been prepared.
//
// A measurement, not a test: the figures depend on the machine. Run each case
// in a fresh process, so that no case inherits another's heap.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/host/host_container.h"
#include "runtime/op_interface.h"

namespace {

// One parameter of every chained node, each driven over lo..hi by its own slot.
struct SlotMap {
    std::string param;
    double lo = 0.0, hi = 0.0;
};

bool parseMap(const std::string& text, SlotMap& map) {
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    map.param = text.substr(0, colon);
    const char* lo = text.c_str() + colon + 1;
    char* end = nullptr;
    map.lo = std::strtod(lo, &end);
    if (end == lo || *end != ':') return false;
    const char* hi = end + 1;
    map.hi = std::strtod(hi, &end);
    return end != hi && *end == '\0';
}

struct Options {
    std::string bundle, stateFile, op;
    std::optional<SlotMap> map;
    int count = 8;
    double rate = 48000.0;
    int block = 256;
    int preparesBefore = 0, preparesAfter = 1;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 4) return false;
    o.bundle = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--state" && hasValue) o.stateFile = argv[++i];
        else if (arg == "--op" && hasValue) o.op = argv[++i];
        else if (arg == "--count" && hasValue) o.count = std::atoi(argv[++i]);
        else if (arg == "--map" && hasValue) {
            if (!parseMap(argv[++i], o.map.emplace())) return false;
        }
        else if (arg == "--rate" && hasValue) o.rate = std::atof(argv[++i]);
        else if (arg == "--block" && hasValue) o.block = std::atoi(argv[++i]);
        else if (arg == "--prepares-before" && hasValue) o.preparesBefore = std::atoi(argv[++i]);
        else if (arg == "--prepares-after" && hasValue) o.preparesAfter = std::atoi(argv[++i]);
        else return false;
    }
    return (o.stateFile.empty() != o.op.empty()) && (!o.map || !o.op.empty()) && o.count > 0 && o.rate > 0.0 &&
           o.block > 0 && o.preparesBefore >= 0 && o.preparesAfter >= 0 && o.preparesBefore + o.preparesAfter > 0;
}

// A voice graph of `count` nodes of one op, each reading the previous node's
// first output on its first input; every output port has a buffer of its own.
// Empty when the library has no such op.
std::string chainedVoiceGraph(const std::string& key, int count) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* op = registry.find(key);
    if (!op) return {};
    std::ostringstream nodes;
    int buffers = 1;  // buffer 0 stays silent: the first node's input
    int previous = 0;
    for (int n = 0; n < count; ++n) {
        nodes << (n ? "," : "") << R"({"id":"n)" << n << R"(","op":")" << key << R"(","inputs":[)";
        if (!op->inPorts.empty())
            nodes << R"({"port":")" << op->inPorts.front() << R"(","sources":[{"bufferIdx":)" << previous << "}]}";
        nodes << R"(],"outputs":[)";
        for (std::size_t p = 0; p < op->outPorts.size(); ++p)
            nodes << (p ? "," : "") << R"({"port":")" << op->outPorts[p] << R"(","bufferIdx":)" << buffers + p << "}";
        nodes << R"(],"params":{}})";
        previous = buffers;
        buffers += static_cast<int>(op->outPorts.size());
    }
    std::ostringstream pool;
    for (int b = 0; b < buffers; ++b) pool << (b ? ",0" : "0");
    return R"({"buffers":[)" + pool.str() + R"(],"nodes":[)" + nodes.str() +
           R"(],"terminals":{"outputs":[{"sources":[{"bufferIdx":)" + std::to_string(previous) +
           R"(}]}]},"instrument":{}})";
}

// The automation map text: slot n drives `param` of node "n<n>".
std::string slotMapText(const SlotMap& map, int count) {
    std::ostringstream text;
    text << "[";
    for (int n = 0; n < count; ++n)
        text << (n ? "," : "") << R"({"slot":)" << n << R"(,"targets":[{"node":"n)" << n << R"(","param":")"
             << map.param << R"(","lo":)" << map.lo << R"(,"hi":)" << map.hi << "}]}";
    text << "]";
    return text.str();
}

// Resident and peak resident set of this process, in MB.
struct Memory {
    double residentMb = 0.0, peakMb = 0.0;
};

Memory memoryNow() {
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.residentMb = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) m.peakMb = std::atof(line.c_str() + 6) / 1024.0;
    }
    return m;
}

// Starts the peak resident set afresh from what is resident now (Linux 4.0 on);
// false where the kernel does not allow it (the peak is then the process's).
bool restartPeak() {
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return static_cast<bool>(clearRefs);
}

// Times one step of the host and prints it with the memory held after it and
// the peak during it.
template <class Step>
void measure(const char* what, Step&& step) {
    const bool ownPeak = restartPeak();
    const Memory before = memoryNow();
    const auto start = std::chrono::steady_clock::now();
    step();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Memory after = memoryNow();
    std::printf("%-28s %8.3f s   held %+8.1f MB (%.1f MB), peak %+8.1f MB%s\n", what, seconds,
                after.residentMb - before.residentMb, after.residentMb, after.peakMb - before.residentMb,
                ownPeak ? "" : " (of the process)");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s <bundle.vst3> (--state <file> | --op <key> [--count N] [--map param:lo:hi]) "
                     "[--rate Hz] [--block n] [--prepares-before n] [--prepares-after n]\n",
                     argv[0]);
        return 2;
    }
    std::string state;
    if (!o.stateFile.empty()) {
        std::ifstream file(o.stateFile, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", o.stateFile.c_str());
            return 1;
        }
        state.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
        const std::string graph = chainedVoiceGraph(o.op, o.count);
        if (graph.empty()) {
            std::fprintf(stderr, "no op \"%s\" in the library\n", o.op.c_str());
            return 1;
        }
        state = R"({"v":1,"pcof":)" + graph;
        if (o.map) state += R"(,"autoMap":)" + slotMapText(*o.map, o.count);
        state += "}";
    }
    const juce::MemoryBlock saved = tstest::hostState(state);

    const juce::ScopedJuceInitialiser_GUI juceRunning;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(o.bundle.c_str()));
    if (found.isEmpty()) {
        std::fprintf(stderr, "no plug-in in %s\n", o.bundle.c_str());
        return 1;
    }
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> p = format.createInstanceFromDescription(*found[0], o.rate, o.block, error);
    if (!p) {
        std::fprintf(stderr, "no instance: %s\n", error.toRawUTF8());
        return 1;
    }
    p->setRateAndBufferSizeDetails(o.rate, o.block);

    std::printf("state: %zu bytes (%s%s)\n", state.size(),
                o.op.empty() ? o.stateFile.c_str() : (std::to_string(o.count) + " x \"" + o.op + "\"").c_str(),
                o.map ? (", \"" + o.map->param + "\" of each mapped by a slot of its own").c_str() : "");
    std::printf("rate %.0f Hz, block %d\n", o.rate, o.block);
    const Memory start = memoryNow();
    // JUCE's hosting skips a prepare of an active instance at the same rate
    // and block size: the host deactivates it first, as at a reset.
    const auto prepare = [&] {
        p->releaseResources();
        p->prepareToPlay(o.rate, o.block);
    };
    for (int i = 0; i < o.preparesBefore; ++i) measure("prepare before the restore", prepare);
    measure("state restore", [&] { p->setStateInformation(saved.getData(), static_cast<int>(saved.getSize())); });
    for (int i = 0; i < o.preparesAfter; ++i) measure("prepare after the restore", prepare);

    const int channels = std::max(p->getTotalNumInputChannels(), p->getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(channels, o.block);
    juce::MidiBuffer midi;
    buffer.clear();
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 0);
    measure("first note", [&] { p->processBlock(buffer, midi); });
    std::printf("memory added in all:         %8.1f MB\n", memoryNow().residentMb - start.residentMb);
    p->releaseResources();
    return 0;
}
