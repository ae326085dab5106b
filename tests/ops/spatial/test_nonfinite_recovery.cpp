// The reverbs and echoes with a feedback path, fed a NaN or infinite input:
// after the block that held the fault their output is finite again, and they
// play on, as loud as a fresh instance on the same input.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::Signal;

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

struct Fault {
    const char* name;
    float value;
    int start;   // first faulty sample
    int length;  // faulty samples in a row
};

// One NaN inside a block, a burst of +inf that crosses two block edges, and
// 64 of them across one.
const Fault kFaults[] = {
    {"one NaN sample", std::numeric_limits<float>::quiet_NaN(), 20 * kBlock + 37, 1},
    {"inf burst", std::numeric_limits<float>::infinity(), 20 * kBlock + 100, 300},
    {"64 inf samples", std::numeric_limits<float>::infinity(), 20 * kBlock + 90, 64},
};

// "springTank" holds its input in its spring lines for a while before any
// filter of the loop sees it.
const char* const kFeedbackOps[] = {"plate", "fdnCore", "schroederChain", "pingPong", "bbdDelay", "springTank"};

// Renders stereo noise (with the fault written in, if any) in blocks, both
// channels through the op; returns the left output.
Signal renderLeft(OpDriver& op, Signal in, const Fault* fault) {
    if (fault)
        for (int i = fault->start; i < fault->start + fault->length; ++i) in[static_cast<std::size_t>(i)] = fault->value;
    Signal out(in.size()), outR(in.size());
    for (std::size_t at = 0; at < in.size(); at += kBlock)
        op.call({in.data() + at, in.data() + at}, {out.data() + at, outR.data() + at}, kBlock);
    return out;
}

TEST(FeedbackOps, PlayOnWithinOneBlockAfterANonFiniteInput) {
    const int frames = 400 * kBlock;  // about a second
    const Signal noise = tstest::noise(frames, 0.5f, 3);
    for (const char* key : kFeedbackOps) {
        for (const Fault& fault : kFaults) {
            SCOPED_TRACE(std::string(key) + ", " + fault.name);
            OpDriver op(key, kRate, 2);
            const Signal out = renderLeft(op, noise, &fault);

            // The first block edge after the fault's last sample.
            const int recovered = ((fault.start + fault.length - 1) / kBlock + 1) * kBlock;
            int firstBad = -1;
            for (int i = recovered; i < frames && firstBad < 0; ++i)
                if (!std::isfinite(out[i])) firstBad = i;
            EXPECT_EQ(firstBad, -1) << "finite again from sample " << recovered;

            // Still sounding: the last half second as loud as a fresh instance's.
            OpDriver fresh(key, kRate, 2);
            const Signal clean = renderLeft(fresh, noise, nullptr);
            const std::size_t from = frames / 2;
            EXPECT_NEAR(tstest::rmsDb(out, from), tstest::rmsDb(clean, from), 3.0);
        }
    }
}

}  // namespace
