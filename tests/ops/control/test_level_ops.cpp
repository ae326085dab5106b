// Level, sign, clamp and constant ops: levels in dB, glide times, the exact
// treatment of signs and special values, and their parameter intake rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::bitsOf;
using tstest::filled;
using tstest::OpDriver;

// Checks small level, sign and mapping ops by rendering short signals and comparing samples with
// values worked out by hand. A test makes an OpDriver from an op name, sets parameters, renders
// and inspects the output, with nullptr standing for an unconnected input. A driver keeps its
// parameters and any glide position between renders, so the order of setParam, reset and render
// matters. Where the sign of a zero or the payload of a NaN counts, bit patterns are compared,
// because float equality cannot tell them apart. The last two tests run the ops as JSON graphs
// through GraphRuntime: load, prepare, then process.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfd = std::numeric_limits<double>::infinity();

double levelDb(float sample) { return 20.0 * std::log10(std::fabs(static_cast<double>(sample))); }

// Renders n samples of a unit input through "gain" and returns them.
std::vector<float> unitThroughGain(OpDriver& gain, int n) {
    auto ones = filled(n, 1.0f);
    // The nullptr leaves "gainMod" unconnected, so the output is the gain itself. The glide inside
    // the driver moves on by n samples, and a later call continues from there.
    return gain.render(n, {ones.data(), nullptr}, n);
}

// ---------------------------------------------------------------- gain

TEST(Gain, GlidesToItsTargetWithA20MsTimeConstant) {
    OpDriver gain("gain");
    gain.setParam("gainDb", -6.0);
    auto out = unitThroughGain(gain, 48000);
    // Sample 959 is the result of the 960th step, and 960 samples at 48 kHz are 20 ms. The
    // expected curve is exponential in dB, so the glide runs on the dB level and not on the linear
    // gain: starting at 0 dB, it has covered 63.2 % of the way.
    EXPECT_NEAR(levelDb(out[959]), -6.0 * (1.0 - std::exp(-1.0)), 0.005);  // one time constant: -3.79 dB
    EXPECT_NEAR(levelDb(out[47999]), -6.0, 1e-6);
}

TEST(Gain, StartsOnTheTargetAfterReset) {
    OpDriver gain("gain");
    gain.setParam("gainDb", -6.0);
    // A parameter write alone starts a glide from the present level. Reset drops the glide, so the
    // first sample is already at -6 dB.
    gain.reset();
    auto out = unitThroughGain(gain, 4);
    EXPECT_NEAR(levelDb(out[0]), -6.0, 1e-6);
    EXPECT_NEAR(levelDb(out[3]), -6.0, 1e-6);
}

TEST(Gain, SettlesExactlyOnItsTarget) {
    OpDriver glided("gain"), reset("gain");
    glided.setParam("gainDb", -6.0);
    reset.setParam("gainDb", -6.0);
    reset.reset();
    unitThroughGain(glided, 48000);  // 50 time constants
    // Exact equality is the point here: an exponential approach could stall a rounding step short
    // of its target, and then the glided driver would differ for good from the one placed there by
    // reset.
    EXPECT_EQ(unitThroughGain(glided, 4), unitThroughGain(reset, 4));
}

TEST(Gain, WritesExactSilenceOnceTheGlidePassesMinus59Point5Db) {
    OpDriver gain("gain");
    gain.setParam("gainDb", -60.0);
    auto out = unitThroughGain(gain, 6000);
    int firstZero = 0;
    while (firstZero < 6000 && out[firstZero] != 0.0f) ++firstZero;
    // The level after n steps is -60 * (1 - exp(-n / 960)). It reaches -59.5 when exp(-n / 960) =
    // 0.5 / 60 = 1 / 120, so n = 960 * ln(120), about 4596. The 6000 samples rendered leave room
    // for the silent stretch after it.
    EXPECT_NEAR(firstZero, 960.0 * std::log(120.0), 1.0);
    // Comparing bits also rejects -0 and tiny leftovers that would pass a tolerance.
    for (int i = firstZero; i < 6000; ++i) ASSERT_EQ(bitsOf(out[i]), 0u) << i;
}

