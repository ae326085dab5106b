#pragma once
// What both builds' page function tables share: the entry shape, the binding
// onto a web view, and the handlers whose bodies are the same in both builds
// (each written once, bound in both tables). Proc is the build's processor.

#include <array>
#include <cstdio>
#include <string>

#include "plugin/processor/page_arguments.h"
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

template <class Proc>
void setParam(Proc& p, const PageArgs& a) {
    if (a.size() < 3) return;
    p.setNodeParam(a[0], a[1], readNumber(a[2]), argInt(a, 3, -1));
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

}  // namespace page
}  // namespace tshost
