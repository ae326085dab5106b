// "goertzel" when its frequency moves while it plays. The power formula holds
// only for a state its own coefficient built: a block begun at 1 Hz and ended
// at fs/2 read noise at 3, forty times its level. A new frequency now takes
// effect when the next block starts: the block in progress reads the old
// frequency, and every block after the write the new one, so a jump stays
// within twice the louder of the steady readings, from 22.05 to 192 kHz.
// Settings that never move play the plain recursion sample for sample, and
// neither the host's block size nor the order of two writes changes a reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "support/op_driver.h"
#include "support/op_jumps.h"
#include "support/param_orders.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kNyquist = -1.0;  // stands for fs/2 in the tables below

double hzAt(double hz, double fs) { return hz == kNyquist ? fs / 2 : hz; }

// The recursion over consecutive blocks of `blockN` samples, each reading
// held until the next block ends.
Signal goertzelReference(double fs, double hz, int blockN, const Signal& x) {
    const double coeff = 2.0 * std::cos(kelm::dsp::kTwoPi * hz / fs), scale = 2.0 / blockN;
    double s1 = 0.0, s2 = 0.0, magnitude = 0.0;
    int count = 0;
    Signal out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        double s = coeff * s1 + x[i] - s2;
        if (++count == blockN) {
            const double power = s * s + s1 * s1 - coeff * s * s1;
            magnitude = power > 0.0 ? std::sqrt(power) * scale : 0.0;
            s = s1 = 0.0;
            count = 0;
        }
        s2 = s1;
        s1 = s;
        out[i] = static_cast<float>(magnitude);
    }
    return out;
}

// The op prepared with `params`, `writes` made before sample `at`, rendered in host blocks of `block`.
Signal renderWithWrites(double fs, const ParamList& params, const ParamList& writes, int at, const Signal& x,
                        int block = 64) {
    OpDriver op = preparedOp("goertzel", fs, params);
    Signal out = op.render(at, {x.data()}, block);
    writeAll(op, writes);
    const Signal rest = op.render(static_cast<int>(x.size()) - at, {x.data() + at}, block);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(GoertzelFreq, FixedSettingsPlayTheRecursionSampleForSample) {
    struct Case {
        double hz;
        int blockN;
    };
    for (double fs : kHostRates)
        for (const Case c : {Case{1000, 512}, Case{1, 16}, Case{kNyquist, 8192}, Case{937.5, 100}}) {
            const double hz = hzAt(c.hz, fs);
            SCOPED_TRACE(testing::Message() << "fs " << fs << ", " << hz << " Hz, blockN " << c.blockN);
            // Half a second, and at least the two blocks the write below lands in.
            const Signal x = noise(std::max(static_cast<int>(fs / 2), 2 * c.blockN), 0.5f, 3);
            const ParamList params{{"freq", hz}, {"blockN", c.blockN}};
            EXPECT_EQ(preparedOp("goertzel", fs, params).render(static_cast<int>(x.size()), {x.data()}),
                      goertzelReference(fs, hz, c.blockN, x));
            // The frequency written again at its own value in the middle of a block.
            EXPECT_EQ(renderWithWrites(fs, params, {{"freq", hz}}, 3 * c.blockN / 2, x),
                      goertzelReference(fs, hz, c.blockN, x));
        }
}

// Written at sample `at`, a new frequency is first read at the end of the
// first block that starts at or after `at`; until then the output is the old
// frequency's, sample for sample, and from then on the new one's. The same in
// host blocks of 1, 7, 64 and 512 samples.
TEST(GoertzelFreq, ANewFrequencyIsReadFromTheNextBlockOn) {
    struct Case {
        double fromHz, toHz;
        int blockN;
        int at;  // in samples from the start of the third block
    };
    const Case cases[] = {{1, kNyquist, 512, 0},       {1, kNyquist, 512, 100}, {kNyquist, 1, 512, 511},
                          {1000, 3000, 16, 5},         {1000, 3000, 8192, 4000}, {kNyquist, 1, 8192, 1}};
    for (double fs : kHostRates)
        for (const Case& c : cases) {
            const double from = hzAt(c.fromHz, fs), to = hzAt(c.toHz, fs);
            const int at = 2 * c.blockN + c.at;
            const int nextBlock = (at + c.blockN - 1) / c.blockN * c.blockN;
            const int firstNewReading = nextBlock + c.blockN - 1;
            const Signal x = noise(nextBlock + 3 * c.blockN, 0.5f, 5);
            const Signal old = goertzelReference(fs, from, c.blockN, x), fresh = goertzelReference(fs, to, c.blockN, x);
            Signal expected(old.begin(), old.begin() + firstNewReading);
            expected.insert(expected.end(), fresh.begin() + firstNewReading, fresh.end());
            for (int block : {1, 7, 64, 512}) {
                SCOPED_TRACE(testing::Message() << "fs " << fs << ", " << from << " -> " << to << " Hz at " << at
                                                << ", blockN " << c.blockN << ", host block " << block);
                EXPECT_EQ(renderWithWrites(fs, {{"freq", from}, {"blockN", c.blockN}}, {{"freq", to}}, at, x, block),
                          expected);
            }
        }
}

TEST(GoertzelFreq, AFrequencyAndALengthWrittenTogetherLandAlikeInEitherOrder) {
    const Signal x = noise(48000, 0.5f, 9);
    const ParamList writes{{"freq", 24000}, {"blockN", 256}};
    std::vector<Signal> renders;
    for (const ParamList& order : bothOrders(writes))
        renders.push_back(renderWithWrites(48000, {{"freq", 1}}, order, 700, x));
    EXPECT_EQ(renders[0], renders[1]);
    // The length restarts the block, so the new frequency counts from the write.
    const Signal fresh = goertzelReference(48000, 24000, 256, Signal(x.begin() + 700, x.end()));
    EXPECT_EQ(Signal(renders[0].begin() + 700 + 255, renders[0].end()), Signal(fresh.begin() + 255, fresh.end()));
}

// ------------------------------------------------------------ jumps, peaks

struct FreqJump {
    double fromHz, toHz;
    int blockN;
};

std::ostream& operator<<(std::ostream& os, const FreqJump& c) {
    const auto hz = [](double v) { return v == kNyquist ? std::string("fs/2") : std::to_string(v); };
    return os << hz(c.fromHz) << " -> " << hz(c.toHz) << " Hz, blockN " << c.blockN;
}

class FreqJumps : public testing::TestWithParam<FreqJump> {};

// Half a second of noise in, plus a part of a block, the frequency jumps;
// over the rest of the second the reading peaks within twice the louder of
// the steady readings over the same stretch.
TEST_P(FreqJumps, StayWithinTwiceTheLouderSteadyReading) {
    const FreqJump& c = GetParam();
    expectJumpsWithinTwiceTheSteadyPeak([&](double fs) {
        const int n = static_cast<int>(fs);
        return measureJump("goertzel", {{"blockN", c.blockN}}, "freq", hzAt(c.fromHz, fs), hzAt(c.toHz, fs), fs,
                           noise(n, 0.5f, 7), n, n / 2 + 37);
    });
}

INSTANTIATE_TEST_SUITE_P(Goertzel, FreqJumps,
                         testing::Values(FreqJump{1, kNyquist, 512}, FreqJump{kNyquist, 1, 512},
                                         FreqJump{1, kNyquist, 8192}, FreqJump{kNyquist, 1, 8192},
                                         FreqJump{1, kNyquist, 16}, FreqJump{1, 1000, 512}, FreqJump{1000, 1, 512}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
