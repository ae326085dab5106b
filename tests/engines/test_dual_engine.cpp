// The dual engine as heard: which engine takes a note, their levels, pans,
// balance and transpositions measured by a DFT of the stereo output, the 8 ms
// glide, the modulation routes, and the route setter's and the destination
// table's answers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <memory>

#include "engines/ts_dual.h"
#include "engine_harness.h"

namespace {

using tstest::Signal;

constexpr double kRate = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kWindow = 4800;  // 0.1 s: 220 Hz and its octave complete whole cycles

// One dual engine with the configuration and parameters its calls need. The configuration is
// passed by pointer on each call, so a test edits cfg after construction and before arm, or
// between renders to change a sounding note.
struct DualRig {
    std::unique_ptr<ts_dual> d = std::make_unique<ts_dual>();
    ts_dual_cfg cfg{};
    double paramsA[TS_P_COUNT];
    // Hold the latest render alone: each call to render overwrites them from the start.
    Signal left, right;

    // Engine 20 with RES 0 and SUB 0 is a pure sine; a quick attack and full
    // sustain make its level steady within a few milliseconds.
    explicit DualRig(int engineA = TS_ENG_DSF, int engineB = TS_ENG_DSF) {
        // The defaults have to come first, or they would overwrite the engine and parameters
        // chosen below.
        ts_dual_cfg_defaults(&cfg);
        cfg.engineIdB = engineB;
        std::fill(std::begin(paramsA), std::end(paramsA), kNaN);
        sineParams(paramsA);
        // The sine settings are meant for this engine alone; another engine B keeps the parameters
        // the defaults gave it.
        if (engineB == TS_ENG_DSF) {
            sineParams(cfg.paramsB);
            cfg.paramsBSet = 1;
        }
        ts_dual_init(d.get(), engineA, kRate);
    }
    // Slots not named here stay NaN, so just these four carry a number.
    static void sineParams(double* p) {
        std::fill(p, p + TS_P_COUNT, kNaN);
        p[TS_P_RES] = 0.0;
        p[TS_P_SUB] = 0.0;
        p[TS_P_ATTACK] = 0.001;
        p[TS_P_SUSTAIN] = 1.0;
    }
    // The key goes in twice, as semitones from middle C and as a frequency: note 57 becomes -3 and
    // 220 Hz.
    void arm(int midiNote, double velocity = 1.0) {
        ts_dual_arm(d.get(), &cfg, midiNote - 60, paramsA, 1, velocity, tstest::midiHz(midiNote));
    }
    // Engine state lives in d, so a second call continues the sound where the first one stopped.
    void render(int n) {
        left.resize(static_cast<std::size_t>(n));
        right.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) ts_dual_render1(d.get(), &cfg, &left[i], &right[i]);
    }
    // Sine amplitude of one channel at hz over the last window.
    static double amplitude(const Signal& x, double hz) {
        // A sine of amplitude A sums to A * N / 2 in a DFT over N samples, hence the factor 2 /
        // kWindow. The signal must hold at least kWindow samples, because the unsigned start index
        // would wrap below zero otherwise.
        return 2.0 * tstest::magnitudeAt(x, hz, kRate, x.size() - kWindow, x.size()) / kWindow;
    }
};

constexpr double kA = 220.0;  // note 57
constexpr double kB = 440.0;  // engine B an octave up

// Amplitude of the sine engine alone at full level: the reference of every ratio.
double referenceAmplitude() {
    DualRig rig;
    rig.cfg.engineIdB = -1;
    rig.arm(57);
    // Two windows are rendered and the last one is measured, which leaves the first 0.1 s for the
    // attack.
    rig.render(2 * kWindow);
    return DualRig::amplitude(rig.left, kA);
}

