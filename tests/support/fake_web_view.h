#pragma once
// A web view without a native view, for the page functions: it records what
// is bound and calls a bound name with a JSON argument array through the same
// adapters that the real view uses, answering what the page would receive.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/page_values.h"
#include "webview/web_view.h"

namespace tstest {

class FakeWebView : public kelm::webview::IWebView {
public:
    std::vector<std::string> boundNames;  // in binding order
    std::map<std::string, kelm::webview::VoidHandler> voids;
    std::map<std::string, kelm::webview::ResultHandler> results;
    std::vector<std::string> pages;

    bool isReady() const override { return true; }
    void loadHtml(const std::string& html) override { pages.push_back(html); }
    void evaluateJavascript(const std::string&) override {}
    void bind(const std::string& name, kelm::webview::VoidHandler handler) override {
        boundNames.push_back(name);
        voids[name] = std::move(handler);
    }
    void bindWithResult(const std::string& name, kelm::webview::ResultHandler handler) override {
        boundNames.push_back(name);
        results[name] = std::move(handler);
    }
    void setBounds(int, int, int, int) override {}
    void attachToParent(void*) override {}
    void* getNativeHandle() const override { return nullptr; }

    // What the page's promise resolves with; `args` is the call's argument array as JSON.
    nlohmann::json call(const std::string& name, const std::string& args = "[]") {
        const nlohmann::json array = nlohmann::json::parse(args);
        if (auto v = voids.find(name); v != voids.end()) return kelm::webview::callVoid(v->second, array);
        if (auto r = results.find(name); r != results.end()) return kelm::webview::callWithResult(r->second, array);
        return "unbound";
    }
};

}  // namespace tstest
