// The loaded sample: the page's chunked upload and its checks, the decoded
// PCM, the description with its peak overview, and how long a replaced
// sample lives.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"
#include "runtime/json.h"

namespace {

using namespace tstest::processor;
using tshost::GraphRuntime;

using tstest::pcm16;

class LoadedSample : public testing::Test, protected ProcessorRig {
protected:
    bool upload(const std::string& text, int frames, int channels, double rate = 48000.0,
                const std::string& name = "s") {
        p.sampleBegin();
        // In uneven chunks, as the page cuts them.
        for (size_t at = 0; at < text.size(); at += 5) p.sampleChunk(std::string_view(text).substr(at, 5));
        return p.sampleEnd(name, frames, channels, rate);
    }
    bool upload(const std::vector<int16_t>& values, int channels, double rate = 48000.0) {
        return upload(tstest::base64Encode(pcm16(values)), static_cast<int>(values.size()) / channels, channels, rate);
    }
    tshost::json::Value info() {
        tshost::json::Value v;
        std::string error;
        EXPECT_TRUE(tshost::json::parse(p.sampleInfoJson(), v, error)) << error;
        return v;
    }
    std::vector<double> peaks() {
        std::vector<double> out;
        const tshost::json::Value described = info();
        for (const auto& e : described.find("peaks")->elements()) out.push_back(e.asNumber());
        return out;
    }
};

TEST_F(LoadedSample, AnUploadNeedsStagedTextFramesOneOrTwoChannelsAndAUsableRate) {
    p.sampleBegin();
    EXPECT_FALSE(p.sampleEnd("s", 1, 1, 48000.0));
    const std::string one = tstest::base64Encode(pcm16({1, 2, 3, 4}));
    EXPECT_FALSE(upload(one, 0, 1));
    EXPECT_FALSE(upload(one, 1, 3));
    EXPECT_FALSE(upload(one, 1, 0));
    for (double rate : {0.0, -48000.0, std::nan(""), double(INFINITY)}) EXPECT_FALSE(upload(one, 1, 1, rate)) << rate;
    EXPECT_EQ(p.sampleInfoJson(), "null");
    EXPECT_TRUE(upload(one, 2, 2));
}

TEST_F(LoadedSample, DecodedBytesMustHoldEveryFrameOfEveryChannel) {
    // Stereo, 3 frames: 12 bytes (16 characters) are enough; 10 are not.
    const std::vector<uint8_t> twelve(12, 0x11);
    EXPECT_TRUE(upload(tstest::base64Encode(twelve), 3, 2));
    EXPECT_FALSE(upload(tstest::base64Encode(std::vector<uint8_t>(twelve.begin(), twelve.begin() + 10)), 3, 2));
    // Chunks encoded one by one (each padded) decode to their concatenation.
    EXPECT_TRUE(upload(tstest::base64Encode({0, 1, 2, 3, 4}) + tstest::base64Encode({5, 6, 7, 8, 9, 10, 11}), 3, 2));
    EXPECT_FALSE(upload(tstest::base64Encode(twelve).substr(0, 15), 3, 2));
}

// A description that claims more values than its text can hold fails before
// the sample takes any memory (two billion stereo frames would be 16 GB).
TEST_F(LoadedSample, FramesBeyondWhatTheTextHoldsFailWithoutTakingMemory) {
    const std::string text = tstest::base64Encode(pcm16({1, 2, 3, 4}));
    EXPECT_FALSE(upload(text, std::numeric_limits<int>::max(), 2));
    EXPECT_FALSE(upload(text, 3, 2));
    EXPECT_TRUE(upload(text, 2, 2));
}

TEST_F(LoadedSample, SixteenBitValuesScaleBy32768) {
    ASSERT_TRUE(upload({int16_t(-32768), 32767, 16384, 0}, 2));
    const tshost::json::Value v = info();
    EXPECT_EQ(v.find("frames")->asNumber(), 2.0);
    EXPECT_EQ(v.find("channels")->asNumber(), 2.0);
    // Two frames over 512 pairs: frame 0 lands in pair 255, frame 1 in pair 511.
    const std::vector<double> pk = peaks();
    ASSERT_EQ(pk.size(), 1024u);
    EXPECT_EQ(pk[0], 0.0);
    EXPECT_EQ(pk[510], -1.0);  // frame 0: left -1 beats right 0.99997 (larger magnitude)
    EXPECT_EQ(pk[1023], 0.5);  // frame 1: left 0.5
}

TEST_F(LoadedSample, MipLevelsNeedEightFrames) {
    prepare(48000.0, 256);
    ASSERT_TRUE(p.loadPcofText(split(silentVoice(), ""))) << p.lastBuildError();
    std::shared_ptr<const GraphRuntime::SampleBuf> seen;
    const auto current = [this] {
        return p.currentEngine()->rack.voices.front()->graphA.boundSample("grainEngine");
    };
    ASSERT_TRUE(upload(std::vector<int16_t>(7, 100), 1));
    seen = current();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->level1Frames, 0);
    ASSERT_TRUE(upload(std::vector<int16_t>(8, 100), 1));
    seen = current();
    EXPECT_EQ(seen->level1Frames, 4);
    EXPECT_EQ(seen->level2Frames, 2);
}

