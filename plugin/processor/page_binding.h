#pragma once
// What both builds' page function tables share: the entry shape, the binding
// onto a web view, and the handlers whose bodies are the same in both builds
// (each written once, bound in both tables). Proc is the build's processor.

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "plugin/processor/automation_map.h"
#include "plugin/processor/page_arguments.h"
#include "plugin/processor/user_files.h"
#include "webview/diag_log.h"
#include "webview/web_view.h"

namespace tshost {

template <class Proc>
struct PageFunctionOf {
    int number;
    const char* name;
    bool answers;  // bound with bindWithResult
    // The handler of its kind; null while the feature is not built (a void
    // function then does nothing and a result function answers the empty text).
    void (*call)(Proc& proc, const PageArgs& args);
    std::string (*ask)(Proc& proc, const PageArgs& args);
};

// Binds every function of the table, in its order, onto the view.
template <class Proc, size_t N>
void bindPageTable(kelm::webview::IWebView& view, Proc& proc, const std::array<PageFunctionOf<Proc>, N>& table) {
    for (const PageFunctionOf<Proc>& f : table) {
        if (f.answers)
            view.bindWithResult(f.name, [&proc, ask = f.ask](const PageArgs& args) {
                return ask ? ask(proc, args) : std::string();
            });
        else
            view.bind(f.name, [&proc, call = f.call](const PageArgs& args) {
                if (call) call(proc, args);
            });
    }
}

namespace page {

constexpr bool kVoid = false;
constexpr bool kAnswer = true;

template <class Proc>
void ping(Proc&, const PageArgs&) {}

template <class Proc>
std::string loadPcof(Proc& p, const PageArgs& a) {
    if (a.empty()) return "0:empty pcof push";
    return p.loadPcofText(a[0]) ? "1" : "0:" + p.lastBuildError();
}

// The channel of a parameter move (node, param, value[, channel]): -1
// (every channel) without one. A channel no op has is refused with a line in
// the diagnostic log, the page's function answering nothing: nullopt.
inline std::optional<int> moveChannel(const char* function, const PageArgs& a) {
    const int ch = argInt(a, 3, -1);
    if (ch >= -1 && ch <= 1) return ch;
    const std::string refusal = ": channel " + std::to_string(ch) + " refused, a channel is -1, 0 or 1";
    kelm::webview::DiagLog::globalLog(kelm::webview::DiagLevel::WARN, function + refusal);
    return std::nullopt;
}

template <class Proc>
void setParam(Proc& p, const PageArgs& a) {
    if (a.size() < 3) return;
    if (const std::optional<int> ch = moveChannel("setParam", a)) p.setNodeParam(a[0], a[1], readNumber(a[2]), *ch);
}

template <class Proc>
std::string getMeters(Proc& p, const PageArgs&) {
    return p.drainMetersJson();
}

template <class Proc>
std::string getSpectrum(Proc& p, const PageArgs& a) {
    return a.empty() ? std::string() : p.spectrumJson(a[0]);
}

template <class Proc>
std::string getGrainState(Proc& p, const PageArgs&) {
    return p.grainTelemetryJson();
}

template <class Proc>
void saveUiState(Proc& p, const PageArgs& a) {
    if (!a.empty()) p.setUiState(a[0]);
}

template <class Proc>
std::string getUiState(Proc& p, const PageArgs&) {
    return p.uiState();
}

template <class Proc>
std::string hostBpm(Proc& p, const PageArgs&) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", p.tempoBpm());
    return text;
}

template <class Proc>
void setAutoMap(Proc& p, const PageArgs& a) {
    if (!a.empty()) p.setAutoMapJson(a[0]);
}

template <class Proc>
std::string getAutoValues(Proc& p, const PageArgs&) {
    return p.autoValuesJson();
}

template <class Proc>
void spaceToHost(Proc&, const PageArgs&) {}

template <class Proc>
void sampleBegin(Proc& p, const PageArgs&) {
    p.sampleBegin();
}

template <class Proc>
void sampleChunk(Proc& p, const PageArgs& a) {
    if (!a.empty()) p.sampleChunk(a[0]);
}

// (name, frames, channels, rate)
template <class Proc>
std::string sampleEnd(Proc& p, const PageArgs& a) {
    if (a.size() < 4) return "0:bad sample header";
    return p.sampleEnd(a[0], readInt(a[1]), readInt(a[2]), readNumber(a[3])) ? "1" : "0:sample decode failed";
}

template <class Proc>
void sampleClear(Proc& p, const PageArgs&) {
    p.sampleClear();
}

template <class Proc>
std::string getSampleInfo(Proc& p, const PageArgs&) {
    return p.sampleInfoJson();
}

// The slot of a slot function's first argument, or -1 when there are too few or it is outside 0..127.
inline int slotOf(const PageArgs& a) {
    if (a.size() < 2) return -1;
    const int slot = readInt(a[0]);
    return slot >= 0 && slot < kNumAutoSlots ? slot : -1;
}

template <class Proc>
void autoWrite(Proc& p, const PageArgs& a) {
    if (const int slot = slotOf(a); slot >= 0)
        p.autoWrite(slot, static_cast<float>(std::clamp(readNumber(a[1]), 0.0, 1.0)));
}

// Only the exact flag "1" begins a gesture; any other text ends one.
template <class Proc>
void autoGesture(Proc& p, const PageArgs& a) {
    if (const int slot = slotOf(a); slot >= 0) p.autoGesture(slot, a[1] == "1");
}

template <class Proc>
std::string libGet(Proc& p, const PageArgs&) {
    return libraryGet(p.userPlaces());
}

template <class Proc>
void libPut(Proc& p, const PageArgs& a) {
    if (!a.empty()) libraryPut(p.userPlaces(), a[0]);
}

template <class Proc>
void openExternal(Proc& p, const PageArgs& a) {
    if (!a.empty()) tshost::openExternal(p.userPlaces(), a[0]);
}

template <class Proc>
std::string saveExport(Proc& p, const PageArgs& a) {
    return a.size() < 2 ? "!args" : tshost::saveExport(p.userPlaces(), a[0], a[1]);
}

}  // namespace page
}  // namespace tshost
