// Ops whose memory a parameter sizes (a maximum delay, a transform, ring or
// room size): an instance holds what its document asks for, not what the
// parameter's range allows, and a larger value written during playback takes
// no memory: the op plays within what it holds and asks for a build that
// holds the rest. Where one value limits another, any order of the same
// writes ends in the same sound.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"
#include "support/param_orders.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kRate = 48000.0;

struct SizedOp {
    const char* key;
    ParamList small, large;  // a document's settings, and larger ones
};

const SizedOp kSizedOps[] = {
    {"comb", {{"maxDelayMs", 500}}, {{"maxDelayMs", 4000}}},
    {"fft", {{"size", 1024}}, {{"size", 16384}}},
    {"ifft", {{"size", 1024}}, {{"size", 16384}}},
    {"stft", {{"size", 1024}}, {{"size", 16384}}},
    {"istft", {{"size", 1024}}, {{"size", 16384}}},
    {"phaseVocoder", {{"size", 1024}}, {{"size", 16384}}},
    {"chromagram", {{"size", 1024}}, {{"size", 16384}}},
    {"mfcc", {{"size", 1024}}, {{"size", 16384}}},
    {"onset", {{"size", 1024}}, {{"size", 16384}, {"lag", 8}}},
    {"grainEngine", {{"bufSec", 1}}, {{"bufSec", 8}}},
    {"SDN", {{"size", 0.5}}, {{"size", 2.5}}},
    {"bpm", {{"windowN", 1024}, {"histDepth", 43}}, {{"windowN", 16384}, {"histDepth", 512}}},
    {"yin", {{"windowMs", 25}}, {{"f0Min", 20}, {"windowMs", 200}}},
    {"pyin", {{"windowMs", 10}, {"lagFrames", 1}}, {{"f0Min", 20}, {"windowMs", 200}, {"lagFrames", 64}}},
};

// Heap bytes an instance keeps once built with `params`.
long long bytesBuiltWith(const char* key, const ParamList& params) {
    const tshost::OpInfo& info = *opLibrary().find(key);
    void* instance = nullptr;
    const long long bytes = bytesKeptBy([&] {
        instance = info.k_create(kRate);
        for (const auto& [name, value] : params) info.k_setParam(instance, name, value);
        info.k_reset(instance);
    });
    info.k_destroy(instance);
    return bytes;
}

TEST(ParamSizedMemory, AnInstanceHoldsWhatItsDocumentAsksFor) {
    for (const SizedOp& op : kSizedOps) {
        SCOPED_TRACE(op.key);
        EXPECT_LT(2 * bytesBuiltWith(op.key, op.small), bytesBuiltWith(op.key, op.large));
    }
}

TEST(ParamSizedMemory, ALargerValueDuringPlaybackTakesNoMemoryAndWaitsForTheNextBuild) {
    constexpr int kBlock = 256;
    const std::vector<Signal> inputs(8, noise(kBlock, 0.5f));
    std::vector<Signal> outputs(8, Signal(kBlock));
    std::vector<const float*> in;
    std::vector<float*> out;
    for (const Signal& s : inputs) in.push_back(s.data());
    for (Signal& s : outputs) out.push_back(s.data());

    for (const SizedOp& op : kSizedOps) {
        SCOPED_TRACE(op.key);
        OpDriver playing = preparedOp(op.key, kRate, op.small);
        const int latency = playing.latency();
        resetCountedAllocations();
        {
            tshost::AudioThreadScope audioThread;
            CountAllocations scope;
            for (const auto& [name, value] : op.large) playing.setParam(name, value);
            for (int i = 0; i < 8; ++i) playing.call(in, out, kBlock);
        }
        EXPECT_EQ(countedAllocations(), 0);
        for (const Signal& s : outputs) EXPECT_TRUE(allFinite(s));
        EXPECT_EQ(playing.latency(), latency);  // the size they hold (latency follows it in most)
    }
}

// ------------------------------------------------- limits and the order of writes

const SizedOp& sizedOp(const char* key) {
    for (const SizedOp& op : kSizedOps)
        if (std::strcmp(op.key, key) == 0) return op;
    throw std::invalid_argument(key);
}

// Writes of a limit and of what it limits (a delay and its line, the lags a
// lowest pitch asks for and the window, a ring or room and its memory), all
// within what the op's large settings hold, some beyond what its small ones
// allow.
struct LimitedWrites {
    const char* key;
    ParamList writes;
};

const LimitedWrites kLimitedWrites[] = {
    {"comb", {{"mode", 0}, {"g", 1}, {"delayMs", 700}, {"maxDelayMs", 900}}},
    {"grainEngine", {{"sizeMs", 300}, {"bufSec", 6}, {"position", 0.3}}},
    {"SDN", {{"width", 0.9}, {"size", 2}}},
    {"bpm", {{"histDepth", 8}, {"windowN", 2048}}},
    {"yin", {{"f0Min", 30}, {"f0Max", 400}, {"windowMs", 60}}},
    {"pyin", {{"f0Min", 30}, {"lagFrames", 16}, {"hopMs", 10}, {"windowMs", 60}}},
};

