/*
 * Holds back work for a native view until its kit reports ready, then passes calls straight
 * through. Early calls fill the pending members under the mutex; the kit's onReady callback leads
 * to onWebViewReady, which empties them through registerVoid, registerResult, showHtml and
 * runScript, the same helpers the live path uses. Placement is separate: it is not queued and
 * depends on the kit having started, not on the ready flag.
 */
#include "webview/choc_web_view.h"

#include <cstdio>

#include "webview/diag_log.h"
#include "webview/page_values.h"

namespace kelm::webview {

namespace {

void log(const std::string& message) { DiagLog::globalLog(DiagLevel::INFO, message); }

const char* yesNo(bool b) { return b ? "true" : "false"; }

}  // namespace

ChocWebView::ChocWebView(std::string root, const KitFactory& makeKit) : assetRoot(std::move(root)) {
    log("ChocWebView::ctor entry  assetRoot=" + (assetRoot.empty() ? std::string("(none — loadHtml mode)") : assetRoot));
    KitOptions options;
    // The handler copies the root instead of capturing this, so it does not depend on the view's
    // lifetime. Without a root it stays empty.
    if (!assetRoot.empty())
        options.resourceHandler = [root = assetRoot](const std::string& path) { return serveAsset(root, path); };
    options.onReady = [this] {
        log("choc webviewIsReady callback fired");
        onWebViewReady();
    };
    // With no factory, or one that returns null, webView stays null; the methods below test for
    // that and then do nothing native.
    if (makeKit) webView = makeKit(std::move(options));
    char handle[32];
    std::snprintf(handle, sizeof handle, "%p", getNativeHandle());
    log(std::string("ChocWebView::ctor exit  loadedOK=") + yesNo(webView && webView->started()) +
        "  viewHandle=" + handle);
}

ChocWebView::~ChocWebView() = default;

bool ChocWebView::showHtml(const std::string& html) { return webView && webView->started() && webView->setHtml(html); }

void ChocWebView::runScript(const std::string& script) {
    if (webView && webView->started()) webView->evaluateJavascript(script);
}

void ChocWebView::loadHtml(const std::string& html) {
    const std::string length = std::to_string(html.size());
    if (ready.load()) {
        log("loadHtml LIVE setHTML(" + length + ") returned " + yesNo(showHtml(html)));
        return;
    }
    const std::lock_guard<std::mutex> hold(mutex);
    // The flag can turn true between the first check and taking the lock. Without this second look
    // the page would be queued after the flush and left there unshown.
    if (ready.load()) {
        log("loadHtml RACE setHTML(" + length + ") returned " + yesNo(showHtml(html)));
        return;
    }
    pendingHtml = html;
    log("loadHtml DEFERRED (" + length + " bytes) — engine not ready yet");
}

void ChocWebView::evaluateJavascript(const std::string& script) {
    if (ready.load()) return runScript(script);
    const std::lock_guard<std::mutex> hold(mutex);
    if (ready.load()) return runScript(script);
    pendingScripts.push_back(script);
}

void ChocWebView::bind(const std::string& name, VoidHandler handler) {
    if (ready.load()) return registerVoid(name, std::move(handler));
    const std::lock_guard<std::mutex> hold(mutex);
    pendingBinds.emplace_back(name, std::move(handler));
}

void ChocWebView::bindWithResult(const std::string& name, ResultHandler handler) {
    if (ready.load()) return registerResult(name, std::move(handler));
    const std::lock_guard<std::mutex> hold(mutex);
    pendingResultBinds.emplace_back(name, std::move(handler));
}

void ChocWebView::registerVoid(const std::string& name, VoidHandler handler) {
    VoidHandler& stored = handlers[name] = std::move(handler);
    if (webView) webView->bind(name, [&stored](const nlohmann::json& args) { return callVoid(stored, args); });
}

void ChocWebView::registerResult(const std::string& name, ResultHandler handler) {
    ResultHandler& stored = resultHandlers[name] = std::move(handler);
    if (webView) webView->bind(name, [&stored](const nlohmann::json& args) { return callWithResult(stored, args); });
}

void ChocWebView::onWebViewReady() {
    const std::lock_guard<std::mutex> hold(mutex);
    // Set under the lock, so a loadHtml or evaluateJavascript waiting for the mutex sees it in its
    // second check and goes live after the queues are emptied.
    ready = true;
    log("onWebViewReady  pendingHtml=" + std::to_string(pendingHtml.size()) +
        "  pendingBinds=" + std::to_string(pendingBinds.size()) +
        "  pendingScripts=" + std::to_string(pendingScripts.size()));
    // Binds are registered before the page is set, so the page can call them as it loads.
    for (auto& [name, handler] : pendingBinds) registerVoid(name, std::move(handler));
    for (auto& [name, handler] : pendingResultBinds) registerResult(name, std::move(handler));
    log("onWebViewReady  flushed " + std::to_string(pendingBinds.size()) + " binds + " +
        std::to_string(pendingResultBinds.size()) + " result-binds");
    pendingBinds.clear();
    pendingResultBinds.clear();
    // An empty text counts as no page asked for, and the kit's page is left alone.
    if (!pendingHtml.empty()) {
        log("onWebViewReady  flushed setHTML(" + std::to_string(pendingHtml.size()) + ") returned " +
            yesNo(showHtml(pendingHtml)));
        pendingHtml.clear();
    }
    for (const std::string& script : pendingScripts) runScript(script);
    pendingScripts.clear();
}

void ChocWebView::setBounds(int x, int y, int width, int height) {
    if (getNativeHandle()) webView->setFrame(x, y, width, height);
}

void ChocWebView::attachToParent(void* parentView) {
    if (parentView && getNativeHandle()) webView->addTo(parentView);
}

// Null covers both no kit and a kit that has not started, so setBounds and attachToParent need
// only this one test before using webView.
void* ChocWebView::getNativeHandle() const { return webView && webView->started() ? webView->nativeView() : nullptr; }

}  // namespace kelm::webview
