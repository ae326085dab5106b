// What restoring a saved state costs a host: the built instrument (or effect)
// bundle loaded through JUCE's VST3 hosting, a fresh instance given the state
// and prepared, and its first note rendered. Prints the wall time and the
// memory (resident set) the restore and the note added, and the peak.
//
// Usage:
//   state_load_measure <bundle.vst3> --state <file>      the plug-in's state text (JSON) from a file
//   state_load_measure <bundle.vst3> --op <key> [--count N]
//                                    N nodes (default 8) of one op at its defaults,
//                                    chained, as the voice graph of an instrument state
// Options: --rate <Hz> (48000), --block <samples> (256),
//          --prepares-before <n> (0) and --prepares-after <n> (1): how often
//          the host prepares before and after it restores (a host that opens
//          a project restores first; some prepare again, or prepare first).
//
// A measurement, not a test: the figures depend on the machine.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/host/host_container.h"
#include "runtime/op_interface.h"

namespace {

struct Options {
    std::string bundle, stateFile, op;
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
        else if (arg == "--rate" && hasValue) o.rate = std::atof(argv[++i]);
        else if (arg == "--block" && hasValue) o.block = std::atoi(argv[++i]);
        else if (arg == "--prepares-before" && hasValue) o.preparesBefore = std::atoi(argv[++i]);
        else if (arg == "--prepares-after" && hasValue) o.preparesAfter = std::atoi(argv[++i]);
        else return false;
    }
    return (o.stateFile.empty() != o.op.empty()) && o.count > 0 && o.rate > 0.0 && o.block > 0 &&
           o.preparesBefore >= 0 && o.preparesAfter >= 0 && o.preparesBefore + o.preparesAfter > 0;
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

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s <bundle.vst3> (--state <file> | --op <key> [--count N]) [--rate Hz] [--block n] "
                     "[--prepares-before n] [--prepares-after n]\n",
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
        state = R"({"v":1,"pcof":)" + graph + "}";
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

    const Memory before = memoryNow();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < o.preparesBefore; ++i) p->prepareToPlay(o.rate, o.block);
    p->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    for (int i = 0; i < o.preparesAfter; ++i) p->prepareToPlay(o.rate, o.block);
    const double restored = secondsSince(start);

    const int channels = std::max(p->getTotalNumInputChannels(), p->getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(channels, o.block);
    juce::MidiBuffer midi;
    buffer.clear();
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 0);
    p->processBlock(buffer, midi);
    const double total = secondsSince(start);
    const Memory after = memoryNow();

    std::printf("state: %zu bytes (%s)\n", state.size(),
                o.op.empty() ? o.stateFile.c_str() : (std::to_string(o.count) + " x \"" + o.op + "\"").c_str());
    std::printf("rate %.0f Hz, block %d, prepared %d time(s) before the restore and %d after\n", o.rate, o.block,
                o.preparesBefore, o.preparesAfter);
    std::printf("restore and prepare: %8.3f s\n", restored);
    std::printf("to the first note:   %8.3f s\n", total);
    std::printf("memory added:        %8.1f MB (resident %.1f -> %.1f MB, peak %.1f MB)\n",
                after.residentMb - before.residentMb, before.residentMb, after.residentMb, after.peakMb);
    p->releaseResources();
    return 0;
}
