// Shared samples: the half-band decimator and mip levels, binding to op
// instances, retirement across simulated blocks and the telemetry read-out.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "support/mock_ops.h"

namespace {

using SampleBuf = tshost::GraphRuntime::SampleBuf;

// Records every sample hand-over; may run a hook inside process to act as a
// message thread that binds while a block is under way.
class SampleProbe {
public:
    // One instance per channel, so a node in a stereo graph holds two of them; the call counts the
    // tests expect (4 for an unbind, 12 for a sample with levels) rest on this.
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    // Keeps the raw pointers as they were handed over. The tests only compare them and never read
    // through them, since the sample behind one may already be freed.
    struct Call {
        int level;  // 0 for setSample
        const float* left;
        const float* right;
        int64_t frames;
    };
    // Shared by every instance, so one list shows the order of hand-overs across nodes and
    // channels. It outlives a test, which is why the fixture clears it.
    static std::vector<Call>& calls() {
        static std::vector<Call> c;
        return c;
    }
    static std::function<void()>& duringProcess() {
        static std::function<void()> hook;
        return hook;
    }
    explicit SampleProbe(double) {}
    void setParam(const char*, double) {}
    void setSample(const float* l, const float* r, int64_t frames) { calls().push_back({0, l, r, frames}); }
    void setSampleMip(int level, const float* l, const float* r, int64_t frames) {
        calls().push_back({level, l, r, frames});
    }
    void process(const float*, float* out, int n) {
        // Runs on the thread that called process, inside the block, so a bind made by the hook
        // falls between the start and the end of that block without a second thread.
        if (duringProcess()) duringProcess()();
        for (int i = 0; i < n; ++i) out[i] = 0.0f;
    }
};

// The right channel gets the negated value, and stays empty for mono. finalizeMips comes last,
// when the frames and their count are in place; after that callers see the sample only as const.
std::shared_ptr<const SampleBuf> makeSample(int64_t frames, bool stereo, float value = 0.5f) {
    auto s = std::make_shared<SampleBuf>();
    s->left.assign(frames, value);
    if (stereo) s->right.assign(frames, -value);
    s->frames = frames;
    s->stereo = stereo;
    s->sampleRate = 48000.0;
    s->finalizeMips();
    return s;
}

// Two nodes of the same op, so that a count of nodes (2) can be told from a count of instances
// (4). Only buffer 1 feeds the output terminal, yet node b is bound all the same.
constexpr const char* kTwoProbes = R"({"buffers":[0,1,2],"nodes":[
  {"id":"a","op":"probe","inputs":[],"outputs":[{"port":"out","bufferIdx":1}]},
  {"id":"b","op":"probe","inputs":[],"outputs":[{"port":"out","bufferIdx":2}]}],
  "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})";

class Samples : public testing::Test {
protected:
    Samples() {
        // The op has to be in the registry before a document that names "probe" is loaded.
        tshost::registerOp<SampleProbe>(rt.registry, "probe");
        SampleProbe::calls().clear();
        SampleProbe::duringProcess() = nullptr;
    }
    // A hook may capture a test's locals by reference, so it must not outlive the test.
    ~Samples() override { SampleProbe::duringProcess() = nullptr; }
    // A separate step rather than part of the constructor, because one test binds samples before
    // the runtime is prepared.
    void prepare() {
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(kTwoProbes, error)) << error;
        ASSERT_TRUE(rt.prepare(48000.0, 64, error)) << error;
    }
    // Each process call of 16 frames, well within the prepared 64, counts as one block; the
    // retirement tests rely on that count.
    void blocks(int count) {
        float out[2][16];
        for (int i = 0; i < count; ++i) rt.process(nullptr, nullptr, out[0], out[1], 16);
    }
    tstest::MockRuntime rt;
};

// ---------------------------------------------------------------- decimator

TEST(Halfband, LengthsFollowTheFrameCount) {
    struct Case {
        int64_t frames;
        std::size_t expect;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{5, 2}, Case{1000, 500},
                         Case{1 << 21, 1 << 20}}) {  // 4 MB of output: mapped ahead of its zeros
        // With 0 frames the input still holds one element, so data() is a real pointer while the
        // length passed is 0.
        std::vector<float> in(std::max<int64_t>(c.frames, 1), 1.0f), out;
        tshost::tsHalfband(in.data(), c.frames, out);
        EXPECT_EQ(out.size(), c.expect) << c.frames;
        // The taps add up to one and the input loops, so a constant stays put
        // for every length, however short (indices wrap by true modulo).
        for (float v : out) EXPECT_NEAR(v, 1.0f, 1e-6) << c.frames;
    }
}