TEST(DualEngine, BalancePansAndModesAsHeard) {
    const double ref = referenceAmplitude();
    // Stops here if the reference is almost silent, since the ratios below divide by it.
    ASSERT_GT(ref, 0.1);
    struct Case {
        int mode;
        double bal, panA;
        // Expected amplitudes relative to the reference, for each engine in each channel.
        double aLeft, aRight, bLeft, bRight;
    };
    // A balance of 0.5 gives both engines the square root of 0.5, an equal-power crossfade.
    // Panning A by 0.5 takes the left channel down to 1 - 0.5 and leaves the right at full level.
    const Case cases[] = {
        {0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0},
        {0, 0.5, 0.0, 0.7071, 0.7071, 0.7071, 0.7071},
        {0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0},
        {0, 0.0, 0.5, 0.5, 1.0, 0.0, 0.0},   // linear pan law
        {0, 0.0, -1.0, 1.0, 0.0, 0.0, 0.0},
        {2, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0},   // split, crossfade and alternate ignore the balance
        {3, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " bal " << c.bal << " panA " << c.panA);
        DualRig rig;
        rig.cfg.mode = c.mode;
        rig.cfg.bal = c.bal;
        rig.cfg.panA = c.panA;
        // An octave between the engines puts A at 220 Hz and B at 440 Hz, so one DFT can tell
        // their levels apart in the mixed output.
        rig.cfg.octB = 1;
        rig.arm(57);
        rig.render(2 * kWindow);
        EXPECT_NEAR(DualRig::amplitude(rig.left, kA) / ref, c.aLeft, 0.005);
        EXPECT_NEAR(DualRig::amplitude(rig.right, kA) / ref, c.aRight, 0.005);
        EXPECT_NEAR(DualRig::amplitude(rig.left, kB) / ref, c.bLeft, 0.005);
        EXPECT_NEAR(DualRig::amplitude(rig.right, kB) / ref, c.bRight, 0.005);
    }
    // Alternate mode: with the balance ignored, the first note is A alone at full level.
    DualRig alt;
    alt.cfg.mode = 4;
    alt.cfg.bal = 1.0;
    alt.arm(57);
    alt.render(2 * kWindow);
    EXPECT_NEAR(DualRig::amplitude(alt.left, kA) / ref, 1.0, 0.005);
}

TEST(DualEngine, SingleEngineConfigurationPlaysACentredAtItsLevel) {
    const double ref = referenceAmplitude();
    DualRig rig;
    rig.cfg.engineIdB = -1;
    rig.cfg.lvlA = 0.5;
    rig.cfg.panA = 1.0;  // not consulted
    rig.cfg.bal = 1.0;
    // Not applied either: A is still found at 220 Hz below, where an octave up would have moved it
    // to 440 Hz.
    rig.cfg.octA = 1;
    rig.arm(57);
    rig.render(2 * kWindow);
    EXPECT_NEAR(DualRig::amplitude(rig.left, kA) / ref, 0.5, 0.005);
    EXPECT_NEAR(DualRig::amplitude(rig.right, kA) / ref, 0.5, 0.005);
    EXPECT_EQ(rig.d->playB, 0);
}

TEST(DualEngine, EngineBTransposedByOctaveSemitonesAndCents) {
    DualRig rig;
    // With the balance fully on B, A adds no peak of its own to the spectrum.
    rig.cfg.bal = 1.0;
    rig.cfg.octB = 1;
    rig.cfg.semiB = 7;
    rig.cfg.centB = 50.0;
    rig.arm(57);
    rig.render(24000);
    // 19.5 semitones above 220 Hz is a factor of 2^1.625, about 678.6 Hz.
    const double expected = kA * std::exp2((12.0 + 7.0 + 0.5) / 12.0);
    // The search starts 0.1 s in, past the attack, and spans 0.4 s to resolve a fraction of a
    // cent.
    const tstest::Peak p = tstest::peakNear(rig.left, kRate, expected, 4800, 24000);
    ASSERT_TRUE(p.interior);
    EXPECT_NEAR(tstest::cents(p.hz, expected), 0.0, 0.1);
}

