#pragma once
// What each op's continuous settings are moved between in the move test:
// every parameter of the op catalog that its op does not declare a selector
// (the test reads a selector's values from the op's kSelectorParams), and
// every modulation input of the library, between their two ends. The ends are
// those the op's design uses, its clamp at the point of use; where the op
// leaves a value unbounded (a gain in dB, a factor, a time with no top) the
// span is a musical one and its entry says so. An input port that has no
// entry is fed audio.

#include <string>
#include <vector>

namespace tstest {

// A bound that may depend on the sample rate: `offset` plus `perRate` times
// the rate (the design's fs/2 - 100 Hz is {-100, 0.5}).
struct RateBound {
    double offset = 0.0;
    double perRate = 0.0;

    constexpr RateBound(double value) : offset(value) {}  // NOLINT: a plain number reads as a bound
    constexpr RateBound(double value, double share) : offset(value), perRate(share) {}
    double at(double sampleRate) const { return offset + perRate * sampleRate; }
};

struct MoveSpan {
    std::string op;
    std::string name;  // parameter or input port
    RateBound lo = 0.0, hi = 0.0;
    const char* note = nullptr;  // why a span is not the op's own clamp

    // What the moves go between at `sampleRate`: both ends.
    std::vector<double> valuesAt(double sampleRate) const;
};

const std::vector<MoveSpan>& paramSpans();
// The modulation inputs: control signals stepped between the ends of what
// the op accepts.
const std::vector<MoveSpan>& inputSpans();
// The entry for `name` of `op` in `spans`, or null.
const MoveSpan* findSpan(const std::vector<MoveSpan>& spans, const std::string& op, const std::string& name);

}  // namespace tstest