TEST(Gain, GainModAddsToTheLinearGain) {
    struct Case {
        float gainMod;
        float expected;
    };
    // The gain is at its default of 0 dB, a factor of 1, and the modulation is added to that
    // factor before the multiply. With an input of 0.5 and a mod of -0.5 the result is 0.5 * (1 -
    // 0.5) = 0.25; a mod of -1 cancels the signal.
    for (Case c : {Case{-1.0f, 0.0f}, Case{0.0f, 0.5f}, Case{1.0f, 1.0f}, Case{-0.5f, 0.25f}}) {
        OpDriver gain("gain");
        auto in = filled(8, 0.5f);
        auto mod = filled(8, c.gainMod);
        auto out = gain.render(8, {in.data(), mod.data()}, 8);
        EXPECT_FLOAT_EQ(out[7], c.expected) << "gainMod " << c.gainMod;
    }
}

TEST(Gain, MissingInputIsSilentButTheGlideRunsOn) {
    OpDriver gain("gain");
    gain.setParam("gainDb", -6.0);
    // The modulation is connected on purpose: it must not leak into the output when the audio
    // input is missing.
    auto mod = filled(960, 1.0f);
    auto silent = gain.render(960, {nullptr, mod.data()}, 960);
    for (float s : silent) ASSERT_EQ(s, 0.0f);
    // The next sample carries on from where 960 samples of audio would have left it.
    auto out = unitThroughGain(gain, 1);
    // The 960 silent samples count as steps, so this sample is step 961, at about -3.8 dB. A glide
    // that paused without input would still be near 0 dB here.
    EXPECT_NEAR(levelDb(out[0]), -6.0 * (1.0 - std::exp(-961.0 / 960.0)), 0.005);
}

TEST(Gain, NonFiniteGainDbMeansZeroDb) {
    for (double bad : {kNaNd, kInfd, -kInfd}) {
        OpDriver gain("gain");
        // The valid -12 comes first to tell two behaviours apart. If the bad value were merely
        // dropped, the level would stay at -12 dB; the expected factor of 1 shows that it replaces
        // the level with 0 dB.
        gain.setParam("gainDb", -12.0);
        gain.setParam("gainDb", bad);
        gain.reset();
        EXPECT_EQ(unitThroughGain(gain, 1)[0], 1.0f) << bad;
    }
}

TEST(Gain, AbsurdLevelsKeepSilenceSilentAndOutputsFinite) {
    OpDriver gain("gain");
    gain.setParam("gainDb", 1e30);
    gain.reset();
    auto zeros = filled(4, 0.0f);
    // A gain that overflowed to infinity would turn these zeros into NaN, since 0 times infinity
    // is NaN. The gain factor therefore has to stay finite even for 1e30 dB.
    for (float s : gain.render(4, {zeros.data(), nullptr}, 4)) EXPECT_EQ(s, 0.0f);
    for (float s : unitThroughGain(gain, 4)) EXPECT_TRUE(std::isfinite(s));
}

TEST(Gain, ABadSampleRateFallsBackTo48kHz) {
    OpDriver reference("gain");
    reference.setParam("gainDb", -6.0);
    // 2000 samples cover about two time constants, so the glide is still moving and a different
    // fallback rate would change the samples.
    auto expected = unitThroughGain(reference, 2000);
    for (double rate : {0.0, -48000.0, kNaNd, kInfd}) {
        OpDriver gain("gain", rate);
        gain.setParam("gainDb", -6.0);
        EXPECT_EQ(unitThroughGain(gain, 2000), expected) << "rate " << rate;
    }
}

// ------------------------------------------------------------- scaleBy

