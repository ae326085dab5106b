// Every parameter of every registered op, probed across one whole step: the
// op is rendered from reset at x + {0, 0.0001, 0.125, ..., 0.9999, 1} (x a
// whole number inside the parameter's span, or one of a selector's choices),
// each time on the same input with a note begun, and the renders are
// compared bit for bit: where two neighbouring points render apart, the
// output changes between them. Each parameter is probed at the op's defaults,
// and with every other parameter at the low and at the high end of its span
// (for an op that plays a sample, each with and without one bound), over a
// short render, and where that hears nothing, over a long one.
//
// A parameter whose output changes only where its value crosses whole
// numbers inside its span, or only where it crosses half numbers, is read as
// a whole number (rounded, truncated or counted): the op must declare it in
// kSelectorParams, so that the runtime plays a write of it whole, never the
// values between. A declared one whose output changes inside a step (between
// two points with no whole or half number between them), or where it crosses
// a half and a whole number both (a value in half steps, such as a gain in
// 0.5 dB steps), is a finer value declared by mistake, which the runtime
// would make jump. Either fails the test. A parameter the probe does not hear
// change, or hears change only at an end of its span, says nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "long/op_move_spans.h"
#include "runtime/instance_numbers.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::ParamList;
using tstest::Signal;

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;
// Every parameter is probed over the short render (85 ms); one it does not
// hear change there is probed again over the long one (341 ms), which has
// room for what comes late: a sequence's 10th step, an arpeggio's first, a
// 16th frame of analysis.
constexpr int kShortFrames = 4096, kLongFrames = 16384;
// A trigger or gate input rises every kPulsePeriod samples and stays high for half of it.
constexpr int kPulsePeriod = 256;

// Where the probe renders, as fractions of the step from x: the whole and
// half numbers, points just beside each, and points inside each half step.
constexpr double kOffsets[] = {0.0, 0.0001, 0.125, 0.25, 0.375, 0.4999, 0.5, 0.5001, 0.625, 0.75, 0.875, 0.9999, 1.0};

// What the probe heard of a parameter, from the least telling to the most.
enum class Reading {
    Still,       // no change across the probe
    AtAnEnd,     // changes only where the value leaves an end of its span
    Whole,       // changes only where it crosses whole numbers inside its span, or only half numbers
    HalfSteps,   // changes where it crosses a half number and where it crosses a whole one
    Continuous,  // a change inside a step
};
constexpr int kReadings = 5;

const char* nameOf(Reading reading) {
    switch (reading) {
        case Reading::Still: return "not heard to change";
        case Reading::AtAnEnd: return "changing only at an end of the span";
        case Reading::Whole: return "whole numbers";
        case Reading::HalfSteps: return "changing at half and whole numbers";
        case Reading::Continuous: return "changing inside a step";
    }
    return "";
}

// Whether [lo, hi] holds a multiple of `unit`.
bool holdsMultiple(double lo, double hi, double unit) { return std::ceil(lo / unit) <= std::floor(hi / unit); }

// A whole number near the bottom of [lo, hi]: a quarter of the way up, but
// no more than 8 over it, where a count or a length is heard soonest.
double firstProbed(double lo, double hi) { return std::ceil(lo) + std::min(std::floor((hi - lo) / 4.0), 8.0); }

// The values one parameter is rendered at, and the span they lie in.
struct ProbePoints {
    std::vector<double> values;
    double lo = 0.0, hi = 0.0;

    // Whether the values `i - 1` and `i` have a multiple of `unit` between them (or are one).
    bool cross(std::size_t i, double unit) const { return holdsMultiple(values[i - 1], values[i], unit); }
    // The same, leaving out the ends of the span: the value at an end often
    // turns a part off, however the value is read (a mix, a depth or a delta of 0).
    bool crossInside(std::size_t i, double unit) const {
        return holdsMultiple(std::max(values[i - 1], std::nextafter(lo, hi)),
                             std::min(values[i], std::nextafter(hi, lo)), unit);
    }
};

