/*
 * Opens a plug-in's editor in a real X window, runs the message loop until an expected state or a
 * time limit, and prints an ok or FAIL line for the outcome. A Session builds the editor with a
 * view factory that notes the helper kit and wraps the web view so that the page's first call is
 * timed. The checks then look from outside as well: at the X server's window tree and pixels, and
 * at /proc for processes and descriptors. Failures add up in one counter that finish() turns into
 * the exit code, so setUp() comes first and finish() last.
 */
#include "window_harness.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

// Last: Xlib defines macros (Bool, None, Status) that would rename our own names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace tstest::window {

namespace {

int failures = 0;

// Xlib's default handler ends the process on a protocol error, which a request to an already
// destroyed window is enough to cause. Xlib ignores the value returned here.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Sorts a copy, so the caller's order stays. With an even count it takes the upper of the two
// middle values: for 10 samples, index 5, the sixth smallest. No samples give 0.0, which happens
// when the first reopening already fails.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Passes everything through and notes when the page first calls a function.
struct FirstCallTimer : kelm::webview::IWebView {
    std::unique_ptr<kelm::webview::IWebView> inner;
    // Refers to the Session's own field, so the time can be read there without reaching into the
    // view.
    Clock::time_point& first;
    FirstCallTimer(std::unique_ptr<kelm::webview::IWebView> v, Clock::time_point& f) : inner(std::move(v)), first(f) {}
    bool isReady() const override { return inner->isReady(); }
    void loadHtml(const std::string& html) override { inner->loadHtml(html); }
    void evaluateJavascript(const std::string& s) override { inner->evaluateJavascript(s); }
    void bind(const std::string& name, kelm::webview::VoidHandler h) override {
        // The wrapper is captured by address and must outlive the calls the inner view makes. An
        // empty handler still counts as a call by the page.
        inner->bind(name, [this, h](const kelm::webview::Arguments& a) {
            mark();
            if (h) h(a);
        });
    }
    void bindWithResult(const std::string& name, kelm::webview::ResultHandler h) override {
        inner->bindWithResult(name, [this, h](const kelm::webview::Arguments& a) {
            mark();
            return h ? h(a) : std::string();
        });
    }
    void setBounds(int x, int y, int w, int h) override { inner->setBounds(x, y, w, h); }
    void attachToParent(void* parent) override { inner->attachToParent(parent); }
    void* getNativeHandle() const override { return inner->getNativeHandle(); }
    void mark() {
        // A default time point stands for "not called yet", the same value checkWindowLifecycle
        // waits to see replaced. Later calls leave the first time untouched.
        if (first == Clock::time_point{}) first = Clock::now();
    }
};

// The window's pixels as the X server shows them, embedded page included.
juce::Image screenshot(juce::Component& window) {
    // Window ids hold across the whole X server, so a separate connection can read a window that
    // JUCE created on its own.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    const auto handle = reinterpret_cast<Window>(window.getPeer()->getNativeHandle());
    // A null result leaves the image invalid, which shareOf() turns into 0 and so into a failed
    // check.
    XImage* x = XGetImage(display, handle, 0, 0, static_cast<unsigned>(window.getWidth()),
                          static_cast<unsigned>(window.getHeight()), AllPlanes, ZPixmap);
    juce::Image image;
    if (x) {
        image = juce::Image(juce::Image::RGB, window.getWidth(), window.getHeight(), true);
        for (int y = 0; y < window.getHeight(); ++y)
            for (int px = 0; px < window.getWidth(); ++px) {
                const unsigned long v = XGetPixel(x, px, y);
                // Takes the pixel as 8 bits each of red, green and blue from the top down:
                // 0xc03030 becomes 192, 48, 48. The casts drop whatever lies above each channel.
                image.setPixelAt(px, y, juce::Colour(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)));
            }
        XDestroyImage(x);
    }
    XCloseDisplay(display);
    return image;
}

// Share of pixels close to the colour.
double shareOf(const juce::Image& image, juce::Colour colour) {
    if (!image.isValid()) return 0.0;
    long near = 0;
    // Steps by two both ways, so a quarter of the pixels stands for the whole image.
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2) {
            const juce::Colour c = image.getPixelAt(x, y);
            // The three channel differences are added up. Against 192, 48, 48 a pixel of 200, 55,
            // 55 differs by 8 + 7 + 7 = 22 and counts, while 200, 56, 56 reaches 24 and does not.
            if (std::abs(c.getRed() - colour.getRed()) + std::abs(c.getGreen() - colour.getGreen()) +
                    std::abs(c.getBlue() - colour.getBlue()) < 24)
                ++near;
        }
    // The number of samples taken: an 800 by 600 image gives 400 * 300 = 120000.
    return double(near) / (double(image.getWidth() / 2) * double(image.getHeight() / 2));
}

}  // namespace

