// "grainEngine" while what sets its overlap gain moves under a running cloud:
// "rate", "density" and "sizeMs" as a host moves them (the runtime glides
// each write, chunk by chunk), "sizeMod" stepped in the signal. No grain plays
// louder than the normalisation of the overlap it was spawned at, so after a
// drop of the overlap, and after a rise, the output stays within twice the
// loudest steady peak of the settings it passes, at 44.1, 48 and 96 kHz. A
// cloud whose overlap holds plays the stored sound of the op from before, bit
// for bit, its level and its other settings moved or not ("sizeMod" and
// "rateMod" held too).

#include <gtest/gtest.h>

#include <vector>

#include "support/node_moves.h"

namespace {

using namespace tstest;

TEST(GrainGainMove, StaysWithinTwiceTheLoudestSteadyPeak) {
    // Half a second: a cloud of 100 ms grains is whole after a quarter.
    expectMovesWithinTwiceTheSteadyPeak("grainEngine",
                                        {
                                            // The reported moves: about a hundred grains
                                            // live when the gain rose tenfold.
                                            {{}, "rate", 1000, 0.1},
                                            {{}, "density", 128, 0},
                                            {{}, "sizeMod", 4, -4},
                                            // A rise turns every grain down at once.
                                            {{}, "rate", 0.1, 1000},
                                            {{}, "sizeMod", -4, 4},
                                            {{{"rate", 100}}, "sizeMs", 1000, 5},
                                            {{{"level", 2}}, "rate", 1000, 1},
                                        },
                                        "sizeMod", 0.5);
}

// Rendered by the op before no grain played louder than its spawn overlap:
// live clouds whose overlap holds, their level and other settings moved or not.
TEST(GrainGainMove, CloudsWhoseOverlapHoldsPlayTheStoredSound) {
    expectStoredRenders(
        "grainEngine",
        {
            {44100.0, {}, {}, 0x115f469f7078b796ull},
            {48000.0, {{"rate", 1000}, {"sizeMs", 150}, {"pan", 0.3}, {"voices", 3}}, {}, 0x0fbf7bdb1c95d851ull},
            {96000.0,
             {{"density", 24}, {"sizeMs", 40}, {"direction", 0}, {"spray", 0.6}},
             {{24000, "level", 1.8}, {48000, "position", 0.1}, {60032, "pitchSemis", 7}, {72000, "mix", 0.4}},
             0x5e93d56178bfc734ull},
            {48000.0,
             {{"rate", 300}},
             {{12032, "level", 0.3}, {30016, "winSides", 0.2}},
             0xa00671398f980685ull,
             "sizeMod",
             1.5f},
            {44100.0, {{"sizeMs", 300}}, {}, 0x94bdf9730df266a7ull, "rateMod", 2.0f},
        });
}

TEST(GrainGainMove, SoundsTheSameInBlocksOf64And512) {
    expectSameInBlocksOf64And512({"grainEngine", {{"rate", 800}, {"sizeMs", 120}}}, {{4096, "rate", 2},
                                                                                    {4608, "sizeMs", 900},
                                                                                    {12288, "density", 100},
                                                                                    {12800, "level", 1.5},
                                                                                    {20480, "density", 0}});
}

TEST(GrainGainMove, SoundsTheSameWhateverTheOrderOfWrites) {
    expectSameWhateverTheOrderOfWrites("grainEngine", {{"density", 60}, {"sizeMs", 80}},
                                       {{"rate", 3}, {"sizeMs", 700}, {"level", 0.5}, {"density", 0}});
}

}  // namespace
