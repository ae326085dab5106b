// The table oscillators: "wavetable" and "wavetableMorph" (naive shapes read
// linearly), the scanning bank of "wavetableMorphScanner" (band-limited mip
// levels, checked against the harmonic sums and for aliasing) and the sliced
// source of "userSampleWavetable".

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "ops/sources/userSampleWavetable.h"
#include "ops/sources/wavetableMorphScanner.h"
#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::Signal;

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kFftLength = 8192;
// A frequency of whole cycles in kFftLength samples: DFT bins are exact.
double binHz(int cycles) { return cycles * kRate / kFftLength; }

Signal render(OpDriver& op, int n, const std::vector<const float*>& in = {}) { return op.render(n, in, 64); }

// Level of harmonic h relative to the fundamental, in dB.
double harmonicDb(const Signal& x, int cycles, int h) {
    return tstest::toDb(tstest::harmonicAmplitude(x, cycles, h) / tstest::harmonicAmplitude(x, cycles, 1));
}

// ------------------------------------------------------------------ wavetable

TEST(Wavetable, FirstSampleOfEachShapeIsReadAtPhaseZero) {
    struct Case { const char* key; const char* param; double position; float first; };
    for (Case c : {Case{"wavetable", "position", 0, 0.0f}, Case{"wavetable", "position", 1, 0.0f},
                   Case{"wavetable", "position", 2, -1.0f}, Case{"wavetable", "position", 3, 1.0f},
                   Case{"wavetableMorph", "morph", 0, 0.0f}, Case{"wavetableMorph", "morph", 3, -1.0f},
                   Case{"wavetableMorph", "morph", 7, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.position);
        OpDriver osc(c.key, kRate);
        osc.setParam(c.param, c.position).setParam("amp", 0.5);
        EXPECT_FLOAT_EQ(render(osc, 1)[0], 0.5f * c.first);
        render(osc, 777);
        osc.reset();
        EXPECT_FLOAT_EQ(render(osc, 1)[0], 0.5f * c.first);
    }
}

// A position between two shapes is their mix; out-of-range positions hold at the ends.
TEST(Wavetable, PositionCrossfadesNeighbouringShapesAndClampsAtTheEnds) {
    auto play = [](double position, const float* posMod = nullptr) {
        OpDriver osc("wavetable", kRate);
        osc.setParam("freq", 187.5).setParam("position", position);
        return render(osc, 256, {nullptr, posMod});
    };
    const Signal tri = play(1), saw = play(2), square = play(3), half = play(1.5);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(half[i], 0.5f * (tri[i] + saw[i]), 1e-6) << i;
    EXPECT_EQ(play(-2), play(0));
    EXPECT_EQ(play(9), square);
    const Signal push(256, 5.0f);
    EXPECT_EQ(play(2.5, push.data()), square);
    // A NaN position sample counts as 0: the parameter alone is used.
    Signal nanMod(256, 0.0f);
    nanMod[10] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(play(2, nanMod.data()), saw);
}

TEST(Wavetable, FrequencyIsHeldBetweenAHundredthOfAHertzAndOneHertzBelowNyquist) {
    struct Case { double set, plays; };
    for (Case c : {Case{30000.0, 23999.0}, Case{0.0, 0.01}, Case{kNaN, 0.01}, Case{kInf, 23999.0}}) {
        SCOPED_TRACE(c.set);
        OpDriver a("wavetable", kRate), b("wavetable", kRate);
        a.setParam("freq", c.set);
        b.setParam("freq", c.plays);
        EXPECT_EQ(render(a, 512), render(b, 512));
    }
    // A large negative modulation plays 0.01 Hz: the phase never runs backwards.
    OpDriver saw("wavetable", kRate);
    saw.setParam("position", 2);
    const Signal down(512, -1e6f);
    const Signal out = render(saw, 512, {down.data(), nullptr});
    for (int i = 1; i < 512; ++i) EXPECT_GE(out[i], out[i - 1]);
}

TEST(WavetableMorph, SmoothingOfTenMillisecondsGlidesAt1Over481PerSample) {
    OpDriver osc("wavetableMorph", kRate);
    osc.setParam("smoothMs", 10).setParam("freq", 0.01);  // the phase all but stands at 0
    osc.setParam("morph", 7);
    // At phase 0 frame k reads -1 for the saws (3, 4) and +1 for the pulses; the
    // parabolic sine, triangle and soft saw start at 0, 0 and 0. Frame 0 to 7 is
    // not linear in value, so the test follows the position through the 12.5 %
    // pulse's duty cycle instead: at 481 samples 63.2 % of the way is 4.42.
    OpDriver reference("wavetableMorph", kRate);
    const double c = 1.0 / 481.0;
    const double expected = 7.0 * (1.0 - std::pow(1.0 - c, 481));
    EXPECT_NEAR(expected / 7.0, 0.632, 0.001);
    Signal out = render(osc, 481);
    reference.setParam("freq", 0.01).setParam("morph", expected);
    EXPECT_NEAR(out[480], render(reference, 481)[480], 1e-5);
    // reset jumps to the target.
    osc.reset();
    OpDriver at7("wavetableMorph", kRate);
    at7.setParam("freq", 0.01).setParam("morph", 7);
    EXPECT_EQ(render(osc, 64), render(at7, 64));
}

TEST(WavetableMorph, LastFramesArePulsesOfTheirDutyCycle) {
    struct Case { double morph, dutyHigh; };
    for (Case c : {Case{5, 0.5}, Case{6, 0.25}, Case{7, 0.125}, Case{6.5, 0.1875}}) {
        SCOPED_TRACE(c.morph);
        OpDriver osc("wavetableMorph", kRate);
        osc.setParam("freq", 46.875).setParam("morph", c.morph);  // 1024 samples a cycle
        const Signal out = render(osc, 1024);
        double mean = 0.0;
        for (float v : out) mean += v;
        mean /= 1024.0;
        // The mean of a +1/-1 pulse is 2 duty - 1 (6.5 mixes both pulses equally).
        EXPECT_NEAR(mean, 2.0 * c.dutyHigh - 1.0, 2e-3);
    }
}

// ----------------------------------------------------- wavetableMorphScanner

// Cycle counts in 8192 samples whose frequencies pick mip levels 0 .. 6 at 48 kHz.
const int kMipCycles[] = {17, 75, 171, 341, 683, 1365, 2731};

TEST(WavetableMorphScanner, ScanZeroIsAPureSineAtEveryMipLevel) {
    for (int cycles : kMipCycles) {
        SCOPED_TRACE(cycles);
        OpDriver osc("wavetableMorphScanner", kRate);
        osc.setParam("freq", binHz(cycles));
        const Signal out = render(osc, kFftLength);
        EXPECT_NEAR(out[1], std::sin(2.0 * kPi * cycles / kFftLength), 1e-6);
        auto p = tstest::powerSpectrum(out);
        for (int k = 1; k < kFftLength / 2; ++k)
            if (k != cycles) {
                ASSERT_LT(10.0 * std::log10(p[k] / p[cycles] + 1e-30), -100.0) << "bin " << k;
            }
    }
}

TEST(WavetableMorphScanner, SquareFrameKeepsTheHarmonicsOfItsMipLevel) {
    struct Case { int cycles, highest; };
    for (Case c : {Case{17, 63}, Case{75, 31}, Case{1365, 1}, Case{2048, 1}}) {
        SCOPED_TRACE(binHz(c.cycles));
        OpDriver osc("wavetableMorphScanner", kRate);
        osc.setParam("freq", binHz(c.cycles)).setParam("scan", 16);
        const Signal out = render(osc, kFftLength);
        int highest = 1;
        for (int h = 2; h * c.cycles < kFftLength / 2; ++h)
            if (harmonicDb(out, c.cycles, h) > -80.0) highest = h;
        EXPECT_EQ(highest, c.highest);
    }
}

TEST(WavetableMorphScanner, NoScanPositionAliasesAt4998Hz) {
    for (double scan = 0.0; scan <= 31.0; scan += 0.5) {
        SCOPED_TRACE(scan);
        OpDriver osc("wavetableMorphScanner", kRate);
        osc.setParam("freq", binHz(853)).setParam("scan", scan);
        EXPECT_LT(tstest::aliasToFundamentalDb(render(osc, kFftLength), 853), -90.0);
    }
    // The naive square of "wavetable", for comparison.
    OpDriver square("wavetable", kRate);
    square.setParam("freq", binHz(853)).setParam("position", 3);
    const double naive = tstest::aliasToFundamentalDb(render(square, kFftLength), 853);
    RecordProperty("wavetableSquareAliasDb", std::to_string(naive));
    EXPECT_GT(naive, -40.0);
}

// The Part's harmonic sums, computed here on their own.
double resonance(int m, double F, double B) {
    const double x = 100.0 * m / F;
    const double d = (1 - x * x) * (1 - x * x) + (x * B / F) * (x * B / F);
    return 1.0 / std::sqrt(d);
}

double expectedFrame(int frame, int harmonics, double t) {
    double sum = 0.0, norm = 0.0;
    for (int m = 1; m <= harmonics; ++m) {
        const bool odd = m % 2 == 1;
        double a = 0.0, phase = 0.0;
        switch (frame) {
            case 0: a = m == 1 ? 1.0 : 0.0; break;
            case 7: a = odd ? 8.0 / (kPi * kPi) / (m * m * m) : 0.0; break;
            case 15: a = odd ? 4.0 / kPi / (m * m) : 0.0; break;
            case 16: a = odd ? 4.0 / kPi / m : 0.0; break;
            case 23: a = 2.0 / kPi * resonance(m, 700, 130) * resonance(m, 1220, 70) * resonance(m, 2600, 160); break;
            case 31:
                a = 2.0 / kPi * resonance(m, 350, 65) * resonance(m, 1250, 110) * resonance(m, 2200, 140);
                phase = -kPi * m * (m - 1) / harmonics;
                break;
        }
        if (a <= 0.0) continue;
        norm += a;
        sum += a * std::sin(2.0 * kPi * m * t + phase);
    }
    return sum / norm;
}

TEST(WavetableMorphScanner, BankFramesEqualTheirHarmonicSums) {
    namespace bank = kelm::ops::wavetableMorphScannerV2;
    struct Case { int mip, frame; };
    for (Case c : {Case{0, 0}, Case{0, 7}, Case{1, 15}, Case{0, 16}, Case{2, 23}, Case{0, 31}, Case{3, 31}}) {
        SCOPED_TRACE(testing::Message() << "mip " << c.mip << " frame " << c.frame);
        const auto& frame = bank::getBank()[c.mip][c.frame];
        for (int l = 0; l < bank::kFrameSize; ++l)
            ASSERT_NEAR(frame[l], expectedFrame(c.frame, bank::MIP_HARMONICS[c.mip], l / 2048.0), 2e-6) << l;
        EXPECT_NEAR(bank::frameLookup(c.mip, c.frame, 0.3), expectedFrame(c.frame, bank::MIP_HARMONICS[c.mip], 0.3),
                    1e-4);
    }
}

TEST(WavetableMorphScanner, PitchOffsetsAreRoundedAndCombined) {
    struct Case { const char* name; double value; const char* sameName; double sameValue; };
    for (Case c : {Case{"octaveOffset", 1.5, "octaveOffset", 2}, Case{"octaveOffset", -1.5, "octaveOffset", -2},
                   Case{"octaveOffset", 3, "octaveOffset", 2}, Case{"semitoneOffset", 0.5, "semitoneOffset", 1},
                   Case{"freq", kInf, "freq", 440}, Case{"scan", kNaN, "scan", 0}, Case{"scan", 31.7, "scan", 31}}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        OpDriver a("wavetableMorphScanner", kRate), b("wavetableMorphScanner", kRate);
        a.setParam(c.name, c.value);
        b.setParam(c.sameName, c.sameValue);
        EXPECT_EQ(render(a, 512), render(b, 512));
    }
    OpDriver detuned("wavetableMorphScanner", kRate), plain("wavetableMorphScanner", kRate);
    detuned.setParam("detuneCents", 100).setParam("semitoneOffset", -1);
    const Signal a = render(detuned, 2048), b = render(plain, 2048);
    for (int i = 0; i < 2048; ++i) ASSERT_NEAR(a[i], b[i], 1e-6);
}

TEST(WavetableMorphScanner, ProcessingNeitherAllocatesNorBuilds) {
    kelm::ops::WavetableMorphScannerOp_Rt osc(kRate);
    osc.setParam("scan", 20.5);
    osc.setParam("smoothMs", 5);
    const Signal mod(256, 100.0f);
    std::vector<float> out(256);
    tstest::resetCountedAllocations();
    {
        tstest::CountAllocations scope;
        for (int b = 0; b < 16; ++b) osc.process(mod.data(), mod.data(), out.data(), 256);
    }
    EXPECT_EQ(tstest::countedAllocations(), 0);
}

// -------------------------------------------------------- userSampleWavetable

// Each frame holds 32 / frameCount source cycles.
TEST(UserSampleWavetable, FrameCountSetsHowManySourceCyclesAFrameHolds) {
    struct Case { double frameCount; int harmonicOfFreq; };
    for (Case c : {Case{32, 1}, Case{16, 2}, Case{8, 4}}) {
        SCOPED_TRACE(c.frameCount);
        OpDriver osc("userSampleWavetable", kRate);
        osc.setParam("frameCount", c.frameCount).setParam("freq", binHz(16)).setParam("framePos", 0.0);
        const Signal out = render(osc, kFftLength);
        auto p = tstest::powerSpectrum(out);
        // The loudest line is the source cycle's fundamental; below it only the
        // small differences between the cycles a frame joins.
        const int cycleBin = 16 * c.harmonicOfFreq;
        for (int k = 1; k < kFftLength / 2; ++k)
            if (k != cycleBin) {
                EXPECT_LT(p[k], p[cycleBin]) << k;
            }
        for (int k = 1; k < cycleBin; ++k) EXPECT_LT(10.0 * std::log10(p[k] / p[cycleBin]), -30.0) << k;
    }
}

TEST(UserSampleWavetable, EveryRebuiltFrameHasZeroMeanAndPeakOne) {
    using Op = kelm::ops::UserSampleWavetableOp_Rt;
    std::vector<float> source(Op::kSourceLength);
    for (int i = 0; i < Op::kSourceLength; ++i) source[i] = float(std::sin(0.01 * i) + 0.3 + 0.2 * std::cos(0.0007 * i));
    struct Case { int count, size; };
    for (Case c : {Case{1, 2048}, Case{16, 1024}, Case{32, 64}, Case{256, 128}, Case{7, 512}}) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
        std::vector<float> frames(std::size_t(c.count) * c.size);
        Op::buildTables(source.data(), Op::kSourceLength, c.count, c.size, frames.data());
        for (int k = 0; k < c.count; ++k) {
            double sum = 0.0, peak = 0.0;
            for (int j = 0; j < c.size; ++j) {
                sum += frames[std::size_t(k) * c.size + j];
                peak = std::max(peak, double(std::fabs(frames[std::size_t(k) * c.size + j])));
            }
            EXPECT_NEAR(sum / c.size, 0.0, 1e-6);
            EXPECT_NEAR(peak, 1.0, 1e-6);
        }
    }
}