bool setUp(int argc, char** argv, Arguments& arguments) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <helper program> <page folder | plug-in library> <screenshot.png>\n", argv[0]);
        return false;
    }
    // The checks see what a user who did not ask for the log would see.
    unsetenv("TESSARO_LOG");
    // A plug-in library: the page is the one its bundle carries, found as the plug-in finds it.
    std::string page = argv[2];
    const juce::File library{juce::String(argv[2])};
    // A folder fails this test and is used as the page as given.
    if (library.existsAsFile()) {
        page = tshost::TshostEditor::bundleAssetRoot(library);
        check(!page.empty(), "the bundle carries a page: " + page);
        if (page.empty()) return false;
    }
    // Xlib requires this before its other calls when several threads use it, hence before the
    // framework opens its display.
    XInitThreads();
    // The handler belongs to the process, not to one connection, so it also covers the displays
    // opened by the functions below.
    XSetErrorHandler(ignoreXError);
    arguments = {juce::File{juce::String(argv[1])}, page, argv[3]};
    return true;
}

StderrCapture::StderrCapture() : file(std::tmpfile()) {
    // Text still buffered belongs to the time before the capture and has to go to the old
    // destination.
    std::fflush(stderr);
    saved = dup(STDERR_FILENO);
    // Redirecting the descriptor rather than the stream is what catches child processes, which
    // inherit fd 2. Without a temporary file, stderr stays where it was.
    if (file) dup2(fileno(file), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    // Puts fd 2 back if the caller has not done so. The file is closed afterwards because finish()
    // still reads from it.
    finish();
    if (file) std::fclose(file);
}

std::string StderrCapture::finish() {
    // `saved` doubles as the mark of a running capture: a second call, such as the destructor's,
    // finds -1 and answers an empty string.
    if (saved < 0) return {};
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    saved = -1;
    std::string text;
    if (!file) return text;
    // The writers shared this file's offset through the duplicated descriptor, so it stands at the
    // end of what they wrote.
    std::rewind(file);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    return text;
}

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    // Flushed line by line so that the results so far survive a crash in a later check.
    std::fflush(stdout);
    if (!ok) ++failures;
}

int finish() {
    std::printf("%s\n", failures ? "FAILED" : "all window checks passed");
    return failures ? 1 : 0;
}

void pumpFor(int ms) {
    // The condition stays false, so the time limit alone ends the loop.
    pumpUntil([] { return false; }, ms);
}

int openDescriptors() {
    int count = 0;
    // The count includes the entries "." and ".." and the descriptor opendir itself holds: with
    // only 0, 1 and 2 open the answer is 6. The surplus is the same each time, so compare two
    // counts rather than reading one as exact.
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++count;
        closedir(d);
    }
    return count;
}

