#pragma once
// The plug-in window: it holds nothing of the interface itself. It finds the
// page inside the bundle, creates the web view host, binds the page
// functions, places the web view, and paints what stands behind it: a
// loading text while the view starts, a failure notice when it never does
// (or its helper ends), or the development splash page without a page (a
// notice naming the missing page when the build leaves the splash out).

#include <functional>
#include <memory>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "webview/web_view.h"

namespace tshost {

// What differs between the two plug-ins' windows: the splash page's heading
// and development-server query, and the page functions bound into the view.
struct EditorPage {
    std::string splashTitle;
    std::string devServerQuery;
    std::function<void(kelm::webview::IWebView&)> bindFunctions;
};

class TshostEditor : public juce::AudioProcessorEditor, public juce::Timer {
public:
    static constexpr int kInitialWidth = 1280, kInitialHeight = 800;
    static constexpr int kMinWidth = 640, kMinHeight = 400;
    static constexpr int kMaxWidth = 2560, kMaxHeight = 1600;
    static constexpr int kTimerIntervalMs = 500;
    static constexpr int kMaxWaitTicks = 12;

    // Makes the web view for an asset root (empty: none); onClosed runs when
    // the native view ends during the editor's life.
    using WebViewFactory = std::function<std::unique_ptr<kelm::webview::IWebView>(
        const std::string& assetRoot, std::function<void()> onClosed)>;

    struct Setup {
        std::string assetRoot;     // the page folder; empty: look for it in the bundle
        WebViewFactory makeView;   // empty: the helper program beside the plug-in
        // Without a page, show the splash page that waits for the development server.
        bool devServerProbe = TESSARO_DEV_SERVER_PROBE != 0;
    };

    TshostEditor(juce::AudioProcessor& owner, EditorPage page);
    TshostEditor(juce::AudioProcessor& owner, EditorPage page, Setup setup);
    ~TshostEditor() override;

    void parentHierarchyChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    bool isWebViewReady() const { return ready; }
    bool hasTimedOut() const { return timedOut; }
    // The notice painted once the window gave up.
    const char* noticeText() const { return pageMissing ? noPageText() : failureText(); }
    kelm::webview::IWebView* webViewHost() const { return webView.get(); }

    // Texts and addresses the window shows.
    static std::string splashPage(const EditorPage& page);
    static const char* failureText();
    static const char* noPageText();
    // The page folder of the bundle that holds this plug-in library (its
    // Contents/Resources/web), when it holds index.html; else empty.
    static std::string bundleAssetRoot(const juce::File& pluginLibrary);

private:
    void onViewClosed();

    std::unique_ptr<kelm::webview::IWebView> webView;
    bool attached = false;
    bool ready = false;
    bool timedOut = false;
    bool pageMissing = false;
    int ticks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TshostEditor)
};

}  // namespace tshost