TEST(UserSampleWavetable, CountAndSizeAreScreenedAsStated) {
    struct Case { const char* name; double value, same; };
    for (Case c : {Case{"frameSize", 100, 128}, Case{"frameSize", 96, 128}, Case{"frameSize", 90, 64},
                   Case{"frameSize", 3000, 2048}, Case{"frameSize", kNaN, 1024}, Case{"frameCount", 0, 1},
                   Case{"frameCount", 1.5, 2}, Case{"frameCount", 300, 256}, Case{"frameCount", kNaN, 16},
                   Case{"interp", 0.4, 0}, Case{"interp", 0.5, 1}}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        OpDriver a("userSampleWavetable", kRate), b("userSampleWavetable", kRate);
        a.setParam(c.name, c.value).setParam("framePos", 0.37);
        b.setParam(c.name, c.same).setParam("framePos", 0.37);
        EXPECT_EQ(render(a, 512), render(b, 512));
    }
}

// "framePos" 1 reads only the last frame: the same as a single-frame bank cut from the last span.
TEST(UserSampleWavetable, FramePositionOneIsTheLastFrameExactly) {
    OpDriver last("userSampleWavetable", kRate);
    last.setParam("framePos", 1.0).setParam("freq", binHz(64));
    const Signal out = render(last, 1024);
    // Frame 15 holds source cycles 30 and 31, whose spectra differ: check it is
    // periodic at the frame (two cycles of the source per played cycle) and not frame 14.
    OpDriver before("userSampleWavetable", kRate);
    before.setParam("framePos", 14.0 / 15.0).setParam("freq", binHz(64));
    EXPECT_GT(tstest::peakAbs(out), 0.5);
    double diff = 0.0;
    const Signal other = render(before, 1024);
    for (int i = 0; i < 1024; ++i) diff = std::max(diff, double(std::fabs(out[i] - other[i])));
    EXPECT_GT(diff, 1e-3);
    // Linear frame mixing halfway between frames 7 and 8.
    OpDriver mid("userSampleWavetable", kRate), f7("userSampleWavetable", kRate), f8("userSampleWavetable", kRate);
    mid.setParam("interp", 0).setParam("framePos", 0.5);
    f7.setParam("interp", 0).setParam("framePos", 7.0 / 15.0);
    f8.setParam("interp", 0).setParam("framePos", 8.0 / 15.0);
    const Signal m = render(mid, 256), a = render(f7, 256), b = render(f8, 256);
    for (int i = 0; i < 256; ++i) ASSERT_NEAR(m[i], 0.5f * (a[i] + b[i]), 1e-5) << i;
}

