// Opens and closes a built bundle's window over and over the way a host does
// (JUCE's own VST3 hosting, on an X display), while the host moves the
// plug-in's parameters and renders on an audio thread, and, with "texts",
// asks for parameter texts from another thread as well. Each window stays
// open for a random time (closed before, during or after the web view's
// start), is resized just before it closes (its embedded window then has a
// resize of its own on the way), and every 20 windows the host loads the
// plug-in anew. Everything runs on one core, where the host's and the
// plug-in's threads interleave. A crash ends the program; the count of
// windows opened so far is printed every 10 cycles.
//
// Run it with glibc's tunables glibc.malloc.tcache_count=0 and
// glibc.malloc.perturb set (as CTest does): freed memory is then overwritten,
// so code that reads through a freed object's pointers faults at once instead
// of running on with stale values.
//
// Usage: window_stress_check <bundle.vst3> <cycles> [texts]

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/host/message_pump.h"
#include "plugin/host/window_harness.h"

// Last: Xlib defines macros (Bool, None, Status) that would rename JUCE's names.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr auto kBlockTime = std::chrono::microseconds(int(kBlock * 1e6 / kRate));
constexpr int kCyclesPerInstance = 20;
constexpr int kLongestStartMs = 20000;

// The process and every thread and program it starts from now on share one core: the first it may use.
bool pinToOneCore() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
        std::printf("pinned to core %d\n", cpu);
        std::fflush(stdout);
        return true;
    }
    return false;
}

// A thread that runs `step` until stopped. A step may wait for the message
// thread (a parameter's text takes the MessageManagerLock), so the loop is
// stopped while the message thread runs.
class Loop {
public:
    explicit Loop(std::function<void()> step)
        : thread([this, s = std::move(step)] {
              while (!stopping) s();
              finished = true;
          }) {}
    ~Loop() {
        stopping = true;
        tstest::pumpUntil([this] { return finished.load(); }, 10000);
        thread.join();
    }

private:
    std::atomic<bool> stopping{false}, finished{false};
    std::thread thread;
};

// One loaded plug-in with its audio thread and, when asked, its text thread.
class Plugin {
public:
    Plugin(juce::VST3PluginFormat& format, const juce::PluginDescription& description, bool texts) {
        juce::String error;
        instance = format.createInstanceFromDescription(description, kRate, kBlock, error);
        if (!instance) {
            std::fprintf(stderr, "cannot load the plug-in: %s\n", error.toRawUTF8());
            return;
        }
        instance->enableAllBuses();
        instance->prepareToPlay(kRate, kBlock);
        parameters = instance->getParameters();
        // Four channels hold either bundle's buses (the effect's input, sidechain and output).
        audio = std::make_unique<Loop>(
            [this, buffer = juce::AudioBuffer<float>(4, kBlock), midi = juce::MidiBuffer()]() mutable {
                buffer.clear();
                instance->processBlock(buffer, midi);
                std::this_thread::sleep_for(kBlockTime);  // about as often as a sound card asks
            });
        if (texts && !parameters.isEmpty())
            textReader = std::make_unique<Loop>(
                [this, random = std::mt19937(7)]() mutable { pick(random)->getText(unitValue(random), 64); });
    }

    ~Plugin() {
        textReader.reset();
        audio.reset();
        if (instance) instance->releaseResources();
    }

    explicit operator bool() const { return instance != nullptr; }

    // Moves a few parameters to random values, as automation does.
    void storm(std::mt19937& random) {
        for (int i = 0; i < 8 && !parameters.isEmpty(); ++i)
            pick(random)->setValueNotifyingHost(unitValue(random));
    }

