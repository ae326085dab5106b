// Every registered op, on a stereo node of a graph runtime (a per-channel op
// gets its two instances) at 44.1 and 96 kHz, fed noise at +-0.5 (each audio
// input its own), has its settings moved while it plays: a selector (a mode,
// model, type, shape or switch) from each of its values to each other one,
// every other parameter between its two ends both ways, each written as a
// host writes it (through the runtime's setParam before a block, so that it
// glides as the runtime glides it), and every modulation input stepped
// between the ends of what the op accepts, both ways, in the signal itself.
// After each move no output is non-finite and no output peaks above twice the
// louder of the op's steady peaks at the two settings: each rendered from
// reset and read once it has settled, on the same noise as the move. A glided
// parameter passes the values between its ends on the way, and a level need
// not rise or fall steadily between two settings (a drive that saturates,
// a mode between two others): a move that passes that test is held against
// the steady peaks at the values on its way as well. The moves that sound by
// design (a trigger, an oscillator that stops) are listed below with the
// reason; an entry no move needs fails the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "long/op_move_spans.h"
#include "ops/common/helpers.h"
#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"

namespace tstest {
// An op's key names its case in gtest's messages.
void PrintTo(const CatalogEntry& entry, std::ostream* os) { *os << entry.key; }
}  // namespace tstest

