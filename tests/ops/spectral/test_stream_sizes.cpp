// The spectrum-stream ops whose memory "size" (and the onset detector's "lag")
// sets: each remembers what was asked of it, so any order of the same writes
// ends in the same output, and a value one parameter limits plays once the
// limit lets it. On the audio thread a larger size takes nothing: the op
// works within what it holds, consistently with its partner, and asks for
// more; a smaller one asks for nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ops/common/spectrum_stream.h"
#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"
#include "support/param_orders.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kLongest = 8 * 4096;

using Outputs = std::vector<Signal>;

// Noise on every input of an op, handed out block after block; two feeds of
// the same op give the same samples.
class NoiseFeed {
public:
    explicit NoiseFeed(const OpDriver& op) {
        for (int i = 0; i < op.inputCount(); ++i) inputs_.push_back(noise(kLongest, 0.5f, 11u + static_cast<unsigned>(i)));
    }

    Outputs render(OpDriver& op, int frames) {
        std::vector<const float*> in;
        for (const Signal& s : inputs_) in.push_back(s.data() + position_);
        position_ += frames;
        return op.renderAll(frames, in, kBlock);
    }

private:
    std::vector<Signal> inputs_;
    int position_ = 0;
};

// Where two renders first differ (output, sample), or {-1, -1} where they agree bit for bit.
std::pair<int, int> firstDifference(const Outputs& a, const Outputs& b) {
    if (a.size() != b.size()) return {static_cast<int>(std::min(a.size(), b.size())), 0};
    for (std::size_t o = 0; o < a.size(); ++o) {
        const auto [here, there] = std::mismatch(a[o].begin(), a[o].end(), b[o].begin(), b[o].end());
        if (here != a[o].end() || there != b[o].end()) return {static_cast<int>(o), static_cast<int>(here - a[o].begin())};
    }
    return {-1, -1};
}

constexpr std::pair<int, int> kSame{-1, -1};

// ------------------------------------------------------------ write order

struct BuildOrder {
    const char* key;
    ParamList writes;  // a document's values, applied while the graph is built
};

const BuildOrder kBuildOrders[] = {
    {"stft", {{"size", 3000}, {"hop", 3000}}},
    {"istft", {{"size", 3000}, {"hop", 3000}}},
    {"stft", {{"size", 4096}, {"hop", 3000}}},
    {"mfcc", {{"size", 1500}, {"numFilters", 12}, {"numCoefs", 20000}, {"lowFreq", 12}, {"highFreq", 100}}},
    {"mfcc", {{"size", 3}, {"numFilters", -12}, {"numCoefs", 2}, {"lowFreq", 12}, {"highFreq", 1}}},
    {"mfcc", {{"numCoefs", 13}, {"numFilters", 10}}},
    {"chromagram", {{"size", 2048}, {"nChroma", 24}, {"tuning", 0.5}, {"ctroct", 4}, {"octwidth", 1}, {"baseC", 0}}},
    {"onset", {{"size", 256}, {"lag", 3}, {"maxSize", 5}, {"preMax", 2}, {"preAvg", 4}, {"wait", 1}, {"delta", 0.01}}},
    {"phaseVocoder", {{"size", 512}, {"pitchShift", 1.5}}},
};

struct PlaybackOrder {
    const char* key;
    ParamList built;
    ParamList playing;  // written on the audio thread before the writes whose order varies
    ParamList writes;   // on the audio thread, within what the op was built to hold
};

const PlaybackOrder kPlaybackOrders[] = {
    {"stft", {{"size", 4096}}, {{"size", 1024}}, {{"size", 4096}, {"hop", 3000}}},
    {"istft", {{"size", 4096}}, {{"size", 1024}}, {{"size", 4096}, {"hop", 3000}}},
    {"stft", {{"size", 1024}}, {}, {{"size", 4096}, {"hop", 3000}}},
    {"onset", {{"size", 1024}}, {}, {{"size", 256}, {"lag", 7}}},
    {"onset", {{"size", 1024}}, {}, {{"size", 4096}, {"lag", 2}}},
    {"mfcc", {}, {}, {{"size", 4096}, {"numFilters", 12}, {"numCoefs", 20000}}},
    {"chromagram", {}, {}, {{"size", 4096}, {"nChroma", 24}, {"tuning", 0.3}}},
    {"phaseVocoder", {}, {}, {{"size", 512}, {"pitchShift", 0.5}}},
};

TEST(StreamSizes, TheSameWritesInEitherOrderGiveTheSameOutputWhenBuilt) {
    for (const BuildOrder& c : kBuildOrders) {
        SCOPED_TRACE(c.key);
        OpDriver inOrder = preparedOp(c.key, kRate, c.writes), inReverse = preparedOp(c.key, kRate, reversed(c.writes));
        NoiseFeed a(inOrder), b(inReverse);
        const Outputs want = a.render(inOrder, kLongest);
        EXPECT_EQ(firstDifference(b.render(inReverse, kLongest), want), kSame);
        EXPECT_EQ(inReverse.latency(), inOrder.latency());
    }
}

