// Ops whose memory a parameter sizes (a maximum delay, a transform, ring or
// room size): an instance holds what its document asks for, not what the
// parameter's range allows, and a larger value written during playback takes
// no memory: the op keeps what it holds, limited to it, until the next build.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"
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
