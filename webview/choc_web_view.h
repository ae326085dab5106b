#pragma once
// The web view host: binds, pages and scripts asked for before the native
// view is ready are queued and carried out in order when it becomes ready
// (only the last page survives); page calls are converted to argument texts
// and answers back to page values; the page's files come from the asset root.
// Message thread only.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webview/web_view.h"
#include "webview/web_view_kit.h"

namespace kelm::webview {

class ChocWebView : public IWebView {
public:
    ChocWebView(std::string assetRoot, const KitFactory& makeKit);
    ~ChocWebView() override;

    bool isReady() const override { return ready.load(); }
    void loadHtml(const std::string& html) override;
    void evaluateJavascript(const std::string& script) override;
    void bind(const std::string& name, VoidHandler handler) override;
    void bindWithResult(const std::string& name, ResultHandler handler) override;
    void setBounds(int x, int y, int width, int height) override;
    void attachToParent(void* parentView) override;
    void* getNativeHandle() const override;

private:
    void onWebViewReady();
    void registerVoid(const std::string& name, VoidHandler handler);
    void registerResult(const std::string& name, ResultHandler handler);
    bool showHtml(const std::string& html);
    void runScript(const std::string& script);

    std::unique_ptr<WebViewKit> webView;
    std::atomic<bool> ready{false};
    std::string assetRoot;
    // Node-based maps: the kit's bindings hold pointers to these entries, so a
    // later bind of the same name replaces what the page reaches.
    std::unordered_map<std::string, VoidHandler> handlers;
    std::unordered_map<std::string, ResultHandler> resultHandlers;
    std::mutex mutex;  // the pending members and the whole of onWebViewReady
    std::string pendingHtml;
    std::vector<std::string> pendingScripts;
    std::vector<std::pair<std::string, VoidHandler>> pendingBinds;
    std::vector<std::pair<std::string, ResultHandler>> pendingResultBinds;
};

}  // namespace kelm::webview