TEST(StreamSizes, TheSameWritesInEitherOrderDuringPlaybackGiveTheSameOutput) {
    constexpr int kBefore = 3000;
    for (const PlaybackOrder& c : kPlaybackOrders) {
        SCOPED_TRACE(c.key);
        OpDriver inOrder = preparedOp(c.key, kRate, c.built), inReverse = preparedOp(c.key, kRate, c.built);
        NoiseFeed a(inOrder), b(inReverse);
        ASSERT_EQ(firstDifference(a.render(inOrder, kBefore), b.render(inReverse, kBefore)), kSame);
        {
            tshost::AudioThreadScope audioThread;
            writeAll(inOrder, c.playing);
            writeAll(inReverse, c.playing);
            writeAll(inOrder, c.writes);
            writeAll(inReverse, reversed(c.writes));
        }
        const Outputs want = a.render(inOrder, kLongest - kBefore);
        EXPECT_EQ(firstDifference(b.render(inReverse, kLongest - kBefore), want), kSame);
        EXPECT_EQ(inReverse.latency(), inOrder.latency());
    }
}

// ------------------------------------------- a limited value plays later

struct LimitCase {
    const char* key;
    ParamList built;
    ParamList playing;  // on the audio thread: the limit falls, the value is asked, the limit rises
    ParamList fresh;    // an op built with the values that then play
};

const LimitCase kLimitedValues[] = {
    {"stft", {{"size", 4096}}, {{"size", 1024}, {"hop", 2048}, {"size", 4096}}, {{"size", 4096}, {"hop", 2048}}},
    {"istft", {{"size", 4096}}, {{"size", 1024}, {"hop", 2048}, {"size", 4096}}, {{"size", 4096}, {"hop", 2048}}},
    {"onset", {{"size", 1024}}, {{"size", 256}, {"lag", 7}, {"size", 128}}, {{"size", 128}, {"lag", 7}}},
    {"mfcc", {}, {{"numFilters", 10}, {"numCoefs", 20}, {"numFilters", 30}}, {{"numFilters", 30}, {"numCoefs", 20}}},
};

TEST(StreamSizes, AValueAskedBeyondItsLimitPlaysOnceTheLimitHoldsIt) {
    for (const LimitCase& c : kLimitedValues) {
        SCOPED_TRACE(c.key);
        OpDriver playing = preparedOp(c.key, kRate, c.built), fresh = preparedOp(c.key, kRate, c.fresh);
        NoiseFeed a(playing), b(fresh);
        a.render(playing, 2000);
        b.render(fresh, 2000);
        {
            tshost::AudioThreadScope audioThread;
            writeAll(playing, c.playing);
            playing.reset();
        }
        fresh.reset();
        EXPECT_EQ(firstDifference(a.render(playing, kLongest - 2000), b.render(fresh, kLongest - 2000)), kSame);
        EXPECT_EQ(playing.latency(), fresh.latency());
    }
}

// --------------------------------------------------- memory on the audio thread

struct SizeWrite {
    const char* key;
    ParamList built;
    ParamList write;
    bool asksForMemory;
    int latency;  // the size in use afterwards
};

const SizeWrite kSizeWrites[] = {
    {"fft", {}, {{"size", 4096}}, true, 1024},
    {"ifft", {}, {{"size", 4096}}, true, 1024},
    {"stft", {}, {{"size", 4096}, {"hop", 4096}}, true, 1024},
    {"istft", {}, {{"size", 4096}, {"hop", 4096}}, true, 1024},
    {"phaseVocoder", {}, {{"size", 4096}}, true, 1024},
    {"chromagram", {}, {{"size", 4096}}, true, 1024},
    {"mfcc", {}, {{"size", 4096}}, true, 1024},
    {"onset", {}, {{"size", 4096}}, true, 1024},
    {"onset", {}, {{"lag", 2}}, true, 1024},
    {"onset", {{"size", 1024}, {"lag", 2}}, {{"size", 512}, {"lag", 4}}, false, 512},
    {"fft", {}, {{"size", 256}}, false, 256},
    {"stft", {}, {{"size", 256}, {"hop", 256}}, false, 256},
    {"mfcc", {}, {{"size", 256}}, false, 256},
    {"fft", {{"size", 4096}}, {{"size", 256}, {"size", 2048}}, false, 2048},
};