TEST(ScaleBy, OneCopiesBitsZeroWritesPositiveZeroOthersMultiply) {
    // A NaN with a recognisable payload shows whether a sample was copied or went through
    // arithmetic.
    const float nanPayload = std::bit_cast<float>(0x7fc01234u);
    std::vector<float> in{nanPayload, -0.0f, 0.5f, -2.0f};
    struct Case {
        double k;
        std::vector<uint32_t> bits;
    };
    // A factor of 1 copies, so the payload and -0 survive. A factor of 0 writes +0 outright, where
    // multiplying would give -0 for the -2 sample and NaN for the NaN. Infinity leaves the op
    // copying as with 1. For -2 the true products are expected, such as -0 * -2 = +0.
    for (const Case& c : {Case{1.0, {0x7fc01234u, 0x80000000u, bitsOf(0.5f), bitsOf(-2.0f)}},
                          Case{0.0, {0u, 0u, 0u, 0u}},
                          Case{kInfd, {0x7fc01234u, 0x80000000u, bitsOf(0.5f), bitsOf(-2.0f)}},
                          Case{-2.0, {bitsOf(-nanPayload * 2.0f), 0u, bitsOf(-1.0f), bitsOf(4.0f)}}}) {
        OpDriver op("scaleBy");
        op.setParam("k", c.k);
        auto out = op.render(4, {in.data()}, 4);
        // A NaN times a factor is some NaN; every other sample must match bit for bit.
        for (int i = 0; i < 4; ++i) {
            if (std::isnan(out[i]) && c.k == -2.0) continue;
            EXPECT_EQ(bitsOf(out[i]), c.bits[i]) << "k " << c.k << " sample " << i;
        }
    }
    OpDriver unconnected("scaleBy");
    // 3 is neither of the two special factors, so this covers a missing input on the multiplying
    // path.
    unconnected.setParam("k", 3.0);
    EXPECT_EQ(unconnected.render(2, {nullptr}, 2), filled(2, 0.0f));
}

// -------------------------------------------------------- modScaleBias

TEST(ModScaleBias, ClampsScaleAndBiasTo20000) {
    OpDriver op("modScaleBias");
    op.setParam("scale", 1e6);
    op.setParam("bias", -1e9);
    op.setParam("bias", kNaNd);  // dropped
    auto in = filled(1, 0.5f);
    // Both parameters are limited to a magnitude of 20000, giving 0.5 * 20000 - 20000 = -10000.
    // The NaN write leaves the limited bias in place and does not bring back a default.
    EXPECT_EQ(op.render(1, {in.data()}, 1)[0], 0.5f * 20000.0f - 20000.0f);
}

TEST(ModScaleBias, MissingInputGivesTheBiasAndIdentityCopiesBits) {
    OpDriver op("modScaleBias");
    op.setParam("bias", 0.25);
    // A missing input counts as 0, so the scale has no effect and the bias remains.
    EXPECT_EQ(op.render(3, {nullptr}, 3), filled(3, 0.25f));
    OpDriver identity("modScaleBias");
    std::vector<float> in{-0.0f};
    // Computing -0 * 1 + 0 would give +0, so a fresh op has to skip the arithmetic to keep the
    // sign bit.
    EXPECT_EQ(bitsOf(identity.render(1, {in.data()}, 1)[0]), 0x80000000u);
}

// ------------------------------------------------------------ polarity

TEST(Polarity, AnyFiniteNonZeroValueInverts) {
    std::vector<float> in{0.0f, 0.75f, -1.0f};
    struct Case {
        double invert;
        bool inverts;
    };
    // The switch is a test against zero and not a threshold at one half, so 0.3 inverts. -0.0
    // equals zero and does not. Infinity and NaN count as off.
    for (Case c : {Case{0.3, true}, Case{-1.0, true}, Case{0.0, false}, Case{-0.0, false},
                   Case{kInfd, false}, Case{kNaNd, false}}) {
        OpDriver op("polarity");
        op.setParam("invert", c.invert);
        auto out = op.render(3, {in.data()}, 3);
        EXPECT_EQ(bitsOf(out[0]), c.inverts ? 0x80000000u : 0u) << c.invert;  // +0 inverts to -0
        EXPECT_EQ(out[1], c.inverts ? -0.75f : 0.75f) << c.invert;
        EXPECT_EQ(out[2], c.inverts ? 1.0f : -1.0f) << c.invert;
        // This holds for the inverting cases too: a missing input is written as +0 and not as a
        // negated zero.
        EXPECT_EQ(bitsOf(op.render(1, {nullptr}, 1)[0]), 0u) << "unconnected input gives +0";
    }
}

// --------------------------------------------------------------- uniBi