std::vector<Child> childrenNamed(const std::string& name) {
    std::vector<Child> children;
    DIR* d = opendir("/proc");
    if (!d) return children;
    while (dirent* e = readdir(d)) {
        const int pid = std::atoi(e->d_name);
        // Entries that are not processes, such as "self", turn into 0 and are skipped.
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name stands in parentheses and may itself contain spaces or parentheses, so it runs
        // from the first '(' to the last ')'. From "42 (a) b) S 7" this takes the name "a) b", and
        // the scan after it reads state S and parent 7. A process that ended meanwhile leaves an
        // empty line, which is skipped.
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (line.compare(open + 1, close - open - 1, name) == 0 &&
            std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            children.push_back({pid, state});
    }
    closedir(d);
    return children;
}

std::vector<int> helperProcesses() {
    std::vector<int> pids;
    // The helper's name fits the kernel's 15 characters.
    for (const Child& child : childrenNamed(tshost::HelperKit::kProgramName)) pids.push_back(child.pid);
    return pids;
}

double residentMb(int pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long pages = 0, resident = 0;
    // The first field is read just to get to the second, the resident pages. 25600 pages of 4096
    // bytes make 100 MB; a process that is gone gives 0.
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

Session::Session(tshost::TshostPluginBase& p, const juce::File& helper, const std::string& page, void* hostWindow)
    : processor(p), opened(Clock::now()) {
    tshost::TshostEditor::Setup setup;
    setup.assetRoot = page;
    // The factory and the callback inside it keep `this`, so a Session must stay at its address
    // while its editor lives. `kit` is a plain pointer, null until the callback runs.
    setup.makeView = [this, helper](const std::string& root, std::function<void()> onClosed) {
        auto view = tshost::makeHelperWebView(helper, root, std::move(onClosed),
                                              [this](tshost::HelperKit& k) { kit = &k; });
        return std::unique_ptr<kelm::webview::IWebView>(new FirstCallTimer(std::move(view), firstCall));
    };
    editor = std::make_unique<tshost::TshostEditor>(processor, processor.editorPage(), setup);
    editor->setOpaque(true);
    // Inside a host's window the editor gets no decoration of its own; without one it becomes a
    // desktop window with a title bar.
    editor->addToDesktop(hostWindow ? 0 : juce::ComponentPeer::windowHasTitleBar, hostWindow);
    editor->setTopLeftPosition(0, 0);
    editor->setVisible(true);
}

nlohmann::json pageReport(Session& s, const std::function<std::string()>& uiState) {
    check(pumpUntil([&] { return s.editor->isWebViewReady(); }, 20000), "the web view becomes ready");
    // rfind with position 0 tests just the start of the text: a state that begins with "{" is
    // taken as the report.
    const bool reported = pumpUntil([&] { return uiState().rfind("{", 0) == 0; }, 60000);
    check(reported, "the test page reports its answers");
    const std::string text = uiState();
    std::printf("page report: %s\n", text.substr(0, 400).c_str());
    // Parsing without exceptions turns malformed text into a value that is not an object. The
    // checks below then fail, and the caller still receives an empty object to look things up in.
    const nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
    check(r.is_object() && r.value("error", std::string()).empty(), "the page saw no error");
    return r.is_object() ? r : nlohmann::json::object();
}

void checkWindowShowsPage(Session& s, const std::string& screenshotPath) {
    pumpFor(500);  // the page paints its last state
    const juce::Image shot = screenshot(*s.editor);
    juce::File out{juce::String(screenshotPath)};
    // A JUCE file stream adds to an existing file, so an earlier screenshot has to go first.
    out.deleteFile();
    if (shot.isValid()) {
        juce::FileOutputStream stream(out);
        juce::PNGImageFormat().writeImageToStream(shot, stream);
    }
    const double pageShare = shareOf(shot, juce::Colour(0xffc03030));
    // The message says when the failure notice was up, which helps explain a low share.
    check(pageShare > 0.5, "the window shows the page (" + std::to_string(int(pageShare * 100)) + "% page colour" +
                               (s.editor->hasTimedOut() ? ", behind the window's notice)" : ")"));
}

void checkWindowClosed() {
    pumpFor(200);
    std::printf("figure resident memory with the window closed: host %.1f MB\n", residentMb(getpid()));
    check(helperProcesses().empty(), "closing the window ends its helper");
}

void checkWindowLifecycle(tshost::TshostPluginBase& processor, const Arguments& arguments) {
    // ---- reopening: no helper and no descriptor left behind
    const int descriptorsBefore = openDescriptors();
    std::vector<double> toReady, toFirstCall;
    for (int i = 0; i < 20; ++i) {
        // Leaving the loop body destroys the Session, and that closes the window before the next
        // round opens one.
        Session s(processor, arguments.helper, arguments.page);
        // isReady flips when the helper's ready message is read; the editor's flag follows at its next tick.
        const bool ready = pumpUntil([&] { return s.editor->webViewHost()->isReady(); }, 20000);
        const Clock::time_point readyAt = Clock::now();
        // Short-circuiting keeps a failed step from waiting out the later limits as well.
        const bool called = ready && pumpUntil([&] { return s.firstCall != Clock::time_point{}; }, 20000) &&
                            pumpUntil([&] { return s.editor->isWebViewReady(); }, 2000);
        if (!called) {
            check(false, "reopened window " + std::to_string(i) + " becomes ready and is called");
            break;
        }
        // The first 10 of the 20 rounds supply the timing figures; the rest just add to the leak
        // check.
        if (i < 10) {
            toReady.push_back(s.msTo(readyAt));
            toFirstCall.push_back(s.msTo(s.firstCall));
        }
    }
    pumpFor(200);
    check(helperProcesses().empty(), "20 reopenings leave no helper process");
    check(openDescriptors() == descriptorsBefore,
          "20 reopenings leave no descriptor (" + std::to_string(descriptorsBefore) + " before, " +
              std::to_string(openDescriptors()) + " after)");
    std::printf("figure editor construction to isReady: median %.1f ms of %zu\n", median(toReady),
                toReady.size());
    std::printf("figure editor construction to the page's first call: median %.1f ms of %zu\n", median(toFirstCall),
                toFirstCall.size());

    // ---- a helper that dies mid-session
    {
        Session s(processor, arguments.helper, arguments.page);
        check(pumpUntil([&] { return s.editor->isWebViewReady(); }, 20000) && s.kit, "ready before the kill");
        // The kit is looked up again because check() reports a missing one without stopping.
        if (s.kit) ::kill(s.kit->helperProcess(), SIGKILL);
        check(pumpUntil([&] { return s.editor->hasTimedOut(); }, 10000), "a killed helper leads to the failure notice");
        s.editor->repaint();
        pumpFor(200);
    }
    // An ended child stays listed as a zombie until its parent waits for it, so an empty list
    // shows more than that it died.
    check(helperProcesses().empty(), "the killed helper was reaped");

    // ---- a missing helper program
    {
        Session s(processor, juce::File("/nonexistent/tessaro-webview"), arguments.page);
        check(pumpUntil([&] { return s.editor->hasTimedOut(); }, 10000), "a missing helper leads to the failure notice");
    }
}

// Searches the tree depth first and stops at the first match. `parent` itself is not tested, and a
// window that is already gone answers false.
bool holdsWindowOf(unsigned long parent, int pid) {
    // One connection of its own, kept for the program's life.
    static Display* const display = XOpenDisplay(nullptr);
    if (!display) return false;
    static const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                               &data) == Success &&
            data) {
            // Xlib delivers items of format 32 as longs, 8 bytes each on 64-bit Linux, so they
            // must not be read as 32-bit integers. 0 marks a window without a usable process id
            // and matches nothing.
            const int owner = format == 32 && items == 1 ? int(*reinterpret_cast<unsigned long*>(data)) : 0;
            found = owner != 0 && (pid != 0 ? owner == pid : owner != getpid());
            XFree(data);
        }
        found = found || holdsWindowOf(children[i], pid);
    }
    if (children) XFree(children);
    return found;
}