TEST(StreamSizes, OnTheAudioThreadOnlyMoreThanIsHeldAsksForMemoryAndNothingIsTaken) {
    const Signal real = noise(kBlock, 0.5f, 1), imag = noise(kBlock, 0.5f, 2);
    Signal first(kBlock), second(kBlock);
    const std::vector<const float*> in{real.data(), imag.data()};
    const std::vector<float*> out{first.data(), second.data()};
    for (const SizeWrite& c : kSizeWrites) {
        SCOPED_TRACE(c.key);
        OpDriver op = preparedOp(c.key, kRate, c.built);
        op.call(in, out, kBlock);
        resetCountedAllocations();
        bool asked = false, finite = true;
        {
            tshost::AudioThreadScope audioThread;
            CountAllocations counting;
            const tshost::MemoryRequests::Watch watch;
            writeAll(op, c.write);
            for (int block = 0; block < 5 * 4096 / kBlock; ++block) {
                op.call(in, out, kBlock);
                finite = finite && allFinite(first) && allFinite(second);
            }
            asked = watch.raised();
        }
        EXPECT_EQ(countedAllocations(), 0);
        EXPECT_EQ(asked, c.asksForMemory);
        EXPECT_EQ(op.latency(), c.latency);
        EXPECT_TRUE(finite);
    }
}

// --------------------------------------------------------------- pairs

struct PairRun {
    Signal out;
    bool asked = false;  // for memory
    long allocations = 0;
};

// A forward op into its inverse, rendered block by block on the audio thread,
// where from `changeAt` on both are given `change` before every block (as
// automation that writes its value again does).
PairRun runPair(const char* forwardKey, const char* inverseKey, const ParamList& built, const Signal& in, int changeAt,
                const ParamList& change) {
    OpDriver forward = preparedOp(forwardKey, kRate, built), inverse = preparedOp(inverseKey, kRate, built);
    PairRun run;
    run.out.resize(in.size());
    Signal real(kBlock), imag(kBlock);
    std::vector<const float*> forwardIn{nullptr};
    const std::vector<float*> stream{real.data(), imag.data()};
    const std::vector<const float*> inverseIn{real.data(), imag.data()};
    std::vector<float*> inverseOut{nullptr};
    resetCountedAllocations();
    {
        tshost::AudioThreadScope audioThread;
        CountAllocations counting;
        const tshost::MemoryRequests::Watch watch;
        for (int at = 0; at < static_cast<int>(in.size()); at += kBlock) {
            if (at >= changeAt) {
                writeAll(forward, change);
                writeAll(inverse, change);
            }
            forwardIn[0] = in.data() + at;
            inverseOut[0] = run.out.data() + at;
            forward.call(forwardIn, stream, kBlock);
            inverse.call(inverseIn, inverseOut, kBlock);
        }
        run.asked = watch.raised();
    }
    run.allocations = countedAllocations();
    return run;
}

struct PairCase {
    const char* forward;
    const char* inverse;
    ParamList change;  // both built at size and hop 1024
    int sizeInUse;
    bool asksForMemory;
    bool windowed;  // the pair weighs each frame by the squared window times N / sum(w^2)
};

const PairCase kPairs[] = {
    {"fft", "ifft", {{"size", 4096}}, 1024, true, false},
    {"fft", "ifft", {{"size", 256}}, 256, false, false},
    {"stft", "istft", {{"size", 4096}, {"hop", 4096}}, 1024, true, true},
    {"stft", "istft", {{"size", 256}, {"hop", 256}}, 256, false, true},
};

// What the pair gives from `restart` on, where both restarted framing there at size n.
Signal pairOutput(const PairCase& pair, const Signal& in, int restart, int n) {
    std::vector<double> gain(static_cast<std::size_t>(n), 1.0);
    if (pair.windowed) {
        kelm::dsp::symmetricHann(gain.data(), n);
        double sumSquares = 0.0;
        for (double w : gain) sumSquares += w * w;
        for (double& g : gain) g = g * g * n / sumSquares;
    }
    const auto size = static_cast<std::size_t>(n), start = static_cast<std::size_t>(restart);
    Signal out(in.size(), 0.0f);
    for (std::size_t t = start + 2 * size; t < in.size(); ++t) out[t] = static_cast<float>(in[t - 2 * size] * gain[(t - start) % size]);
    return out;
}

// A larger size keeps the pair at the size held, a smaller one moves it there:
// either way the input comes back exactly twice the size in use late.
TEST(StreamSizes, APairGivenANewSizeDuringPlaybackDelaysByTwiceTheSizeInUse) {
    constexpr int kChangeAt = 4096;
    const Signal in = noise(kChangeAt + 8 * 1024, 0.5f, 3);
    for (const PairCase& pair : kPairs) {
        SCOPED_TRACE(pair.forward);
        SCOPED_TRACE(pair.sizeInUse);
        const PairRun run = runPair(pair.forward, pair.inverse, {{"size", 1024}, {"hop", 1024}}, in, kChangeAt, pair.change);
        EXPECT_EQ(run.asked, pair.asksForMemory);
        EXPECT_EQ(run.allocations, 0);
        const Signal want = pairOutput(pair, in, kChangeAt, pair.sizeInUse);
        for (std::size_t t = kChangeAt; t < in.size(); ++t) ASSERT_NEAR(run.out[t], want[t], 1e-5) << t;
    }
}

}  // namespace