TEST(UniBi, MapsBetweenUnipolarAndBipolarRanges) {
    std::vector<float> in{0.0f, 0.5f, 1.0f, -1.0f};
    OpDriver op("uniBi");
    // The starting mode computes 2x - 1 without limiting, which is why -1 comes out as -3.
    EXPECT_EQ(op.render(4, {in.data()}, 4), (std::vector<float>{-1.0f, 0.0f, 1.0f, -3.0f}));
    EXPECT_EQ(op.render(2, {nullptr}, 2), filled(2, -1.0f));
    op.setParam("mode", 1.0);
    // Mode 1 is the reverse mapping, (x + 1) / 2, so 0.5 gives 0.75. In both modes a missing input
    // is mapped as if it were 0, which gives -1 and 0.5.
    EXPECT_EQ(op.render(4, {in.data()}, 4), (std::vector<float>{0.5f, 0.75f, 1.0f, 0.0f}));
    EXPECT_EQ(op.render(2, {nullptr}, 2), filled(2, 0.5f));
}

TEST(UniBi, OnlyExactZeroOrOneChangesTheMode) {
    OpDriver op("uniBi");
    std::vector<float> in{1.0f};
    for (double ignored : {0.5, kNaNd, 2.0, -1.0}) {
        op.setParam("mode", ignored);
        EXPECT_EQ(op.render(1, {in.data()}, 1)[0], 1.0f) << ignored;  // still unipolar-to-bipolar
    }
}

// --------------------------------------------------------- sign and abs

TEST(SignAndAbs, HandleZerosInfinitiesAndNaNAsSpecialValues) {
    std::vector<float> in{-0.25f, 3.0f, 0.0f, -0.0f, kNaN, -kInf, kInf};
    OpDriver sign("sign");
    auto s = sign.render(7, {in.data()}, 7);
    // Both zeros and NaN give +0, and the infinities give plain -1 and 1. Bits are compared
    // because a returned -0 would equal 0 as a float.
    std::vector<uint32_t> signBits{bitsOf(-1.0f), bitsOf(1.0f), 0u, 0u, 0u, bitsOf(-1.0f), bitsOf(1.0f)};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bitsOf(s[i]), signBits[i]) << i;

    OpDriver abs("abs");
    auto a = abs.render(7, {in.data()}, 7);
    EXPECT_EQ(a[0], 0.25f);
    // The input here is -0, and its sign bit has to be cleared like that of any negative number.
    EXPECT_EQ(bitsOf(a[3]), 0u);
    EXPECT_TRUE(std::isnan(a[4]));
    EXPECT_EQ(a[5], kInf);
    EXPECT_EQ(sign.render(2, {nullptr}, 2), filled(2, 0.0f));
    EXPECT_EQ(abs.render(2, {nullptr}, 2), filled(2, 0.0f));
}

// --------------------------------------------------------------- clamp

TEST(Clamp, TestsTheLowerBoundFirst) {
    std::vector<float> in{-3.0f, 0.0f, 1.0f, 0.5f, kNaN};
    OpDriver op("clamp");
    auto out = op.render(5, {in.data()}, 5);
    // The lower bound starts at -1 without any parameter set. NaN fails both comparisons and so
    // passes through.
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[3], 0.5f);
    EXPECT_TRUE(std::isnan(out[4]));

    op.setParam("lo", 0.5);
    op.setParam("hi", -0.5);
    op.setParam("hi", kInfd);  // dropped
    out = op.render(4, {in.data()}, 4);
    // With lo = 0.5 above hi = -0.5 the order of the tests shows. The input 0 is below lo and
    // becomes 0.5; testing hi first would have given -0.5. The input 0.5 is not below lo but is
    // above hi, so it becomes -0.5.
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
    EXPECT_EQ(op.render(2, {nullptr}, 2), filled(2, 0.5f));  // the clamp of 0
}

// --------------------------------------------------------------- curve

