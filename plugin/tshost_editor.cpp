/*
 * Runs the plug-in window from web view creation to the loading text or failure notice. The
 * constructor makes the view and binds the page functions, parentHierarchyChanged() attaches it
 * once a native window exists, and a timer polls until it is ready or the wait runs out. Both
 * outcomes, and the view's end, are kept in the ready and timedOut flags, from which paint()
 * chooses what to draw. webView stays null when there is no page to show, so each method that uses
 * it checks first.
 */
#include "plugin/tshost_editor.h"

#include "plugin/webview_helper_kit.h"

namespace tshost {

namespace {

// The development server: a loopback literal and a fixed port, never a name
// that a resolver could send elsewhere.
constexpr const char* kDevServerHostPort = "127.0.0.1:5173";
// Repeats the host and port above; change both together, or the splash page names one address and
// polls another.
constexpr const char* kDevServerRoot = "http://127.0.0.1:5173/";

// The helper program lies beside the plug-in's library in the bundle.
std::unique_ptr<kelm::webview::IWebView> helperWebView(const std::string& assetRoot, std::function<void()> onClosed) {
    // Inside a plug-in, JUCE gives the plug-in's own library here rather than the host program.
    return makeHelperWebView(juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                                 .getSiblingFile(HelperKit::kProgramName),
                             assetRoot, std::move(onClosed));
}

}  // namespace

// The script fetches the server's address and moves there on the first answer; no-cors lets an
// answer from another origin count. After a failure it waits 1.5 seconds, and on the third failure
// it goes there anyway, so the browser's own error page can appear.
std::string TshostEditor::splashPage(const EditorPage& page) {
    return "<html><body style='margin:0;background:#0b0f0c;color:#9fdfae;font-family:Consolas,monospace;"
           "display:flex;align-items:center;justify-content:center;height:100vh'><div><div "
           "style='font-size:18px;letter-spacing:2px'>" +
           page.splashTitle +
           "</div><div style='opacity:.7;margin-top:8px'>connecting to the Vantry (" + kDevServerHostPort +
           ")&hellip;</div><div style='opacity:.5;margin-top:8px;font-size:12px'>waiting for the dev server "
           "&mdash; retrying automatically</div></div><script>(function(){var url='" +
           kDevServerRoot + "?" + page.devServerQuery +
           "';function go(){ location.replace(url); }var attempts=0;(function poll(){fetch(url,{mode:'no-cors'})"
           ".then(go).catch(function(){ if(++attempts>=3) return go(); setTimeout(poll,1500); });})();})();"
           "</script></body></html>";
}

const char* TshostEditor::failureText() {
    return "The interface engine could not start.\n"
           "\n"
           "This plugin's UI requires the WebKitGTK runtime (libwebkit2gtk-4.0-37) and its helper\n"
           "program tessaro-webview beside the plug-in. To fix: reinstall Tessaro, or install WebKitGTK from\n"
           "your distribution (apt install libwebkit2gtk-4.0-37)  then reopen this window.\n"
           "\n"
           "Support: see \"Getting help\" in the Tessaro README.";
}

const char* TshostEditor::noPageText() {
    return "This bundle holds no page.\n"
           "\n"
           "The window opens the page in the bundle's Contents/Resources/web/index.html, and this\n"
           "build carries none. To add one: configure with -DTESSARO_PAGE_DIR=<your page folder>,\n"
           "build and install again (cmake --install build), then reopen this window.\n"
           "\n"
           "Support: see \"Getting help\" in the Tessaro README.";
}

std::string TshostEditor::bundleAssetRoot(const juce::File& pluginLibrary) {
    // Two levels up from the library: Contents/<platform>/<library> leads to Contents, and from
    // there to Resources/web.
    const juce::File web = pluginLibrary.getParentDirectory()
                               .getParentDirectory()
                               .getChildFile("Resources")
                               .getChildFile("web");
    // A web folder without index.html counts as no page, which sends the constructor to the splash
    // or the notice.
    return web.getChildFile("index.html").existsAsFile() ? web.getFullPathName().toStdString() : std::string();
}

TshostEditor::TshostEditor(juce::AudioProcessor& owner, EditorPage page)
    : TshostEditor(owner, std::move(page), Setup{}) {}

TshostEditor::TshostEditor(juce::AudioProcessor& owner, EditorPage page, Setup setup)
    : juce::AudioProcessorEditor(owner) {
    // This already calls resized(), before any web view exists, which is one reason for the null
    // check there.
    setSize(kInitialWidth, kInitialHeight);
    setResizable(true, true);
    setResizeLimits(kMinWidth, kMinHeight, kMaxWidth, kMaxHeight);
    startTimer(kTimerIntervalMs);

    const std::string assetRoot =
        setup.assetRoot.empty() ? bundleAssetRoot(juce::File::getSpecialLocation(juce::File::currentExecutableFile))
                                : setup.assetRoot;
    if (assetRoot.empty() && !setup.devServerProbe) {
        // A build without a page and without the splash has nothing to show.
        pageMissing = true;
        // This makes paint() draw a notice, while pageMissing only picks which one. The timer must
        // stop too, as there is no view to wait for.
        timedOut = true;
        stopTimer();
        return;
    }
    const WebViewFactory make = setup.makeView ? setup.makeView : WebViewFactory(helperWebView);
    // The view's end is reported on the message thread while the editor lives (the view dies first).
    webView = make(assetRoot, [this] { onViewClosed(); });
    // Bound before the splash is loaded and before the view is attached.
    page.bindFunctions(*webView);
    if (assetRoot.empty()) webView->loadHtml(splashPage(page));
}

TshostEditor::~TshostEditor() {
    // Done by hand so the view goes while the editor it is attached to, and which its callback
    // points at, is still whole.
    webView.reset();
    stopTimer();
}

// JUCE calls this at every change of parent, often before there is a native window. Without a peer
// it just waits for the next call; once attached, further calls do nothing.
void TshostEditor::parentHierarchyChanged() {
    if (attached || !webView) return;
    juce::ComponentPeer* peer = getPeer();
    if (!peer) return;
    // On this platform the native parent is the editor component: the web
    // view is an embedded window placed inside it.
    juce::ignoreUnused(peer->getNativeHandle());
    webView->attachToParent(this);
    // The editor may have been resized before this point, so the current size is applied again.
    webView->setBounds(0, 0, getWidth(), getHeight());
    attached = true;
}

void TshostEditor::resized() {
    if (webView) webView->setBounds(0, 0, getWidth(), getHeight());
}

void TshostEditor::timerCallback() {
    if (webView && webView->isReady()) {
        ready = true;
        stopTimer();
        repaint();
        return;
    }
    // The twelfth tick finds ticks at 11 and gives up, 12 times 500 ms or about 6 seconds after
    // the start. Readiness is tested first, so a view that is ready on that tick still wins.
    if (ticks++ >= kMaxWaitTicks - 1) {
        timedOut = true;
        stopTimer();
        repaint();
    }
}

// The helper ended: its window is gone, so the notice takes its place.
void TshostEditor::onViewClosed() {
    // Also covers a view that ends after it was ready, when the timer has long stopped. Nothing
    // here starts a new view; the user has to reopen the window.
    ready = false;
    timedOut = true;
    stopTimer();
    repaint();
}

void TshostEditor::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(0xff0b0f0c));
    const int halfHeight = getHeight() / 2;
    // Tested before ready, so the notice takes precedence. At a height of 800 the title sits above
    // row 370 and the notice text starts at row 414, which is 390 plus the inset.
    if (timedOut) {
        g.setColour(juce::Colour(0xff9fdfae));
        g.setFont(juce::Font(20.0f));
        g.drawText("Tessaro", 0, 0, getWidth(), halfHeight - 30, juce::Justification::centredBottom, true);
        g.setColour(juce::Colour(0xcfe8f2ea));
        g.setFont(juce::Font(15.0f));
        // The area below the top H/2 - 10 rows, inset by 24 on each side.
        const juce::Rectangle<int> area =
            getLocalBounds().withTrimmedTop(halfHeight - 10).reduced(24);
        // Both notices have seven lines, blank ones included, so the limit of 8 leaves one for
        // wrapping.
        g.drawFittedText(noticeText(), area, juce::Justification::centredTop, 8, 0.0f);
        return;
    }
    if (ready) return;
    g.setColour(juce::Colour(0x669fdfae));
    g.setFont(juce::Font(14.0f));
    // The ellipsis is three UTF-8 bytes, which a plain char string would not decode as one
    // character.
    g.drawText(juce::String::fromUTF8("loading interface\xe2\x80\xa6"), getLocalBounds(),
               juce::Justification::centred, true);
}

}  // namespace tshost
