// Mixing and routing ops: blend laws and ramps, which inputs count when
// unconnected, bus levels, switch thresholds and the one-sample delay.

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

// Parameters are passed as doubles, hence double constants here.
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfd = std::numeric_limits<double>::infinity();

// ----------------------------------------------------------------- mix

// Unit dry and silent wet make the output the dry gain itself (and the reverse).
struct MixProbe {
    // The op lives as long as the probe, so its gains carry over between renders. Both helpers
    // advance the same op, and since the two signals hold 64 samples, n must not exceed 64.
    OpDriver op{"mix"};
    std::vector<float> one = filled(64, 1.0f);
    std::vector<float> zero = filled(64, 0.0f);
    std::vector<float> dryGains(int n = 64) { return op.render(n, {one.data(), zero.data()}, n); }
    std::vector<float> wetGains(int n = 64) { return op.render(n, {zero.data(), one.data()}, n); }
};

TEST(Mix, DefaultsToAnEvenLinearBlend) {
    OpDriver op("mix");
    // Half of 0.8 plus half of -0.2 gives 0.3.
    auto dry = filled(4, 0.8f);
    auto wet = filled(4, -0.2f);
    EXPECT_EQ(op.render(4, {dry.data(), wet.data()}, 4), filled(4, 0.3f));
}

TEST(Mix, RampsAnAmountChangeAcrossTheNextBlock) {
    // Two probes are needed because each render moves the ramp on; reading dry and wet from one op
    // would see different blocks. The first render settles both at 0.5, so that the later change
    // has a value to ramp from.
    MixProbe dryProbe, wetProbe;
    dryProbe.dryGains();
    wetProbe.wetGains();
    dryProbe.op.setParam("amount", 1.0);
    wetProbe.op.setParam("amount", 1.0);
    auto dry = dryProbe.dryGains();
    auto wet = wetProbe.wetGains();
    // The step is the whole change divided by the block length and is already applied to the first
    // sample: 0.5 - 0.5/64 = 0.4921875.
    EXPECT_DOUBLE_EQ(dry[0], 0.5 - 0.5 / 64);
    EXPECT_DOUBLE_EQ(wet[0], 0.5 + 0.5 / 64);
    // The end of the ramp is compared with a tolerance, but the block after it must be exact, so
    // the gains have to land on the targets themselves and not on an accumulated sum.
    EXPECT_NEAR(dry[63], 0.0, 1e-12);
    EXPECT_NEAR(wet[63], 1.0, 1e-12);
    for (int i = 1; i < 64; ++i) ASSERT_LT(dry[i], dry[i - 1]) << i;
    EXPECT_EQ(dryProbe.dryGains(), filled(64, 0.0f));  // held from then on
    EXPECT_EQ(wetProbe.wetGains(), filled(64, 1.0f));
}

TEST(Mix, StartsOnTheTargetsAfterReset) {
    MixProbe probe;
    probe.dryGains();
    probe.op.setParam("amount", 0.0);
    // Without the reset this block would ramp from 0.5 up to 1. After it, the first sample already
    // has the full dry gain of 1 - 0 = 1.
    probe.op.reset();
    EXPECT_EQ(probe.dryGains(), filled(64, 1.0f));
}

TEST(Mix, LawAtOrAboveOneHalfIsEqualPower) {
    struct Case {
        double law;
        float gain;
    };
    // At the default amount of one half, equal power gives the square root of 0.5 on both sides
    // and the linear law gives 0.5. The law is a threshold and not a blend, as 0.49 is still fully
    // linear; NaN leaves the linear default.
    for (Case c : {Case{1.0, 0.70710678f}, Case{0.5, 0.70710678f}, Case{0.49, 0.5f}, Case{kNaNd, 0.5f}}) {
        MixProbe probe;
        probe.op.setParam("law", c.law);
        EXPECT_FLOAT_EQ(probe.dryGains()[0], c.gain) << "law " << c.law;
        EXPECT_FLOAT_EQ(probe.wetGains()[0], c.gain) << "law " << c.law;
    }
}

