#pragma once
// What ChocWebView needs of a native web view. On Linux the view lives in a
// helper process (HelperKit, plug-in side); tests give a kit of their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "webview/asset_handler.h"

namespace kelm::webview {

struct KitOptions {
    // Serves the page's files by request path; empty: the page comes only from setHtml.
    std::function<std::optional<Resource>(const std::string& path)> resourceHandler;
    // Called once, on the message thread, when the native view exists.
    std::function<void()> onReady;
};

class WebViewKit {
public:
    // Takes a call's argument array, returns its answer (null for none).
    using Callback = std::function<nlohmann::json(const nlohmann::json& args)>;

    virtual ~WebViewKit() = default;
    // False when the native view could not be started.
    virtual bool started() const = 0;
    virtual bool setHtml(const std::string& html) = 0;
    virtual void evaluateJavascript(const std::string& script) = 0;
    // Makes `name` a global page function returning a promise of the callback's answer.
    virtual void bind(const std::string& name, Callback callback) = 0;
    virtual void setFrame(int x, int y, int width, int height) = 0;
    virtual void addTo(void* parentView) = 0;
    virtual void* nativeView() const = 0;
};

using KitFactory = std::function<std::unique_ptr<WebViewKit>(KitOptions options)>;

}  // namespace kelm::webview
