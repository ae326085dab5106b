// The plug-in window without a display: sizes and limits, the splash page
// without a page (or the notice naming the missing page), the wait for readiness and its failure notice, one
// attachment, and the page functions bound through the factory seam.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "plugin/tshost_editor.h"
#include "plugin/tshost_plugin.h"
#include "support/fake_web_view.h"

namespace {

// Counts placements and can be made ready; everything else as the fake.
struct ScriptedView : tstest::FakeWebView {
    bool readyFlag = false;
    int attachCount = 0;
    std::vector<std::array<int, 4>> bounds;
    bool isReady() const override { return readyFlag; }
    void attachToParent(void*) override { ++attachCount; }
    void setBounds(int x, int y, int w, int h) override { bounds.push_back({x, y, w, h}); }
};

struct EditorRig {
    tshost::TshostProcessor processor;
    ScriptedView* view = nullptr;
    std::function<void()> closeView;
    std::unique_ptr<tshost::TshostEditor> editor;

    explicit EditorRig(std::string root = "", bool devServerProbe = true) {
        tshost::TshostEditor::Setup setup;
        setup.assetRoot = std::move(root);
        setup.devServerProbe = devServerProbe;
        setup.makeView = [this](const std::string&, std::function<void()> onClosed) {
            auto v = std::make_unique<ScriptedView>();
            view = v.get();
            closeView = std::move(onClosed);
            return v;
        };
        editor = std::make_unique<tshost::TshostEditor>(processor, processor.editorPage(), setup);
    }
    void tick(int n) {
        for (int i = 0; i < n; ++i) editor->timerCallback();
    }
};

TEST(Editor, OpensAt1280By800WithItsLimitsAndAllFunctionsBound) {
    EditorRig rig;
    EXPECT_EQ(rig.editor->getWidth(), 1280);
    EXPECT_EQ(rig.editor->getHeight(), 800);
    auto* limits = rig.editor->getConstrainer();
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(limits->getMinimumWidth(), 640);
    EXPECT_EQ(limits->getMinimumHeight(), 400);
    EXPECT_EQ(limits->getMaximumWidth(), 2560);
    EXPECT_EQ(limits->getMaximumHeight(), 1600);
    ASSERT_NE(rig.view, nullptr);
    EXPECT_EQ(rig.view->boundNames.size(), 45u);
    EXPECT_TRUE(rig.processor.hasEditor());
}

TEST(Editor, WithoutAPageTheSplashWaitsForTheLoopbackDevServer) {
    EditorRig rig;
    ASSERT_EQ(rig.view->pages.size(), 1u);
    const std::string& page = rig.view->pages[0];
    EXPECT_EQ(page, tshost::TshostEditor::splashPage(rig.processor.editorPage()));
    EXPECT_NE(page.find("connecting to the Vantry (127.0.0.1:5173)&hellip;"), std::string::npos);
    EXPECT_NE(page.find("var url='http://127.0.0.1:5173/?tshost=1&tsinstr=1';"), std::string::npos);
    EXPECT_EQ(page.find("localhost"), std::string::npos);

    EditorRig withPage("/some/page/folder");
    EXPECT_TRUE(withPage.view->pages.empty());
}

TEST(Editor, WithoutAPageOrTheSplashTheNoticeNamesTheMissingPage) {
    EditorRig rig("", /*devServerProbe=*/false);
    EXPECT_EQ(rig.view, nullptr);  // nothing to show, so no web view is started
    EXPECT_TRUE(rig.editor->hasTimedOut());
    const std::string text = rig.editor->noticeText();
    EXPECT_EQ(text.rfind("This bundle holds no page.", 0), 0u);
    EXPECT_NE(text.find("-DTESSARO_PAGE_DIR="), std::string::npos);
    EXPECT_EQ(text.find("could not start"), std::string::npos);
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 7);  // within the notice's eight lines

    // A page makes the splash setting irrelevant: the view starts and waits.
    EditorRig withPage("/some/page/folder", /*devServerProbe=*/false);
    ASSERT_NE(withPage.view, nullptr);
    EXPECT_FALSE(withPage.editor->hasTimedOut());
    withPage.tick(12);
    EXPECT_STREQ(withPage.editor->noticeText(), tshost::TshostEditor::failureText());
}

TEST(Editor, TheTwelfthTickWithoutReadinessShowsTheFailureNotice) {
    EditorRig rig;
    rig.tick(11);
    EXPECT_FALSE(rig.editor->hasTimedOut());
    rig.tick(1);
    EXPECT_TRUE(rig.editor->hasTimedOut());
    EXPECT_FALSE(rig.editor->isTimerRunning());
    const std::string text = rig.editor->noticeText();
    EXPECT_EQ(text, tshost::TshostEditor::failureText());
    EXPECT_NE(text.find("WebKitGTK"), std::string::npos);
    EXPECT_EQ(text.find("WebView2"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // seven lines, as laid out
}

TEST(Editor, AReadyViewStopsTheWaitAtTheNextTick) {
    EditorRig rig;
    rig.view->readyFlag = true;
    rig.tick(1);
    EXPECT_TRUE(rig.editor->isWebViewReady());
    EXPECT_FALSE(rig.editor->isTimerRunning());
    EXPECT_FALSE(rig.editor->hasTimedOut());
}

TEST(Editor, AViewThatEndsLeavesTheFailureNotice) {
    EditorRig rig;
    rig.view->readyFlag = true;
    rig.tick(1);
    rig.closeView();
    EXPECT_TRUE(rig.editor->hasTimedOut());
    EXPECT_FALSE(rig.editor->isWebViewReady());
}

TEST(Editor, ResizingKeepsTheViewAtTheOriginWithTheEditorsSize) {
    EditorRig rig;
    rig.editor->setSize(700, 450);
    ASSERT_FALSE(rig.view->bounds.empty());
    EXPECT_EQ(rig.view->bounds.back(), (std::array<int, 4>{0, 0, 700, 450}));
    rig.editor->parentHierarchyChanged();  // no window peer headless: nothing is attached
    EXPECT_EQ(rig.view->attachCount, 0);
}

}  // namespace
