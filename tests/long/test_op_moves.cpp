// Every registered op, on a stereo node of a graph runtime (a per-channel op
// gets its two instances) at 44.1 and 96 kHz, fed noise at +-0.5 (each audio
// input its own), has its settings moved while it plays: a selector (a
// parameter the op declares in kSelectorParams: a mode, model, type, shape or
// switch) from each of its values to each other one, every other parameter
// between its two ends both ways, each written as a host writes it (through
// the runtime's setParam before a block, so that a selector reaches the op
// whole and anything else glides as the runtime glides it), and every
// modulation input stepped between the ends of what the op accepts, both
// ways, in the signal itself.
// After each move no output is non-finite and no output peaks above twice the
// louder of the op's steady peaks at the two settings: each rendered from
// reset and read once it has settled, on the same noise as the move. A glided
// parameter passes the values between its ends on the way, and a level need
// not rise or fall steadily between two settings (a drive that saturates,
// a mode between two others): a move that passes that test is held against
// the steady peaks at the values on its way as well. The moves that sound by
// design (a trigger, an oscillator that stops) are listed below with the
// reason; an entry no move needs fails the test.
// After each move of a selector the output follows the written setting: read
// in 2 ms windows against the op's steady renders at each of its settings on
// the same noise, every window from the op's own crossfade plus one block
// after the write on is nearest the new setting, and no window after the
// write is nearest a third setting (see SettingFollower for which settings
// are told apart).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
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
    {"onset", "maxSize",
     "a detector: a narrower maximum filter lets more of the noise's growth through, read against a running "
     "maximum that still holds the wider filter's strengths (it falls by 1/88 a frame), and it flags an onset"},
    {"onset", "preAvg", "a detector: averaging fewer strengths, it flags an onset in the noise"},
    {"onset", "preMax",
     "a detector: from preMax 85 on, its running maximum falls from the loud first frames after a reset by 1/688 "
     "a frame or slower, so seconds on it reads strengths near 1 where a take 0.2 s after its reset reads 0.46 "
     "(96 kHz), and it flags an onset in the noise"},
    {"chordArp", "arpSteps",
     "its pattern fires every other step of a 4 Hz clock, so a steady take a quarter second long may hear no "
     "step fire where the take after the move hears one (a fired step peaks at twice the dry noise)"},
    {"lfoSH", "division",
     "a sample and hold of random values: later in time than its steady take, it holds other values there"},
    {"pyin", "selfTrans", "an estimate: the pitch it reads in the noise once the voicing may turn at every hop"},
    {"snare808Voice", "trigger", kHit},
    {"spectralSuppressor", "quality",
     "a new frame design starts its frames from rest: their first reductions read 4e-5 (-88 dB) where it "
     "reduces nothing steadily"},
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
// sidechain terminal, with the values the moves go between: the ends of a
// span, or a selector's choices.
struct Subject {
    std::string name;
    bool input = false;
    const tstest::MoveSpan* span = nullptr;
    std::vector<double> choices{};

    bool selector() const { return !choices.empty(); }
    std::vector<double> valuesAt(double rate) const { return selector() ? choices : span->valuesAt(rate); }
};

// A selector with more choices than this (an index into a long table, a
// pattern of bits) is moved among this many of them: its first, its last and
// others spread evenly between.
constexpr std::size_t kMostMovedChoices = 4;

std::vector<double> movedChoices(const tshost::SelectorParam& selector) {
    const std::size_t count = selector.count();
    const std::size_t moved = count <= tshost::SelectorParam::kMaxListed ? count : kMostMovedChoices;
    std::vector<double> some;
    for (std::size_t i = 0; i < moved; ++i) some.push_back(selector.choice(count == moved ? i : i * (count - 1) / (moved - 1)));
    return some;
}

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

