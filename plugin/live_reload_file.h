#pragma once
// Developer builds: a document file in the user's application-data folder
// ("Tessaro") that the plug-in rebuilds from whenever its modification time
// changes. A file that fails to build is not tried again until it changes.

#include <mutex>
#include <optional>
#include <string>

#include <juce_core/juce_core.h>

namespace tshost {

class LiveReloadFile {
public:
    static constexpr bool kEnabled = TESSARO_LIVE_RELOAD != 0;

    explicit LiveReloadFile(const char* fileName) : name(fileName) {}

    // The file; an empty File when live reload is not built in.
    juce::File file() const;
    // Takes the file's current time as seen (after the stored document was
    // built instead), so an unchanged file is not loaded over it.
    void markSeen();
    // The file's text when its time changed since it was last seen.
    std::optional<std::string> takeChange();

private:
    const char* name;
    std::mutex lock;  // the timer and prepareToPlay may run on different threads
    juce::Time seen;
};

}  // namespace tshost
