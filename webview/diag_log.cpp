/*
 * Prefixes each message and hands it to the installed sink or, failing that, to stderr if the
 * environment asks for it. One lock covers both replacing the sink and calling it.
 */
#include "webview/diag_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kelm::webview {

namespace {
std::mutex sinkLock;
DiagLog::Sink& sink() {
    static DiagLog::Sink instance;
    return instance;
}

bool askedForByEnvironment() {
    static const bool asked = [] {
        const char* value = std::getenv("TESSARO_LOG");
        return value && *value && std::strcmp(value, "0") != 0;
    }();
    return asked;
}

}  // namespace

void DiagLog::globalLog(DiagLevel, const std::string& message) {
    const std::string line = "[tS orphan] " + message;
    // Held while the sink runs, so a sink must not log or call setSink itself.
    const std::lock_guard<std::mutex> hold(sinkLock);
    if (sink())
        sink()(line);
    else if (askedForByEnvironment())
        std::fprintf(stderr, "%s\n", line.c_str());
}

void DiagLog::setSink(Sink newSink) {
    const std::lock_guard<std::mutex> hold(sinkLock);
    sink() = std::move(newSink);
}

}  // namespace kelm::webview
