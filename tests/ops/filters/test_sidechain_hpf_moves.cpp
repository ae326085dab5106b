// "sidechainHPF" while its "q" and "cutoff" move under a running signal, as a
// host moves them (the runtime glides each write, a new design every 64
// samples). After a move the output stays within twice the loudest steady
// peak of the settings it passes, at 44.1, 48 and 96 kHz. Settings that never
// move play the stored sound of the op from before a new design crossfaded,
// bit for bit; the crossfade depends neither on the block size nor on the
// order of the writes before a block.

#include <gtest/gtest.h>

#include <vector>

#include "support/node_moves.h"

namespace {

using namespace tstest;

TEST(SidechainHpfMove, StaysWithinTwiceTheLoudestSteadyPeak) {
    expectMovesWithinTwiceTheSteadyPeak("sidechainHPF", {
                                                            // The reported moves: the ends of "q" at 100 Hz.
                                                            {{}, "q", 0.001, 40},
                                                            {{}, "q", 40, 0.001},
                                                            {{{"order", 2}}, "q", 0.001, 40},
                                                            {{{"cutoff", 1000}}, "q", 0.001, 40},
                                                            {{{"cutoff", 10}}, "q", 0.001, 40},
                                                            // "cutoff" across the band at the top "q".
                                                            {{{"q", 40}}, "cutoff", 10, 20000},
                                                            {{{"q", 40}}, "cutoff", 20000, 10},
                                                        });
}

// Rendered by the op before a new design crossfaded: settings that hold, and
// "order" writes, which change no design. The last was stored again once
// "order" became a selector: its write of 2.5 selects order 2 at the block of
// the write, where the runtime's glide from 1 had reached 2 some 13 ms later.
TEST(SidechainHpfMove, SettingsThatNeverMovePlayTheStoredSound) {
    expectStoredRenders("sidechainHPF",
                        {
                            {44100.0, {}, {}, 0x4496141b8a60a439ull},
                            {48000.0, {{"cutoff", 2000}, {"q", 40}, {"order", 2}}, {}, 0x5a16442329f24401ull},
                            {96000.0, {{"cutoff", 30}, {"q", 0.001}}, {}, 0xfc4ca84b0ca6cb01ull},
                            {48000.0,
                             {{"cutoff", 500}, {"q", 3}, {"order", 2}},
                             {{12032, "order", 1}, {24000, "order", 2.5}, {36032, "cutoff", 500}, {40000, "q", 3}},
                             0xe0bbed8d4bb17bd1ull},
                        });
}

TEST(SidechainHpfMove, SoundsTheSameInBlocksOf64And512) {
    expectSameInBlocksOf64And512({"sidechainHPF", {{"cutoff", 200}, {"q", 0.5}, {"order", 2}}},
                                 {{4096, "q", 40},
                                  {4608, "cutoff", 3000},
                                  {12288, "q", 0.001},
                                  {12800, "cutoff", 10},
                                  {20480, "order", 1},
                                  {20992, "q", 20}});
}

TEST(SidechainHpfMove, SoundsTheSameWhateverTheOrderOfWrites) {
    expectSameWhateverTheOrderOfWrites("sidechainHPF", {{"cutoff", 2000}, {"q", 0.3}},
                                       {{"cutoff", 60}, {"q", 40}, {"order", 2}});
}

}  // namespace