ParamList joined(ParamList first, const ParamList& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// A pitched input with a burst every 125 ms: something every one of these ops
// reacts to (the bursts make beats).
Signal listeningInput() {
    constexpr int kFrames = 48000;
    Signal x = sine(kFrames, 110.0, kRate, 0.2);
    const Signal hiss = noise(kFrames, 0.05f, 7);
    for (int i = 0; i < kFrames; ++i) x[i] += hiss[i] + (i % 6000 < 64 ? 0.7f : 0.0f);
    return x;
}

// Every output of the op driven by `input` on its first input port (both sides of a stereo one).
std::vector<Signal> heard(OpDriver& op, const Signal& input) {
    return op.renderAll(static_cast<int>(input.size()), {input.data(), input.data()}, 256);
}

TEST(ParamSizedMemory, ABuildSoundsTheSameWhateverTheOrderOfItsValues) {
    const Signal input = listeningInput();
    for (const LimitedWrites& c : kLimitedWrites) {
        SCOPED_TRACE(c.key);
        const ParamList& document = sizedOp(c.key).small;
        OpDriver inOrder = preparedOp(c.key, kRate, joined(document, c.writes));
        OpDriver reverse = preparedOp(c.key, kRate, joined(document, reversed(c.writes)));
        const std::vector<Signal> outputs = heard(inOrder, input);
        EXPECT_TRUE(outputs == heard(reverse, input));
        for (const Signal& output : outputs) EXPECT_GT(peakAbs(output), 0.0);  // each output tells something
    }
}

// Built with the large settings, then on the audio thread the small ones (a
// lower limit, no memory asked) and the writes in either order: nothing is
// taken or asked, and the op sounds as one built with those values.
TEST(ParamSizedMemory, WritesDuringPlaybackWithinHeldMemorySoundAsABuildInEitherOrder) {
    const Signal input = listeningInput();
    for (const LimitedWrites& c : kLimitedWrites) {
        SCOPED_TRACE(c.key);
        const SizedOp& sized = sizedOp(c.key);
        OpDriver built = preparedOp(c.key, kRate, joined(sized.small, c.writes));
        const std::vector<Signal> wanted = heard(built, input);
        for (const ParamList& writes : {c.writes, reversed(c.writes)}) {
            OpDriver playing = preparedOp(c.key, kRate, sized.large);
            resetCountedAllocations();
            {
                tshost::AudioThreadScope audioThread;
                const tshost::MemoryRequests::Watch requests;
                CountAllocations scope;
                writeAll(playing, sized.small);
                writeAll(playing, writes);
                EXPECT_FALSE(requests.raised());
            }
            EXPECT_EQ(countedAllocations(), 0);
            EXPECT_TRUE(heard(playing, input) == wanted);
        }
    }
}

// One setting that sizes memory, directly or through what it asks for (a
// lower "f0Min" asks for more lags), and a value of it that needs less and one that needs more.
struct SizingSetting {
    const char* key;
    const char* name;
    double less, more;
};

const SizingSetting kSizingSettings[] = {
    {"comb", "maxDelayMs", 500, 4000},   {"grainEngine", "bufSec", 1, 8}, {"SDN", "size", 0.5, 2.5},
    {"bpm", "windowN", 1024, 16384},     {"bpm", "histDepth", 43, 512},   {"yin", "windowMs", 25, 200},
    {"yin", "f0Min", 80, 20},            {"pyin", "windowMs", 10, 200},   {"pyin", "f0Min", 80, 20},
    {"pyin", "lagFrames", 1, 64},
};

TEST(ParamSizedMemory, OnlyALargerValueDuringPlaybackAsksForMemoryAndNoneIsTaken) {
    for (const SizingSetting& s : kSizingSettings) {
        SCOPED_TRACE(std::string(s.key) + " " + s.name);
        for (const bool larger : {true, false}) {
            OpDriver playing = preparedOp(s.key, kRate, {{s.name, larger ? s.less : s.more}});
            resetCountedAllocations();
            bool raised = false;
            {
                tshost::AudioThreadScope audioThread;
                const tshost::MemoryRequests::Watch requests;
                CountAllocations scope;
                playing.setParam(s.name, larger ? s.more : s.less);
                raised = requests.raised();
            }
            EXPECT_EQ(raised, larger);
            EXPECT_EQ(countedAllocations(), 0);
        }
    }
}

TEST(ParamSizedMemory, AStreamSizeLimitedDuringPlaybackStillFramesCorrectly) {
    // An impulse one frame of the size held (1024) later gives flat bins, as a fresh op of that size does.
    OpDriver op = preparedOp("fft", kRate, {{"size", 1024}});
    {
        tshost::AudioThreadScope audioThread;
        op.setParam("size", 4096);
    }
    const auto bins = op.renderAll(2048, {impulse(2048).data()}, 256);
    for (int k = 1024; k < 2048; ++k) {
        ASSERT_NEAR(bins[0][static_cast<std::size_t>(k)], 1.0f, 1e-6f) << k;
        ASSERT_NEAR(bins[1][static_cast<std::size_t>(k)], 0.0f, 1e-6f) << k;
    }
    EXPECT_EQ(preparedOp("fft", kRate, {{"size", 4096}}).latency(), 4096);  // the next build takes it
}

}  // namespace
