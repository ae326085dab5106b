// Every registered op, alone through its kernel table, fed full-scale noise
// and then silence: at its defaults, at each parameter's two ends and with
// every parameter at one end, at 22.05, 44.1, 96 and 192 kHz. No output is ever
// non-finite; once the input stops the tail dies away; and nothing the input
// left behind holds a tone at the Nyquist frequency. Levels are read after a
// 20 Hz high-pass, so a value an op holds (a meter, a gain, a DC offset) is not
// a tail. A source (an op that plays with its inputs silent) may go on as it
// plays without input; the settings whose tails ring on by design are listed
// below with the reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"

namespace {

using tstest::OpDriver;

constexpr double kRates[] = {22050.0, 44100.0, 96000.0, 192000.0};
constexpr double kNoiseSeconds = 0.3, kTailSeconds = 1.2;
constexpr int kBlock = 512;

// The ops clamp their parameters, so a value past any range plays its bound.
constexpr double kBelowAny = -1e30, kAboveAny = 1e30;

// A tail is gone below this (-100 dBFS), or once it has fallen 12 dB from its
// start, or while it is no louder than twice what the op plays unfed.
constexpr double kSilentTail = 1e-5, kDecayedTail = 0.25, kUnfedMargin = 2.0;
// A Nyquist tone: a component at fs/2 above -80 dBFS that carries more than
// 30% of the tail's RMS (noise spreads its power; a tone puts it there).
constexpr double kNyquistFloor = 1e-4, kNyquistShare = 0.3;

constexpr const char* kEveryParam = "*";

enum class End { Min, Max, Both };

struct Setting {
    std::string param;  // empty: the defaults; kEveryParam: all at that end
    End end = End::Min;