TEST(Halfband, PassesLowFrequenciesAndStopsTheUpperQuarter) {
    constexpr int kFrames = 4096;
    // Gain in dB of a sine of amplitude 1, taken from the peak of the output. 0.4 cycles per
    // sample does not fit 4096 frames a whole number of times (1638.4), so the loop has a jump at
    // its seam; leaving out 100 outputs at each end keeps that jump out of the peak.
    auto gainAt = [](double cyclesPerSample) {
        std::vector<float> in(kFrames), out;
        for (int i = 0; i < kFrames; ++i) in[i] = static_cast<float>(std::sin(kelm::dsp::kTwoPi * cyclesPerSample * i));
        tshost::tsHalfband(in.data(), kFrames, out);
        double peak = 0.0;
        for (std::size_t j = 100; j < out.size() - 100; ++j) peak = std::max(peak, std::fabs(double(out[j])));
        return 20.0 * std::log10(peak);
    };
    EXPECT_NEAR(gainAt(64.0 / kFrames), 0.0, 0.05);  // 750 Hz at 48 kHz
    EXPECT_LT(gainAt(0.4), -40.0);                   // 19.2 kHz would alias to 4.8 kHz
}

TEST(Halfband, FirstOutputReadsTheWrappedEndOfTheLoop) {
    // An impulse at the last frame lands in output 0 through tap m = -1 (index -1 wraps to 4).
    std::vector<float> in{0, 0, 0, 0, 1}, out;
    tshost::tsHalfband(in.data(), 5, out);
    ASSERT_EQ(out.size(), 2u);
    // Only frame 4 is non-zero, so the output is the sum of the taps that land on it. A plain %
    // would leave index -1 at -1 instead of wrapping it to 4.
    EXPECT_GT(out[0], 0.25f);
}

// Outputs away from the ends are summed a block at a time, those near them
// wrap around the loop. The filter is circular, so turning the input by 2r
// frames turns the output by r outputs, bit for bit: every output near an end
// is compared with the same output computed away from it.
TEST(Halfband, TurningTheLoopTurnsTheOutputBitForBit) {
    // A fixed seed, so a failing length and output can be reproduced.
    std::mt19937 random(23);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // All lengths are even: then frames is exactly twice the output count, and a turn of 2r input
    // frames matches a turn of r outputs. An odd length would leave one frame over and break that
    // match.
    for (int64_t frames : {2, 12, 24, 26, 100, 536, 538, 1200, 5002}) {
        std::vector<float> in(static_cast<size_t>(frames)), out;
        for (float& x : in) x = noise(random);
        tshost::tsHalfband(in.data(), frames, out);
        const int64_t count = frames / 2;
        // A turn by half the outputs brings the middle to the ends: with 1200 frames there are 600
        // outputs and r is 300, so output 0 of the turned loop is compared with output 300 of the
        // original.
        for (int64_t r : {int64_t{1}, int64_t{7}, count / 2}) {
            std::vector<float> turned(in.size()), turnedOut;
            for (int64_t i = 0; i < frames; ++i) turned[static_cast<size_t>(i)] = in[static_cast<size_t>((i + 2 * r) % frames)];
            tshost::tsHalfband(turned.data(), frames, turnedOut);
            ASSERT_EQ(turnedOut.size(), out.size());
            for (int64_t j = 0; j < count; ++j)
                ASSERT_EQ(turnedOut[static_cast<size_t>(j)], out[static_cast<size_t>((j + r) % count)])
                    << frames << " frames, turned by " << r << ", output " << j;
        }
    }
}

TEST(SampleBufMips, LevelsHalveTheFrameCountTwiceFromEightFramesOn) {
    struct Case {
        int64_t frames;
        bool stereo;
        int64_t level1, level2;
    };
    // Seven frames get no levels at all, although halving would give 3; eight is the first length
    // that does, with 4 and then 2.
    for (const Case& c : {Case{1000, false, 500, 250}, Case{7, false, 0, 0}, Case{8, false, 4, 2},
                          Case{1000, true, 500, 250}}) {
        SCOPED_TRACE(c.frames);
        auto s = makeSample(c.frames, c.stereo);
        EXPECT_EQ(s->level1Frames, c.level1);
        EXPECT_EQ(s->level2Frames, c.level2);
        EXPECT_EQ(static_cast<int64_t>(s->level1Left.size()), c.level1);
        EXPECT_EQ(s->level1Right.size(), c.stereo ? static_cast<std::size_t>(c.level1) : 0u);
        EXPECT_EQ(s->level2Right.size(), c.stereo ? static_cast<std::size_t>(c.level2) : 0u);
    }
}