// x to x + 1 inside the parameter's span (x the middle one of a selector's
// listed choices), stepped inward at its top; a span narrower than a step is
// probed across its width at the same fractions.
ProbePoints probePoints(const tshost::OpInfo& info, const std::string& key, const std::string& param) {
    ProbePoints points;
    double x = 0.0;
    if (const tshost::SelectorParam* selector = info.selectorParam(param.c_str())) {
        const std::size_t count = selector->count();
        points.lo = selector->choice(0);
        points.hi = selector->choice(count - 1);
        x = selector->listedCount > 0 ? selector->choice((count - 1) / 2) : firstProbed(points.lo, points.hi);
    } else if (const tstest::MoveSpan* span = tstest::findSpan(tstest::paramSpans(), key, param)) {
        const std::vector<double> ends = span->valuesAt(kRate);
        points.lo = ends.front();
        points.hi = ends.back();
        x = firstProbed(points.lo, points.hi);
    }
    const double step = std::min(points.hi - points.lo, 1.0);
    if (x + step > points.hi) x = points.hi - step;
    for (double offset : kOffsets) points.values.push_back(x + offset * step);
    return points;
}

// The settings a parameter is probed at: the op's defaults, and every other
// parameter at the low or at the high end of its span (a selector at its
// first or last choice; a parameter that sizes memory keeps its default). An
// op that plays a sample bound to it is probed at each with and without one.
enum class Setting { Defaults, Low, High };

ParamList settingParams(const std::string& key, const tshost::OpInfo& info, const std::vector<std::string>& params,
                        const std::string& probed, Setting setting) {
    ParamList values;
    if (setting == Setting::Defaults) return values;
    const bool low = setting == Setting::Low;
    for (const std::string& param : params) {
        const char* name = param.c_str();
        if (param == probed || info.sizesMemory(name)) continue;
        if (const tshost::SelectorParam* selector = info.selectorParam(name)) {
            values.emplace_back(name, selector->choice(low ? 0 : selector->count() - 1));
        } else if (const tstest::MoveSpan* span = tstest::findSpan(tstest::paramSpans(), key, param)) {
            const std::vector<double> ends = span->valuesAt(kRate);
            values.emplace_back(name, low ? ends.front() : ends.back());
        }
    }
    return values;
}

// The long render is taken at the defaults and the low ends (the shortest
// times, the most events); the high ends hold the costliest settings
// ("grainEngine" with 128 grains a second, each 5 s long, renders 341 ms in 95 ms).
constexpr Setting kShortSettings[] = {Setting::Defaults, Setting::Low, Setting::High};
constexpr Setting kLongSettings[] = {Setting::Defaults, Setting::Low};

// A setting under which one parameter is heard that neither the defaults nor
// the ends of the spans let the probe hear, with the reason.
struct HeardAt {
    const char* op;
    const char* param;
    ParamList setting;
    const char* why;
};

const HeardAt kHeardAt[] = {
    {"voicePanSpread", "numVoices", {{"voiceIdx", 1.0}},
     "the count places the voices between the first and the last: voice 0 (the default) sits at the left edge "
     "whatever the count, and voice 63 (the top) past the right one"},
};

const HeardAt* heardAt(const std::string& op, const std::string& param) {
    for (const HeardAt& entry : kHeardAt)
        if (op == entry.op && param == entry.param) return &entry;
    return nullptr;
}

// Each input pointer's signal: a trigger or gate input pulses, a note input
// sweeps the keyboard and a velocity input from 0 to 1, a modulation input
// (and a reset) stays unconnected, and every other input hears noise at
// +-0.5 of its own.
std::vector<Signal> inputSignals(const std::string& key, const tshost::OpInfo& info, int pointers, int frames) {
    const std::size_t perPort = info.inPorts.empty() ? 1 : static_cast<std::size_t>(pointers) / info.inPorts.size();
    std::vector<Signal> signals;
    for (int p = 0; p < pointers; ++p) {
        const std::string& port = info.inPorts[static_cast<std::size_t>(p) / perPort];
        Signal s;
        if (port == "gate" || port == "trigger" || port == "trig") {
            s = Signal(static_cast<std::size_t>(frames));
            for (int i = 0; i < frames; ++i)
                s[static_cast<std::size_t>(i)] = i % kPulsePeriod < kPulsePeriod / 2 ? 1.0f : 0.0f;
        } else if (port == "note" || port == "velocity") {
            s = Signal(static_cast<std::size_t>(frames));
            for (int i = 0; i < frames; ++i)
                s[static_cast<std::size_t>(i)] = port == "note" ? static_cast<float>(36 + 60 * i / frames)
                                                                : static_cast<float>(i) / static_cast<float>(frames);
        } else if (port != "reset" && tstest::findSpan(tstest::inputSpans(), key, port) == nullptr) {
            s = tstest::noise(frames, 0.5f, 11u + static_cast<unsigned>(p));
        }
        signals.push_back(std::move(s));
    }
    return signals;
}