TEST(DualEngine, KeySplitMutesAndWindows) {
    struct Case {
        // Key limits count semitones from middle C, while note is a MIDI number: keyHiA -1 lets A
        // play up to note 59.
        int keyHiA, keyLoB, muteA, muteB, note;
        int playA, playB;
    };
    // In the third row note 62 is offset 2, above A's limit of -1 and below B's of 5, and A steps
    // in so that the note isn't lost. The limits 127 and -128 open both windows, which leaves the
    // decision to the mutes.
    const Case cases[] = {
        {-1, 0, 0, 0, 59, 1, 0},  // below middle C: A
        {-1, 0, 0, 0, 60, 0, 1},  // from middle C: B
        {-1, 5, 0, 0, 62, 1, 0},  // in neither window: A plays
        {127, -128, 1, 1, 62, 1, 0},  // both muted: A plays
        {127, -128, 1, 0, 62, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "note " << c.note << " keyLoB " << c.keyLoB);
        DualRig rig(TS_ENG_DSF, TS_ENG_FM2);
        rig.cfg.mode = 2;
        rig.cfg.keyHiA = c.keyHiA;
        rig.cfg.keyLoB = c.keyLoB;
        rig.cfg.muteA = c.muteA;
        rig.cfg.muteB = c.muteB;
        // The choice of engine is made while arming, so nothing has to be rendered to see it.
        rig.arm(c.note);
        EXPECT_EQ(rig.d->playA, c.playA);
        EXPECT_EQ(rig.d->playB, c.playB);
        EXPECT_EQ(rig.d->armed, 1);
    }
}

TEST(DualEngine, VelocityCrossfadeAndUnusableVelocities) {
    struct Case {
        double velocity;
        float gainB;
        int playB;
    };
    // B fades in over the width xfW below velLoB, from 0.35 to 0.5. Velocity 0.425 is halfway,
    // (0.425 - 0.35) / 0.15 = 0.5, and equal power makes that 0.7071. At 0.35 the gain is zero and
    // B isn't started.
    const Case cases[] = {
        {0.425, 0.70710678f, 1},
        {0.35, 0.0f, 0},
        {0.8, 1.0f, 1},
        {0.0, 1.0f, 1},  // played as velocity 1
        {kNaN, 1.0f, 1},
        {-0.3, 1.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "velocity " << c.velocity);
        DualRig rig;
        rig.cfg.mode = 3;
        rig.cfg.velLoB = 0.5;
        rig.cfg.xfW = 0.15;
        rig.arm(57, c.velocity);
        EXPECT_EQ(rig.d->playB, c.playB);
        if (c.playB) {
            EXPECT_NEAR(rig.d->gain[TS_DUAL_BL], c.gainB, 1e-5);
        }
        // A keeps full gain at each of these velocities; the fade set up here concerns B.
        EXPECT_FLOAT_EQ(rig.d->gain[TS_DUAL_AL], 1.0f);
    }
}

TEST(DualEngine, AlternateTakesTurnsPerCopyUnlessAnEngineIsMuted) {
    DualRig rig;
    rig.cfg.mode = 4;
    const int expectedB[] = {0, 1, 0};
    for (int b : expectedB) {
        rig.arm(60);
        EXPECT_EQ(rig.d->playB, b);
        EXPECT_EQ(rig.d->playA, 1 - b);
    }
    // The turn counter lives in the configuration and not in the engine, so it goes with the copy
    // that is passed to arm.
    EXPECT_EQ(rig.cfg.altCount, 3);
    rig.cfg.muteB = 1;
    // The count of 3 is odd, which would make the next turn B's. With B muted A takes each note,
    // and the count stands still, so the alternation can resume where it stopped.
    for (int i = 0; i < 3; ++i) {
        rig.arm(60);
        EXPECT_EQ(rig.d->playA, 1);
        EXPECT_EQ(rig.d->playB, 0);
    }
    EXPECT_EQ(rig.cfg.altCount, 3);
}

TEST(DualEngine, ConfigurationChangeGlidesToNewGainsIn8Ms) {
    DualRig rig;
    rig.cfg.bal = 0.0;
    rig.arm(57);
    rig.render(100);
    // Confirms the starting point of the glide: balance 0 leaves B at zero.
    ASSERT_FLOAT_EQ(rig.d->gain[TS_DUAL_BL], 0.0f);
    rig.cfg.bal = 1.0;
    rig.cfg.mode = 3;  // the regain drops the crossfade gains and applies no balance in mode 3
    rig.cfg.lvlB = 0.5;
    ts_dual_regain(rig.d.get(), &rig.cfg);
    // The regain moves just the target, lvlB times 1; the gain itself follows during rendering,
    // which avoids a jump in the output.
    EXPECT_FLOAT_EQ(rig.d->gainTarget[TS_DUAL_BL], 0.5f);
    EXPECT_FLOAT_EQ(rig.d->gain[TS_DUAL_BL], 0.0f);
    rig.render(384);  // 8 ms at 48 kHz: one time constant
    // After one time constant the gain has covered 1 - 1/e of the way, about 0.632, so it stands
    // near 0.316 of its target 0.5.
    EXPECT_NEAR(rig.d->gain[TS_DUAL_BL] / 0.5f, 1.0 - std::exp(-1.0), 0.002);
}