TEST(Mix, AnUnconnectedSideContributesNothing) {
    OpDriver op("mix");
    // Set before the first render, so the first block starts on this amount without a ramp: wet
    // alone gives 0.25 and dry alone 1 - 0.25 = 0.75.
    op.setParam("amount", 0.25);
    auto wet = filled(2, 1.0f);
    EXPECT_EQ(op.render(2, {nullptr, wet.data()}, 2), filled(2, 0.25f));
    auto dry = filled(2, 1.0f);
    EXPECT_EQ(op.render(2, {dry.data(), nullptr}, 2), filled(2, 0.75f));
}

TEST(Mix, ABlockWithoutInputsStillReachesTheTargets) {
    MixProbe probe;
    probe.op.setParam("amount", 1.0);
    // The silent block must still bring the gains to their targets. If it returned early without
    // doing so, the next block could start from an old gain.
    EXPECT_EQ(probe.op.render(64, {nullptr, nullptr}, 64), filled(64, 0.0f));
    EXPECT_EQ(probe.dryGains(), filled(64, 0.0f));  // no ramp left to run
}

TEST(Mix, ANaNAmountIsKeptUntilAFiniteOneArrives) {
    MixProbe probe;
    // Unlike most parameters in these tests, the amount lets NaN through, and the gains become NaN
    // with it.
    probe.op.setParam("amount", kNaNd);
    for (float s : probe.dryGains()) ASSERT_TRUE(std::isnan(s));
    // Any step computed from a NaN start is NaN too, so this whole block is lost. The gains take
    // the target at its end, which is why the following block is exactly 1.
    probe.op.setParam("amount", 0.0);
    for (float s : probe.dryGains()) ASSERT_TRUE(std::isnan(s));  // the ramp starts from NaN
    EXPECT_EQ(probe.dryGains(), filled(64, 1.0f));
    probe.op.setParam("amount", kInfd);  // clamped to 1
    // This block ramps from 1 down to 0, so its samples are left unchecked and the next block is
    // compared.
    probe.dryGains();
    EXPECT_EQ(probe.dryGains(), filled(64, 0.0f));
}

// ----------------------------------------------------------- crossfade

TEST(Crossfade, IsEqualPowerAndClampsPosition) {
    auto a = filled(2, 1.0f);
    auto b = filled(2, 0.5f);
    OpDriver op("crossfade");
    // The default position is the middle, where the equal-power gain is 0.7071, or -3.0103 dB.
    EXPECT_NEAR(20.0 * std::log10(op.render(1, {a.data(), nullptr}, 1)[0]), -3.0103, 1e-4);
    op.setParam("position", 0.0);
    // The new position holds from the first sample: there is no ramp as in mix, otherwise the
    // first value would fall short of 1.
    EXPECT_EQ(op.render(2, {a.data(), b.data()}, 2), filled(2, 1.0f));
    op.setParam("position", 2.0);
    // Position 2 acts as 1, which leaves b alone at its own level of 0.5.
    EXPECT_NEAR(op.render(1, {a.data(), b.data()}, 1)[0], 0.5f, 1e-7);
    op.setParam("position", kNaNd);  // dropped
    // The position is still 1 after the NaN, so b is heard in full although a is missing.
    EXPECT_NEAR(op.render(1, {nullptr, b.data()}, 1)[0], 0.5f, 1e-7);
    EXPECT_EQ(op.render(2, {nullptr, nullptr}, 2), filled(2, 0.0f));
}

// ------------------------------------------------- combine and analogVCA

