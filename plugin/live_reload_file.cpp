/*
 * Watches one file by its modification time and hands out its text once per change. Both methods
 * compare or set the stored time under the lock, and do nothing when live reload is not built in.
 */
#include "plugin/live_reload_file.h"

namespace tshost {

juce::File LiveReloadFile::file() const {
    if (!kEnabled) return {};
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tessaro")
        .getChildFile(name);
}

void LiveReloadFile::markSeen() {
    if (!kEnabled) return;
    const std::lock_guard<std::mutex> hold(lock);
    const juce::File live = file();
    // A missing file is stored as the zero time, so one that appears later counts as changed.
    seen = live.existsAsFile() ? live.getLastModificationTime() : juce::Time();
}

std::optional<std::string> LiveReloadFile::takeChange() {
    if (!kEnabled) return std::nullopt;
    const std::lock_guard<std::mutex> hold(lock);
    const juce::File live = file();
    if (!live.existsAsFile()) return std::nullopt;
    const juce::Time modified = live.getLastModificationTime();
    // Any difference counts, so an older copy put in its place is taken too.
    if (modified == seen) return std::nullopt;
    seen = modified;
    return live.loadFileAsString().toStdString();
}

}  // namespace tshost