TEST(DualEngine, VelocityRouteMovesTheBalanceWithItsSmoothing) {
    DualRig rig;
    // Slot 0 takes source 6 to the balance, 2099, at full depth. The smoothing time given is 0,
    // yet the route still moves with the 15 ms used below.
    ASSERT_EQ(ts_dual_route_set(&rig.cfg, TS_ENG_DSF, TS_ENG_DSF, 0, 6, 2099, 1.0, 0.0, 1), 1);
    rig.arm(57, 1.0);
    // A single sample is enough to run the first control step, which advances the route by 64
    // samples' worth of smoothing.
    rig.render(1);
    // One control step of a 15 ms smoothing: 1 - exp(-64 / 720) of the way.
    const double first = 1.0 - std::exp(-64.0 / (kRate * 0.015));
    EXPECT_NEAR(rig.d->routeVal[0], first, 1e-12);
    // 0.2 s is more than 13 time constants of 15 ms, so the balance has practically arrived at B.
    rig.render(9600);
    EXPECT_NEAR(rig.d->gain[TS_DUAL_AL], 0.0, 1e-3);
    EXPECT_NEAR(rig.d->gain[TS_DUAL_BL], 1.0, 1e-3);
}

TEST(DualEngine, AudioRateRouteAddsSidebandsOfAAroundB) {
    auto sideband = [](bool routed) {
        DualRig rig(TS_ENG_DSF, TS_ENG_FM6);
        // Seven semitones put B near 329.6 Hz and the sidebands near 549.6 and 109.6 Hz, away from
        // the harmonics of both engines.
        rig.cfg.semiB = 7;
        if (routed) {
            // EXPECT is needed here because a failing ASSERT returns without a value, which a
            // lambda returning a double can't do.
            EXPECT_EQ(ts_dual_route_set(&rig.cfg, TS_ENG_DSF, TS_ENG_FM6, 1, 0, 1100, 1.0, 0.0, 1), 1);
        }
        rig.arm(57);
        rig.render(2 * kWindow);
        const double fB = kA * std::exp2(7.0 / 12.0);
        return DualRig::amplitude(rig.left, fB + kA) + DualRig::amplitude(rig.left, fB - kA);
    };
    const double plain = sideband(false), routed = sideband(true);
    // The absolute floor keeps the ratio below from passing on two vanishingly small levels.
    EXPECT_GT(routed, 0.01);
    // The lower bound of 1e-9 avoids dividing by zero when the unrouted sidebands vanish; 20 dB is
    // a factor of ten.
    EXPECT_GT(tstest::toDb(routed / std::max(plain, 1e-9)), 20.0);
}

TEST(DualEngine, ModeSixExcitesBFromA) {
    auto bAtA = [](int mode) {
        DualRig rig(TS_ENG_DSF, TS_ENG_FOLD);
        rig.cfg.mode = mode;
        rig.cfg.bal = 1.0;  // B alone is heard
        // Keeps 220 Hz from being a partial of B, so energy measured there must come from A
        // driving B.
        rig.cfg.semiB = 7;
        rig.arm(57);
        rig.render(2 * kWindow);
        return DualRig::amplitude(rig.left, kA);
    };
    EXPECT_GT(tstest::toDb(bAtA(6) / std::max(bAtA(0), 1e-9)), 20.0);
}