// The frame store holds "frameCount" x "frameSize" points, taken when the op
// is built or given new values off the audio thread, and only the memory of
// those values: about 4 bytes a point. The first block takes nothing.
TEST(UserSampleWavetable, TheFrameStoreIsTakenForTheValuesItIsBuiltWith) {
    using Op = kelm::ops::UserSampleWavetableOp_Rt;
    constexpr long long kBookkeeping = 1024;
    const Op first(kRate);  // the shared source, made before anything is counted
    struct Case { int count, size; };
    for (Case c : {Case{1, 64}, Case{16, 1024}, Case{256, 2048}}) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
        const long long points = static_cast<long long>(c.count) * c.size;
        std::unique_ptr<Op> built;
        const long long bytes = tstest::bytesKeptBy([&] {
            built = std::make_unique<Op>(kRate);
            built->setParam("frameCount", c.count);
            built->setParam("frameSize", c.size);
        });
        EXPECT_GE(bytes, 4 * points);
        EXPECT_LE(bytes, 4 * points + kBookkeeping);
        std::vector<float> out(64);
        tstest::resetCountedAllocations();
        {
            tshost::AudioThreadScope audioThread;
            tstest::CountAllocations scope;
            built->process(nullptr, nullptr, out.data(), 64);
        }
        EXPECT_EQ(tstest::countedAllocations(), 0) << "the first block";
    }
    Op grown(kRate);
    EXPECT_EQ(tstest::bytesKeptBy([&] { grown.setParam("frameSize", 2048); }), 4 * 16 * 1024);
}