// ---------------------------------------------------------------- binding

TEST_F(Samples, BindingReachesEveryInstanceWithLevelsAndCountsNodes) {
    prepare();
    auto s = makeSample(1000, false);
    // The result counts nodes, not the instances reached.
    EXPECT_EQ(rt.setSampleForOp("probe", s), 2);
    const auto& calls = SampleProbe::calls();
    ASSERT_EQ(calls.size(), 12u);  // 2 nodes x 2 instances x (sample + 2 levels)
    EXPECT_EQ(calls[0].level, 0);
    // The op receives the sample's own memory, not a copy. That is why a replaced sample has to be
    // retired rather than freed at once.
    EXPECT_EQ(calls[0].left, s->left.data());
    // Mono is passed as a null right channel, not as the left one repeated.
    EXPECT_EQ(calls[0].right, nullptr);
    EXPECT_EQ(calls[0].frames, 1000);
    EXPECT_EQ(calls[1].level, 1);
    EXPECT_EQ(calls[1].frames, 500);
    EXPECT_EQ(calls[2].level, 2);
    EXPECT_EQ(calls[2].left, s->level2Left.data());
    EXPECT_EQ(rt.boundSample("probe"), s);
    EXPECT_EQ(rt.boundSample(nullptr), nullptr);
    EXPECT_EQ(rt.boundSample("other"), nullptr);
    EXPECT_EQ(rt.setSampleForOp(nullptr, s), 0);
}

TEST_F(Samples, NullSampleUnbindsEveryInstanceAndStillCountsNodes) {
    prepare();
    EXPECT_EQ(rt.setSampleForOp("probe", nullptr), 2);
    // 2 nodes x 2 instances, with one call each: an unbind passes a null sample of 0 frames and
    // makes no calls for the levels.
    ASSERT_EQ(SampleProbe::calls().size(), 4u);
    for (const auto& c : SampleProbe::calls()) {
        EXPECT_EQ(c.level, 0);
        EXPECT_EQ(c.left, nullptr);
        EXPECT_EQ(c.frames, 0);
    }
}

TEST_F(Samples, UnpreparedRuntimeStoresAndRetiresAndPrepareBindsLater) {
    auto first = makeSample(100, true);
    // The sample is stored under the op's name, but there are no instances to reach yet, so the
    // count is 0.
    EXPECT_EQ(rt.setSampleForOp("probe", first), 0);
    EXPECT_EQ(rt.setSampleForOp("probe", makeSample(100, true)), 0);
    EXPECT_TRUE(SampleProbe::calls().empty());
    // Replacing the stored sample retires the first one even though no op ever received it.
    EXPECT_EQ(rt.retiredSamples().size(), 1u);
    prepare();
    EXPECT_TRUE(rt.retiredSamples().empty());  // prepare drops the list
    ASSERT_EQ(SampleProbe::calls().size(), 12u);
    // The instances made by prepare get the sample stored last, not the first one.
    EXPECT_EQ(SampleProbe::calls()[0].right, rt.boundSample("probe")->right.data());
}

TEST_F(Samples, SameSampleTwiceRetiresNothingAndANewOneRetiresTheOld) {
    prepare();
    auto s = makeSample(100, false);
    rt.setSampleForOp("probe", s);
    // Binding the pointer that is already bound must not retire it, as the ops are still using it.
    rt.setSampleForOp("probe", s);
    EXPECT_TRUE(rt.retiredSamples().empty());
    blocks(3);
    rt.setSampleForOp("probe", makeSample(100, false));
    ASSERT_EQ(rt.retiredSamples().size(), 1u);
    EXPECT_EQ(rt.retiredSamples()[0].sample, s);
    // The entry is stamped with the number of blocks begun when the sample was replaced; its age
    // is measured from there.
    EXPECT_EQ(rt.retiredSamples()[0].blockCount, 3);
}

TEST_F(Samples, RetiredSampleIsFreedOnceTwoBlocksHaveBegun) {
    prepare();
    // Watches without owning. The inner scope drops the test's own reference, so from then on only
    // the runtime keeps the sample alive.
    std::weak_ptr<const SampleBuf> watch;
    {
        auto s = makeSample(100, false);
        watch = s;
        rt.setSampleForOp("probe", s);
    }
    blocks(10);
    rt.setSampleForOp("probe", makeSample(100, false));  // retired at count 10
    blocks(1);
    rt.collectRetiredSamples();
    EXPECT_FALSE(watch.expired()) << "count 11: the block begun at 11 may have started on it";
    // Count 12 is two past the stamp of 10, so no block that could have picked the sample up is
    // still running.
    blocks(1);
    rt.collectRetiredSamples();
    EXPECT_TRUE(watch.expired());
}