void checkHostWindowDestroyedFirst(tshost::TshostPluginBase& processor, const Arguments& arguments) {
    struct Moment {
        const char* name;
        int afterEmbeddedMs;
    };
    Display* display = XOpenDisplay(nullptr);
    check(display != nullptr, "a display for the host's window");
    if (!display) return;
    // With 0 ms the host's window goes as soon as the helper's is embedded; 1500 ms gives the page
    // time to appear first.
    for (const Moment moment : {Moment{"while the page loads", 0}, Moment{"with the page shown", 1500}}) {
        const Window hostWindow = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0,
                                                      tshost::TshostEditor::kInitialWidth,
                                                      tshost::TshostEditor::kInitialHeight, 0, 0, 0);
        XMapWindow(display, hostWindow);
        // The editor uses the window from another connection, so the server must have created it
        // before the Session starts.
        XSync(display, False);
        // Has to start before the Session, since the helper takes over fd 2 as it is when it
        // starts. The checks print to stdout and do not end up in the capture.
        StderrCapture helperOutput;
        {
            Session s(processor, arguments.helper, arguments.page, reinterpret_cast<void*>(hostWindow));
            // The kit is null until the view has been made, so it is tested on each pass.
            const bool embedded =
                pumpUntil([&] { return s.kit && holdsWindowOf(hostWindow, s.kit->helperProcess()); }, 20000);
            check(embedded, std::string("the helper's window is embedded in the host's window ") + moment.name);
            pumpFor(moment.afterEmbeddedMs);
            XDestroyWindow(display, hostWindow);
            // Requests wait in Xlib's buffer; this sends the destruction and waits for the server
            // to process it before the time limit below starts.
            XSync(display, False);
            check(pumpUntil([&] { return s.editor->hasTimedOut(); }, 10000),
                  std::string("the helper leaves once the host destroyed its window ") + moment.name);
        }
        // The Session is gone by now, so the captured text also covers what was written while the
        // editor was being deleted.
        pumpFor(200);
        const std::string written = helperOutput.finish();
        check(written.empty(), std::string("the helper left without a word on stderr ") + moment.name +
                                   (written.empty() ? std::string() : ": " + written.substr(0, 400)));
        check(helperProcesses().empty(), std::string("no helper process is left ") + moment.name);
    }
    XCloseDisplay(display);
}

}  // namespace tstest::window