TEST(CombineAndAnalogVCA, DifferOnlyWhenAnInputIsUnconnected) {
    auto a = filled(2, 0.5f);
    auto b = filled(2, -0.5f);
    OpDriver combine("combine");
    OpDriver vca("analogVCA");
    EXPECT_EQ(combine.render(2, {a.data(), b.data()}, 2), filled(2, -0.25f));
    EXPECT_EQ(vca.render(2, {a.data(), b.data()}, 2), filled(2, -0.25f));
    // For combine, a missing input leaves the other one unchanged, as if it were multiplied by 1;
    // for analogVCA it counts as 0. With nothing connected, combine gives silence too, not 1.
    EXPECT_EQ(combine.render(2, {a.data(), nullptr}, 2), a);
    EXPECT_EQ(combine.render(2, {nullptr, b.data()}, 2), b);
    EXPECT_EQ(vca.render(2, {a.data(), nullptr}, 2), filled(2, 0.0f));
    EXPECT_EQ(vca.render(2, {nullptr, b.data()}, 2), filled(2, 0.0f));
    EXPECT_EQ(combine.render(2, {nullptr, nullptr}, 2), filled(2, 0.0f));
}

// ----------------------------------------------- busSum, virtualEarthBuss

TEST(BusSum, SumsTheConnectedInputsOnly) {
    std::vector<float> in0{1.0f}, in1{0.25f}, in2{-0.0f}, in3{2.0f};
    OpDriver op("busSum");
    EXPECT_EQ(op.render(1, {in0.data(), in1.data(), in2.data(), in3.data()}, 1)[0], 3.25f);
    EXPECT_EQ(op.render(1, {nullptr, nullptr, in3.data(), nullptr}, 1)[0], 2.0f);
    // -0 and +0 compare equal as floats, so the bits are checked. Adding -0 to a sum that starts
    // at +0 yields +0, whereas copying the lone input would keep the sign.
    EXPECT_EQ(bitsOf(op.render(1, {nullptr, nullptr, in2.data(), nullptr}, 1)[0]), 0u);  // lone -0 gives +0
    EXPECT_EQ(op.render(2, {nullptr, nullptr, nullptr, nullptr}, 2), filled(2, 0.0f));
}

TEST(VirtualEarthBuss, LosesLevelPerBusChannelNotPerConnectedInput) {
    struct Case {
        double numChannels;
        double shiftDb;
        double gain;
    };
    // The loss is the shift times one less than the channel count. Four channels at -0.01 lose
    // 0.03 dB, 32 at -0.5 lose 15.5 dB, and one channel loses nothing.
    const Case cases[] = {{4, -0.01, 0.9965520801347684},  // defaults: -0.03 dB
                          {32, -0.5, std::pow(10.0, -15.5 / 20.0)},
                          {2.5, -0.01, std::pow(10.0, -0.02 / 20.0)},  // rounds half away: 3 channels
                          {0, -0.5, 1.0},                              // clamps to 1 channel
                          {4, -3.0, std::pow(10.0, -1.5 / 20.0)},      // shift clamped to -0.5
                          {kNaNd, kInfd, 0.9965520801347684}};         // both dropped
    std::vector<float> one{1.0f};
    for (const Case& c : cases) {
        // A fresh op for each case, so that the NaN and infinity in the last row fall back to the
        // defaults and not to the values of the row before.
        OpDriver op("virtualEarthBuss");
        op.setParam("numChannels", c.numChannels);
        op.setParam("shiftDbPerChannel", c.shiftDb);
        // The channel count comes from the parameter, not from the wiring, so one connected input
        // gets the same gain as four; four equal inputs then give four times that level.
        float oneInput = op.render(1, {nullptr, one.data(), nullptr, nullptr}, 1)[0];
        float allInputs = op.render(1, {one.data(), one.data(), one.data(), one.data()}, 1)[0];
        EXPECT_EQ(oneInput, static_cast<float>(c.gain)) << c.numChannels << " " << c.shiftDb;
        EXPECT_EQ(allInputs, static_cast<float>(4.0 * c.gain)) << c.numChannels << " " << c.shiftDb;
    }
    OpDriver op("virtualEarthBuss");
    EXPECT_EQ(op.render(2, {nullptr, nullptr, nullptr, nullptr}, 2), filled(2, 0.0f));
}

// ------------------------------------------------------ fanOut, select

