// A runtime on its own, given a larger transform size during playback than its
// ops were built for: it plays on within what they hold, exactly, takes no
// memory, and tells the thread that renders it that more is asked; a runtime
// built with the same values holds it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/allocation_counter.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// The input, transformed and transformed back: the input again, 2 x size late.
std::string fftPair(int size) {
    const std::string params = R"({"size":)" + std::to_string(size) + "}";
    return graph(4,
                 node("f", "fft", in("in", src(0)), out("real", 1) + "," + out("imag", 2), params) + "," +
                     node("i", "ifft", in("real", src(1)) + "," + in("imag", src(2)), out("out", 3), params),
                 src(3));
}

// Renders `input`: the output, whether an op asked the rendering thread for
// memory, and how many allocations the rendering made.
struct Rendered {
    std::vector<float> out;
    bool askedForMemory = false;
    long allocations = 0;
};

Rendered play(tshost::GraphRuntime& rt, const tstest::Signal& input) {
    Rendered r{std::vector<float>(input.size()), false, 0};
    std::vector<float> right(kBlock);
    tstest::resetCountedAllocations();
    {
        tstest::CountAllocations onTheAudioThread;
        const tshost::MemoryRequests::Watch watch;
        for (size_t at = 0; at < input.size(); at += kBlock)
            rt.process(input.data() + at, input.data() + at, r.out.data() + at, right.data(), kBlock);
        r.askedForMemory = watch.raised();
    }
    r.allocations = tstest::countedAllocations();
    return r;
}

// The largest difference between the output and the input `delay` samples
// before it, over the last half of the render.
double worstAgainstDelayedInput(const std::vector<float>& out, const tstest::Signal& input, int delay) {
    double worst = 0.0;
    for (size_t i = out.size() / 2; i < out.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - input[i - static_cast<size_t>(delay)]));
    return worst;
}

void build(tshost::GraphRuntime& rt, const std::string& text) {
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(text, error)) << error;
    ASSERT_TRUE(rt.prepare(kRate, kBlock, error)) << error;
}

TEST(MemoryRequests, ALargerSizeDuringPlaybackPlaysWithinWhatIsHeldAndAsksForMore) {
    const tstest::Signal input = tstest::noise(32768, 0.5f, 7);
    tshost::GraphRuntime rt;
    build(rt, fftPair(1024));
    EXPECT_EQ(rt.latency, 2048);
    EXPECT_FALSE(play(rt, input).askedForMemory);

    // From the page's thread: queued, and taken by the ops on the audio thread.
    rt.setParam("f", "size", 4096);
    rt.setParam("i", "size", 4096);
    const Rendered grown = play(rt, input);
    EXPECT_EQ(grown.allocations, 0);
    EXPECT_TRUE(grown.askedForMemory);
    EXPECT_LT(worstAgainstDelayedInput(grown.out, input, 2048), 1e-5);

    // Back down to a size it holds: once the values have glided there (past
    // sizes it does not hold), nothing more is asked.
    rt.setParam("f", "size", 512);
    rt.setParam("i", "size", 512);
    play(rt, input);
    const Rendered shrunk = play(rt, input);
    EXPECT_FALSE(shrunk.askedForMemory);
    EXPECT_LT(worstAgainstDelayedInput(shrunk.out, input, 1024), 1e-5);

    // What the caller does with the request: a runtime built with the values.
    tshost::GraphRuntime rebuilt;
    build(rebuilt, fftPair(1024));
    rebuilt.setParam("f", "size", 4096);
    rebuilt.setParam("i", "size", 4096);
    rebuilt.settleParams();
    EXPECT_EQ(rebuilt.latency, 8192);
    const Rendered full = play(rebuilt, input);
    EXPECT_FALSE(full.askedForMemory);
    EXPECT_LT(worstAgainstDelayedInput(full.out, input, 8192), 1e-5);
}

}  // namespace