    double value() const { return end == End::Max ? kAboveAny : kBelowAny; }
    std::string name() const {
        if (param.empty()) return "defaults";
        return (param == kEveryParam ? std::string("every parameter") : "\"" + param + "\"") +
               (end == End::Max ? " at its maximum" : " at its minimum");
    }
};

// Settings whose tails ring on, echo late or hold their level by design.
struct RingsOn {
    const char* op;
    const char* param;  // nullptr: every setting; kEveryParam: all at that end
    End end;
    const char* why;
    const char* output = nullptr;  // the one output port it concerns; nullptr: all
    bool atNyquist = false;        // the tone it holds may be at fs/2
};

constexpr const char* kTopFeedback = "its top feedback or decay sustains the tail";
constexpr const char* kLateEcho = "its longest delay echoes the noise late in the tail";
constexpr const char* kTopResonance = "self-oscillates at its top resonance";
constexpr const char* kLongDecay = "a hit whose decay lasts seconds";
constexpr const char* kValueOutput = "a gain or level output that recovers over seconds";

const RingsOn kRingsOn[] = {
    // delays and reverbs
    {"allpassChain", "delayMs", End::Max, kLateEcho},
    {"allpassChain", "feedback", End::Max, kTopFeedback},
    {"allpassChain", kEveryParam, End::Max, kTopFeedback},
    {"bbdDelay", "feedback", End::Both, kTopFeedback},
    {"comb", "g", End::Both, kTopFeedback},
    {"diffuser", kEveryParam, End::Max, kTopFeedback},
    // |g| = 0.99 on its 23.83 ms stage: 3.7 dB a second. The tail ends at 0.10 to 0.11 at
    // every rate, 11 to 14 dB under a start that varies with the rate's noise.
    {"diffuser", "g", End::Both, kTopFeedback},
    {"fdnCore", "decay", End::Max, kTopFeedback},
    {"fdnCore", kEveryParam, End::Max, kTopFeedback},
    {"gravityDelay", "feedback", End::Max, kTopFeedback},
    {"gravityDelay", "delayMs", End::Max, kLateEcho},
    {"gravityDelay", kEveryParam, End::Max, kLateEcho},
    {"modulatedFDN", "decay", End::Max, kTopFeedback},
    {"modulatedFDN", kEveryParam, End::Max, kTopFeedback},
    {"oilCanDelay", "reverb", End::Max, kTopFeedback},
    // Its 700 Hz band-pass feeds the drum back: the same full-scale noise puts twice the
    // power per hertz into it at 22.05 kHz as at 44.1, so the last echoes end louder
    // (0.17 against 0.11 at 44.1 kHz and 0.07 at 96 kHz, from 0.50).
    {"oilCanDelay", "timing", End::Max, kLateEcho},
    {"pingPong", nullptr, End::Both, "its far tap's echoes land late in the tail"},
    {"plate", "decay", End::Max, kTopFeedback},
    {"schroederChain", "rt60", End::Max, kTopFeedback},
    {"spring", "decay", End::Max, kTopFeedback},
    {"spring", kEveryParam, End::Max, kTopFeedback},
    {"springTank", "decay", End::Max, kTopFeedback},
    {"springTank", kEveryParam, End::Max, kTopFeedback},
    {"tapeEcho3", "intensity", End::Max, kTopFeedback},
    // voices, strings and players the noise set off
    {"cymbal808Voice", nullptr, End::Both, kLongDecay},
    {"hihat808Voice", "decay", End::Max, kLongDecay},
    {"kick909Voice", nullptr, End::Both, kLongDecay},
    // Its longest decay is an 800 ms time constant: the hit the noise set off last falls 11.8 dB over the
    // tail at 22.05 kHz (5.45 to 1.41), 12.3 dB at 96 kHz.
    {"tr808Cowbell", "decay", End::Max, kLongDecay},
    {"tr808Cowbell", kEveryParam, End::Max, kLongDecay},
    {"sampleVoice", nullptr, End::Both, "a looping region sounds until the next reset"},
    {"grainEngine", "position", End::Max, "replays the noise it recorded"},
    {"grainEngine", "spray", End::Max, "replays the noise it recorded"},
    {"karplusStrong", "freq", End::Min, "its longest loop rings for seconds"},
    {"karplusStrong", "bright", End::Max, "its loop without the averaging loss rings for seconds"},
    {"karplusStrong", "decay", End::Max, "a lossless loop"},
    {"karplusStrong", kEveryParam, End::Max, "a lossless two-sample loop: the pitch fs/2 it is set to", nullptr, true},
    {"kellyLochbaum", kEveryParam, End::Max, "ends reflecting 0.99 on a lossless tube of 512 sections: 7 dB a second"},
    {"userSampleWavetable", kEveryParam, End::Max, "at fs/2 - 1 Hz its level beats over half a second, fed or not",
     nullptr, true},
    // Its 20 Hz loop, 0.98 at each end: the tail loses 11.5 dB at 22.05 kHz, 13.3 at 96.
    {"waveguide", "freq", End::Min, "its longest loop rings for seconds"},
    // resonant filters
    {"bootstrapLF", "Q", End::Max, "its top Q rings at a low frequency for seconds"},
    // Its partials from 20 Hz up at Q 140 (the 20 Hz one falls 3.9 dB a second): the
    // tail ends at 0.0020 at 96 and at 192 kHz alike, 12.7 and 9.4 dB under its start,
    // which the noise rings up 3.3 dB less at 192 kHz.
    {"resonator", "pitch", End::Min, "its lowest partials at the default decay ring for seconds"},
    {"cem3320Filter", nullptr, End::Both, "self-oscillates below fs/2 from its default resonance up"},
    {"ladder", "resonance", End::Max, kTopResonance},
    {"resonanceFold", "Q", End::Max, kTopResonance},
    // At Q 10, feedback 0.99 and drive 8 the fold holds an oscillation or lets it go as
    // the input leaves it: after noise of +-0.2 it holds 8.0 for 3 s at 44.1 kHz, after
    // +-1 it holds 3.2 at 22.05 kHz.
    {"resonanceFold", kEveryParam, End::Max, kTopResonance},
    {"semStateVariableFilter", "resonance", End::Max, kTopResonance},
    {"semStateVariableFilter", kEveryParam, End::Max, kTopResonance},
    // values, not sound
    {"bpm", "windowN", End::Max, "holds the energy of its 16384-sample window for 0.74 s at 22.05 kHz", "energy"},
    {"bpm", kEveryParam, End::Max, "holds the energy of its 16384-sample window for 0.74 s at 22.05 kHz", "energy"},
    {"deEsser", "releaseMs", End::Max, kValueOutput, "gr"},
    {"staLevelGR", "thresholdDb", End::Min, kValueOutput, "gr"},
    {"staLevelGR", "r36Meg", End::Min, kValueOutput, "gr"},
    {"tg12345CompLim", "threshold", End::Min, kValueOutput, "gr"},
    {"truePeak", nullptr, End::Both, kValueOutput, "peak"},
};

bool matches(const RingsOn& entry, const std::string& op, const Setting& setting, const std::string& port) {
    if (op != entry.op || (entry.output != nullptr && port != entry.output)) return false;
    if (entry.param == nullptr) return true;
    if (setting.param != entry.param) return false;
    return entry.end == End::Both || entry.end == setting.end;
}

// Parameters whose top end has no bound: an output gain in dB that their
// design leaves unclamped, so +1e30 dB is an infinite gain, not a setting.
struct Unbounded {
    const char* op;
    const char* param;
};

const Unbounded kUnboundedGains[] = {
    {"clap808Voice", "output"}, {"cymbal808Voice", "output"}, {"hihat808Voice", "output"},
    {"snare808Voice", "output"}, {"sixOpFmAlgorithmRouter", "output"}, {"diodeClipper", "trim"},
    {"hardClip", "trim"}, {"saturate", "trim"}, {"wavefolder", "trim"}, {"roomSim", "trimDb"},
};

bool unboundedAt(const std::string& op, const Setting& setting) {
    if (setting.end != End::Max) return false;
    for (const auto& u : kUnboundedGains)
        if (op == u.op && (setting.param == u.param || setting.param == kEveryParam)) return true;
    return false;
}

std::vector<Setting> settingsOf(const tstest::CatalogEntry& entry) {
    std::vector<Setting> settings{Setting{}};
    for (const auto& p : entry.params) {
        settings.push_back({p, End::Min});
        settings.push_back({p, End::Max});
    }
    if (entry.params.size() > 1) {
        settings.push_back({kEveryParam, End::Min});
        settings.push_back({kEveryParam, End::Max});
    }
    return settings;
}

// What one output did after the noise stopped.
struct Tail {
    bool finite = true;
    double start = 0.0;    // high-passed peak over the tail's first 0.2 s
    double end = 0.0;      // ... over its last 0.1 s
    double nyquist = 0.0;  // |mean of y[n] (-1)^n| over its last 0.2 s
    double endRms = 0.0;   // RMS over its last 0.2 s
};

// Renders the op at `setting`, every input fed its own noise for the first
// kNoiseSeconds (or silence throughout when `fed` is false), then silence.
std::vector<Tail> renderTails(const std::string& key, const tstest::CatalogEntry& entry, const Setting& setting,
                              double rate, bool fed) {
    OpDriver op(key, rate, 1);
    if (setting.param == kEveryParam)
        for (const auto& p : entry.params) op.setParam(p.c_str(), setting.value());
    else if (!setting.param.empty())
        op.setParam(setting.param.c_str(), setting.value());
    op.reset();

    const int noiseEnd = static_cast<int>(kNoiseSeconds * rate);
    const int total = noiseEnd + static_cast<int>(kTailSeconds * rate);
    kelm::dsp::LcgRng rng{7};
    std::vector<std::vector<float>> inputs(static_cast<std::size_t>(op.inputCount()),
                                           std::vector<float>(static_cast<std::size_t>(total), 0.0f));
    std::vector<const float*> in;
    for (auto& buffer : inputs) {
        if (fed)
            for (int i = 0; i < noiseEnd; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<float>(rng.bipolar());
        in.push_back(buffer.data());
    }

    const int startEnd = noiseEnd + static_cast<int>(0.2 * rate);
    const int lastWindow = total - static_cast<int>(0.1 * rate), lastStretch = total - static_cast<int>(0.2 * rate);
    const auto highpass = kelm::dsp::cookbookHighpass(kelm::dsp::cookbookW0(20.0, rate), 1.0 / std::sqrt(2.0));
    std::vector<Tail> tails;
    for (const auto& out : op.renderAll(total, in, kBlock)) {
        Tail tail;
        kelm::dsp::BiquadDF1 filter;
        double alternating = 0.0, squares = 0.0;
        for (int i = 0; i < total; ++i) {
            const double y = out[static_cast<std::size_t>(i)];
            if (!std::isfinite(y)) {
                tail.finite = false;
                break;
            }
            const double audible = std::fabs(filter.step(highpass, y));
            if (i >= noiseEnd && i < startEnd) tail.start = std::max(tail.start, audible);
            if (i >= lastWindow) tail.end = std::max(tail.end, audible);
            if (i >= lastStretch) {
                alternating += (i % 2 == 0) ? y : -y;
                squares += y * y;
            }
        }
        const double count = total - lastStretch;
        tail.nyquist = std::fabs(alternating) / count;
        tail.endRms = std::sqrt(squares / count);
        tails.push_back(tail);
    }
    return tails;
}

// The port of output `index` in the runtime's layout (a stereo op has a left
// and a right output per port).
std::string portOf(const std::string& key, std::size_t index) {
    const tshost::OpInfo& info = *tstest::opLibrary().find(key);
    const std::size_t perPort = info.channelMode == static_cast<int>(tshost::ChannelMode::Stereo) ? 2 : 1;
    return info.outPorts[index / perPort];
}

std::vector<std::string> registeredKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, info] : tstest::opLibrary().ops) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

