// The page's files served from the asset root: index fallback, query and
// fragment cut, MIME types by extension, and refusals of paths that would
// leave the root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "webview/asset_handler.h"

namespace {

namespace fs = std::filesystem;
using kelm::webview::serveAsset;

// Gives each test its own folder tree on disk, with web() as the served root. body() and mime()
// turn a refusal into "<not found>", so a missing file can't be mistaken for an empty one.
class AssetRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel out of each other's
        // folders.
        root = fs::temp_directory_path() / ("tessaro_assets_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root / "web" / "img");
        write("web/index.html", "<html>index</html>");
        write("web/img/logo.PNG", "png");
        // The explicit length keeps the leading zero byte; as a plain C string this would be
        // empty.
        write("web/data.bin", std::string("\0\x01\xff", 3));
        // Lies beside web, not in it, so a path that climbs out of the root would reach a real
        // file.
        write("private", "secret");
        write("web/x.y/route", "deep");
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const std::string& rel, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // a test asks for them.
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
    std::string web() const { return (root / "web").string(); }
    std::string body(const std::string& path) {
        auto r = serveAsset(web(), path);
        return r ? std::string(r->data.begin(), r->data.end()) : "<not found>";
    }
    std::string mime(const std::string& path) {
        auto r = serveAsset(web(), path);
        return r ? r->mimeType : "<not found>";
    }
    fs::path root;
};

TEST_F(AssetRoot, RootAndEmptyPathServeIndexAsHtml) {
    for (const char* path : {"/", ""}) {
        EXPECT_EQ(body(path), "<html>index</html>") << path;
        EXPECT_EQ(mime(path), "text/html") << path;
    }
}

TEST_F(AssetRoot, QueryAndFragmentAreCutAndDotlessRoutesGetTheIndex) {
    // Cut at the "?", this leaves "/app", which has no dot and names no file, so the index
    // answers.
    EXPECT_EQ(body("/app?x=1#y"), "<html>index</html>");
    EXPECT_EQ(mime("/app?x=1#y"), "text/html");
    EXPECT_EQ(body("/index.html#top"), "<html>index</html>");
    EXPECT_EQ(body("img/logo.PNG"), "png");  // a leading "/" is supplied
}

TEST_F(AssetRoot, MimeTypeFollowsTheExtensionInAnyCase) {
    EXPECT_EQ(mime("/img/logo.PNG"), "image/png");
    EXPECT_EQ(mime("/data.bin"), "application/octet-stream");
    EXPECT_EQ(body("/data.bin"), std::string("\0\x01\xff", 3));
    // These names go straight to mimeTypeForPath, which needs no such files in the fixture.
    const std::pair<const char*, const char*> table[] = {
        {"a.js", "text/javascript"}, {"a.MJS", "text/javascript"}, {"a.htm", "text/html"},
        {"a.css", "text/css"},       {"a.map", "application/json"}, {"a.wasm", "application/wasm"},
        {"a.svg", "image/svg+xml"},  {"a.JpEg", "image/jpeg"},      {"a.woff2", "font/woff2"},
        {"a.wav", "audio/wav"},      {"a.mp3", "audio/mpeg"},       {"a.txt", "text/plain"},
        {"noext", "application/octet-stream"}};
    for (const auto& [path, type] : table) EXPECT_EQ(kelm::webview::mimeTypeForPath(path), type) << path;
}

TEST_F(AssetRoot, MissingFilesWithADotAreNotFound) {
    EXPECT_FALSE(serveAsset(web(), "/missing.js"));
    // The dot is in the folder's name, not the last part, and still rules out the index.
    EXPECT_FALSE(serveAsset(web(), "/x.y/missing"));
    EXPECT_EQ(body("/img"), "<html>index</html>");  // a folder is no file: a dotless route
}

TEST_F(AssetRoot, PathsThatLeaveTheRootAreRefused) {
    // "/img/../../private" climbs from web/img to the file SetUp wrote beside web, so following it
    // would return "secret".
    for (const char* path : {"/../private", "/a..b.js", "..", "/img/../../private", "/../private?x#y"})
        EXPECT_FALSE(serveAsset(web(), path)) << path;
    // The length 17 counts 11 for "/index.html", 1 for the zero byte and 5 for "/../x"; without it
    // the string would end at the zero and name a file that exists.
    EXPECT_FALSE(serveAsset(web(), std::string("/index.html\0/../x", 17)));
    // The leading "/" makes this one byte longer than the limit. It has no dot, so without the
    // limit it would get the index.
    EXPECT_FALSE(serveAsset(web(), "/" + std::string(kelm::webview::kMaxAssetPathBytes, 'a')));
    EXPECT_FALSE(serveAsset("", "/index.html"));  // no root, no handler
}

TEST(ReadFileBytes, ReadsWholeFilesAndReportsMissingOnes) {
    const fs::path p = fs::temp_directory_path() / ("tessaro_bytes_" + std::to_string(::getpid()));
    // Creates a file of no bytes, which has to read as a present but empty result, distinct from a
    // missing file.
    std::ofstream(p, std::ios::binary) << "";
    auto empty = kelm::webview::readFileBytes(p.string());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Removing the file makes the same path the missing case.
    fs::remove(p);
    EXPECT_FALSE(kelm::webview::readFileBytes(p.string()));
}

}  // namespace