TEST_F(LoadedSample, InfoIsNullWithoutASampleAndAfterClearing) {
    EXPECT_EQ(p.sampleInfoJson(), "null");
    ASSERT_TRUE(upload({1, 2}, 1));
    EXPECT_NE(p.sampleInfoJson(), "null");
    p.sampleClear();
    EXPECT_EQ(p.sampleInfoJson(), "null");
    EXPECT_TRUE(p.loadedSampleText().empty());
}

TEST_F(LoadedSample, PeaksCoverTheFramesInFiveHundredTwelvePairs) {
    std::vector<int16_t> ramp(100);
    for (int i = 0; i < 100; ++i) ramp[static_cast<size_t>(i)] = static_cast<int16_t>(100 * (i + 1));
    ASSERT_TRUE(upload(ramp, 1));
    const std::vector<double> pk = peaks();
    ASSERT_EQ(pk.size(), 1024u);
    int empty = 0;
    for (size_t k = 0; k < 512; ++k) {
        EXPECT_EQ(pk[2 * k], 0.0) << k;  // a positive-only signal has minima of 0
        if (pk[2 * k + 1] == 0.0) ++empty;
    }
    EXPECT_EQ(empty, 412);
    EXPECT_NEAR(pk[1023], 10000.0 / 32768.0, 1e-4);

    // Equal magnitudes in a stereo frame take the left value.
    ASSERT_TRUE(upload({16384, -16384}, 2));
    EXPECT_EQ(peaks()[1023], 0.5);
}

TEST_F(LoadedSample, AFailedUploadKeepsTheEarlierSampleAndItsDescription) {
    ASSERT_TRUE(upload({1, 2, 3, 4}, 1));
    const std::string before = p.sampleInfoJson();
    const std::string state = p.stateJson();
    EXPECT_FALSE(upload("AAAA\nAAA", 2, 1, 48000.0, "rejected"));
    EXPECT_FALSE(upload("A!AA", 1, 1, 48000.0, "rejected"));
    EXPECT_FALSE(upload(tstest::base64Encode(pcm16({1})), 4, 1, 48000.0, "rejected"));
    EXPECT_EQ(p.sampleInfoJson(), before);
    EXPECT_EQ(p.stateJson(), state);
    EXPECT_EQ(p.loadedSample().name, "s");
}

