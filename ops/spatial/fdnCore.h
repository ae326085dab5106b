#pragma once
// Mono eight-line feedback delay network ("fdnCore"): line lengths in a
// geometric series from 100 ms, Householder mixing and a one-pole split of the
// loop gain into a low and a high band in every line.

#include <array>
#include <vector>

#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_fdnCore(Registry& registry);
}

namespace kelm::ops {

class FdnCoreOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kLines = 8;

    explicit FdnCoreOp_Rt(double sampleRate);
    void setParam(const char* name, double value);
    void reset();
    void process(const float* in, float* out, int n);

    int lineLengthSamples(int line) const { return lengths_[line]; }
    double lowBandGain() const { return highGain_ + lowExtraGain_; }
    double highBandGain() const { return highGain_; }

private:
    void recomputeGains();

    const double sampleRateHz_;
    // one-pole coefficient of the 1.5 kHz damping split
    const double dampingCoeff_;

    // parameters
    double decay_ = 0.5;
    double hf_ = 0.7;

    // loop gains: the high band circulates with A, the low band with A + B
    double highGain_ = 0.0;
    double lowExtraGain_ = 0.0;

    // lines: all eight in one buffer, line k from offsets_[k] on
    std::array<int, kLines> lengths_{};
    std::array<int, kLines> offsets_{};
    std::vector<float> buffer_;

    // state
    std::array<int, kLines> positions_{};
    std::array<float, kLines> lowpass_{};
};

}  // namespace kelm::ops
