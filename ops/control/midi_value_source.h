#pragma once
// A held playing-state value (note number, velocity, gate, controller) written
// to every sample of the output. The runtime's MIDI-source call sets "value";
// nothing is smoothed, so a new value shows in full from the next block on, and
// a reset keeps the last value set.

#include <algorithm>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

struct MidiValueRange {
    double lo;
    double hi;
    double initial;
};

template <MidiValueRange kRange>
class MidiValueSource {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr MidiValueRange kValueRange = kRange;

    explicit MidiValueSource(double /*sampleRate: a held value does not depend on it*/) {}

    void setParam(const char* name, double value) {
        if (name != nullptr && std::strcmp(name, "value") == 0) dsp::setIfFinite(value_, value, kRange.lo, kRange.hi);
    }

    void process(float* out, int n) {
        if (out == nullptr || n < 1) return;
        std::fill_n(out, n, static_cast<float>(value_));
    }

private:
    double value_ = kRange.initial;
};

}  // namespace kelm::ops
