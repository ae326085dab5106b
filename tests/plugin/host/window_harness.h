#pragma once
// What both plug-ins' window checks share: a plug-in window opened on an X
// display (CI runs the checks under xvfb-run) with the bundle's web view
// helper and the test page (tests/webview/page), the message loop, the
// page's report, the screenshot and the process and descriptor counts.
//
// Usage of each check: <program> <helper program> <page folder> <screenshot.png>;
// a plug-in library in place of the folder opens the page its bundle carries.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/plugin_base.h"
#include "plugin/tshost_editor.h"
#include "plugin/webview_helper_kit.h"
#include "message_pump.h"

namespace tstest::window {

using Clock = std::chrono::steady_clock;

// The program's arguments.
struct Arguments {
    juce::File helper;
    std::string page;
    std::string screenshotPath;
};

// Reads the arguments and readies Xlib for the threads of the framework;
// false (usage printed) without them. Call before the framework starts.
bool setUp(int argc, char** argv, Arguments& arguments);

// Prints the check; a failed one makes finish() answer 1.
void check(bool ok, const std::string& what);
int finish();

// Runs the message loop for `ms` (pumpUntil: until a condition).
void pumpFor(int ms);

// True when an X window below `parent` belongs to the process `pid` (by its
// _NET_WM_PID), or, with pid 0, to any process but this one: another
// program's window is embedded there.
bool holdsWindowOf(unsigned long parent, int pid);

int openDescriptors();

struct Child {
    int pid;
    char state;  // as /proc shows it: 'Z' for a zombie
};
// Processes whose parent is this one and whose name is `name` (as the kernel
// keeps it, cut to 15 characters), zombies included.
std::vector<Child> childrenNamed(const std::string& name);
// Helper processes whose parent is this one (zombies included). The framework
// starts short-lived programs of its own (gsettings), which are not counted.
std::vector<int> helperProcesses();
double residentMb(int pid);

// Everything the process, and the helpers it starts meanwhile, write to
// stderr from construction to finish(): fd 2 points at a temporary file.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    // Points fd 2 back and answers what was written.
    std::string finish();

private:
    std::FILE* file = nullptr;
    int saved = -1;
};

// One open window: the plug-in's editor in a desktop window (or inside a
// host's native window, when given one), with the kit it made and the time
// the page first called a function.
struct Session {
    Session(tshost::TshostPluginBase& p, const juce::File& helper, const std::string& page,
            void* hostWindow = nullptr);
    double msTo(Clock::time_point t) const { return std::chrono::duration<double, std::milli>(t - opened).count(); }

    tshost::TshostPluginBase& processor;
    std::unique_ptr<tshost::TshostEditor> editor;
    tshost::HelperKit* kit = nullptr;
    Clock::time_point opened;
    Clock::time_point firstCall{};
};

// Waits for the web view and for the page's report (the test page saves its
// answers as the page state, read through `uiState`), prints and parses it.
nlohmann::json pageReport(Session& s, const std::function<std::string()>& uiState);

// Keeps a screenshot of the window and checks it shows the page, which
// paints itself red when it has reported.
void checkWindowShowsPage(Session& s, const std::string& screenshotPath);

// After a window closed: no helper process left; prints the memory figure.
void checkWindowClosed();

// 20 reopenings, a helper killed mid-session and a missing helper
// program: no process or descriptor left behind, the failure notice instead
// of a crash; prints the start-up figures.
void checkWindowLifecycle(tshost::TshostPluginBase& processor, const Arguments& arguments);

// A host that destroys its own window, the editor's parent, before the
// editor (while the page loads, and with the page shown): the helper's window
// goes with it, and the helper leaves without a word on stderr, so the
// window turns to the failure notice until the host deletes the editor; no
// helper is left.
void checkHostWindowDestroyedFirst(tshost::TshostPluginBase& processor, const Arguments& arguments);

}  // namespace tstest::window
