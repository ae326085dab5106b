// The web view host over a kit that becomes ready when the test says so:
// queue and flush, the last page before ready, binds before and after ready,
// rebinding, and the page value conversions of both adapters.

#include <gtest/gtest.h>

#include <map>

#include "webview/choc_web_view.h"
#include "webview/diag_log.h"

namespace {

using kelm::webview::Arguments;
using kelm::webview::ChocWebView;
using kelm::webview::KitOptions;
using kelm::webview::WebViewKit;
using nlohmann::json;

// The fixture owns this and the kit only refers to it, so a test can set started before the view
// exists and read what arrived afterwards.
struct KitRecord {
    KitOptions options;
    std::vector<std::string> pages;
    std::vector<std::string> events;  // pages, scripts and binds in the order the kit saw them
    std::map<std::string, WebViewKit::Callback> bound;
    bool started = true;
    int frames = 0;
    void* parent = nullptr;
};

class RecordingKit : public WebViewKit {
public:
    explicit RecordingKit(KitRecord& r) : rec(r) {}
    bool started() const override { return rec.started; }
    bool setHtml(const std::string& html) override {
        rec.pages.push_back(html);
        rec.events.push_back("page " + html);
        return true;
    }
    void evaluateJavascript(const std::string& script) override { rec.events.push_back("script " + script); }
    void bind(const std::string& name, Callback callback) override {
        // A second bind of a name overwrites the first, so call() reaches the callback registered
        // last.
        rec.bound[name] = std::move(callback);
        rec.events.push_back("bind " + name);
    }
    void setFrame(int, int, int, int) override { ++rec.frames; }
    void addTo(void* parentView) override { rec.parent = parentView; }
    // Non-null matters here, because the view places nothing without a native handle.
    void* nativeView() const override { return &rec; }

private:
    KitRecord& rec;
};

class ChocWebViewTest : public ::testing::Test {
protected:
    // The factory stores the options before building the kit, which lets a test fire the view's
    // onReady and resourceHandler by hand; a second make() replaces them.
    std::unique_ptr<ChocWebView> make(std::string root = "") {
        return std::make_unique<ChocWebView>(std::move(root), [this](KitOptions options) {
            rec.options = std::move(options);
            return std::make_unique<RecordingKit>(rec);
        });
    }
    // Plays the page calling a bound function. The view must still be alive, since the callbacks
    // refer to handlers it stores, and at() throws for a name never bound.
    json call(const std::string& name, const std::string& args) { return rec.bound.at(name)(json::parse(args)); }
    KitRecord rec;
};

TEST_F(ChocWebViewTest, OnlyTheLastPageBeforeReadyIsShown) {
    auto view = make();
    view->loadHtml("one");
    view->loadHtml("two");
    view->loadHtml("three");
    EXPECT_TRUE(rec.pages.empty());
    EXPECT_FALSE(view->isReady());
    // Each loadHtml overwrote the single pending page, so the flush has only "three" to hand over.
    rec.options.onReady();
    EXPECT_TRUE(view->isReady());
    EXPECT_EQ(rec.pages, std::vector<std::string>{"three"});
    view->loadHtml("four");  // live once ready
    EXPECT_EQ(rec.pages.back(), "four");
}

TEST_F(ChocWebViewTest, QueuedWorkIsFlushedInOrderBindsFirst) {
    auto view = make();
    view->evaluateJavascript("s1");
    view->bindWithResult("r", [](const Arguments&) { return std::string("x"); });
    view->bind("v", [](const Arguments&) {});
    view->loadHtml("page");
    view->evaluateJavascript("s2");
    rec.options.onReady();
    // "r" was asked for before "v", yet void binds are flushed ahead of result binds; likewise
    // "s1" waits for the page although it was queued first.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"bind v", "bind r", "page page", "script s1", "script s2"}));
}

TEST_F(ChocWebViewTest, BindsBeforeAndAfterReadyBothReachTheirHandlersAndRebindingReplaces) {
    auto view = make();
    int before = 0, after = 0;
    view->bind("early", [&](const Arguments&) { ++before; });
    rec.options.onReady();
    view->bind("late", [&](const Arguments&) { ++after; });
    EXPECT_EQ(call("early", "[]"), json(nullptr));
    EXPECT_EQ(call("late", "[]"), json(nullptr));
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);

