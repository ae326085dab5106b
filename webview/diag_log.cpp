#include "webview/diag_log.h"

#include <mutex>

namespace kelm::webview {

namespace {
std::mutex sinkLock;
DiagLog::Sink& sink() {
    static DiagLog::Sink instance;
    return instance;
}
}  // namespace

void DiagLog::globalLog(DiagLevel, const std::string& message) {
    const std::lock_guard<std::mutex> hold(sinkLock);
    if (sink()) sink()("[tS orphan] " + message);
}

void DiagLog::setSink(Sink newSink) {
    const std::lock_guard<std::mutex> hold(sinkLock);
    sink() = std::move(newSink);
}

}  // namespace kelm::webview
