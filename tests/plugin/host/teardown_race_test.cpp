// Two ways a host's closing of the plug-in window has reached freed memory
// inside JUCE, each made to happen on purpose, with the memory in question
// guarded (guarded_heap.h) so that a use after free faults at once and is
// reported:
// - the embedded web view's window is resized (its ConfigureNotify queues a
//   message for the XEmbedComponent), and the component is deleted before
//   the message loop runs that message;
// - a thread that took the MessageManagerLock releases and destroys it while
//   the message thread, which granted it, has not yet finished signalling it.
// Needs an X display (CTest runs it under xvfb-run).

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "plugin/host/guarded_heap.h"
#include "plugin/host/message_pump.h"

// Last: Xlib defines macros (Bool, None, Status) that would rename JUCE's names.
#include <X11/Xlib.h>

namespace juce {
// JUCE's X event dispatch hands every event to its embedded windows first.
bool juce_handleXEmbedEvent(ComponentPeer*, void*);
}  // namespace juce

namespace {

using Clock = std::chrono::steady_clock;

// Runs every message posted so far, and what those post in turn.
void drainMessages() {
    std::atomic<bool> reached{false};
    juce::MessageManager::callAsync([&] { reached = true; });
    ASSERT_TRUE(tstest::pumpUntil([&] { return reached.load(); }, 5000));
}

bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!flag.load()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(WindowTeardown, aResizeQueuedForAnEmbeddedWindowIsDroppedWhenTheWindowCloses) {
    juce::Component window;
    window.setSize(320, 200);
    window.addToDesktop(0);
    window.setVisible(true);

    // The embedded client: a plain window of another connection, as the web view helper's is.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window client = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
    XSync(display, False);
    {
        tstest::GuardedHeapScope guarded;
        auto embed = std::make_unique<juce::XEmbedComponent>(client, true, false);
        window.addAndMakeVisible(*embed);
        embed->setBounds(window.getLocalBounds());

        XEvent configure{};
        configure.xconfigure.type = ConfigureNotify;
        configure.xconfigure.event = client;
        configure.xconfigure.window = client;
        configure.xconfigure.width = 200;
        configure.xconfigure.height = 120;
        ASSERT_TRUE(juce::juce_handleXEmbedEvent(nullptr, &configure)) << "the embedded window's resize is taken";
        embed.reset();  // the host closes the window before the loop runs the queued message
        drainMessages();
    }
    XDestroyWindow(display, client);
    XCloseDisplay(display);
}

// ---- the MessageManagerLock's release

// The lock object under test, and the points where its two threads are held.
std::atomic<const void*> heldLock{nullptr};
std::atomic<pthread_t> messageThread{};
std::atomic<bool> messageThreadHeld{false};
std::atomic<bool> lockDestroyed{false};
thread_local bool holdAfterNextWrite = false;

// The C library's definition of a function this program replaces.
template <class Function>
Function libcFunction(std::atomic<Function>& slot, const char* name) {
    Function f = slot.load();
    if (!f) slot = f = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    return f;
}
std::atomic<int (*)(pthread_mutex_t*)> libcLock{nullptr};
std::atomic<ssize_t (*)(int, const void*, size_t)> libcWrite{nullptr};

}  // namespace

// The message thread is held when it locks a mutex inside the lock object
// under test (that is, when it signals the object's event, after it told the
// waiting thread that it holds the lock), until the object is destroyed or
// 300 ms have passed.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    const void* lock = heldLock.load();
    if (lock && pthread_equal(pthread_self(), messageThread.load()) &&
        tstest::guardedBlockHolding(mutex) == lock && !messageThreadHeld.exchange(true))
        waitFor(lockDestroyed, std::chrono::milliseconds(300));
    return libcFunction(libcLock, "pthread_mutex_lock")(mutex);
}

// The thread that asks for the lock is held once it posted its request
// (JUCE's message queue is woken by a write), until the message thread is held.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    const ssize_t written = libcFunction(libcWrite, "write")(fd, data, size);
    if (holdAfterNextWrite) {
        holdAfterNextWrite = false;
        waitFor(messageThreadHeld, std::chrono::milliseconds(2000));
    }
    return written;
}

namespace {

TEST(WindowTeardown, aMessageManagerLockOutlivesTheMessageThreadsSignal) {
    void* storage = tstest::guardedAllocate(sizeof(juce::MessageManagerLock), "a MessageManagerLock");
    messageThread = pthread_self();
    heldLock = storage;
    std::atomic<bool> gained{false}, done{false};
    std::thread worker([&] {
        holdAfterNextWrite = true;
        auto* lock = new (storage) juce::MessageManagerLock();
        gained = lock->lockWasGained();
        lock->~MessageManagerLock();
        tstest::guardedFree(storage);
        lockDestroyed = true;
        done = true;
    });
    EXPECT_TRUE(tstest::pumpUntil([&] { return done.load(); }, 10000));
    worker.join();
    heldLock = nullptr;
    EXPECT_TRUE(gained.load());
    EXPECT_TRUE(messageThreadHeld.load()) << "the message thread signalled the lock after granting it";
}

int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    // A host keeps X errors from ending the process (JUCE installs no handler outside an application).
    XSetErrorHandler(ignoreXError);
    const juce::ScopedJuceInitialiser_GUI gui;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
