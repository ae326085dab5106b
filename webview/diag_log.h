#pragma once
// The web view's diagnostic trail. Every line goes to one sink, which the
// plug-in points at the framework's logger; without a sink lines are dropped.

#include <functional>
#include <string>

namespace kelm::webview {

enum class DiagLevel { INFO = 0, WARN = 1, ERROR = 2, STAGE = 3 };

class DiagLog {
public:
    using Sink = std::function<void(const std::string& line)>;
    // Writes "[tS orphan] " + message; the level is not shown.
    static void globalLog(DiagLevel level, const std::string& message);
    static void setSink(Sink sink);
};

}  // namespace kelm::webview
