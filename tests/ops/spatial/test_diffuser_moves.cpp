// "diffuser" while its "g" moves under a running signal, as a host moves it
// (the runtime glides each write). After a move the output stays within twice
// the loudest steady peak of the settings it passes, at 44.1, 48 and 96 kHz.
// Settings whose "g" holds play the stored sound of the op from before its
// stored samples followed a moved g, bit for bit, "size" moves included; the
// following depends neither on the block size nor on the order of the writes
// before a block.

#include <gtest/gtest.h>

#include <vector>

#include "support/node_moves.h"

namespace {

using namespace tstest;

TEST(DiffuserMove, GStaysWithinTwiceTheLoudestSteadyPeak) {
    expectMovesWithinTwiceTheSteadyPeak("diffuser", {
                                                        {{}, "g", -0.99, 0.99},
                                                        {{}, "g", 0.99, -0.99},
                                                        {{}, "g", 0.99, 0.0},
                                                        {{{"size", 0.5}}, "g", 0.99, -0.99},
                                                        {{{"size", 2}}, "g", -0.99, 0.99},
                                                    });
}

// Rendered by the op before its stored samples followed a moved g.
TEST(DiffuserMove, SettingsWhoseGHoldsPlayTheStoredSound) {
    expectStoredRenders("diffuser",
                        {
                            {44100.0, {}, {}, 0xdb3ec8619250060dull},
                            {48000.0, {{"g", -0.99}, {"size", 2}}, {}, 0x194f471a0ce61c3dull},
                            {96000.0,
                             {{"g", 0.99}, {"size", 0.5}},
                             {{24000, "size", 1.7}, {60032, "size", 0.5}},
                             0xadac91df7e30f5a5ull},
                            {48000.0, {{"g", 0.5}}, {{12032, "g", 0.5}, {24000, "size", 2}}, 0x59c1f30db9c06e49ull},
                        });
}

TEST(DiffuserMove, SoundsTheSameInBlocksOf64And512) {
    expectSameInBlocksOf64And512({"diffuser", {{"g", 0.9}}},
                                 {{4096, "g", -0.99}, {4608, "size", 1.5}, {12288, "g", 0.99}, {12800, "g", 0.2}});
}

TEST(DiffuserMove, SoundsTheSameWhateverTheOrderOfWrites) {
    expectSameWhateverTheOrderOfWrites("diffuser", {{"g", 0.95}}, {{"g", -0.8}, {"size", 0.7}});
}

}  // namespace