class OpTail : public testing::TestWithParam<std::string> {};

TEST_P(OpTail, DiesAwayWithoutRunawayOrNyquistTone) {
    const std::string& key = GetParam();
    const tstest::CatalogEntry* entry = tstest::findCatalogEntry(key);
    ASSERT_NE(entry, nullptr);
    std::vector<const RingsOn*> unused;
    for (const auto& r : kRingsOn)
        if (key == r.op) unused.push_back(&r);

    for (double rate : kRates) {
        for (const Setting& setting : settingsOf(*entry)) {
            SCOPED_TRACE(testing::Message() << key << " at " << rate << " Hz, " << setting.name());
            if (unboundedAt(key, setting)) continue;
            const auto tails = renderTails(key, *entry, setting, rate, true);
            std::optional<std::vector<Tail>> unfed;  // rendered only where a tail needs it
            auto unfedTail = [&](std::size_t output) -> const Tail& {
                if (!unfed) unfed = renderTails(key, *entry, setting, rate, false);
                return (*unfed)[output];
            };
            for (std::size_t o = 0; o < tails.size(); ++o) {
                const Tail& t = tails[o];
                const std::string port = portOf(key, o);
                SCOPED_TRACE(testing::Message() << "output \"" << port << "\" (" << o << ")");
                const RingsOn* ringsOn = nullptr;
                for (const auto& r : kRingsOn)
                    if (matches(r, key, setting, port)) ringsOn = &r;
                if (!t.finite) {
                    ADD_FAILURE() << "non-finite output";
                    continue;
                }
                const bool diesAway = t.end <= kSilentTail || t.end <= kDecayedTail * t.start ||
                                      t.end <= kUnfedMargin * unfedTail(o).end;
                if (ringsOn != nullptr && !diesAway) std::erase(unused, ringsOn);
                if (ringsOn == nullptr) {
                    EXPECT_TRUE(diesAway) << "tail " << t.end << " after starting at " << t.start << " (unfed "
                                          << unfedTail(o).end << ")";
                }
                const bool nyquistTone = t.nyquist > kNyquistFloor && t.nyquist > kNyquistShare * t.endRms &&
                                         t.nyquist > kUnfedMargin * unfedTail(o).nyquist;
                if (ringsOn == nullptr || !ringsOn->atNyquist) {
                    EXPECT_FALSE(nyquistTone) << "holds " << t.nyquist << " at fs/2 in an RMS of " << t.endRms;
                }
            }
        }
    }
    // The list says where a tail rings on: an entry no setting needs is stale.
    for (const RingsOn* r : unused)
        ADD_FAILURE() << key << ": listed as ringing on (" << (r->param ? r->param : "every setting") << ", " << r->why
                      << ") but its tail dies away";
}

INSTANTIATE_TEST_SUITE_P(Library, OpTail, testing::ValuesIn(registeredKeys()),
                         [](const auto& info) { return info.param; });

}  // namespace