TEST(FanOut, CopiesTheInputBitForBitToFourOutputs) {
    // A NaN with its own payload bits shows whether samples are copied or computed, since
    // arithmetic need not keep the payload. It also has to be compared by bits, as NaN is unequal
    // to itself.
    const float payloadNaN = std::bit_cast<float>(0x7fc00042u);
    std::vector<float> in{payloadNaN, -0.0f, 0.125f};
    // The outputs start at 9 so that a sample left unwritten is noticed, also when the missing
    // input must be written out as zeros.
    std::vector<std::vector<float>> outs(4, filled(3, 9.0f));
    OpDriver op("fanOut");
    op.call({in.data()}, {outs[0].data(), outs[1].data(), outs[2].data(), outs[3].data()}, 3);
    for (const auto& out : outs)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(bitsOf(out[i]), bitsOf(in[i]));
    op.call({nullptr}, {outs[0].data(), outs[1].data(), outs[2].data(), outs[3].data()}, 3);
    for (const auto& out : outs) EXPECT_EQ(out, filled(3, 0.0f));
}

TEST(Select, RoundsTheIndexDownAndClampsItToTheFourInputs) {
    std::vector<float> in0{10.0f}, in1{11.0f}, in2{12.0f}, in3{13.0f};
    struct Case {
        double index;
        float heard;
    };
    // One op runs through all the cases, so their order matters. NaN is dropped and keeps the
    // index 1 set before it; minus infinity is dropped as well and keeps the 7 that clamped to
    // input 3. Finite -1 and 1e30 clamp to the first and last input. The last case leaves input 3
    // selected for the check after the loop.
    OpDriver op("select");
    for (Case c : {Case{0.0, 10.0f}, Case{2.9, 12.0f}, Case{1.0, 11.0f}, Case{kNaNd, 11.0f}, Case{-1.0, 10.0f},
                   Case{7.0, 13.0f}, Case{-kInfd, 13.0f}, Case{1e30, 13.0f}}) {
        op.setParam("index", c.index);
        EXPECT_EQ(op.render(1, {in0.data(), in1.data(), in2.data(), in3.data()}, 1)[0], c.heard) << c.index;
    }
    // The chosen input unconnected gives silence; the others are not consulted.
    EXPECT_EQ(op.render(2, {in0.data(), in1.data(), in2.data(), nullptr}, 2), filled(2, 0.0f));
}

// ------------------------------------------------------------------ z1

TEST(Z1, DelaysByExactlyOneSampleAcrossBlocks) {
    OpDriver op("z1");
    // The delay is reported as latency, which the graph test further down sees in the runtime's
    // total.
    EXPECT_EQ(op.latency(), 1);
    std::vector<float> first{1.0f, 2.0f, 3.0f}, second{4.0f, 5.0f};
    EXPECT_EQ(op.render(3, {first.data()}, 3), (std::vector<float>{0.0f, 1.0f, 2.0f}));
    // The 3 is the last sample of the previous block, so the state has to survive between calls
    // whatever their lengths.
    EXPECT_EQ(op.render(2, {second.data()}, 2), (std::vector<float>{3.0f, 4.0f}));
    op.call({second.data()}, {}, 0);  // an empty call keeps the held sample
    // The held 5 still comes out first; after that a missing input reads as zeros, and the last of
    // these is what the op now holds.
    EXPECT_EQ(op.render(3, {nullptr}, 3), (std::vector<float>{5.0f, 0.0f, 0.0f}));
    EXPECT_EQ(op.render(1, {first.data()}, 1)[0], 0.0f);  // the missing input held nothing
}

TEST(Z1, FlushesATinyHeldSampleAndResetClearsIt) {
    OpDriver op("z1");
    // 1e-31 is still a normal float, so it is the op's own threshold and not the handling of
    // denormals that turns it into zero. It must be last in the block, since the last sample is
    // the one held.
    std::vector<float> tiny{0.5f, 1e-31f};
    op.render(2, {tiny.data()}, 2);
    // The bits must be those of +0; a surviving 1e-31 or a -0 would fail.
    EXPECT_EQ(bitsOf(op.render(1, {tiny.data()}, 1)[0]), 0u);
    std::vector<float> held{0.75f};
    op.render(1, {held.data()}, 1);
    // Without the reset the next sample would be the held 0.75.
    op.reset();
    EXPECT_EQ(op.render(1, {held.data()}, 1)[0], 0.0f);
}

