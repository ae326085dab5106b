// "ladder" and "diodeLadder" step their loops in a folded order (each tanh
// waits on the last through one multiply and one add) and carry that fold
// from block to block. Checked here: the transistor ladder against the plain
// arithmetic of its model while its parameters move between blocks, alone and
// as a stereo pair set apart; the diode ladder's cutoff set between blocks
// against the same cutoff reached through "cv"; and both ops, resonating,
// rendering the same bits whatever the block lengths.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "ops/common/halfband_fir.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

// The transistor ladder as its model reads, step by step: the 63-tap
// half-band pair summed in full over circular lines, std::tanh, and the
// trapezoidal stage d = G (in - s), y = s + d, s = y + d.
class PlainLadder {
public:
    explicit PlainLadder(double rate) : oversampledRate_(2.0 * rate) {}

    void set(double cutoff, double resonance, double drive) {
        const double fc = std::min(oversampledRate_ / 2.0 - 100.0, std::max(cutoff, 20.0));
        const double g = std::tan(std::min(kelm::dsp::kPi * fc / oversampledRate_, 1.5706963267948966));
        G_ = g / (1.0 + g);
        k_ = (10.0 / 3.0) * std::min(std::max(resonance, 0.0), 1.2);
        // Below its top the feedback stays 2% under the loop's line k (1 + G)^2 = 4.
        const double widened = (1.0 + G_) * (1.0 + G_);
        if (k_ < 4.0 && k_ * widened >= 4.0) k_ = 0.98 * 4.0 / widened;
        drive_ = drive;
    }

    float process(float x) {
        const double a = interpolate(2.0 * x), b = interpolate(0.0);
        const double first = step(a), second = step(b);
        decimate(first);
        return static_cast<float>(decimate(second));
    }

private:
    double step(double v) {
        double in = std::tanh(drive_ * v - k_ * last_), y = 0.0;
        for (double& s : s_) {
            const double d = G_ * (in - s);
            y = s + d;
            s = y + d;
            in = std::tanh(y);
        }
        return last_ = y;
    }
    // Writes v, then sums the line oldest first (the newest meets tap 62).
    static double push(std::array<double, 63>& line, int& pos, double v) {
        static const std::array<double, 63> taps = kelm::dsp::halfbandKaiserTaps();
        line[static_cast<std::size_t>(pos)] = v;
        pos = (pos + 1) % 63;
        double sum = 0.0;
        for (std::size_t c = 0; c < 63; ++c) sum += taps[c] * line[(static_cast<std::size_t>(pos) + c) % 63];
        return sum;
    }
    double interpolate(double v) { return push(up_, upPos_, v); }
    double decimate(double v) { return push(down_, downPos_, v); }

    const double oversampledRate_;
    double G_ = 0.0, k_ = 0.0, drive_ = 1.0;
    std::array<double, 4> s_{};
    double last_ = 0.0;
    std::array<double, 63> up_{}, down_{};
    int upPos_ = 0, downPos_ = 0;
};

// A setting of the ladder's three loop parameters.
struct LadderSetting {
    double cutoff, resonance, drive;
};

// 10 log10 of the difference's energy over the reference's.
double differenceDb(const Signal& now, const Signal& reference) {
    double difference = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double d = static_cast<double>(now[i]) - reference[i];
        difference += d * d;
    }
    return 10.0 * std::log10(difference / energy(reference) + 1e-300);
}

// Settings that a block may switch to: low and high cutoffs, resonances up to
// self-oscillation, drives that saturate.
const LadderSetting kSettings[] = {
    {300.0, 1.2, 1.0}, {2000.0, 0.6, 3.0}, {8000.0, 1.0, 0.5}, {40.0, 1.2, 8.0}, {12000.0, 0.0, 1.0},
};