using Render = std::vector<std::vector<float>>;

bool sameBits(const Render& a, const Render& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t o = 0; o < a.size(); ++o)
        if (a[o].size() != b[o].size() || std::memcmp(a[o].data(), b[o].data(), a[o].size() * sizeof(float)) != 0)
            return false;
    return true;
}

// What a probe heard, and between which neighbouring values.
struct Probed {
    Reading reading = Reading::Still;
    std::vector<std::pair<double, double>> changes;
    bool onlyAtListedSetting = false;  // heard nowhere but at its kHeardAt setting

    std::string where() const {
        std::ostringstream text;
        text.precision(10);
        for (const auto& [a, b] : changes) text << " between " << a << " and " << b << ";";
        return text.str();
    }
};

class OpProbe {
public:
    explicit OpProbe(const std::string& key) : key_(key), info_(*tstest::opLibrary().find(key)), keeper_(key, kRate) {
        signals_ = inputSignals(key, info_, keeper_.inputCount(), kLongFrames);
        playsSample_ = !sameBits(render({}, kShortFrames), render({}, kShortFrames, true));
    }

    const tshost::OpInfo& info() const { return info_; }

    // Every output, from reset, as the first instance of a new engine (so
    // that an op seeded from its instance number runs the same sequence in
    // every render), with a note begun and, if `sampled`, a sample bound.
    Render render(const ParamList& params, int frames, bool sampled = false) const {
        tshost::InstanceNumbers::restart();
        OpDriver op = tstest::preparedOp(key_, kRate, params);
        if (sampled) op.setSample(sample_.data(), nullptr, static_cast<int64_t>(sample_.size()));
        op.trigger();
        std::vector<const float*> in;
        for (const Signal& s : signals_) in.push_back(s.empty() ? nullptr : s.data());
        return op.renderAll(frames, in, kBlock);
    }

    // Where the output changes between neighbouring values of `name` at one
    // setting. The two ends and the middle are rendered first: where they
    // agree the output is taken not to change (a whole or half number read,
    // or a continuous value, sets them apart). A change inside a step ends
    // the probe.
    Probed probe(const ParamList& setting, bool sampled, const char* name, const ProbePoints& points,
                 int frames) const {
        const std::vector<double>& values = points.values;
        std::vector<Render> renders(values.size());
        const auto at = [&](std::size_t i) -> const Render& {
            if (renders[i].empty()) {
                ParamList params = setting;
                params.emplace_back(name, values[i]);
                renders[i] = render(params, frames, sampled);
            }
            return renders[i];
        };
        Probed probed;
        const std::size_t last = values.size() - 1;
        if (sameBits(at(0), at(last / 2)) && sameBits(at(last / 2), at(last))) return probed;
        bool crossedWhole = false, crossedHalf = false;
        for (std::size_t i = 1; i <= last; ++i) {
            if (sameBits(at(i - 1), at(i))) continue;
            probed.changes.emplace_back(values[i - 1], values[i]);
            if (!points.cross(i, 0.5)) {
                probed.reading = Reading::Continuous;
                return probed;
            }
            if (points.crossInside(i, 1.0))
                crossedWhole = true;
            else if (points.crossInside(i, 0.5))
                crossedHalf = true;
            else
                probed.reading = Reading::AtAnEnd;
        }
        if (crossedWhole && crossedHalf)
            probed.reading = Reading::HalfSteps;
        else if (crossedWhole || crossedHalf)
            probed.reading = Reading::Whole;
        return probed;
    }