// The output itself over a stretch, both channels.
struct Take {
    std::vector<float> left, right;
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
            const auto values = subject.valuesAt(rate);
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
    // while it lasts; keeps its first `kept` samples (both channels) in `take`.
    Window measure(double seconds, Take* take = nullptr, std::size_t kept = 0) {
        return play(
            seconds,
            [this](int at, float& left, float& right) {
                const std::size_t i = static_cast<std::size_t>(at) % segment_[0].size();
                left = segment_[0][i];
                right = segment_[1][i];
            },
            take, kept);
    }

private:
    template <class Input>
    Window play(double seconds, Input input, Take* take = nullptr, std::size_t kept = 0) {
        const int total = static_cast<int>(std::lround(seconds * rate_));
        Window window;
        if (take) *take = {};
        for (int done = 0; done < total; done += kBlock) {
            const int n = std::min(kBlock, total - done);
            for (int i = 0; i < n; ++i) input(done + i, inL_[i], inR_[i]);
            std::fill_n(stepLevel_, n, step_);
            runtime_.process(inL_, inR_, outL_, outR_, n, stepLevel_, stepLevel_);
            for (int i = 0; take && i < n && take->left.size() < kept; ++i) {
                take->left.push_back(outL_[i]);
                take->right.push_back(outR_[i]);
            }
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
    Take take{};  // a selector's move: what it played, while it is followed
};

// How long an op takes to switch a selector beyond the block of the write:
// its own crossfade, the glide of its own values, or the memory of the old
// setting that it carries across. A switch that blends the two settings
// (a crossfade of two outputs) is held to playing no third setting from the
// write on; any other is held to it from the end of its switch, a transient
// of its own not being a setting. kNever: what plays after the switch hangs
// on the whole history before it, so no unmoved setting plays it again.
constexpr double kNever = 1e9;

constexpr const char* kNewFraming =
    "a new size restarts its framing at the write: its frames fall on other samples than an unmoved one's";
constexpr const char* kHopFollowsOn =
    "the frames after a new hop follow on from where the old hop put the last one, not where an unmoved one's fall";
constexpr const char* kNewAnalysisBlocks =
    "a new length restarts its analysis blocks at the write: its models are fitted on other samples than an "
    "unmoved one's";
constexpr const char* kNewSeed =
    "a new seed restarts its sequence at the write, where an unmoved one has run it since its reset";

struct SwitchTime {
    const char* op;
    const char* selector;  // null: every selector of the op
    double seconds;
    bool blends;
    const char* why;
};

const SwitchTime kSwitchTimes[] = {
    {"aliasingDecimator", "factor", kNever, false,
     "its hold counter runs on from where the old factor left it: its holds fall on other samples than an unmoved "
     "one's"},
    {"analogOverdriveCore", nullptr, 0.12, false,
     "its voicing's values glide with a 20 ms one-pole: the farthest voicings meet within 120 ms"},
    {"be740BassCut", nullptr, 0.02, true, "it crossfades a switch over 20 ms"},
    {"bpm", "windowN", kNever, false,
     "a new window restarts its detection at the write, an unmoved one's at its reset"},
    {"channelVocoder", nullptr, kNever, false,
     "its band envelopes, its voicing detector and its frozen spectrum carry what they held across a switch"},
    {"chaosModulator", "mode", kNever, false,
     "a new system starts from where the old one stands: a chaotic orbit that no unmoved one meets again"},
    {"chordArp", nullptr, kNever, false,
     "its combs ring on at the pitches and with the envelopes the old setting gave them, and its motion goes on "
     "from where the old shape left it"},
    {"chordCloudCore", nullptr, kNever, false,
     "its combs ring on at the pitches the old setting gave them, and its motion goes on from where the old "
     "shape left it"},
    {"chromagram", "size", kNever, false, kNewFraming},
    {"convolution", "length", kNever, false,
     "a new length records its kernel anew from \"ir\" from the write on (silent meanwhile): other taps than an "
     "unmoved one recorded after its reset"},
    {"deNoise", "learn", kNever, false, "what it learned while learning stays with it"},
    {"envelope", nullptr, 0.15, false, "its detector carries the level across a switch and settles with its release"},
    {"envelopeFollower", nullptr, 0.01, false, "its detector carries the level across a switch"},
    {"fft", "size", kNever, false, kNewFraming},
    {"filter", nullptr, 0.02, true, "it crossfades a switch over 20 ms"},
    {"goertzel", "blockN", kNever, false,
     "a new length restarts its block at the write: its readings fall on other samples than an unmoved one's"},
    {"guitarToneStack", nullptr, 0.02, true, "it crossfades a switch over 20 ms"},
    {"ifft", "size", kNever, false, kNewFraming},
    {"istft", "hop", kNever, false, kHopFollowsOn},
    {"istft", "size", kNever, false, kNewFraming},
    {"jdcOscillator", "range", kNever, false, "a range switch moves its frequency: its phase leaves an unmoved one's"},
    {"lfoSH", "seed", kNever, false, kNewSeed},
    {"lfoSH", "tempoSync", kNever, false, "a switch of its rate leaves its phase where the other rate took it"},
    {"lfoSine", "tempoSync", kNever, false, "a switch of its rate leaves its phase where the other rate took it"},
    {"lpc", "blockN", kNever, false, kNewAnalysisBlocks},
    {"mfcc", "size", kNever, false, kNewFraming},
    {"neveBA182HPF", nullptr, 0.02, false,
     "its sections carry their state into the new corner: the step rings out within 20 ms"},
    {"noise", "seed", kNever, false, kNewSeed},
    {"onePole", nullptr, 0.02, true, "it crossfades a switch over 20 ms"},
    {"onset", nullptr, kNever, false,
     "its strengths are read against a running maximum that falls by 1 / (8 (max(preMax, preAvg) + 1)) a frame, "
     "1/88 at its defaults, and a new size or lag restarts it: what it held before a switch shows for seconds"},
    {"phaseVocoder", "size", kNever, false, kNewFraming},
    {"pyin", nullptr, 0.01, false, "its estimate moves on at its next hop"},
    {"randomWalk", "seed", kNever, false, kNewSeed},
    {"riaaEQ", nullptr, 0.01, false, "its sections carry their state into the new design"},
    {"roomSim", nullptr, 0.04, false, "a change rebuilds its reflections: the old ones ring out within 40 ms"},
    {"spectralSuppressor", "quality", kNever, false, "a switch of its frame design starts its frames again from rest"},
    {"stft", "hop", kNever, false, kHopFollowsOn},
    {"stft", "size", kNever, false, kNewFraming},
    {"subOsc", "divider", kNever, false, "a switch of its divider moves its frequency: its phase leaves an unmoved one's"},
    {"tapeMachine", nullptr, 0.03, true, "it crossfades a switch over 30 ms"},
    {"tempoSync", "division", kNever, false,
     "a switch of its division leaves its phase where the other division took it"},
    {"triodeStageV2", "tube", 0.05, false, "it builds the new tube's curve over a few blocks, then crossfades over 30 ms"},
    {"tuningHumanizer", "seed", kNever, false, kNewSeed},
    {"unisonStack", "voices", kNever, false,
     "its copies' read heads and drift phases stand where the old count left them (a copy that joins, where it "
     "stopped): no unmoved one's meet them again"},
    {"velvetNoise", "seed", kNever, false, kNewSeed},
    {"warpedLPC", "blockN", kNever, false, kNewAnalysisBlocks},
    {"wavetableMorphScanner", nullptr, kNever, false,
     "an octave or semitone switch moves its frequency: its phase leaves an unmoved one's"},
};

// The switch of `selector` of op `key`: none beyond the block, blending, by default.
SwitchTime switchTimeOf(const std::string& key, const std::string& selector) {
    for (const auto& entry : kSwitchTimes)
        if (key == entry.op && (entry.selector == nullptr || selector == entry.selector)) return entry;
    return {"", nullptr, 0.0, true, ""};
}

// Which of a selector's settings a move's output plays, window by window,
// read by the energy of the difference against what the op plays at each
// of its settings at that time: a player per setting that never moves, fed
// the same input as the moving one through the same stretches, so that the
// setting that plays gives the same samples once what the op held from
// before the move has died away (an LFO's phase, a sequence's clock and the
// noise being the same in all of them).
// Only settings that differ measurably in a window are told apart there:
// their outputs must differ by more than 1% of their energy, by more than
// silence, and by more than ten times what the op leaves unsettled at each
// of them. That last is read from two more takes per setting, one after a
// stretch of the measured noise and one after a stretch of other noise:
// what a memory of what it heard (a delay line, a resonator, a detector),
// a random generator of its own or a chaotic state make of the two, from
// that window to the end of the stretch. Where two settings sound alike on
// noise (two modes equal at these parameters, an op whose output hangs on
// what it heard long ago), nothing is told apart and nothing is asked of them.
// A window plays a third setting when that setting, told apart from both
// ends, is nearer than any blend of the two ends (what a crossfade plays).
class SettingFollower {
public:
    // `echoes`: per setting, two takes of the op after a stretch of the
    // measured noise and after one of other noise.
    SettingFollower(std::vector<double> values, double rate, const SwitchTime& switchTime,
                    const std::vector<std::pair<Take, Take>>& echoes)
        : values_(std::move(values)),
          window_(static_cast<std::size_t>(std::lround(kWindowSeconds * rate))),
          rate_(rate),
          firstFollowing_(static_cast<std::size_t>(
              std::ceil(std::min(switchTime.seconds * rate + kBlock, kMoveSeconds * rate) / window_))),
          firstThird_(switchTime.blends ? 0 : firstFollowing_) {
        for (const auto& [after, afterOther] : echoes) unsettled_.push_back(unsettledEnvelope(after, afterOther));
    }

    // What `move` plays against the written setting, given what each
    // setting plays over the same stretch: empty when it follows.
    std::string fault(const Move& move, const std::vector<Take>& steady) const {
        const std::size_t from = indexOf(move.from), to = indexOf(move.to);
        const std::size_t windows = move.take.left.size() / window_;
        const auto& unsettled = unsettled_;
        const auto differ = [&](std::size_t a, std::size_t b, std::size_t w) {
            const double apart = distance(steady[a], steady[b], w);
            return apart > 2.0 * window_ * kSilence * kSilence &&
                   apart > kAlikeShare * (energy(steady[a], w) + energy(steady[b], w)) &&
                   apart > kUnsettledMargin * (unsettled[a][w] + unsettled[b][w]);
        };
        // The first window that plays a third setting, and the last that still plays another.
        std::size_t third = windows, thirdSetting = 0, stillUntil = 0, stillSetting = 0;
        for (std::size_t w = 0; w < windows; ++w) {
            const double toNew = distance(move.take, steady[to], w);
            const double blend = blendDistance(move.take, steady[from], steady[to], w);
            for (std::size_t u = 0; u < values_.size(); ++u) {
                if (u == to || !differ(u, to, w)) continue;
                const double toOther = distance(move.take, steady[u], w);
                if (w >= firstFollowing_ && toOther <= toNew) stillUntil = w + 1, stillSetting = u;
                if (u != from && w >= firstThird_ && third == windows && differ(u, from, w) && toOther < blend)
                    third = w, thirdSetting = u;
            }
        }
        std::ostringstream text;
        text << "from " << move.from << " to " << move.to;
        if (third < windows) text << " it plays " << values_[thirdSetting] << " at " << ms(third) << " ms after the write";
        if (stillUntil > 0)
            text << " it plays " << values_[stillSetting] << " up to " << ms(stillUntil) << " ms after the write, past "
                 << ms(firstFollowing_);
        return third < windows || stillUntil > 0 ? text.str() : std::string();
    }

private:
    static constexpr double kWindowSeconds = 0.002;
    static constexpr double kAlikeShare = 0.01, kUnsettledMargin = 10.0;

    std::size_t indexOf(double value) const {
        return static_cast<std::size_t>(std::find(values_.begin(), values_.end(), value) - values_.begin());
    }
    double ms(std::size_t windows) const { return 1000.0 * static_cast<double>(windows * window_) / rate_; }

    // Sums f(sample index, left) over both channels of window w.
    template <class F>
    double sum(std::size_t w, F f) const {
        double total = 0.0;
        for (std::size_t i = w * window_; i < (w + 1) * window_; ++i) total += f(i, true) + f(i, false);
        return total;
    }
    static double at(const Take& take, std::size_t i, bool left) { return left ? take.left[i] : take.right[i]; }

    double energy(const Take& a, std::size_t w) const {
        return sum(w, [&](std::size_t i, bool left) { return at(a, i, left) * at(a, i, left); });
    }
    double distance(const Take& a, const Take& b, std::size_t w) const {
        return sum(w, [&](std::size_t i, bool left) {
            const double d = at(a, i, left) - at(b, i, left);
            return d * d;
        });
    }
    // The distance of `take` to the nearest blend of `from` and `to` (g from + (1 - g) to, 0 <= g <= 1).
    double blendDistance(const Take& take, const Take& from, const Take& to, std::size_t w) const {
        const auto span = [&](std::size_t i, bool left) { return at(from, i, left) - at(to, i, left); };
        const auto off = [&](std::size_t i, bool left) { return at(take, i, left) - at(to, i, left); };
        const double spanSq = sum(w, [&](std::size_t i, bool left) { return span(i, left) * span(i, left); });
        const double along = sum(w, [&](std::size_t i, bool left) { return span(i, left) * off(i, left); });
        const double g = spanSq > 0.0 ? std::clamp(along / spanSq, 0.0, 1.0) : 0.0;
        return distance(take, to, w) - 2.0 * g * along + g * g * spanSq;
    }

    // The most two takes of one setting differ from each window to the end.
    std::vector<double> unsettledEnvelope(const Take& a, const Take& b) const {
        const std::size_t windows = a.left.size() / window_;
        std::vector<double> envelope(windows, 0.0);
        double most = 0.0;
        for (std::size_t w = windows; w-- > 0;) envelope[w] = most = std::max(most, distance(a, b, w));
        return envelope;
    }

    std::vector<double> values_;
    std::size_t window_;
    double rate_;
    std::size_t firstFollowing_;  // the first window that must play the written setting
    std::size_t firstThird_;      // the first window that must play no third setting
    std::vector<std::vector<double>> unsettled_;  // per setting and window
};

// One subject of one op on one output at one rate.
class MoveCase {
public:
    MoveCase(const std::string& key, const tshost::OpInfo& info, const Subject& subject, double rate,
             std::size_t port)
        : key_(key),
          info_(info),
          subject_(subject),
          rate_(rate),
          port_(port),
          timing_(timingOf(key)),
          takeLength_(subject.selector() ? static_cast<std::size_t>(std::lround(kMoveSeconds * rate)) : 0) {}

    // The walk over every move, from a start at the first value (whose
    // settling gives that value's steady peak).
    // A selector's moves are each followed by the setting they wrote (see
    // SettingFollower); what they play against that is in `faults`.
    std::vector<Move> playMoves(std::vector<std::string>& faults) {
        const std::vector<double> values = subject_.valuesAt(rate_);
        const std::vector<int> walk = everyMoveOnce(static_cast<int>(values.size()));
        std::vector<Move> moves;
        Player player(documentFor(key_, info_, subject_, values[0], port_), rate_, subject_);
        player.move(subject_, values[0]);
        steady_.push_back({values[0]});
        playSteady(player, steady_.back());
        // A selector's settings, each played unmoved through the same stretches.
        std::deque<Player> steady;
        std::vector<std::pair<Take, Take>> echoes;
        for (const double value : subject_.choices) {
            Player& unmoved = steady.emplace_back(documentFor(key_, info_, subject_, value, port_), rate_, subject_);
            unmoved.move(subject_, value);
            Steady ignored{value};
            playSteady(unmoved, ignored);
            echoes.push_back(echoesAt(value));
        }
        const SettingFollower follower(subject_.choices, rate_, switchTimeOf(key_, subject_.name), echoes);
        std::vector<Take> steadyTakes(steady.size());
        for (std::size_t i = 1; i < walk.size(); ++i) {
            Move move{values[static_cast<std::size_t>(walk[i - 1])], values[static_cast<std::size_t>(walk[i])], {}};
            player.move(subject_, move.to);
            move.after = player.measure(kMoveSeconds, &move.take, takeLength_);
            if (subject_.selector()) {
                for (std::size_t v = 0; v < steady.size(); ++v) steady[v].measure(kMoveSeconds, &steadyTakes[v], takeLength_);
                if (std::string fault = follower.fault(move, steadyTakes); !fault.empty())
                    faults.push_back(std::move(fault));
            }
            move.take = {};
            moves.push_back(std::move(move));
        }
        askedForMemory_ = player.askedForMemory();
        return moves;
    }

    // The op's steady output at `value`, rendered from reset once.
    const Window& steadyAt(double value) { return steadyRender(value).window; }

    // What the op makes of what it heard before: at `value`, settled, the
    // measured noise after a stretch of it, and after a stretch of other noise.
    std::pair<Take, Take> echoesAt(double value) {
        std::pair<Take, Take> echoes;
        for (Take* take : {&echoes.first, &echoes.second}) {
            Player player(documentFor(key_, info_, subject_, value, port_), rate_, subject_);
            player.move(subject_, value);
            Steady ignored{value};
            playSteady(player, ignored);
            if (take == &echoes.first)
                player.measure(kMoveSeconds);
            else
                player.settle(kMoveSeconds);
            player.measure(kMoveSeconds, take, takeLength_);
        }
        return echoes;
    }

    // The louder steady peak where a move begins or ends.
    double louderEnd(const Move& move) {
        const double from = steadyAt(move.from).peak;
        return std::max(from, steadyAt(move.to).peak);
    }

    // The loudest steady peak along the way a glided parameter takes between
    // the two ends (a level need not rise or fall steadily between two
    // settings); the ends alone for a value that jumps: a stepped input, a
    // selector, or a size, which reach their op whole.
    double loudestOnTheWay(const Move& move) {
        double loudest = louderEnd(move);
        if (subject_.input || subject_.selector() || info_.sizesMemory(subject_.name.c_str())) return loudest;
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
        for (const Steady& steady : steady_)
            if (!steady.window.finite) values.push_back(steady.value);
        return values;
    }

private:
    // A setting rendered from reset and settled: its peak.
    struct Steady {
        double value;
        Window window{};
    };

    const Steady& steadyRender(double value) {
        for (const Steady& steady : steady_)
            if (steady.value == value) return steady;
        Player player(documentFor(key_, info_, subject_, value, port_), rate_, subject_);
        player.move(subject_, value);
        steady_.push_back({value});
        playSteady(player, steady_.back());
        return steady_.back();
    }

    void playSteady(Player& player, Steady& steady) const {
        const Window settled = player.settle(timing_.settleSeconds);
        steady.window = player.measure(timing_.steadySeconds);
        steady.window.finite = steady.window.finite && settled.finite;
    }

    // The way between two ends is read at this many equal steps.
    static constexpr int kWaySteps = 10;

    const std::string& key_;
    const tshost::OpInfo& info_;
    const Subject& subject_;
    const double rate_;
    const std::size_t port_;
    const Timing timing_;
    const std::size_t takeLength_;  // samples of a selector's takes; none for anything else
    // A deque: its entries are read through references while more are added.
    std::deque<Steady> steady_;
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
        if (const tshost::SelectorParam* selector = info.selectorParam(param.c_str())) {
            EXPECT_EQ(span, nullptr) << key << ": \"" << param << "\" is a selector and has a span as well";
            subjects.push_back({param, false, nullptr, movedChoices(*selector)});
        } else if (span == nullptr) {
            ADD_FAILURE() << key << ": no span for \"" << param << "\"";
        } else {
            subjects.push_back({param, false, span});
        }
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
                std::vector<std::string> faults;
                const std::vector<Move> moves = moveCase.playMoves(faults);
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
                for (const std::string& fault : faults) ADD_FAILURE() << where().str() << fault;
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