// A replaced sample stays alive while a block that began before its
// replacement runs, however many replacements come in between, and goes at
// the first collect after that block; one replaced while no block runs goes
// at the next collect.
TEST(LoadedSampleRetirement, AReplacedSampleLivesUntilNoBlockCanReadIt) {
    const auto make = [](float level) {
        auto s = std::make_shared<GraphRuntime::SampleBuf>();
        s->left.assign(64, level);
        s->frames = 64;
        s->sampleRate = 48000.0;
        return std::shared_ptr<const GraphRuntime::SampleBuf>(std::move(s));
    };
    tshost::LoadedSample loaded;
    tshost::BlockClock blocks;
    auto first = make(0.1f), second = make(0.2f);
    const std::weak_ptr<const GraphRuntime::SampleBuf> firstAlive = first, secondAlive = second;
    loaded.replace(std::move(first), {}, {}, blocks);
    blocks.blockBegins();
    ASSERT_NE(loaded.audioView(), nullptr);
    loaded.replace(std::move(second), {}, {}, blocks);
    loaded.replace(make(0.3f), {}, {}, blocks);  // two replacements within one block
    loaded.collect(blocks);
    EXPECT_FALSE(firstAlive.expired()) << "the running block may loop it";
    EXPECT_FALSE(secondAlive.expired());
    blocks.blockEnds();
    loaded.collect(blocks);
    EXPECT_TRUE(firstAlive.expired());
    EXPECT_TRUE(secondAlive.expired());

    auto third = make(0.4f);
    const std::weak_ptr<const GraphRuntime::SampleBuf> thirdAlive = third;
    loaded.replace(std::move(third), {}, {}, blocks);
    loaded.replace(make(0.5f), {}, {}, blocks);
    loaded.collect(blocks);
    EXPECT_TRUE(thirdAlive.expired()) << "replaced while no block ran";
}

// ---------------------------------------------------------------- decoding

// The sample must hold what the base64 rule (the tests' decoder, the rule the
// plug-in has always decoded by) reads from the text, and be refused where
// that rule fails or finds too few values.
void expectDecodesAsTheRuleReads(const std::string& text, int frames, int channels) {
    std::vector<uint8_t> bytes;
    const std::optional<std::vector<std::vector<float>>> expected =
        tstest::base64Decode(text, bytes) ? tstest::pcm16Channels(bytes, frames, channels) : std::nullopt;
    const std::shared_ptr<const GraphRuntime::SampleBuf> decoded = tshost::decodeSample({"s", text, frames, channels, 48000.0});
    ASSERT_EQ(decoded != nullptr, expected.has_value())
        << testing::PrintToString(text) << ", " << frames << " frames of " << channels;
    if (!decoded) return;
    EXPECT_EQ(decoded->left, (*expected)[0]);
    EXPECT_EQ(decoded->right, channels == 2 ? (*expected)[1] : std::vector<float>{});
}

TEST(SampleDecoding, ShortTextsDecodeOrFailAsTheRuleReadsThem) {
    std::mt19937 random(60);
    for (int n = 0; n < 4000; ++n) {
        const std::string text = tstest::roughBase64Text(random);
        expectDecodesAsTheRuleReads(text, 1 + static_cast<int>(random() % 3), 1 + n % 2);
    }
}

// A long stereo text encoded in pieces, so padded inside, crossing many of the
// decoder's chunks with frames cut at their ends, and long enough that the
// channels' memory is mapped ahead of the decoder. Values past the frames are
// ignored, but a bad character after them still fails the sample.
TEST(SampleDecoding, LongTextsInPaddedPiecesDecodeWholeAndFailOnABadCharacterAnywhere) {
    constexpr int kFrames = 300001;  // 1.2 MB a channel
    std::mt19937 random(61);
    std::vector<uint8_t> bytes(4 * kFrames + 6);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    std::string text;
    for (size_t at = 0; at < bytes.size();) {
        const size_t piece = std::min<size_t>(1 + random() % 9000, bytes.size() - at);
        text += tstest::base64Encode(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                          bytes.begin() + static_cast<std::ptrdiff_t>(at + piece)));
        at += piece;
    }
    ASSERT_LT(text.find('='), text.size() - 4);  // padding inside
    expectDecodesAsTheRuleReads(text, kFrames, 2);
    expectDecodesAsTheRuleReads(text, 2 * kFrames + 1, 1);
    expectDecodesAsTheRuleReads(text, kFrames + 2, 2);  // 1.5 frames short
    std::string bad = text;
    bad[bad.size() - 3] = '\n';
    expectDecodesAsTheRuleReads(bad, kFrames, 2);
    ASSERT_EQ(tshost::decodeSample({"s", bad, kFrames, 2, 48000.0}), nullptr);
}

