// A parameter that two host slots reach, through both processors: the
// effect's comb and the comb of every voice of the instrument, which plays
// the "Voice" input under a held note. The comb's echo tells, on each
// channel, the delay it plays.
// - In a block, and from block to block, the later write wins on a channel,
//   whether it names that channel or every channel: slots apply in slot
//   order within a block.
// - An engine that no write asked for (a host prepare, a rebuild for another
//   node's memory, the saved state restored into a fresh instance) plays what
//   played: the host's last move, whatever the slot order.
// Both with a parameter that sizes nothing ("delayMs") and with a size
// ("maxDelayMs", the delay asked being longer than any line), in real time
// and offline.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "processor/processor_rigs.h"
#include "support/fake_web_view.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest::pcof;
using namespace tstest::processor;

constexpr double kRate = 8000.0;
constexpr int kBlock = 256;
constexpr float kClick = 0.25f;
// Host moves glide over 12 ms; a rebuilt engine fades in over 2048 samples.
constexpr int kSettle = 4096;
// The slots' range: a slot value v plays v x 1024 ms.
constexpr double kRangeMs = 1024.0;

const auto kProcessors = bothProcessors(kRate, kBlock);

// ------------------------------------------------------------------ the graph

// The comb "c" the slots move (an echo at full level), then a comb "d" that
// adds nothing, whose maximum a page move can raise past what it holds.
struct Driven {
    const char* param;
    const char* combParams;  // "c"'s parameters: the driven one's value plays 300 ms
};

const Driven kDriven[] = {
    {"delayMs", R"({"mode":0,"g":1,"delayMs":300,"maxDelayMs":2000})"},
    // A delay longer than any line: the echo comes at the line's end.
    {"maxDelayMs", R"({"mode":0,"g":1,"delayMs":5000,"maxDelayMs":300})"},
};

// After them, `crowd` more combs "e0", "e1", ... that the output does not
// hear, whose documents list only their mode and a 20 ms line.
std::string combs(const Driven& driven, int crowd = 0) {
    std::string nodes = node("c", "comb", in("in", src(0)), out("out", 1), driven.combParams) + "," +
                        node("d", "comb", in("in", src(1)), out("out", 2), R"({"mode":0,"g":0,"maxDelayMs":20})");
    for (int e = 0; e < crowd; ++e) {
        nodes += ',';
        nodes += node(numbered("e", e), "comb", in("in", src(0)), out("out", 3 + e), R"({"mode":0,"maxDelayMs":20})");
    }
    return graph(3 + crowd, nodes, src(2));
}

// Slot i drives the parameter over 0..kRangeMs through one target on channel
// channels[i] (-1: every channel).
std::string twoSlotMap(const Driven& driven, const std::array<int, 2>& channels) {
    std::string map = "[";
    for (int slot = 0; slot < 2; ++slot)
        map += std::string(slot ? "," : "") + R"({"slot":)" + std::to_string(slot) +
               R"(,"targets":[{"node":"c","param":")" + driven.param + R"(","lo":0,"hi":)" +
               std::to_string(kRangeMs) + R"(,"ch":)" + std::to_string(channels[static_cast<size_t>(slot)]) + "}]}";
    return map + "]";
}

// The echo's delay on each channel, in ms (-1: none), once what was moved has
// settled.
std::array<double, 2> echoesMs(Rig& player) {
    player.silence(kSettle);
    std::vector<float> input(static_cast<size_t>(1.2 * kRate), 0.0f);
    input[0] = kClick;
    const Stereo out = player.playStereo(input);
    std::array<double, 2> ms{-1.0, -1.0};
    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t i = 1; i < out[ch].size(); ++i)
            if (std::fabs(out[ch][i]) > 0.5f * kClick) {
                ms[ch] = static_cast<double>(i) * 1000.0 / kRate;
                break;
            }
    return ms;
}

// ------------------------------------------------------------------ the steps