TEST(DualEngine, NonFiniteEngineSampleBecomesSilence) {
    DualRig rig;
    rig.arm(57);
    rig.render(64);
    // The phases are spoilt in mid-note, after both engines have run, and the next render
    // overwrites the buffers, so the checks see just the samples that follow.
    rig.d->engA.phase[0] = kNaN;
    rig.d->engB.phase[0] = kNaN;
    rig.render(256);
    EXPECT_TRUE(tstest::allFinite(rig.left));
    EXPECT_TRUE(tstest::allFinite(rig.right));
    // A NaN kept in state carried from one sample to the next would spread through later
    // arithmetic even after the engines recovered.
    EXPECT_TRUE(std::isfinite(rig.d->follow[0]) && std::isfinite(rig.d->lastB));
}

TEST(DualEngine, HugeLevelsStayFinite) {
    DualRig rig;
    // 1e300 doesn't fit in a float, so the level has to be limited before it is stored as one. The
    // limit is 1000 and keeps the sign.
    rig.cfg.lvlA = 1e300;
    rig.cfg.lvlB = -1e300;
    rig.arm(57);
    rig.render(512);
    EXPECT_TRUE(tstest::allFinite(rig.left));
    EXPECT_FLOAT_EQ(rig.d->lvl[0], 1000.0f);
    EXPECT_FLOAT_EQ(rig.d->lvl[1], -1000.0f);
}

TEST(DualEngine, InitIsSilentAndInactiveAndNoteOffEnds) {
    DualRig rig;
    EXPECT_EQ(ts_dual_active(rig.d.get()), 0);
    rig.render(64);
    EXPECT_EQ(tstest::peakAbs(rig.left), 0.0);
    // Before the first note the base frequency is already middle C, not zero.
    EXPECT_DOUBLE_EQ(rig.d->baseHz, 261.6256);
    rig.arm(57);
    EXPECT_EQ(ts_dual_active(rig.d.get()), 1);
    ts_dual_note_off(rig.d.get());
    // Three seconds give the release time to run out, after which the engine reports itself
    // inactive.
    rig.render(static_cast<int>(kRate * 3));
    EXPECT_EQ(ts_dual_active(rig.d.get()), 0);
    // playA records which engine took the note, so it stays set once the sound has ended.
    EXPECT_EQ(rig.d->playA, 1);
}

TEST(DualEngine, MoveRetunesPlayingEngines) {
    DualRig rig;
    rig.cfg.octB = 1;
    rig.cfg.semiA = 2;
    rig.arm(57);
    // The new pitch is given untransposed and each engine adds its own offset: A plays 100 *
    // 2^(2/12), about 112.2 Hz, and B 200 Hz. The call returns B's frequency here, the last one
    // set.
    const double last = ts_dual_move(rig.d.get(), &rig.cfg, 100.0);
    EXPECT_DOUBLE_EQ(rig.d->engA.freq, 100.0 * std::exp2(2.0 / 12.0));
    EXPECT_DOUBLE_EQ(rig.d->engB.freq, 200.0);
    EXPECT_DOUBLE_EQ(last, 200.0);
    // The base keeps the plain 100 Hz, so transpositions don't pile up over repeated moves.
    EXPECT_DOUBLE_EQ(rig.d->baseHz, 100.0);
}