    juce::AudioProcessorEditor* openWindow() {
        auto* editor = instance->createEditorIfNeeded();
        if (editor) {
            editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
            editor->setTopLeftPosition(0, 0);
            editor->setVisible(true);
        }
        return editor;
    }

private:
    juce::AudioProcessorParameter* pick(std::mt19937& random) const {
        return parameters[int(random() % unsigned(parameters.size()))];
    }
    static float unitValue(std::mt19937& random) { return float(random() % 1000) / 999.0f; }

    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::Array<juce::AudioProcessorParameter*> parameters;
    std::unique_ptr<Loop> audio, textReader;
};

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The window being opened or closed, for the report of a crash.
std::atomic<int> currentWindow{0};

void reportCrash(int signal) {
    char text[96];
    const int n = std::snprintf(text, sizeof text, "crashed (signal %d) in window %d\n", signal, currentWindow.load());
    if (n > 0) (void)!write(STDERR_FILENO, text, size_t(n));
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc >= 3 ? std::atoi(argv[2]) : 0;
    const bool texts = argc >= 4 && juce::String(argv[3]) == "texts";
    if (cycles <= 0) {
        std::fprintf(stderr, "usage: %s <bundle.vst3> <cycles> [texts]\n", argv[0]);
        return 2;
    }
    if (!pinToOneCore()) return 2;
    // glibc read its tunables when this process started; the web view helpers it starts run as usual.
    unsetenv("GLIBC_TUNABLES");
    // As a host's toolkit does: an X error on a window already gone does not end the process.
    XSetErrorHandler(ignoreXError);
    for (const int signal : {SIGSEGV, SIGBUS, SIGABRT}) std::signal(signal, reportCrash);
    const juce::ScopedJuceInitialiser_GUI gui;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(argv[1]));
    if (found.size() != 1) {
        std::fprintf(stderr, "no plug-in in %s\n", argv[1]);
        return 1;
    }

    std::mt19937 random(1234);
    std::unique_ptr<Plugin> plugin;
    int embeddedWindows = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        currentWindow = cycle + 1;
        if (cycle % kCyclesPerInstance == 0) {
            plugin.reset();
            plugin = std::make_unique<Plugin>(format, *found[0], texts);
            if (!*plugin) return 1;
        }
        std::unique_ptr<juce::AudioProcessorEditor> window(plugin->openWindow());
        if (!window) {
            std::fprintf(stderr, "no window %d\n", cycle + 1);
            return 1;
        }
        // Most windows close once the web view's window is embedded (in a
        // random moment of the page's start), the others at any moment.
        const auto peer = reinterpret_cast<unsigned long>(window->getPeer()->getNativeHandle());
        const bool waitForThePage = random() % 4 != 0;
        auto lookedAt = Clock::now();
        const bool embedded =
            waitForThePage && tstest::pumpUntil(
                                  [&] {
                                      plugin->storm(random);
                                      if (Clock::now() - lookedAt < std::chrono::milliseconds(20)) return false;
                                      lookedAt = Clock::now();
                                      return tstest::window::holdsWindowOf(peer, 0);
                                  },
                                  kLongestStartMs);
        embeddedWindows += embedded ? 1 : 0;
        const auto closeAt = Clock::now() + std::chrono::milliseconds(random() % (embedded ? 300 : 1000));
        tstest::pumpUntil(
            [&] {
                plugin->storm(random);
                return Clock::now() > closeAt;
            },
            1000);
        // Closed a few turns of the message loop after a resize, while the
        // embedded windows' answers to it may still be on their way.
        window->setSize(600 + int(random() % 400), 400 + int(random() % 300));
        for (int turns = int(random() % 8); turns > 0; --turns) {
            juce::dispatchNextMessageOnSystemQueue(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        window.reset();
        tstest::window::pumpFor(5);
        if ((cycle + 1) % 10 == 0) {
            std::printf("%d windows opened and closed (%d with the web view's window embedded)\n", cycle + 1,
                        embeddedWindows);
            std::fflush(stdout);
        }
    }
    plugin.reset();
    std::printf("%d windows opened and closed (%d with the web view's window embedded)%s without a crash\n", cycles,
                embeddedWindows, texts ? ", parameter texts read meanwhile," : "");
    return 0;
}