// On the audio thread no count or size takes memory. A pair the store holds
// plays from the next block as a build with it plays; a pair that needs more
// leaves the frames in the store playing (the last pair cut into it) and asks
// for a build that holds it. Built at 16 x 1024 (16384 points).
TEST(UserSampleWavetable, OnTheAudioThreadAPairPlaysWithinTheStoreOrAsksForMore) {
    using Op = kelm::ops::UserSampleWavetableOp_Rt;
    constexpr int kFrames = 256;
    struct Step { int count, size; bool asks; int playsCount, playsSize; };
    const Step steps[] = {
        {32, 1024, true, 16, 1024}, {32, 512, false, 32, 512},  {256, 64, false, 256, 64},
        {256, 128, true, 256, 64},  {1, 2048, false, 1, 2048},  {9, 2048, true, 1, 2048},
        {8, 2048, false, 8, 2048},  {16, 1024, false, 16, 1024}, {256, 2048, true, 16, 1024},
    };
    const auto renderFromReset = [](Op& op, std::vector<float>& out) {
        op.reset();
        op.process(nullptr, nullptr, out.data(), kFrames);
    };
    Op playing(kRate);
    playing.setParam("framePos", 0.37);
    std::vector<float> played(kFrames), wanted(kFrames);
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.count << " x " << step.size);
        tstest::resetCountedAllocations();
        bool asked = false;
        {
            tshost::AudioThreadScope audioThread;
            const tshost::MemoryRequests::Watch requests;
            tstest::CountAllocations scope;
            playing.setParam("frameCount", step.count);
            playing.setParam("frameSize", step.size);
            renderFromReset(playing, played);
            asked = requests.raised();
        }
        EXPECT_EQ(tstest::countedAllocations(), 0);
        EXPECT_EQ(asked, step.asks);
        Op built(kRate);
        built.setParam("framePos", 0.37);
        built.setParam("frameCount", step.playsCount);
        built.setParam("frameSize", step.playsSize);
        renderFromReset(built, wanted);
        EXPECT_EQ(played, wanted);
    }
}

// A new size set before a block with no output is cut at the first block that plays.
TEST(UserSampleWavetable, ANewSizeIsCutAtTheFirstBlockWithAnOutput) {
    OpDriver held("userSampleWavetable", kRate), plain("userSampleWavetable", kRate);
    held.setParam("frameSize", 64);
    held.call({nullptr, nullptr}, {nullptr}, 64);
    plain.setParam("frameSize", 64);
    EXPECT_EQ(render(held, 256), render(plain, 256));
}

}  // namespace
