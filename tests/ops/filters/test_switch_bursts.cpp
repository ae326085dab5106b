// "filter", "onePole" and "guitarToneStack" when their selector ("mode",
// "model") switches under a running signal. Each render goes through a graph
// runtime holding the op as its one node, the selector listed in the
// document, and the host's writes made before a block, which the runtime
// hands the op whole at that block (a selector does not glide). The switch
// crossfades from the old setting to the new one and nothing between: sample
// for sample, the old setting playing on blended into the new one. After a switch the output stays within
// twice the louder of the op's steady peaks at the two settings on the same
// input; writes before every 64-sample block stay bounded as well. Settings
// that never move play the stored sound of the op before switches
// crossfaded, bit for bit, and the crossfade depends neither on the block
// size nor on the order of writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ops/common/switch_crossfade.h"
#include "ops/filters/filter_test_util.h"
#include "support/node_moves.h"

namespace {

using namespace tstest;

// The op as the one node of a document, `params` listed (so later writes to
// them glide), rendered in blocks of `block` with the writes made before the
// blocks they name. Both channels carry the same.
StereoSignal renderGraph(const char* key, double fs, const ParamList& params, const std::vector<HostWrite>& writes,
                         const Signal& input, int block = 64) {
    return renderMovedNode({key, params}, fs, input, writes, {}, block);
}

ParamList with(ParamList params, const char* name, double value) {
    params.emplace_back(name, value);
    return params;
}

// ------------------------------------------------------------ the inputs

enum class Input { Noise, Sine, Dc };

const char* nameOf(Input input) {
    switch (input) {
        case Input::Noise: return "noise";
        case Input::Sine: return "sine";
        case Input::Dc: return "DC";
    }
    return "";
}

// One second of noise +-0.5, of a sine of amplitude 0.5 at `sineHz`, or of DC at 0.5.
Signal inputSignal(Input input, double fs, double sineHz) {
    const int n = static_cast<int>(fs);
    switch (input) {
        case Input::Noise: return noise(n, 0.5f, 7);
        case Input::Sine: return sine(n, sineHz, fs, 0.5);
        case Input::Dc: return filled(n, 0.5f);
    }
    return {};
}

// ------------------------------------------------------- switches, peaks

struct SwitchCase {
    const char* key;
    ParamList fixed;  // the other settings, listed in the document
    const char* selector;
    double from, to;
    double sineHz;
};

std::ostream& operator<<(std::ostream& os, const SwitchCase& c) {
    os << c.key << ' ' << paramsJson(c.fixed) << ' ' << c.selector << ' ' << c.from << " -> " << c.to;
    return os;
}

struct SwitchPeaks {
    double afterSwitch;  // one write
    double everyBlock;   // writes before every 64-sample block, to `to` and back in turn
    double ends;         // the louder steady peak of `from` and `to`
    bool finite;
};

SwitchPeaks measureSwitch(const SwitchCase& c, double fs, Input input) {
    const Signal x = inputSignal(input, fs, c.sineHz);
    const int half = static_cast<int>(fs / 2);
    auto steadyPeak = [&](double value) {
        return peakOf(renderGraph(c.key, fs, with(c.fixed, c.selector, value), {}, x), 0);
    };
    const double ends = std::max(steadyPeak(c.from), steadyPeak(c.to));

    const ParamList start = with(c.fixed, c.selector, c.from);
    const StereoSignal once = renderGraph(c.key, fs, start, {{half, c.selector, c.to}}, x);
    std::vector<HostWrite> flips;
    for (int at = half, k = 0; at < static_cast<int>(x.size()); at += 64, ++k)
        flips.push_back({at, c.selector, k % 2 ? c.from : c.to});
    const StereoSignal flipping = renderGraph(c.key, fs, start, flips, x);
    return {peakOf(once, static_cast<std::size_t>(half)), peakOf(flipping, static_cast<std::size_t>(half)), ends,
            allFinite(once) && allFinite(flipping)};
}

class SelectorSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(SelectorSwitch, StaysWithinTwiceTheLouderSteadyPeak) {
    const SwitchCase& c = GetParam();
    for (double fs : kHostRates)
        for (Input input : {Input::Noise, Input::Sine, Input::Dc}) {
            SCOPED_TRACE(testing::Message() << c << ", fs " << fs << ", " << nameOf(input));
            const SwitchPeaks p = measureSwitch(c, fs, input);
            EXPECT_TRUE(p.finite);
            EXPECT_LE(p.afterSwitch, 2.0 * p.ends);
            // Flipped every block, each switch turns the fade round between the two settings.
            EXPECT_LE(p.everyBlock, 2.0 * p.ends);
        }
}

const double kTopCutoff = 1e6;  // designs at fs/2 - 100 at every rate

INSTANTIATE_TEST_SUITE_P(
    Filter, SelectorSwitch,
    testing::Values(
        // The reported settings: low-pass, high-pass, notch and 0 dB peaking at 1 kHz.
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 0.707}}, "mode", 0, 1, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 0.707}}, "mode", 1, 0, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 0.707}}, "mode", 0, 4, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 0.707}}, "mode", 3, 0, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 2}}, "mode", 0, 1, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 2}}, "mode", 0, 4, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 10}}, "mode", 0, 1, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 10}}, "mode", 1, 0, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 10}}, "mode", 0, 4, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 10}}, "mode", 3, 0, 1000},
        // The ends of "q", "cutoff" and "gainDb".
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 40}}, "mode", 1, 0, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 40}}, "mode", 3, 0, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 0}}, "mode", 0, 1, 1000},
        SwitchCase{"filter", {{"cutoff", 10}, {"q", 0.707}}, "mode", 1, 0, 10},
        SwitchCase{"filter", {{"cutoff", 10}, {"q", 40}}, "mode", 3, 0, 10},
        SwitchCase{"filter", {{"cutoff", kTopCutoff}, {"q", 0.707}}, "mode", 0, 1, 15000},
        SwitchCase{"filter", {{"cutoff", kTopCutoff}, {"q", 40}}, "mode", 1, 0, 15000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 2}, {"gainDb", 36}}, "mode", 2, 4, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 2}, {"gainDb", -36}}, "mode", 4, 3, 1000},
        SwitchCase{"filter", {{"cutoff", 1000}, {"q", 2}, {"mix", 0.5}}, "mode", 1, 0, 1000}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    OnePole, SelectorSwitch,
    testing::Values(SwitchCase{"onePole", {}, "mode", 0, 1, 1000}, SwitchCase{"onePole", {}, "mode", 1, 0, 1000},
                    SwitchCase{"onePole", {}, "mode", 0, 3, 1000}, SwitchCase{"onePole", {}, "mode", 3, 0, 1000},
                    SwitchCase{"onePole", {{"cutoff", 1}}, "mode", 1, 0, 1},
                    SwitchCase{"onePole", {{"cutoff", 1}}, "mode", 3, 0, 1},
                    SwitchCase{"onePole", {{"cutoff", kTopCutoff}}, "mode", 0, 1, 15000}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    GuitarToneStack, SelectorSwitch,
    testing::Values(SwitchCase{"guitarToneStack", {}, "model", 0, 1, 800},
                    SwitchCase{"guitarToneStack", {}, "model", 1, 0, 800},
                    SwitchCase{"guitarToneStack", {{"bass", 0}, {"mid", 0}, {"treble", 0}}, "model", 0, 1, 100},
                    SwitchCase{"guitarToneStack", {{"bass", 1}, {"mid", 1}, {"treble", 1}}, "model", 1, 0, 100},
                    SwitchCase{"guitarToneStack", {{"bass", 1}, {"mid", 0}, {"treble", 1}, {"trim", 4}}, "model", 0, 1,
                               3000}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// --------------------------------------------- what the crossfade plays

struct FadeCase {
    const char* key;
    ParamList fixed;
    const char* selector;
    double from, to;
    // The new setting starts from rest; else it reads the state the settings
    // share ("onePole": both modes read one low-pass), as if it had always played.
    bool fromRest = true;
};

// Written before a block, the new setting fades in from that block's first
// sample: each sample is the old setting playing on, blended linearly into
// the new one (an op at the new setting, fed from the write on or, sharing
// its state, from the start), and nothing else.
TEST(SelectorSwitch, FadesFromTheOldSettingToTheNewOneAndNothingBetween) {
    const FadeCase cases[] = {
        {"filter", {{"cutoff", 1000}, {"q", 2}}, "mode", 0, 3},
        {"filter", {{"cutoff", 1000}, {"q", 2}}, "mode", 3, 0},
        {"filter", {{"cutoff", 300}, {"q", 0.7}, {"gainDb", 12}}, "mode", 4, 1},
        {"onePole", {{"cutoff", 500}}, "mode", 0, 1, false},
        {"onePole", {{"cutoff", 500}}, "mode", 1, 0, false},
        {"guitarToneStack", {{"bass", 0.8}}, "model", 0, 1},
        {"guitarToneStack", {{"treble", 0.2}}, "model", 1, 0},
    };
    for (const FadeCase& c : cases)
        for (const double fs : {44100.0, 96000.0}) {
            SCOPED_TRACE(testing::Message() << c.key << ' ' << c.selector << ' ' << c.from << " -> " << c.to << " at " << fs);
            const Signal x = noise(static_cast<int>(fs / 4), 0.5f, 11);
            const int at = 64 * 100;
            const ParamList start = with(c.fixed, c.selector, c.from);
            const Signal switched = renderGraph(c.key, fs, start, {{at, c.selector, c.to}}, x).left;
            const Signal old = renderGraph(c.key, fs, start, {}, x).left;
            const int newStart = c.fromRest ? at : 0;
            const Signal fresh =
                renderGraph(c.key, fs, with(c.fixed, c.selector, c.to), {}, Signal(x.begin() + newStart, x.end())).left;
            const int fade = static_cast<int>(std::lround(kelm::dsp::kSwitchFadeSeconds * fs));
            for (int i = 0; i < 2 * fade; ++i) {
                const double g = std::min(1.0, (i + 1.0) / fade);
                const double blend =
                    (1.0 - g) * old[static_cast<std::size_t>(at + i)] + g * fresh[static_cast<std::size_t>(at - newStart + i)];
                ASSERT_NEAR(switched[static_cast<std::size_t>(at + i)], blend, 1e-5) << "sample " << i << " after the write";
            }
        }
}

// ------------------------------------------------ what the crossfade keeps

struct StoredRender {
    const char* key;
    double fs;
    ParamList params;
    std::vector<HostWrite> writes;  // the selector written only to values that select what plays
    uint64_t hash;
};

// Stored from the ops before their selectors crossfaded: continuous settings
// glide, the selector stays (or is written a value that selects the same).
// The filter's two were stored again when its glides began to carry the
// section's state across (test_filter_glides.cpp): the 96 kHz one had burst
// to 4.5 as its cutoff jumped to the top.
const std::vector<StoredRender>& storedRenders() {
    static const std::vector<StoredRender> table{
        {"filter", 44100.0, {{"mode", 1}, {"cutoff", 1000}, {"q", 2}, {"mix", 1}},
         {{11008, "cutoff", 5000}, {22016, "mode", 1.3}, {22016, "q", 8}, {30016, "mix", 0.5}, {38016, "cutoff", 10}},
         0x8e3b38ade8d39999ull},
        {"filter", 96000.0, {{"mode", 4}, {"cutoff", 300}, {"q", 1}, {"gainDb", 6}},
         {{24000, "gainDb", -12}, {48000, "mode", 3.6}, {48000, "cutoff", 1e6}, {72000, "q", 40}},
         0xf7b9cfd977715eadull},
        {"onePole", 48000.0, {{"mode", 1}, {"cutoff", 200}},
         {{12032, "cutoff", 5000}, {24000, "mode", 1.7}, {36032, "cutoff", 0.5}},
         0xea765e3c0513e441ull},
        {"guitarToneStack", 44100.0, {{"model", 1}, {"bass", 0.2}, {"treble", 0.9}},
         {{11008, "mid", 0}, {22016, "model", 0.8}, {22016, "bass", 1}, {33024, "trim", 2}},
         0xd1e9c4166e0b7ba9ull},
        {"guitarToneStack", 96000.0, {{"bass", 0.7}},
         {{24000, "treble", 0}, {48000, "model", 0.3}, {60032, "mid", 1}},
         0xa178961a44b88851ull},
    };
    return table;
}

TEST(SelectorSwitch, SettingsThatNeverSwitchPlayTheStoredSound) {
    for (const StoredRender& r : storedRenders()) {
        const StereoSignal out = renderGraph(r.key, r.fs, r.params, r.writes, noise(static_cast<int>(r.fs), 0.5f, 3));
        const uint64_t now = hashOf(out);
        EXPECT_EQ(now, r.hash) << r.key << " at " << r.fs << " now stores 0x" << std::hex << now;
    }
}

// Writes at multiples of 512, switches and a second switch mid-fade included.
TEST(SelectorSwitch, SoundsTheSameInBlocksOf64And512) {
    const double fs = 48000.0;
    const Signal x = noise(48128, 0.5f, 5);
    const struct {
        const char* key;
        ParamList params;
        std::vector<HostWrite> writes;
    } cases[] = {
        {"filter", {{"mode", 0}, {"cutoff", 800}, {"q", 4}},
         {{4096, "mode", 1}, {4608, "mode", 3}, {5120, "cutoff", 3000}, {12288, "mode", 0}, {12800, "mode", 1}}},
        {"onePole", {{"mode", 0}, {"cutoff", 800}}, {{4096, "mode", 1}, {4608, "mode", 0}, {12288, "mode", 3}}},
        {"guitarToneStack", {{"model", 0}, {"bass", 0.3}},
         {{4096, "model", 1}, {4608, "model", 0}, {5120, "treble", 1}, {12288, "model", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(renderGraph(c.key, fs, c.params, c.writes, x, 64).left,
                  renderGraph(c.key, fs, c.params, c.writes, x, 512).left);
    }
}

// Through the kernel table: the same writes before a block, in either order.
TEST(SelectorSwitch, SoundsTheSameWhateverTheOrderOfWrites) {
    expectSameWhateverTheOrderOfWrites("filter", {{"cutoff", 500}, {"q", 3}},
                                       {{"mode", 2}, {"cutoff", 2000}, {"q", 1}, {"mix", 0.7}});
    expectSameWhateverTheOrderOfWrites("onePole", {}, {{"mode", 1}, {"cutoff", 3000}});
    expectSameWhateverTheOrderOfWrites("guitarToneStack", {}, {{"model", 1}, {"bass", 0.9}, {"treble", 0.1}});
}

// The runtime resets a voice's ops at each note: a reset in the middle of a
// fade leaves the new setting alone, as a fresh op plays it.
TEST(SelectorSwitch, AResetMidFadePlaysTheNewSettingAsAFreshOpDoes) {
    const Signal x = noise(8192, 0.5f, 13);
    const struct {
        const char* key;
        const char* selector;
        double from, to;
    } cases[] = {{"filter", "mode", 0, 3}, {"onePole", "mode", 1, 0}, {"guitarToneStack", "model", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        OpDriver op = preparedOp(c.key, 48000.0, {{c.selector, c.from}});
        op.render(4096, {x.data()});
        op.setParam(c.selector, c.to);
        op.render(64, {x.data() + 4096});
        op.reset();
        EXPECT_EQ(op.render(4032, {x.data() + 4160}),
                  preparedOp(c.key, 48000.0, {{c.selector, c.to}}).render(4032, {x.data() + 4160}));
    }
}

}  // namespace