TEST(OversampledLadder, FollowsThePlainModelWhileItsParametersMoveBetweenBlocks) {
    constexpr int kBlock = 100, kBlocks = 240;
    for (double rate : {44100.0, 96000.0}) {
        const Signal input = noise(kBlock * kBlocks, 0.5f, 21);
        // Each side walks the settings at its own pace; the right also changes
        // only its drive now and then, which leaves the loop's split alone.
        auto settingOf = [](int side, int block) {
            LadderSetting s = kSettings[(block / (side == 0 ? 7 : 5)) % std::size(kSettings)];
            if (side == 1 && block % 3 == 0) s.drive *= 1.5;
            return s;
        };
        OpDriver pair("ladder", rate, 2);
        std::vector<PlainLadder> plain(2, PlainLadder(rate));
        std::array<Signal, 2> expected{Signal(input.size()), Signal(input.size())};
        std::array<Signal, 2> rendered{Signal(input.size()), Signal(input.size())};
        for (int b = 0; b < kBlocks; ++b) {
            const std::size_t at = static_cast<std::size_t>(b) * kBlock;
            for (int side = 0; side < 2; ++side) {
                const LadderSetting s = settingOf(side, b);
                pair.setParamCh("cutoff", s.cutoff, side);
                pair.setParamCh("resonance", s.resonance, side);
                pair.setParamCh("drive", s.drive, side);
                plain[static_cast<std::size_t>(side)].set(s.cutoff, s.resonance, s.drive);
                for (int i = 0; i < kBlock; ++i)
                    expected[static_cast<std::size_t>(side)][at + static_cast<std::size_t>(i)] =
                        plain[static_cast<std::size_t>(side)].process(input[at + static_cast<std::size_t>(i)]);
            }
            pair.call({input.data() + at, input.data() + at}, {rendered[0].data() + at, rendered[1].data() + at},
                      kBlock);
        }
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(std::to_string(static_cast<int>(rate)) + " Hz, side " + std::to_string(side));
            const auto s = static_cast<std::size_t>(side);
            EXPECT_GT(rmsDb(expected[s]), -40.0);
            EXPECT_LE(differenceDb(rendered[s], expected[s]), -120.0);
        }
    }
}

// The diode ladder's cutoff moved by "cv" within a block and the same cutoff
// set between blocks take up the resonance loop alike: bit for bit the same
// render, at a resonance that rings (0.375 + 0.25 is exact, so both design
// the same coefficients).
TEST(OversampledLadder, DiodeCutoffSetBetweenBlocksPlaysAsTheSameCutoffReachedThroughCv) {
    const int frames = 4000, change = 1000;
    const Signal input = noise(frames, 0.5f, 8);
    Signal cv(frames, 0.0f);
    std::fill(cv.begin() + change, cv.end(), 0.25f);
    OpDriver moved = preparedOp("diodeLadder", 48000.0, {{"normFreq", 0.375}, {"Q", 18}, {"fmDepth", 1}});
    const Signal throughCv = moved.render(frames, {input.data(), cv.data()}, 300);
    OpDriver set = preparedOp("diodeLadder", 48000.0, {{"normFreq", 0.375}, {"Q", 18}});
    Signal between = set.render(change, {input.data()}, 300);
    set.setParam("normFreq", 0.625);
    const Signal rest = set.render(frames - change, {input.data() + change}, 300);
    between.insert(between.end(), rest.begin(), rest.end());
    EXPECT_GT(rmsDb(throughCv, change), -60.0);
    EXPECT_EQ(between, throughCv);
}

// Resonating settings of each op (the diode ladder also with its cutoff
// modulated, which moves its coefficients every sample).
struct BlockCase {
    const char* key;
    ParamList params;
    bool modulated;
};

const BlockCase kBlockCases[] = {
    {"ladder", {{"cutoff", 1500}, {"resonance", 1.1}, {"drive", 2}}, false},
    {"ladder", {{"cutoff", 300}, {"resonance", 1.2}}, false},
    {"diodeLadder", {{"normFreq", 0.5}, {"Q", 18}}, false},
    {"diodeLadder", {{"normFreq", 0.5}, {"Q", 12}, {"fmDepth", 0.2}}, true},
};

TEST(OversampledLadder, RendersTheSameBitsWhateverTheBlockLengths) {
    const int frames = 3000;
    const Signal input = noise(frames, 0.5f, 5), cv = sine(frames, 3.0, 48000.0, 1.0);
    for (const BlockCase& c : kBlockCases) {
        std::vector<Signal> whole;
        for (int block : {1, 7, 64, 129, 512, frames}) {
            SCOPED_TRACE(std::string(c.key) + ", blocks of " + std::to_string(block));
            OpDriver op(c.key, 48000.0, 2);
            for (const auto& [name, value] : c.params) op.setParam(name, value);
            op.reset();
            // Per side: "in", then the diode ladder's "cv".
            std::vector<const float*> in;
            for (int side = 0; side < 2; ++side) {
                in.push_back(input.data());
                if (op.inputCount() == 4) in.push_back(c.modulated ? cv.data() : nullptr);
            }
            const auto sides = op.renderAll(frames, in, block);
            if (whole.empty()) {
                whole = sides;
                EXPECT_GT(rmsDb(whole[0]), -60.0);
            } else {
                EXPECT_EQ(sides, whole);
            }
        }
    }
}

}  // namespace