namespace {

using tshost::GraphRuntime;
namespace pcof = tstest::pcof;

constexpr double kRates[] = {44100.0, 96000.0};
constexpr int kBlock = 256;
constexpr double kNoiseLevel = 0.5;
// Each move's window, which is also the settling time before the next move:
// a quarter second, but no whole number of milliseconds, so that no delay
// set to a round time hears the segment of noise repeated in it (below) in step.
constexpr double kMoveSeconds = 0.2371;
// From reset to the first measured stretch.
constexpr double kSettleSeconds = 0.2;
// A move may peak up to this factor over the louder steady peak; a peak under
// -100 dBFS is silence.
constexpr double kBurstFactor = 2.0, kSilence = 1e-5;
// Room the ops that size memory from a moved parameter hold for its whole span.
constexpr std::size_t kRoomBytes = std::size_t{256} << 20;

constexpr const char* kNode = "op";

// The moves of one op that sound by design: a trigger, an oscillator that
// stops, a detector that reports what the move makes it see.
struct SoundsByDesign {
    const char* op;
    const char* subject;  // the parameter or input moved
    const char* why;
};

constexpr const char* kHit = "a rising trigger plays a hit";

const SoundsByDesign kSoundsByDesign[] = {
    {"cem3320Filter", "drive",
     "its saturations pass drive times the state: as drive falls the stage states rise as 1/drive, and at 0 "
     "they stop and hold the fourth's last value"},
    {"clap808Voice", "trigger", kHit},
    {"hihat808Voice", "trigger", kHit},
    {"karplusStrong", "trig", "a rising trigger plucks the string"},
    {"onset", "preAvg", "a detector: averaging fewer strengths, it flags an onset in the noise"},
    {"pyin", "selfTrans", "an estimate: the pitch it reads in the noise once the voicing may turn at every hop"},
    {"snare808Voice", "trigger", kHit},
    {"superSaw", "freqMod", "a step to 0 Hz stops the saws where they stand: the value held dies away"},
    {"timingHumanizer", "trig", "a rising trigger is passed on as a pulse, late"},
    {"tr808BassDrum", "trigger", kHit},
};

const SoundsByDesign* listedMove(const std::string& op, const std::string& subject) {
    for (const auto& entry : kSoundsByDesign)
        if (op == entry.op && subject == entry.subject) return &entry;
    return nullptr;
}

// What one case moves: a parameter, or a modulation input fed from the
// sidechain terminal, with the values the moves go between.
struct Subject {
    std::string name;
    bool input = false;
    const tstest::MoveSpan* span = nullptr;
};

std::string number(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

// Buffer 0 is the input terminal, read by the first audio input; buffer 1 the
// sidechain terminal, read by the stepped input; every further audio input
// reads a "noise" node of its own; every output has a buffer, and the
// measured one reaches the output terminal.
std::string documentFor(const std::string& key, const tshost::OpInfo& info, const Subject& subject, double start,
                        std::size_t measuredPort) {
    int buffers = 2;
    std::string nodes, inputs;
    bool firstAudio = true;
    for (const std::string& port : info.inPorts) {
        std::string source;
        if (subject.input && port == subject.name) {
            source = pcof::src(1);
        } else if (tstest::findSpan(tstest::inputSpans(), key, port) != nullptr) {
            continue;  // a modulation input not under test stays unconnected
        } else if (firstAudio) {
            source = pcof::src(0);
            firstAudio = false;
        } else {
            const int buffer = buffers++;
            std::string noise = R"({"amount":)";
            noise += number(kNoiseLevel);
            noise += R"(,"seed":)";
            noise += std::to_string(buffer);
            noise += "}";
            nodes += pcof::node(pcof::numbered("noise", buffer), "noise", "", pcof::out("out", buffer), noise);
            nodes += ",";
            source = pcof::src(buffer);
        }
        if (!inputs.empty()) inputs += ",";
        inputs += pcof::in(port, source);
    }
    std::string outputs;
    int measured = -1;
    for (std::size_t p = 0; p < info.outPorts.size(); ++p) {
        const int buffer = buffers++;
        if (!outputs.empty()) outputs += ",";
        outputs += pcof::out(info.outPorts[p], buffer);
        if (p == measuredPort) measured = buffer;
    }
    std::string params = "{";
    if (!subject.input) {
        params += "\"";
        params += subject.name;
        params += "\":";
        params += number(start);
    }
    params += "}";
    nodes += pcof::node(kNode, key, inputs, outputs, params);

    std::string pool;
    for (int i = 0; i < buffers; ++i) pool += i ? ",0" : "0";
    return R"({"buffers":[)" + pool + R"(],"nodes":[)" + nodes +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"sidechains":[{"bufferIdx":1}],"outputs":[{"sources":[)" +
           pcof::src(measured) + "]}]}}";
}

// The output's largest magnitude over a stretch, and whether it stayed finite.
struct Window {
    double peak = 0.0;
    bool finite = true;
};

// One runtime playing a document from reset. Its input is noise: fresh noise
// while it settles, and in every stretch it is measured over one and the same
// segment of noise from the segment's start, in every player alike, so that a
// peak after a move and the steady peaks it is held against are read on the
// same input (a rare peak of the input, which a clipper's gain reduction
// follows, is in all of them or in none).
class Player {
public:
    Player(const std::string& document, double rate, const Subject& subject) : rate_(rate) {
        std::string error;
        if (!runtime_.loadPcofText(document, error) || !runtime_.prepare(rate, kBlock, error))
            throw std::runtime_error(error);
        runtime_.settleParams();
        if (!subject.input && runtime_.sizesMemory(kNode, subject.name)) {
            const auto values = subject.span->valuesAt(rate);
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            runtime_.holdReach({{kNode, subject.name, *lo, *hi}}, kRoomBytes);
        }
        memoryWatch_ = {};
        kelm::dsp::LcgRng segment{kSegmentSeed};
        for (int channel = 0; channel < 2; ++channel) {
            segment_[channel].resize(static_cast<std::size_t>(std::lround(kMoveSeconds * rate)));
            for (float& sample : segment_[channel]) sample = static_cast<float>(kNoiseLevel * segment.bipolar());
        }
    }

    // A host's write of a parameter, or the stepped input's level from the next sample on.
    void move(const Subject& subject, double value) {
        if (subject.input)
            step_ = static_cast<float>(value);
        else
            runtime_.setParam(kNode, subject.name.c_str(), value);
    }

    // Whether a value asked for memory the op did not hold: a host's engine
    // would be built anew, where this player plays on within the old room.
    bool askedForMemory() const { return memoryWatch_.raised(); }

    // Plays `seconds` of fresh noise.
    Window settle(double seconds) {
        return play(seconds, [this](int, float& left, float& right) {
            left = static_cast<float>(kNoiseLevel * fresh_.bipolar());
            right = static_cast<float>(kNoiseLevel * fresh_.bipolar());
        });
    }

    // Plays `seconds` of the measured segment, over again from its start
    // while it lasts.
    Window measure(double seconds) {
        return play(seconds, [this](int at, float& left, float& right) {
            const std::size_t i = static_cast<std::size_t>(at) % segment_[0].size();
            left = segment_[0][i];
            right = segment_[1][i];
        });
    }

private:
    template <class Input>
    Window play(double seconds, Input input) {
        const int total = static_cast<int>(std::lround(seconds * rate_));
        Window window;
        for (int done = 0; done < total; done += kBlock) {
            const int n = std::min(kBlock, total - done);
            for (int i = 0; i < n; ++i) input(done + i, inL_[i], inR_[i]);
            std::fill_n(stepLevel_, n, step_);
            runtime_.process(inL_, inR_, outL_, outR_, n, stepLevel_, stepLevel_);
            for (int i = 0; i < n; ++i) {
                window.finite = window.finite && std::isfinite(outL_[i]) && std::isfinite(outR_[i]);
                window.peak = std::max({window.peak, static_cast<double>(std::fabs(outL_[i])),
                                        static_cast<double>(std::fabs(outR_[i]))});
            }
        }
        return window;
    }

    static constexpr uint32_t kFreshSeed = 2024, kSegmentSeed = 7;

    GraphRuntime runtime_;
    double rate_;
    tshost::MemoryRequests::Watch memoryWatch_;
    kelm::dsp::LcgRng fresh_{kFreshSeed};
    std::vector<float> segment_[2];
    float step_ = 0.0f;
    float inL_[kBlock] = {}, inR_[kBlock] = {}, stepLevel_[kBlock] = {}, outL_[kBlock] = {}, outR_[kBlock] = {};
};

// A walk over the indices 0 .. k-1 that makes every ordered move between two
// of them exactly once and ends where it began (an Euler circuit of the
// complete directed graph, by Hierholzer's algorithm).
std::vector<int> everyMoveOnce(int k) {
    std::vector<std::vector<int>> unused(static_cast<std::size_t>(k));
    for (int a = 0; a < k; ++a)
        for (int b = k - 1; b >= 0; --b)
            if (b != a) unused[static_cast<std::size_t>(a)].push_back(b);
    std::vector<int> stack{0}, walk;
    while (!stack.empty()) {
        auto& next = unused[static_cast<std::size_t>(stack.back())];
        if (next.empty()) {
            walk.push_back(stack.back());
            stack.pop_back();
        } else {
            stack.push_back(next.back());
            next.pop_back();
        }
    }
    std::reverse(walk.begin(), walk.end());
    return walk;
}

// The test's timing for one op: how long it settles from reset, and how long
// its steady peak is then read.
struct Timing {
    double settleSeconds = kSettleSeconds;
    double steadySeconds = kMoveSeconds;
};

// Ops that take longer than kSettleSeconds from reset to their steady sound.
struct SlowStart {
    const char* op;
    Timing timing;
    const char* why;
};

const SlowStart kSlowStarts[] = {
    {"chaosModulator", {1.25, kMoveSeconds}, "its attractor unfolds over a second at one time unit per second"},
    {"circuitChaos", {kSettleSeconds, 2.0}, "its drift wanders at half a hertz: a short stretch misses its swings"},
    {"granularBuffer", {0.75, 1.0}, "its grains, up to half a second long, start at random: their overlap builds up "
                                   "that long, and how many meet varies from one stretch to the next"},
    {"granularEchoCloud", {2.25, kMoveSeconds}, "its grains start up to two seconds back"},
    {"vibrato", {0.75, kMoveSeconds}, "it waits 200 ms and then fades in over 500 ms"},
};

Timing timingOf(const std::string& key) {
    for (const auto& slow : kSlowStarts)
        if (key == slow.op) return slow.timing;
    return {};
}

struct Move {
    double from = 0.0, to = 0.0;
    Window after;
};

// One subject of one op on one output at one rate.
class MoveCase {
public:
    MoveCase(const std::string& key, const tshost::OpInfo& info, const Subject& subject, double rate,
             std::size_t port)
        : key_(key), info_(info), subject_(subject), rate_(rate), port_(port), timing_(timingOf(key)) {}

    // The walk over every move, from a start at the first value (whose
    // settling gives that value's steady peak).
    std::vector<Move> playMoves() {
        const std::vector<double> values = subject_.span->valuesAt(rate_);
        const std::vector<int> walk = everyMoveOnce(static_cast<int>(values.size()));
        std::vector<Move> moves;
        Player player(documentFor(key_, info_, subject_, values[0], port_), rate_, subject_);
        player.move(subject_, values[0]);
        steady_.push_back({values[0], playSteady(player)});
        for (std::size_t i = 1; i < walk.size(); ++i) {
            const double from = values[static_cast<std::size_t>(walk[i - 1])];
            const double to = values[static_cast<std::size_t>(walk[i])];
            player.move(subject_, to);
            moves.push_back({from, to, player.measure(kMoveSeconds)});
        }
        askedForMemory_ = player.askedForMemory();
        return moves;
    }

    // The op's steady output at `value`, rendered from reset once.
    const Window& steadyAt(double value) {
        for (const auto& [at, window] : steady_)
            if (at == value) return window;
        Player player(documentFor(key_, info_, subject_, value, port_), rate_, subject_);
        player.move(subject_, value);
        steady_.push_back({value, playSteady(player)});
        return steady_.back().second;
    }

    // The louder steady peak where a move begins or ends.
    double louderEnd(const Move& move) { return std::max(steadyAt(move.from).peak, steadyAt(move.to).peak); }

    // The loudest steady peak along the way a glided parameter takes between
    // the two ends (a level need not rise or fall steadily between two
    // settings); the ends alone for a value that jumps: a stepped input, or a
    // size, which reaches its op whole.
    double loudestOnTheWay(const Move& move) {
        double loudest = louderEnd(move);
        if (subject_.input || info_.sizesMemory(subject_.name.c_str())) return loudest;
        for (int step = 1; step < kWaySteps; ++step) {
            const double value = move.from + (move.to - move.from) * step / kWaySteps;
            loudest = std::max(loudest, steadyAt(value).peak);
        }
        return loudest;
    }

    // Whether a move asked for memory the op did not hold.
    bool askedForMemory() const { return askedForMemory_; }

    // Every setting rendered from reset that was not finite.
    std::vector<double> nonFiniteSteadies() const {
        std::vector<double> values;
        for (const auto& [value, window] : steady_)
            if (!window.finite) values.push_back(value);
        return values;
    }

private:
    Window playSteady(Player& player) const {
        const Window settled = player.settle(timing_.settleSeconds);
        Window steady = player.measure(timing_.steadySeconds);
        steady.finite = steady.finite && settled.finite;
        return steady;
    }

    // The way between two ends is read at this many equal steps.
    static constexpr int kWaySteps = 10;

    const std::string& key_;
    const tshost::OpInfo& info_;
    const Subject& subject_;
    const double rate_;
    const std::size_t port_;
    const Timing timing_;
    std::vector<std::pair<double, Window>> steady_;
    bool askedForMemory_ = false;
};

double db(double linear) { return 20.0 * std::log10(std::max(linear, 1e-12)); }

class OpMove : public testing::TestWithParam<tstest::CatalogEntry> {};

TEST_P(OpMove, PlaysThroughEveryMoveWithoutBurstOrNonFiniteOutput) {
    const std::string& key = GetParam().key;
    const tshost::OpInfo* registered = tstest::opLibrary().find(key);
    ASSERT_NE(registered, nullptr);
    const tshost::OpInfo& info = *registered;

    std::vector<Subject> subjects;
    for (const std::string& param : GetParam().params) {
        const tstest::MoveSpan* span = tstest::findSpan(tstest::paramSpans(), key, param);
        if (span == nullptr) ADD_FAILURE() << key << ": no span for \"" << param << "\"";
        else subjects.push_back({param, false, span});
    }
    for (const std::string& port : info.inPorts)
        if (const tstest::MoveSpan* span = tstest::findSpan(tstest::inputSpans(), key, port))
            subjects.push_back({port, true, span});

    std::vector<const SoundsByDesign*> unused;
    for (const auto& listed : kSoundsByDesign)
        if (key == listed.op) unused.push_back(&listed);

    for (double rate : kRates) {
        for (const Subject& subject : subjects) {
            const SoundsByDesign* listed = listedMove(key, subject.name);
            for (std::size_t port = 0; port < info.outPorts.size(); ++port) {
                MoveCase moveCase(key, info, subject, rate, port);
                const std::vector<Move> moves = moveCase.playMoves();
                const auto where = [&] {
                    std::ostringstream text;
                    text << key << (subject.input ? " input \"" : " \"") << subject.name << "\" at " << rate
                         << " Hz, output \"" << info.outPorts[port] << "\": ";
                    return text;
                };
                for (const Move& move : moves) {
                    if (!move.after.finite) {
                        auto text = where();
                        text << "non-finite after the move from " << move.from << " to " << move.to;
                        ADD_FAILURE() << text.str();
                    }
                    if (move.after.peak <= std::max(kBurstFactor * moveCase.louderEnd(move), kSilence)) continue;
                    // Only a move that bursts over its ends renders the values on its way.
                    const double loudest = moveCase.loudestOnTheWay(move);
                    if (move.after.peak <= std::max(kBurstFactor * loudest, kSilence)) continue;
                    if (listed != nullptr) {
                        std::erase(unused, listed);
                        continue;
                    }
                    auto text = where();
                    text << "from " << move.from << " to " << move.to << " it peaks at " << move.after.peak << ", "
                         << db(move.after.peak / loudest) << " dB over the loudest steady peak on the way ("
                         << loudest << "; at the ends " << moveCase.steadyAt(move.from).peak << " and "
                         << moveCase.steadyAt(move.to).peak << ")";
                    ADD_FAILURE() << text.str();
                }
                EXPECT_FALSE(moveCase.askedForMemory()) << where().str() << "a move asked for memory it did not hold";
                for (double value : moveCase.nonFiniteSteadies()) {
                    auto text = where();
                    text << "non-finite from reset at " << value;
                    ADD_FAILURE() << text.str();
                }
            }
        }
    }
    // The list says which moves sound by design: an entry no move needs is stale.
    for (const SoundsByDesign* listed : unused)
        ADD_FAILURE() << key << ": listed as sounding when \"" << listed->subject << "\" moves (" << listed->why
                      << ") but no move bursts";
}

INSTANTIATE_TEST_SUITE_P(Library, OpMove, testing::ValuesIn(tstest::opCatalog()),
                         [](const auto& info) { return info.param.key; });

}  // namespace