TEST(DualEngine, RouteSetterAcceptsAndRefuses) {
    struct Case {
        // The destination carries its side in the thousands: 4 is parameter 4 of A, 1004 the same
        // parameter of B, and 2099 the balance they share. The id is then looked up for the engine
        // on that side.
        int engineA, engineB, slot, src, dst;
        double depth, smooth;
        int on, result;
    };
    const Case cases[] = {
        {19, 0, 0, 0, 4, 0.5, 20, 1, 0},       // engine 19 offers only ids 100 and 20
        {19, 0, 0, 0, 1004, 0.5, 20, 1, 1},    // engine 0's cutoff
        {0, 19, 0, 1, 1100, 0.5, 20, 1, 0},    // audio into B needs source 0
        {0, 19, 0, 0, 1100, 0.5, 20, 1, 1},
        {19, 0, 0, 1, 100, 0.5, 20, 1, 1},     // audio into A needs source 1
        {19, 0, 0, 0, 100, 0.5, 20, 1, 0},
        {0, -1, 0, 0, 1004, 0.5, 20, 1, 0},    // no engine B
        {0, 0, 4, 0, 4, 0.5, 20, 1, 0},        // slot
        {0, 0, -1, 0, 4, 0.5, 20, 1, 0},
        {0, 0, 0, 8, 4, 0.5, 20, 1, 0},        // source
        {0, 0, 0, -1, 4, 0.5, 20, 1, 0},
        {0, 0, 0, 0, 2099, 0.5, 20, 1, 1},     // balance, three spellings
        {0, 0, 0, 0, 99, 0.5, 20, 1, 1},
        {0, 0, 0, 0, 1099, 0.5, 20, 1, 1},
        {0, 0, 0, 0, 2004, 0.5, 20, 1, 0},
        {0, 0, 0, 0, 3099, 0.5, 20, 1, 0},
        {0, 0, 0, 0, -4, 0.5, 20, 1, 0},
        {0, 0, 0, 0, 4, kNaN, 20, 1, 0},       // non-finite depth or smooth
        {0, 0, 0, 0, 4, 0.5, std::numeric_limits<double>::infinity(), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "A " << c.engineA << " B " << c.engineB << " slot " << c.slot << " src "
                                        << c.src << " dst " << c.dst);
        ts_dual_cfg cfg;
        ts_dual_cfg_defaults(&cfg);
        // This copy shows that a refused route leaves the whole configuration as it was, with no
        // field half written.
        const ts_dual_cfg before = cfg;
        EXPECT_EQ(ts_dual_route_set(&cfg, c.engineA, c.engineB, c.slot, c.src, c.dst, c.depth, c.smooth, c.on),
                  c.result);
        if (!c.result) {
            EXPECT_EQ(std::memcmp(&cfg, &before, sizeof cfg), 0);
        }
    }

    ts_dual_cfg cfg;
    ts_dual_cfg_defaults(&cfg);
    // Finite values out of range are limited, not refused: depth -3 becomes -1 and smoothing 700
    // becomes 500.
    ASSERT_EQ(ts_dual_route_set(&cfg, 0, 0, 2, 3, 1004, -3.0, 700.0, 1), 1);
    EXPECT_EQ(cfg.routes[2].src, 3);
    EXPECT_EQ(cfg.routes[2].dst, 1004);
    EXPECT_DOUBLE_EQ(cfg.routes[2].depth, -1.0);
    EXPECT_DOUBLE_EQ(cfg.routes[2].smooth, 500.0);
    // Switching off keeps the other fields, whatever they are given.
    ASSERT_EQ(ts_dual_route_set(&cfg, 0, 0, 2, 99, 77, kNaN, kNaN, 0), 1);
    EXPECT_EQ(cfg.routes[2].on, 0);
    EXPECT_EQ(cfg.routes[2].src, 3);
    EXPECT_EQ(cfg.routes[2].dst, 1004);
    EXPECT_DOUBLE_EQ(cfg.routes[2].smooth, 500.0);
}

TEST(DualEngine, DestinationTable) {
    ASSERT_EQ(ts_dual_xdst_count(), 47);
    const TS_XDST* first = ts_dual_xdst_at(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->eng, 19);
    EXPECT_EQ(first->id, 100);
    EXPECT_STREQ(first->name, "FM");
    EXPECT_EQ(first->audio, 1);
    const TS_XDST* last = ts_dual_xdst_at(46);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->eng, -1);
    EXPECT_EQ(last->id, 99);
    EXPECT_STREQ(last->name, "A<>B");
    EXPECT_EQ(ts_dual_xdst_at(47), nullptr);
    EXPECT_EQ(ts_dual_xdst_at(-1), nullptr);
    EXPECT_EQ(ts_dual_xdst_ok(19, 20), 1);
    EXPECT_EQ(ts_dual_xdst_ok(19, 4), 0);
    // Engine 5 may use id 99 because the balance row has engine -1, which matches whichever engine
    // is asked about.
    EXPECT_EQ(ts_dual_xdst_ok(5, 99), 1);
    int audioRows = 0;
    // The audio flag is 0 or 1, so the sum counts the rows that take an audio-rate signal.
    for (int i = 0; i < ts_dual_xdst_count(); ++i) audioRows += ts_dual_xdst_at(i)->audio;
    EXPECT_EQ(audioRows, 6);
}

}  // namespace