TEST(Curve, ClampsToTheUnitRangeOrMirrorsWhenBipolar) {
    std::vector<float> in{-0.3f, 1.7f, -1.7f, 0.25f, -0.0f, kNaN};
    OpDriver op("curve");
    // With its starting settings the curve is a straight line limited to 0 .. 1, so negative input
    // gives 0 and 0.25 stays as it is.
    auto uni = op.render(6, {in.data()}, 6);
    EXPECT_EQ(uni[0], 0.0f);
    EXPECT_EQ(uni[1], 1.0f);
    EXPECT_EQ(uni[2], 0.0f);
    EXPECT_EQ(uni[3], 0.25f);
    EXPECT_TRUE(std::isnan(uni[5]));

    // NaN compares unequal to 0 and therefore counts as on, unlike "invert" of "polarity", where
    // NaN means off.
    op.setParam("bipolar", kNaNd);  // anything but 0 switches it on
    auto bi = op.render(6, {in.data()}, 6);
    EXPECT_EQ(bi[0], -0.3f);
    EXPECT_EQ(bi[1], 1.0f);
    EXPECT_EQ(bi[2], -1.0f);
    EXPECT_EQ(bitsOf(bi[4]), 0u);  // -0 gives +0
    EXPECT_TRUE(std::isnan(bi[5]));
    EXPECT_EQ(op.render(2, {nullptr}, 2), filled(2, 0.0f));
}

TEST(Curve, PassesEveryFloatInTheUnitRangeUnchanged) {
    std::vector<float> in;
    // A geometric series reaches across the exponent range, which an even grid would not do near
    // zero.
    for (float x = 1.0f; x > 1e-38f; x *= 0.73f) in.push_back(x);
    // An even grid follows, with small offsets of up to 6e-7 so that the values do not all sit on
    // multiples of 1/5000.
    for (uint32_t k = 1; k < 5000; ++k) in.push_back(static_cast<float>(k) / 5000.0f + 1e-7f * (k % 7));
    // The smallest positive float would come out as 0 if the op flushed subnormal numbers.
    in.push_back(std::numeric_limits<float>::denorm_min());
    OpDriver op("curve");
    auto out = op.render(static_cast<int>(in.size()), {in.data()}, static_cast<int>(in.size()));
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] > 1.0f) continue;
        ASSERT_EQ(bitsOf(out[i]), bitsOf(in[i])) << in[i];
    }
}

// ------------------------------------------------------------ constant

TEST(Constant, HoldsItsValueInSinglePrecision) {
    OpDriver op("constant");
    EXPECT_EQ(op.render(3, {}, 3), filled(3, 0.0f));
    op.setParam("value", 0.1);
    EXPECT_EQ(op.render(3, {}, 3), filled(3, 0.1f));
    op.setParam("value", kNaNd);
    // NaN is dropped and the former value stays.
    EXPECT_EQ(op.render(1, {}, 1)[0], 0.1f);
    // 1e300 is finite as a double, so it is accepted, and it exceeds the float range when
    // narrowed, which gives infinity.
    op.setParam("value", 1e300);
    EXPECT_EQ(op.render(1, {}, 1)[0], kInf);
}

// ------------------------------------------------------------- linToDb

TEST(LinToDb, ReadsGainMinusOneInDecibelsWithAFloor) {
    struct Case {
        float in;
        double db;
    };
    // The input is the gain minus one. -0.5 means a gain of 0.5, or -6.02 dB. -0.9995 means
    // 0.0005, or -66 dB, which the starting floor lifts to -60; -1 means a gain of 0, whose
    // logarithm is minus infinity without the floor.
    const Case cases[] = {{0.0f, 0.0}, {-0.5f, 20.0 * std::log10(0.5)}, {-0.9995f, -60.0}, {-1.0f, -60.0},
                          {1.0f, 20.0 * std::log10(2.0)}};
    for (double offsetDb : {0.0, 6.0}) {
        OpDriver op("linToDb");
        op.setParam("offsetDb", offsetDb);
        for (const Case& c : cases) {
            std::vector<float> in{c.in};
            // The offset is added after the floor: with 6 dB an input of -1 reads -54. Adding it
            // first would leave that reading at -60.
            EXPECT_NEAR(op.render(1, {in.data()}, 1)[0], c.db + offsetDb, 1e-5) << c.in << " offset " << offsetDb;
        }
        EXPECT_EQ(op.render(2, {nullptr}, 2), filled(2, static_cast<float>(offsetDb)));
    }
}