// Slot values as the later write on each channel leaves them: what each
// channel should play.
struct Expected {
    std::array<int, 2> channels;     // the slots' channels
    std::array<double, 2> playing{};  // ms, per channel

    void write(int slot, float v) {
        const int ch = channels[static_cast<size_t>(slot)];
        for (size_t c = 0; c < 2; ++c)
            if (ch < 0 || static_cast<size_t>(ch) == c) playing[c] = v * kRangeMs;
    }
};

struct Step {
    const char* what;
    // Acts on the player (which it may replace with a fresh one) and on the
    // expectation.
    std::function<void(std::unique_ptr<Rig>&, Expected&)> run;
};

// Host moves of (slot, value) before one block, the host delivering them in
// the order given.
Step movesInOneBlock(const char* what, std::vector<std::pair<int, float>> moves) {
    return {what, [moves](std::unique_ptr<Rig>& player, Expected& expected) {
                for (const auto& [slot, v] : moves) player->hostMove(slot, v);
                // Within a block the slots apply in slot order.
                std::vector<std::pair<int, float>> applied = moves;
                std::stable_sort(applied.begin(), applied.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                for (const auto& [slot, v] : applied) expected.write(slot, v);
            }};
}

Step moveAlone(const char* what, int slot, float v) {
    return {what, [slot, v](std::unique_ptr<Rig>& player, Expected& expected) {
                player->hostMove(slot, v);
                player->silence(kBlock);
                expected.write(slot, v);
            }};
}

const Step kPrepareAgain{"the host prepares again",
                         [](std::unique_ptr<Rig>& player, Expected&) { player->prepare(); }};

const Step kAnotherNodesMemory{
    "a page move of another comb's maximum asks for a new engine",
    [](std::unique_ptr<Rig>& player, Expected&) {
        const void* running = player->engine();
        player->pageMove("d", "maxDelayMs", 400);
        player->silence(kBlock);
        player->tick();
        player->silence(kBlock);
        EXPECT_NE(player->engine(), running) << "no new engine was built";
    }};

const Step kRestoredIntoAFreshInstance{
    "the state saved and restored into a fresh instance",
    [](std::unique_ptr<Rig>& player, Expected&) {
        const std::string state = player->state();
        std::unique_ptr<Rig> fresh = player->fresh();
        fresh->offline = player->offline;
        fresh->restore(state);
        player = std::move(fresh);
    }};

struct Scenario {
    const char* what;
    std::array<int, 2> channels;
    std::vector<Step> steps;
};

const Scenario kScenarios[] = {
    {"slot 0 on every channel, slot 1 on channel 0",
     {-1, 0},
     {movesInOneBlock("slot 0 to 0.5 and slot 1 to 0.25 before one block", {{1, 0.25f}, {0, 0.5f}}),
      movesInOneBlock("the same again, with a ramp of each", {{0, 0.5625f}, {1, 0.28125f}}),
      moveAlone("slot 0 alone", 0, 0.625f), moveAlone("slot 1 alone", 1, 0.375f), kPrepareAgain,
      moveAlone("slot 1 alone", 1, 0.4375f), kAnotherNodesMemory, moveAlone("slot 1 alone", 1, 0.5f),
      kRestoredIntoAFreshInstance}},
    {"slot 0 on channel 0, slot 1 on every channel",
     {0, -1},
     {movesInOneBlock("slot 0 to 0.25 and slot 1 to 0.5 before one block", {{1, 0.5f}, {0, 0.25f}}),
      movesInOneBlock("the same again, with a ramp of each", {{0, 0.28125f}, {1, 0.5625f}}),
      moveAlone("slot 1 alone", 1, 0.625f), moveAlone("slot 0 alone", 0, 0.375f), kPrepareAgain,
      moveAlone("slot 0 alone", 0, 0.4375f), kAnotherNodesMemory, moveAlone("slot 1 alone", 1, 0.5f),
      moveAlone("slot 0 alone", 0, 0.125f), kRestoredIntoAFreshInstance}},
    {"both slots on every channel",
     {-1, -1},
     {moveAlone("slot 1 alone", 1, 0.375f), moveAlone("slot 0 alone", 0, 0.625f), kPrepareAgain,
      moveAlone("slot 1 alone", 1, 0.25f), moveAlone("slot 0 alone", 0, 0.6875f), kAnotherNodesMemory,
      kRestoredIntoAFreshInstance, moveAlone("slot 1 alone", 1, 0.125f), kRestoredIntoAFreshInstance,
      movesInOneBlock("slot 0 to 0.5 and slot 1 to 0.25 before one block", {{1, 0.25f}, {0, 0.5f}})}},
    {"slot 0 on channel 0, slot 1 on channel 1",
     {0, 1},
     {moveAlone("slot 1 alone", 1, 0.375f), moveAlone("slot 0 alone", 0, 0.625f), kPrepareAgain,
      kAnotherNodesMemory, kRestoredIntoAFreshInstance}},
};

// Runs the scenario's steps, checking after each what both channels play.
void playSteps(std::unique_ptr<Rig>& player, const Scenario& scenario) {
    Expected expected{scenario.channels, {300.0, 300.0}};
    for (const Step& step : scenario.steps) {
        step.run(player, expected);
        const std::array<double, 2> heard = echoesMs(*player);
        EXPECT_EQ(heard, expected.playing)
            << scenario.what << ": " << step.what << "; channel 0 plays " << heard[0] << " ms (due "
            << expected.playing[0] << "), channel 1 " << heard[1] << " ms (due " << expected.playing[1] << ")";
    }
}

class TwoSlotsOnOneParameter : public testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(TwoSlotsOnOneParameter, EachChannelPlaysTheLaterWriteThroughEveryNewEngine) {
    const auto [processor, drivenIndex, offline] = GetParam();
    const Driven& driven = kDriven[drivenIndex];
    for (const Scenario& scenario : kScenarios) {
        std::unique_ptr<Rig> player = kProcessors[processor].make();
        player->offline = offline;
        player->setMap(twoSlotMap(driven, scenario.channels));
        ASSERT_TRUE(player->load(combs(driven)));
        playSteps(player, scenario);
    }
}

// However many parameters the page moved before: 100 more combs, each with
// its "g" and "delayMs" moved on every channel and on each, and then on each
// again (1,000 moves of parameters their documents leave out), and every
// step above still plays the later write on each channel.
TEST_P(TwoSlotsOnOneParameter, EachChannelPlaysTheLaterWriteHoweverManyParametersThePageMoved) {
    constexpr int kCrowd = 100;
    const auto [processor, drivenIndex, offline] = GetParam();
    const Driven& driven = kDriven[drivenIndex];
    for (const Scenario& scenario : {kScenarios[0], kScenarios[1]}) {
        std::unique_ptr<Rig> player = kProcessors[processor].make();
        player->offline = offline;
        player->setMap(twoSlotMap(driven, scenario.channels));
        ASSERT_TRUE(player->load(combs(driven, kCrowd)));
        tstest::FakeWebView page;
        player->bindPage(page);
        int moves = 0;
        for (const int ch : {-1, 0, 1, 0, 1})
            for (int e = 0; e < kCrowd; ++e)
                for (const char* param : {"g", "delayMs"}) {
                    const nlohmann::json args = {numbered("e", e), param, 0.01 * (moves % 97), ch};
                    page.call("__tshost_setParam", args.dump());
                    ++moves;
                }
        ASSERT_EQ(moves, 1000);
        player->silence(kBlock);
        playSteps(player, scenario);
    }
}

INSTANTIATE_TEST_SUITE_P(BothProcessors, TwoSlotsOnOneParameter,
                         testing::Combine(testing::Range(0, 2), testing::Range(0, 2), testing::Bool()),
                         [](const auto& info) {
                             return std::string(kProcessors[std::get<0>(info.param)].what) + "_" +
                                    kDriven[std::get<1>(info.param)].param +
                                    (std::get<2>(info.param) ? "_offline" : "_realTime");
                         });

}  // namespace