TEST_F(Samples, CapFreesTheOldestUnrenderedSamplesDownToSixteen) {
    prepare();
    std::vector<std::weak_ptr<const SampleBuf>> watch;
    for (int i = 0; i < 21; ++i) {
        auto s = makeSample(16, false);
        watch.push_back(s);
        rt.setSampleForOp("probe", s);
    }
    // Each bind after the first retires the one before it: 21 binds leave 20 retired and the last
    // one bound.
    ASSERT_EQ(rt.retiredSamples().size(), 20u);
    // No block has run, so age frees nothing here and only the cap acts: 20 - 16 = 4 go, oldest
    // first, which are samples 0 to 3.
    rt.collectRetiredSamples();
    EXPECT_EQ(rt.retiredSamples().size(), 16u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(watch[i].expired()) << i;
    for (int i = 4; i < 21; ++i) EXPECT_FALSE(watch[i].expired()) << i;
}

TEST_F(Samples, CapNeverFreesASampleABlockMayHaveRead) {
    prepare();
    std::weak_ptr<const SampleBuf> rendered, boundMidBlock;
    {
        auto s = makeSample(16, false);
        rendered = s;
        rt.setSampleForOp("probe", s);
    }
    blocks(1);  // a block runs with it
    // During the next block the "message thread" binds a sample and replaces it
    // at once: a later chunk of that block could have taken it.
    SampleProbe::duringProcess() = [&] {
        SampleProbe::duringProcess() = nullptr;
        auto mid = makeSample(16, false);
        boundMidBlock = mid;
        // Replaces the first sample while the block is under way, so that one is retired in
        // mid-block.
        rt.setSampleForOp("probe", mid);
    };
    blocks(1);
    // The first of these binds retires the mid-block sample and the other 19 retire samples no
    // block has seen. With the first sample that makes 21, over the cap, and the two oldest are
    // the very ones that must stay.
    for (int i = 0; i < 20; ++i) rt.setSampleForOp("probe", makeSample(16, false));
    rt.collectRetiredSamples();
    EXPECT_FALSE(rendered.expired());
    EXPECT_FALSE(boundMidBlock.expired());
    EXPECT_GE(rt.retiredSamples().size(), 16u);
    // Two more blocks make every retired entry old enough, so the list empties completely; the
    // sample still bound is not on it.
    blocks(2);
    rt.collectRetiredSamples();
    EXPECT_TRUE(rendered.expired());
    EXPECT_TRUE(boundMidBlock.expired());
    EXPECT_TRUE(rt.retiredSamples().empty());
}

// ---------------------------------------------------------------- telemetry

TEST(Telemetry, ReadOutReportsTheGrainSnapshotOnceOneExists) {
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(R"({"buffers":[0,1],"nodes":[
      {"id":"g","op":"grainEngine","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],
       "outputs":[{"port":"out","bufferIdx":1}]}],
      "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})",
                                error))
        << error;
    // Larger than the 520 values expected below, so the full read-out is not cut short by the
    // destination.
    std::vector<float> dst(600, -1.0f), out(512);
    EXPECT_EQ(rt.readTelemetryForOp("grainEngine", dst.data(), 600), 0);  // not prepared
    ASSERT_TRUE(rt.prepare(48000.0, 512, error)) << error;
    rt.process(nullptr, nullptr, out.data(), out.data(), 512);
    // One block after prepare there is still no snapshot, and the read-out reports 0 rather than
    // stale or partial values.
    EXPECT_EQ(rt.readTelemetryForOp("grainEngine", dst.data(), 600), 0);
    rt.process(nullptr, nullptr, out.data(), out.data(), 512);
    EXPECT_EQ(rt.readTelemetryForOp("grainEngine", dst.data(), 600), 520);
    // The last argument caps the count, so a short destination gets only as many values as it has
    // room for.
    EXPECT_EQ(rt.readTelemetryForOp("grainEngine", dst.data(), 3), 3);
    EXPECT_EQ(rt.readTelemetryForOp("grainEngine", nullptr, 3), 0);
    EXPECT_EQ(rt.readTelemetryForOp("grainEngine", dst.data(), 0), 0);
    EXPECT_EQ(rt.readTelemetryForOp(nullptr, dst.data(), 3), 0);
    // An op the document does not contain gives 0, just like a null name, a null destination or no
    // room.
    EXPECT_EQ(rt.readTelemetryForOp("gain", dst.data(), 3), 0);
}

}  // namespace
