// One thread renders a graph with a "grainEngine" node and meter taps while
// another drains meters, reads spectra and telemetry and replaces the bound
// sample every few blocks. Built on its own so that CI can run it under
// ThreadSanitizer; it also checks that no reading is ever torn.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/graph_runtime.h"

namespace {

constexpr int kBlock = 256;
constexpr int kBlocks = 3000;

std::shared_ptr<const tshost::GraphRuntime::SampleBuf> makeSample(int frames, float value) {
    auto s = std::make_shared<tshost::GraphRuntime::SampleBuf>();
    s->left.assign(frames, value);
    s->right.assign(frames, value);
    s->frames = frames;
    s->stereo = true;
    s->sampleRate = 48000.0;
    s->finalizeMips();
    return s;
}

TEST(MetersStress, RenderingWhileAnotherThreadReadsAndReplacesSamples) {
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(R"({"buffers":[0,1],"nodes":[
      {"id":"g","op":"grainEngine","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],
       "outputs":[{"port":"out","bufferIdx":1}],"params":{"density":16,"sizeMs":30,"pitchSemis":7,"panSpray":0}}],
      "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]},
      "meterTaps":[{"key":"tsIn","terminal":"in"},{"key":"out","node":"g"}]})",
                                error))
        << error;
    ASSERT_TRUE(rt.prepare(48000.0, kBlock, error)) << error;
    rt.setSampleForOp("grainEngine", makeSample(4000, 0.5f));
    rt.setAutoGainEnabled(true);

    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> in(kBlock), outL(kBlock), outR(kBlock);
        for (int b = 0; b < kBlocks; ++b) {
            // Both channels carry the same level, which changes every block.
            std::fill(in.begin(), in.end(), 0.1f + 0.8f * static_cast<float>(b % 7) / 7.0f);
            rt.process(in.data(), in.data(), outL.data(), outR.data(), kBlock);
        }
        done = true;
    });

    std::vector<tshost::GraphRuntime::MeterOut> meters;
    std::vector<float> bins(256), telemetry(520);
    int replaced = 0;
    int64_t lastBlock = 0;
    while (!done) {
        rt.drainMeters(meters);
        ASSERT_EQ(meters.size(), 2u);
        // The input tap sees identical channels: a torn read would split them.
        EXPECT_EQ(meters[0].rmsL, meters[0].rmsR);
        if (rt.readSpectrum("tsIn", bins.data(), 256)) {
            for (float db : bins) ASSERT_TRUE(std::isfinite(db) && db >= -140.0f);
        }
        if (int n = rt.readTelemetryForOp("grainEngine", telemetry.data(), 520); n > 0) {
            ASSERT_EQ(n, 520);
            ASSERT_GE(telemetry[0], 0.0f);
            ASSERT_LE(telemetry[0], 128.0f);
        }
        const int64_t block = rt.renderedBlocks();
        if (block - lastBlock >= 3) {
            lastBlock = block;
            rt.setSampleForOp("grainEngine", makeSample(1000 + 37 * (replaced % 50), 0.25f + 0.01f * (replaced % 10)));
            ++replaced;
        }
        rt.collectRetiredSamples();
        std::this_thread::yield();
    }
    audio.join();
    rt.collectRetiredSamples();
    EXPECT_GT(replaced, 10);
    EXPECT_LE(rt.retiredSamples().size(), 16u);
}

}  // namespace