// ---------------------------------------------------------------- saving

// The text a loaded sample saves, quotes included.
std::string savedText(const tshost::LoadedSample& loaded) {
    std::string text;
    EXPECT_TRUE(loaded.writeText([&text](std::string_view piece) {
        text.append(piece);
        return true;
    }));
    return text;
}

// Loads the text as a restore or an upload does; false when it does not decode.
bool load(tshost::LoadedSample& loaded, const std::string& text, int frames, int channels) {
    const tshost::SampleDescription header{"s", {}, frames, channels, 48000.0};
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded = tshost::decodeSample(header, text);
    if (!decoded) return false;
    const tshost::BlockClock blocks;
    loaded.replace(std::move(decoded), header, text, blocks);
    return true;
}

// A sample saves the very text it came from. The encoding of its values
// (every tail of a last group, mono and stereo, across the writer's chunks) is
// written back from the values and not held as text besides them; any other
// text that decodes (padded inside, spare bits set, values past the frames)
// is kept and saved as it came.
TEST(SampleSaving, TheEncodingOfTheValuesIsWrittenFromThemAndNotKept) {
    std::mt19937 random(63);
    for (const int frames : {1, 2, 3, 6143, 6144, 6145, 6146, 12289})
        for (const int channels : {1, 2}) {
            std::vector<int16_t> values(static_cast<size_t>(frames * channels));
            for (int16_t& v : values) v = static_cast<int16_t>(random());
            values.front() = std::numeric_limits<int16_t>::min();
            values.back() = std::numeric_limits<int16_t>::max();
            const std::string text = tstest::base64Encode(pcm16(values));
            tshost::LoadedSample loaded;
            ASSERT_TRUE(load(loaded, text, frames, channels));
            EXPECT_EQ(savedText(loaded), '"' + text + '"') << frames << " frames of " << channels;
            EXPECT_EQ(loaded.textBytes(), text.size() + 2);
            EXPECT_TRUE(loaded.description().pcm.empty()) << frames << " frames of " << channels;
        }
}

TEST(SampleSaving, EveryOtherTextThatDecodesIsSavedAsItCame) {
    std::mt19937 random(64);
    for (int n = 0; n < 4000; ++n) {
        const std::string text = tstest::roughBase64Text(random);
        const int frames = 1 + static_cast<int>(random() % 3), channels = 1 + n % 2;
        tshost::LoadedSample loaded;
        if (!load(loaded, text, frames, channels)) continue;
        ASSERT_EQ(savedText(loaded), '"' + text + '"') << testing::PrintToString(text) << ", " << frames << " of " << channels;
    }
    const std::string encoded = tstest::base64Encode(pcm16({1000, -1000, 7, 9}));  // "6AMY/AcACQA="
    const struct {
        const char* what;
        std::string text;
        int frames;
    } kept[] = {
        {"a value past the frames", encoded, 3},
        {"spare bits set", encoded.substr(0, 10) + "B=", 4},
        {"padded inside", tstest::base64Encode(pcm16({1000})) + tstest::base64Encode(pcm16({-1000, 7, 9})), 4},
        {"a digit after a third \"=\"", tstest::base64Encode(pcm16({1000, -1000})).substr(0, 7) + "A", 2},
    };
    ASSERT_EQ(tstest::base64Encode(pcm16({1000, -1000})), "6AMY/A==");
    for (const auto& c : kept) {
        tshost::LoadedSample loaded;
        ASSERT_TRUE(load(loaded, c.text, c.frames, 1)) << c.what;
        EXPECT_EQ(savedText(loaded), '"' + c.text + '"') << c.what;
        EXPECT_EQ(loaded.textBytes(), c.text.size() + 2) << c.what;
        EXPECT_EQ(loaded.description().pcm, c.text) << c.what;
    }
}

}  // namespace