    // The probe of one parameter over the short render at every setting and,
    // where that hears nothing, over the long one: the most telling reading.
    // Where neither hears it, its listed setting (kHeardAt) is probed last.
    Probed probeParameter(const std::vector<std::string>& params, const std::string& param) const {
        const ProbePoints points = probePoints(info_, key_, param);
        Probed found;
        const auto probeAt = [&](const ParamList& setting, bool sampled, int frames) {
            Probed probed = probe(setting, sampled, param.c_str(), points, frames);
            if (probed.reading > found.reading) found = std::move(probed);
            return found.reading == Reading::Continuous;
        };
        const auto probeAtEach = [&](const auto& settings, int frames) {
            for (Setting setting : settings)
                for (bool sampled : {false, true})
                    if ((!sampled || playsSample_) &&
                        probeAt(settingParams(key_, info_, params, param, setting), sampled, frames))
                        return true;
            return found.reading != Reading::Still;
        };
        if (probeAtEach(kShortSettings, kShortFrames) || probeAtEach(kLongSettings, kLongFrames)) return found;
        const HeardAt* listed = heardAt(key_, param);
        if (listed == nullptr) return found;
        probeAt(listed->setting, false, kShortFrames);
        found.onlyAtListedSetting = true;
        return found;
    }

private:
    std::string key_;
    const tshost::OpInfo& info_;
    // Alive while the op is probed, it holds what the op's instances share (a
    // table built at creation), so that no render builds it anew.
    OpDriver keeper_;
    std::vector<Signal> signals_;
    // What an op that plays a sample is given: a second of noise at +-0.5.
    Signal sample_ = tstest::noise(static_cast<int>(kRate), 0.5f, 5);
    bool playsSample_ = false;
};

std::vector<std::string> registeredKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, info] : tstest::opLibrary().ops) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(WholeNumberProbe, EveryParameterReadAsAWholeNumberIsDeclaredAndNoOtherIs) {
    // How many parameters the probe read each way, undeclared and declared.
    int counts[kReadings][2] = {};
    std::vector<std::string> unrepeatable;
    for (const std::string& key : registeredKeys()) {
        const tstest::CatalogEntry* entry = tstest::findCatalogEntry(key);
        ASSERT_NE(entry, nullptr) << key;
        const OpProbe op(key);
        // An op that draws from process-wide state renders apart from itself: nothing it renders can be compared.
        if (!sameBits(op.render({}, kShortFrames), op.render({}, kShortFrames))) {
            unrepeatable.push_back(key);
            continue;
        }
        for (const std::string& param : entry->params) {
            const Probed p = op.probeParameter(entry->params, param);
            const bool isDeclared = op.info().selects(param.c_str());
            ++counts[static_cast<int>(p.reading)][isDeclared];
            if (isDeclared && p.reading >= Reading::HalfSteps)
                ADD_FAILURE() << key << " \"" << param << "\" is declared, but its output changes inside a whole step:"
                              << p.where();
            if (!isDeclared && p.reading == Reading::Whole)
                ADD_FAILURE() << key << " \"" << param
                              << "\" is not declared, but its output changes only at whole or half numbers:"
                              << p.where();
            if (heardAt(key, param) && (!p.onlyAtListedSetting || p.reading == Reading::Still))
                ADD_FAILURE() << key << " \"" << param << "\" has a setting listed where it is heard, but the probe "
                              << (p.reading == Reading::Still ? "does not hear it there" : "hears it without");
        }
    }
    EXPECT_TRUE(unrepeatable.empty()) << "ops that render apart from themselves: "
                                      << testing::PrintToString(unrepeatable);
    int probed = 0, declared = 0;
    for (const auto& reading : counts) {
        probed += reading[0] + reading[1];
        declared += reading[1];
    }
    std::printf("Parameters probed: %d, %d of them declared. Read (declared + not):\n", probed, declared);
    for (int r = kReadings; r-- > 0;)
        std::printf("  %-46s %4d + %d\n", nameOf(static_cast<Reading>(r)), counts[r][1], counts[r][0]);
}

}  // namespace