TEST(Z1, WorksInPlace) {
    OpDriver op("z1");
    std::vector<float> buf{1.0f, 2.0f, 3.0f, 4.0f};
    // With input and output in one buffer, each input sample has to be read before its place is
    // overwritten, or the first value would smear through the block.
    op.call({buf.data()}, {buf.data()}, 4);
    EXPECT_EQ(buf, (std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f}));
    // The input is now 0, 1, 2, 3 and the held sample is 4, taken from the original input and not
    // from the buffer after writing.
    op.call({buf.data()}, {buf.data()}, 4);
    EXPECT_EQ(buf, (std::vector<float>{4.0f, 0.0f, 1.0f, 2.0f}));
}

// ------------------------------------------- the family as a whole

const char* const kControlKeys[] = {"gain",      "scaleBy", "modScaleBias", "polarity",  "uniBi",
                                    "sign",      "abs",     "clamp",        "curve",     "constant",
                                    "linToDb",   "mix",     "crossfade",    "combine",   "analogVCA",
                                    "busSum",    "virtualEarthBuss", "fanOut", "select", "z1"};

TEST(ControlOps, RenderTheSameAtABadSampleRateAsAt48kHz) {
    std::vector<float> ramp(96);
    // Runs from -0.8 to 1.1 through zero at i = 40, so that both signs and values beyond 1 reach
    // the ops.
    for (int i = 0; i < 96; ++i) ramp[i] = static_cast<float>(i - 40) / 50.0f;
    for (const char* key : kControlKeys) {
        // None of these is a usable rate. The op must give the same bits as the reference, which
        // is built with the driver's own default rate.
        for (double rate : {0.0, -1.0, kNaNd, kInfd}) {
            OpDriver reference(key), op(key, rate);
            ASSERT_TRUE(op.registered()) << key;
            for (OpDriver* o : {&reference, &op}) {
                // Both drivers get the same settings whatever the key, so an op without such a
                // parameter is still compared like with like.
                o->setParam("gainDb", -6.0);
                o->setParam("amount", 0.25);
            }
            const auto& info = op.info();
            // The buffers are sized from the op's port lists, because the family ranges from no
            // inputs to several inputs or outputs. All inputs read the same ramp.
            std::vector<const float*> in(info.inPorts.size(), ramp.data());
            std::vector<std::vector<float>> outA(info.outPorts.size(), filled(96, 0.0f));
            auto outB = outA;
            std::vector<float*> pa, pb;
            for (std::size_t p = 0; p < outA.size(); ++p) {
                pa.push_back(outA[p].data());
                pb.push_back(outB[p].data());
            }
            reference.call(in, pa, 96);
            op.call(in, pb, 96);
            for (std::size_t p = 0; p < outA.size(); ++p)
                for (int i = 0; i < 96; ++i) ASSERT_EQ(bitsOf(outA[p][i]), bitsOf(outB[p][i])) << key << " " << rate;
        }
    }
}

TEST(ControlOps, ReadAndWriteTheSameBufferSafely) {
    // The runtime may wire an input and an output to one buffer.
    std::vector<float> ramp(16);
    for (int i = 0; i < 16; ++i) ramp[i] = static_cast<float>(i) / 8.0f - 1.0f;
    for (const char* key : kControlKeys) {
        OpDriver separate(key), inPlace(key);
        const auto& info = separate.info();
        // Without an input there is nothing for the output to overwrite.
        if (info.inPorts.empty()) continue;
        std::vector<const float*> in(info.inPorts.size(), ramp.data());
        std::vector<std::vector<float>> outs(info.outPorts.size(), filled(16, 0.0f));
        std::vector<float*> po;
        for (auto& o : outs) po.push_back(o.data());
        separate.call(in, po, 16);

        std::vector<float> shared = ramp;
        // The harshest wiring: all inputs and the first output share one buffer, so an op that
        // writes a sample before it has read every port at that index gives a different result.
        std::vector<const float*> sharedIn(info.inPorts.size(), shared.data());
        // The remaining outputs reuse the buffers of the separate run. That is harmless because
        // output 0, the one compared, is redirected and keeps its reference values.
        std::vector<float*> sharedOut = po;
        sharedOut[0] = shared.data();
        inPlace.call(sharedIn, sharedOut, 16);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(bitsOf(shared[i]), bitsOf(outs[0][i])) << key << " " << i;
    }
}