    view->bindWithResult("name", [](const Arguments&) { return std::string("first"); });
    view->bindWithResult("name", [](const Arguments&) { return std::string("second"); });
    // Both binds assigned to the same stored entry, so the first handler is gone.
    EXPECT_EQ(call("name", "[]"), json("second"));
}

TEST_F(ChocWebViewTest, PageValuesReachHandlersAsTexts) {
    auto view = make();
    rec.options.onReady();
    Arguments seen;
    view->bind("f", [&](const Arguments& a) { seen = a; });
    call("f", R"([1, 2.5, true, "x", null, {"a": [1, 2]}, -7, false])");
    // 2.5 gains six decimals while whole numbers get none; strings lose their quotes and the
    // object becomes compact JSON.
    EXPECT_EQ(seen, (Arguments{"1", "2.500000", "true", "x", "null", R"({"a":[1,2]})", "-7", "false"}));
    // Arguments that are not an array still reach the handler, as an empty list that replaces the
    // eight texts of the previous call.
    call("f", R"({"not":"an array"})");
    EXPECT_TRUE(seen.empty());
}

TEST_F(ChocWebViewTest, ResultHandlersAnswerTheirTextAndEmptyHandlersAnswerNull) {
    auto view = make();
    rec.options.onReady();
    view->bindWithResult("echo", [](const Arguments& a) { return a.empty() ? std::string() : a[0]; });
    view->bindWithResult("none", nullptr);
    view->bind("nothing", nullptr);
    EXPECT_EQ(call("echo", R"(["hi"])"), json("hi"));
    // An empty text stays a text for the page; null is the answer of a missing handler.
    EXPECT_EQ(call("echo", "[]"), json(""));
    EXPECT_EQ(call("none", "[1]"), json(nullptr));
    EXPECT_EQ(call("nothing", "[1]"), json(nullptr));
}

TEST_F(ChocWebViewTest, TheAssetRootGivesTheKitAResourceHandlerAndNoRootGivesNone) {
    make("");
    EXPECT_FALSE(rec.options.resourceHandler);
    // The returned view is destroyed at once, yet its handler can still be called because it holds
    // its own copy of the root.
    make("/nonexistent-root");
    ASSERT_TRUE(rec.options.resourceHandler);
    EXPECT_FALSE(rec.options.resourceHandler("/../etc/passwd"));
}

TEST_F(ChocWebViewTest, AViewThatNeverStartsStaysNotReadyAndIgnoresPlacement) {
    rec.started = false;
    auto view = make();
    view->loadHtml("page");
    EXPECT_FALSE(view->isReady());
    EXPECT_EQ(view->getNativeHandle(), nullptr);
    view->setBounds(0, 0, 10, 10);
    // A real address, so that the refusal comes from the kit not having started and not from the
    // null check on the parent.
    int parent = 0;
    view->attachToParent(&parent);
    EXPECT_EQ(rec.frames, 0);
    EXPECT_EQ(rec.parent, nullptr);
}

TEST_F(ChocWebViewTest, PlacementReachesAStartedView) {
    // onReady is not fired in this test: placement is not queued and needs only a started kit.
    auto view = make();
    int parent = 0;
    view->attachToParent(&parent);
    view->setBounds(0, 0, 640, 400);
    EXPECT_EQ(rec.parent, &parent);
    EXPECT_EQ(rec.frames, 1);
}

TEST(DiagLog, LinesCarryThePrefixAndReachTheSink) {
    std::vector<std::string> lines;
    kelm::webview::DiagLog::setSink([&](const std::string& line) { lines.push_back(line); });
    ChocWebView view("", [](KitOptions) { return nullptr; });
    // Removed while the vector still exists; a sink left installed would write to a dead local in
    // later tests.
    kelm::webview::DiagLog::setSink(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[tS orphan] ChocWebView::ctor entry  assetRoot=(none — loadHtml mode)");
    // Only the start is compared, since the text %p prints for a null pointer depends on the C
    // library.
    EXPECT_EQ(lines[1].rfind("[tS orphan] ChocWebView::ctor exit  loadedOK=false  viewHandle=", 0), 0u);
}

}  // namespace
