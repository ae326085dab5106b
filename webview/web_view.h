#pragma once
// The layer between the editor and the page's web view: the editor asks for a
// page, scripts and bound functions; the page calls the functions and reads
// their answers. ChocWebView is the implementation; tests use a double.

#include <functional>
#include <string>
#include <vector>

namespace kelm::webview {

// A page call's arguments, one text per argument (see pageArguments).
using Arguments = std::vector<std::string>;
using VoidHandler = std::function<void(const Arguments&)>;
using ResultHandler = std::function<std::string(const Arguments&)>;

class IWebView {
public:
    virtual ~IWebView() = default;
    virtual bool isReady() const = 0;
    virtual void loadHtml(const std::string& html) = 0;
    virtual void evaluateJavascript(const std::string& script) = 0;
    virtual void bind(const std::string& name, VoidHandler handler) = 0;
    virtual void bindWithResult(const std::string& name, ResultHandler handler) = 0;
    virtual void setBounds(int x, int y, int width, int height) = 0;
    virtual void attachToParent(void* parentView) = 0;
    virtual void* getNativeHandle() const = 0;
};

}  // namespace kelm::webview
