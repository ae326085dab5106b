#pragma once
// The native web view of this platform: WebKitGTK in the helper program
// "tessaro-webview", started with a socket pair and embedded into the editor
// by XEmbed. Its socket is read on the message thread, so page calls and
// asset requests reach the web view host there.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <juce_gui_extra/juce_gui_extra.h>

#include "webview/helper_protocol.h"
#include "webview/web_view.h"
#include "webview/web_view_kit.h"

namespace tshost {

class HelperKit : public kelm::webview::WebViewKit, private juce::AsyncUpdater {
public:
    static constexpr const char* kProgramName = "tessaro-webview";

    // onClosed runs on the message thread when a started helper ends or breaks the protocol.
    HelperKit(kelm::webview::KitOptions options, const juce::File& program, std::function<void()> onClosed);
    ~HelperKit() override;

    bool started() const override { return child > 0; }
    bool setHtml(const std::string& html) override;
    void evaluateJavascript(const std::string& script) override;
    void bind(const std::string& name, Callback callback) override;
    void setFrame(int x, int y, int width, int height) override;
    // parentView is the juce::Component that shows the page.
    void addTo(void* parentView) override;
    // The component that holds the embedded window.
    void* nativeView() const override { return started() ? static_cast<juce::Component*>(const_cast<Holder*>(&holder)) : nullptr; }

    pid_t helperProcess() const { return child; }

private:
    struct Holder : juce::Component {
        std::unique_ptr<juce::XEmbedComponent> embed;
        void resized() override {
            if (embed) embed->setBounds(getLocalBounds());
        }
    };

    bool send(const nlohmann::json& message, const std::vector<uint8_t>& body = {});
    void onReadable();
    void handle(const kelm::webview::Frame& frame);
    void handleAsyncUpdate() override { stop(); }
    // Ends the helper and tells the owner once.
    void stop();

    kelm::webview::KitOptions options;
    std::function<void()> onClosed;
    std::map<std::string, Callback> callbacks;
    kelm::webview::FrameReader reader;
    Holder holder;
    int socket = -1;
    pid_t child = -1;
};

// The web view host over the helper program; onKit (when given) sees the kit it made.
std::unique_ptr<kelm::webview::IWebView> makeHelperWebView(const juce::File& program, const std::string& assetRoot,
                                                           std::function<void()> onClosed,
                                                           std::function<void(HelperKit&)> onKit = nullptr);

}  // namespace tshost
