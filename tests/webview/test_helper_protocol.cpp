// The helper process's framing: frames survive any split of the byte stream,
// and a peer that breaks the framing or its limits is cut off.

#include <gtest/gtest.h>

#include "webview/helper_protocol.h"

namespace {

using kelm::webview::encodeFrame;
using kelm::webview::FrameReader;
using nlohmann::json;

TEST(HelperProtocol, FramesSurviveEverySplitOfTheStream) {
    std::vector<uint8_t> stream = encodeFrame({{"t", "call"}, {"id", 7}, {"args", {1, "x"}}});
    const std::vector<uint8_t> second = encodeFrame({{"t", "asset"}}, {0, 1, 2, 255});
    stream.insert(stream.end(), second.begin(), second.end());
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameReader reader;
        reader.feed(stream.data(), cut);
        reader.feed(stream.data() + cut, stream.size() - cut);
        auto a = reader.next();
        auto b = reader.next();
        ASSERT_TRUE(a && b) << cut;
        EXPECT_EQ(a->message["id"], 7);
        EXPECT_EQ(b->body, (std::vector<uint8_t>{0, 1, 2, 255}));
        EXPECT_FALSE(reader.next());
        EXPECT_FALSE(reader.broken());
    }
}

TEST(HelperProtocol, InvalidUtf8IsReplacedNotThrown) {
    const std::vector<uint8_t> frame = encodeFrame({{"t", "answer"}, {"value", std::string("a\xff")}});
    FrameReader reader;
    reader.feed(frame.data(), frame.size());
    auto f = reader.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message["value"].get<std::string>().substr(0, 1), "a");
}

TEST(HelperProtocol, BrokenPeersAreCutOff) {
    auto brokenBy = [](std::vector<uint8_t> bytes) {
        FrameReader reader;
        reader.feed(bytes.data(), bytes.size());
        return reader.broken() && !reader.next();
    };
    EXPECT_TRUE(brokenBy({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}));  // message beyond the limit
    EXPECT_TRUE(brokenBy({2, 0, 0, 0, 0, 0, 0, 0, '[', ']'}));    // not an object
    EXPECT_TRUE(brokenBy({2, 0, 0, 0, 0, 0, 0, 0, '{', '}'}));    // no message type
    EXPECT_TRUE(brokenBy({3, 0, 0, 0, 0, 0, 0, 0, '{', 'x', '}'}));
    EXPECT_FALSE(brokenBy({3, 0, 0, 0}));  // incomplete, not wrong
}

}  // namespace