// --------------------------------------------------------------- graph

std::vector<float> renderLeft(const std::string& pcof, const std::vector<float>& input, int& latency) {
    tshost::GraphRuntime runtime;
    std::string error;
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one. After a failed load the helper therefore carries on.
    EXPECT_TRUE(runtime.loadPcofText(pcof, error)) << error;
    EXPECT_TRUE(runtime.prepare(48000.0, 512, error)) << error;
    latency = runtime.latency;
    const int n = static_cast<int>(input.size());
    std::vector<float> left(n), right(n);
    // The input goes through in a single call, so it may not be longer than the 512 samples
    // prepared above.
    runtime.process(input.data(), input.data(), left.data(), right.data(), n);
    return left;
}

TEST(MixingGraph, MixOfTwoConstantsIsHeardAtTheBlendedLevel) {
    const std::string pcof = R"({"buffers":[0,1,2,3],"nodes":[
        {"id":"dry","op":"constant","params":{"value":1},"outputs":[{"port":"out","bufferIdx":1}]},
        {"id":"wet","op":"constant","params":{"value":0.25},"outputs":[{"port":"out","bufferIdx":2}]},
        {"id":"m","op":"mix","params":{"amount":0.25},
         "inputs":[{"port":"dry","sources":[{"bufferIdx":1}]},{"port":"wet","sources":[{"bufferIdx":2}]}],
         "outputs":[{"port":"out","bufferIdx":3}]}],
        "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":3}]}]}})";
    int latency = -1;
    auto out = renderLeft(pcof, filled(128, 0.0f), latency);
    EXPECT_EQ(latency, 0);
    // 0.75 from the dry constant plus 0.0625 from the wet one gives 0.8125, from the very first
    // sample on.
    EXPECT_EQ(out, filled(128, 0.75f * 1.0f + 0.25f * 0.25f));
}

TEST(MixingGraph, FanOutSelectAndZ1RouteTheInputOneSampleLate) {
    // The signal goes from the third fanOut output into in2 of select, then through z1. Index 2
    // picks that input by its port number, although it is the second one wired.
    const std::string pcof = R"({"buffers":[0,1,2,3,4,5,6],"nodes":[
        {"id":"f","op":"fanOut","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],
         "outputs":[{"port":"out0","bufferIdx":1},{"port":"out1","bufferIdx":2},
                    {"port":"out2","bufferIdx":3},{"port":"out3","bufferIdx":4}]},
        {"id":"s","op":"select","params":{"index":2},
         "inputs":[{"port":"in0","sources":[{"bufferIdx":1}]},{"port":"in2","sources":[{"bufferIdx":3}]}],
         "outputs":[{"port":"out","bufferIdx":5}]},
        {"id":"d","op":"z1","inputs":[{"port":"in","sources":[{"bufferIdx":5}]}],
         "outputs":[{"port":"out","bufferIdx":6}]}],
        "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":6}]}]}})";
    std::vector<float> impulse = filled(32, 0.0f);
    impulse[5] = 1.0f;
    int latency = -1;
    auto out = renderLeft(pcof, impulse, latency);
    EXPECT_EQ(latency, 1);
    // The impulse at sample 5 must come out whole at 6, with silence everywhere else; the shift of
    // one equals the latency reported.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], i == 6 ? 1.0f : 0.0f) << i;
}

}  // namespace