TEST(LinToDb, ClampsFloorAndOffsetAndPassesNaN) {
    OpDriver op("linToDb");
    op.setParam("floorDb", -200.0);
    op.setParam("offsetDb", 100.0);
    op.setParam("floorDb", kNaNd);  // dropped
    std::vector<float> in{-1.0f, -0.9999f, kNaN};
    auto out = op.render(3, {in.data()}, 3);
    // The floor is limited to -120 and the offset to 48, so silence reads -72.
    EXPECT_EQ(out[0], -120.0f + 48.0f);
    // The gain is 0.0001, or -80 dB. Adding 1 to a float this close to -1 magnifies its rounding
    // error, hence the wider tolerance.
    EXPECT_NEAR(out[1], -80.0 + 48.0, 0.01);  // above a -120 dB floor, not floored at -60
    EXPECT_TRUE(std::isnan(out[2]));
}

// --------------------------------------------------------------- graph

struct GraphRender {
    std::vector<float> left, right;
};

// Loads the graph, prepares it at 48 kHz and processes n samples of silence in one call. The order
// matters, since prepare works on the loaded graph. EXPECT is used because ASSERT cannot be used
// in a function that returns a value. Both callers keep n below the 512 given to prepare.
GraphRender renderGraph(const std::string& pcof, int n) {
    tshost::GraphRuntime runtime;
    std::string error;
    EXPECT_TRUE(runtime.loadPcofText(pcof, error)) << error;
    EXPECT_TRUE(runtime.prepare(48000.0, 512, error)) << error;
    GraphRender r{std::vector<float>(n), std::vector<float>(n)};
    auto silence = filled(n, 0.0f);
    runtime.process(silence.data(), silence.data(), r.left.data(), r.right.data(), n);
    return r;
}

TEST(LevelGraph, ConstantThroughGainIsHeardSixDbDown) {
    const std::string pcof = R"({"buffers":[0,1,2],"nodes":[
        {"id":"c","op":"constant","params":{"value":0.5},"outputs":[{"port":"out","bufferIdx":1}]},
        {"id":"g","op":"gain","params":{"gainDb":-6},"inputs":[{"port":"in","sources":[{"bufferIdx":1}]}],
         "outputs":[{"port":"out","bufferIdx":2}]}],
        "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]}})";
    auto r = renderGraph(pcof, 256);
    // Prepare resets the ops, so the level is on target from the first sample.
    for (int i : {0, 255}) {
        // 0.5 is -6.02 dB, and the gain takes off 6 more, so about -12.02 dB is heard.
        EXPECT_NEAR(levelDb(r.left[i]), levelDb(0.5f) - 6.0, 1e-4) << i;
        // The graph lists one output, and it has to reach both channels alike.
        EXPECT_EQ(r.left[i], r.right[i]);
    }
}

TEST(LevelGraph, AGainReductionSignalAppliesInGainAndReadsBackInLinToDb) {
    // 1.0 through "gain" at 0 dB, with a reduction of -0.5 (linear gain minus
    // one) on "gainMod"; "linToDb" reads the same reduction as a level.
    auto graphHeardFrom = [](int buffer) {
        // The nodes are the same for both calls; the argument just picks the buffer wired to the
        // output. Buffer 3 holds the gained signal and buffer 4 the reading of "linToDb".
        return R"({"buffers":[0,1,2,3,4],"nodes":[
        {"id":"sig","op":"constant","params":{"value":1},"outputs":[{"port":"out","bufferIdx":1}]},
        {"id":"gr","op":"constant","params":{"value":-0.5},"outputs":[{"port":"out","bufferIdx":2}]},
        {"id":"g","op":"gain","params":{"gainDb":0},
         "inputs":[{"port":"in","sources":[{"bufferIdx":1}]},{"port":"gainMod","sources":[{"bufferIdx":2}]}],
         "outputs":[{"port":"out","bufferIdx":3}]},
        {"id":"db","op":"linToDb","inputs":[{"port":"in","sources":[{"bufferIdx":2}]}],
         "outputs":[{"port":"out","bufferIdx":4}]}],
        "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":)" +
               std::to_string(buffer) + "}]}]}}";
    };
    auto heard = renderGraph(graphHeardFrom(3), 64);
    EXPECT_NEAR(levelDb(heard.left[63]), -6.02, 0.01);
    auto readout = renderGraph(graphHeardFrom(4), 64);
    // This sample is itself a number of decibels, so it is compared directly, whereas the audio
    // above first goes through levelDb.
    EXPECT_NEAR(readout.left[63], -6.02, 0.01);
}

}  // namespace
