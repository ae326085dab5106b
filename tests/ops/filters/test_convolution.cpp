// "convolution": silent while it records its kernel from "ir", then the
// direct double-precision sum of the recorded taps, for every length and
// however the host cuts its blocks; no added delay; the length rules; and no
// allocation when the length changes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/allocation_counter.h"
#include "support/filter_response.h"

namespace {

using namespace tstest;

// y[n] = sum_k h[k] x[n - k] with h the first N samples of `ir`: the op's
// result once the kernel is recorded.
std::vector<double> directSum(const Signal& x, const Signal& ir, int taps) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n) {
        double acc = 0.0;
        for (int k = 0; k < taps && k <= static_cast<int>(n); ++k) acc += static_cast<double>(ir[k]) * x[n - k];
        y[n] = acc;
    }
    return y;
}

TEST(Convolution, EqualsTheDirectSumForEveryLengthAndBlockSize) {
    for (int taps : {1, 2, 63, 64, 65, 1000, 4096}) {
        const int frames = taps + 1500;
        const Signal x = noise(frames, 0.9f, 20);
        const Signal ir = noise(frames, static_cast<float>(0.9 / std::sqrt(taps)), 21);
        const std::vector<double> want = directSum(x, ir, taps);
        for (int block : {1, 7, 64, 512}) {
            SCOPED_TRACE(testing::Message() << taps << " taps, blocks of " << block);
            OpDriver op = preparedOp("convolution", 48000, {{"length", taps}});
            EXPECT_EQ(op.latency(), 0);
            Signal out = op.render(frames, {x.data(), ir.data()}, block);
            EXPECT_EQ(peakAbs(out, 0, taps), 0.0);
            double worst = 0.0;
            for (int n = taps; n < frames; ++n) worst = std::max(worst, std::fabs(out[n] - want[n]));
            EXPECT_LT(worst, 1e-6);
        }
    }
}

TEST(Convolution, AUnitImpulseAtTapKDelaysTheInputByK) {
    for (int k : {0, 1, 64, 300, 999}) {
        SCOPED_TRACE(k);
        const int taps = 1000, frames = 6000;
        const Signal x = noise(frames, 0.5f, 22);
        const Signal ir = impulse(frames, k);
        Signal out = preparedOp("convolution", 48000, {{"length", taps}}).render(frames, {x.data(), ir.data()});
        const Signal played(out.begin() + taps, out.end());
        const Signal heard(x.begin() + taps, x.end());
        EXPECT_EQ(latencyByCrossCorrelation(heard, played, 1200), k);
        for (int n = taps; n < frames; ++n) ASSERT_EQ(out[n], x[n - k]) << n;
    }
}

TEST(Convolution, LengthRules) {
    const Signal x = noise(12000, 0.5f, 23), ir = noise(12000, 0.02f, 24);
    auto render = [&](double length) {
        return preparedOp("convolution", 48000, {{"length", length}}).render(12000, {x.data(), ir.data()});
    };
    EXPECT_EQ(render(5000), render(4096));
    EXPECT_EQ(render(-3), render(1));
    EXPECT_EQ(render(std::numeric_limits<double>::quiet_NaN()), render(1));
    EXPECT_EQ(render(77.9), render(77));
    // "length" 1 scales the input by the first "ir" sample.
    Signal one = render(1);
    EXPECT_EQ(one[0], 0.0f);
    for (int n = 1; n < 100; ++n) ASSERT_FLOAT_EQ(one[n], static_cast<float>(static_cast<double>(ir[0]) * x[n]));
    // An unconnected "ir" records silence.
    EXPECT_EQ(peakAbs(preparedOp("convolution", 48000, {}).render(2000, {x.data(), nullptr})), 0.0);
}

TEST(Convolution, ALengthChangeRestartsRecordingWithoutAllocating) {
    const Signal x = noise(6000, 0.5f, 25), ir = noise(6000, 0.05f, 26);
    OpDriver op = preparedOp("convolution", 48000, {{"length", 200}});
    op.render(3000, {x.data(), ir.data()});
    resetCountedAllocations();
    {
        CountAllocations scope;
        op.setParam("length", 4096);
        op.setParam("length", 1);
        op.setParam("length", 300);
    }
    EXPECT_EQ(countedAllocations(), 0);
    // From here it is a fresh op of length 300 fed the rest of the signals.
    const Signal restX(x.begin() + 3000, x.end()), restIr(ir.begin() + 3000, ir.end());
    Signal out = op.render(3000, {restX.data(), restIr.data()});
    EXPECT_EQ(out, preparedOp("convolution", 48000, {{"length", 300}}).render(3000, {restX.data(), restIr.data()}));
    EXPECT_EQ(peakAbs(out, 0, 300), 0.0);
    EXPECT_GT(peakAbs(out, 300), 0.0);
}

TEST(Convolution, NonFiniteSamplesAreRecordedAndHeardAsZero) {
    const Signal x = noise(3000, 0.5f, 27);
    Signal ir = noise(3000, 0.05f, 28), cleanIr = ir;
    ir[10] = std::numeric_limits<float>::quiet_NaN();
    ir[20] = INFINITY;
    cleanIr[10] = cleanIr[20] = 0.0f;
    Signal out = preparedOp("convolution", 48000, {{"length", 100}}).render(3000, {x.data(), ir.data()});
    EXPECT_EQ(out, preparedOp("convolution", 48000, {{"length", 100}}).render(3000, {x.data(), cleanIr.data()}));
    Signal dirtyX = x, cleanX = x;
    dirtyX[500] = -INFINITY;
    cleanX[500] = 0.0f;
    EXPECT_EQ(preparedOp("convolution", 48000, {{"length", 1000}}).render(3000, {dirtyX.data(), ir.data()}),
              preparedOp("convolution", 48000, {{"length", 1000}}).render(3000, {cleanX.data(), ir.data()}));
}

}  // namespace
