// Loads a built bundle again and again through JUCE's VST3 hosting on an X
// display, opens and closes its window each time, and checks that no
// gsettings child of this process is left, running or a zombie. JUCE reads
// the desktop's settings by starting /usr/bin/gsettings whenever it sets up
// its desktop (in the bundle: once per load, when the window first shows), and
// gives it 200 ms; slow_gsettings.sh makes the program slower than that for
// this process alone, and logs each start.
//
// JUCE asks for the desktop's scale only where a window manager announces a
// work area, as desktops do: this program announces one on the root window.
//
// Usage: settings_program_check <bundle.vst3> <loads> <log of gsettings starts>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/host/window_harness.h"

// Last: Xlib defines macros (Bool, None, Status) that would rename JUCE's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace tstest::window;

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The whole screen as the work area, as a window manager sets _NET_WORKAREA.
// The property lives as long as the display's server does, which xvfb-run
// resets when its last client leaves: keep the connection until the end.
void announceWorkArea(Display* display) {
    const Window root = DefaultRootWindow(display);
    const long area[4] = {0, 0, DisplayWidth(display, DefaultScreen(display)),
                          DisplayHeight(display, DefaultScreen(display))};
    XChangeProperty(display, root, XInternAtom(display, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    XSync(display, False);
}

int linesIn(const char* path) {
    std::ifstream file(path);
    int lines = 0;
    for (std::string line; std::getline(file, line);) ++lines;
    return lines;
}

std::string describe(const std::vector<Child>& children) {
    int zombies = 0;
    for (const Child& child : children) zombies += child.state == 'Z' ? 1 : 0;
    return std::to_string(children.size()) + " left, " + std::to_string(zombies) + " of them zombies";
}

}  // namespace

int main(int argc, char** argv) {
    const int loads = argc >= 4 ? std::atoi(argv[2]) : 0;
    if (loads <= 0) {
        std::fprintf(stderr, "usage: %s <bundle.vst3> <loads> <log of gsettings starts>\n", argv[0]);
        return 2;
    }
    const char* startLog = argv[3];
    // As a host's toolkit does: an X error on a window already gone does not end the process.
    XSetErrorHandler(ignoreXError);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    announceWorkArea(display);
    {
        const juce::ScopedJuceInitialiser_GUI gui;
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, juce::String::fromUTF8(argv[1]));
        check(found.size() == 1, std::string("one plug-in in ") + argv[1]);
        for (int load = 1; load <= loads && found.size() == 1; ++load) {
            juce::String error;
            std::unique_ptr<juce::AudioPluginInstance> instance =
                format.createInstanceFromDescription(*found[0], 48000.0, 256, error);
            std::unique_ptr<juce::AudioProcessorEditor> window(instance ? instance->createEditorIfNeeded() : nullptr);
            if (!window) {
                check(false, "load " + std::to_string(load) + " opens a window");
                break;
            }
            window->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
            window->setVisible(true);
            pumpFor(100);
            window.reset();
            instance.reset();
            pumpFor(20);
            std::printf("after load %d: gsettings started %d times, %s\n", load, linesIn(startLog),
                        describe(childrenNamed("gsettings")).c_str());
            std::fflush(stdout);
        }
    }
    XCloseDisplay(display);

    const int started = linesIn(startLog);
    check(started >= loads, "the slow gsettings was started at every load (" + std::to_string(started) + " times)");
    const std::vector<Child> left = childrenNamed("gsettings");
    check(left.empty(), "no gsettings child is left (" + describe(left) + ")");
    return finish();
}
