#pragma once
// The plug-ins' diagnostic trail: the web view's steps, the parts of a saved
// state that a restore skipped, files that could not be written. A plug-in
// writes nowhere unless asked: lines go to the installed sink, or, without
// one, to stderr when the environment variable TESSARO_LOG is set to anything
// but "" or "0" (read once, when the first line is logged); otherwise they
// are dropped.

#include <functional>
#include <string>

namespace kelm::webview {

enum class DiagLevel { INFO = 0, WARN = 1, ERROR = 2, STAGE = 3 };

class DiagLog {
public:
    using Sink = std::function<void(const std::string& line)>;
    // Writes "[tS orphan] " + message; the level is not shown.
    static void globalLog(DiagLevel level, const std::string& message);
    // Replaces where lines go (tests collect them); nullptr restores the default.
    static void setSink(Sink sink);
};

}  // namespace kelm::webview
