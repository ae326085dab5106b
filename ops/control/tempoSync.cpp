// Tempo clock: a 0 .. 1 ramp per note division locked to a tempo, with swing
// (odd cycles start late by "swing" of a cycle). Free-running from its own
// count, or, while "ppqPosition" holds a song position in beats, read from that
// position sample by sample so that every wrap falls where the song crosses a
// cycle boundary.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/tempo_divisions.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TempoSyncOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"clock"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"division", tshost::WholeNumbers{0, 9}}}};
    static constexpr const auto& DIV_MULT = kTempoDivisions;

    // Largest position in cycles whose floor still fits a signed 64-bit integer
    // with room for one block's advance.
    static constexpr double kMaxCycleIndex = 9.0e18;

    explicit TempoSyncOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    // Stored raw; cleaned each block.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "bpm") == 0) bpm_ = value;
        else if (std::strcmp(name, "division") == 0) division_ = value;
        else if (std::strcmp(name, "swing") == 0) swing_ = value;
        else if (std::strcmp(name, "phase") == 0) phaseOffset_ = value;
        else if (std::strcmp(name, "ppqPosition") == 0) ppqPosition_ = value;
    }

    void reset() {
        clockPhase_ = 0.0;
        cycleCount_ = 0;
        lastCycle_ = 0;
    }

    void process(float* out, int n) {
        if (!out) return;
        const double bpm = std::isfinite(bpm_) ? std::clamp(bpm_, 60.0, 200.0) : 120.0;
        const std::size_t division =
            std::isfinite(division_) ? static_cast<std::size_t>(dsp::roundToInt(division_, 0, 9, 2)) : 2;
        const double swing = std::isfinite(swing_) ? std::clamp(swing_, 0.0, 0.5) : 0.0;
        const double offset = std::isfinite(phaseOffset_) ? std::clamp(phaseOffset_, 0.0, 1.0) : 0.0;
        const double beatsPerSecond = bpm / 60.0;
        const double m = DIV_MULT[division];
        // A position that is negative, NaN, infinite or beyond a 64-bit cycle index runs the clock free.
        const bool songMode = ppqPosition_ >= 0.0 && ppqPosition_ * m < kMaxCycleIndex;
        for (int i = 0; i < n; ++i) {
            double v;
            if (songMode) {
                const double x = (ppqPosition_ + i * beatsPerSecond / sampleRate_) * m;
                const int64_t cycle = dsp::floorToInt(x, INT64_MIN, INT64_MAX, 0);
                double f = x - static_cast<double>(cycle);
                if (swing > 0.0 && (cycle & 1) != 0) {
                    f -= swing;
                    if (f < 0.0) f += 1.0;
                }
                if (cycle != lastCycle_) {
                    // Only the parity of the count is used, so it adds modulo 2^32.
                    const uint64_t jump = cycle > lastCycle_ ? static_cast<uint64_t>(cycle) - static_cast<uint64_t>(lastCycle_)
                                                             : static_cast<uint64_t>(lastCycle_) - static_cast<uint64_t>(cycle);
                    cycleCount_ += static_cast<uint32_t>(jump);
                    lastCycle_ = cycle;
                }
                clockPhase_ = f;
                v = offset + f;
                while (v >= 1.0) v -= 1.0;
                while (v < 0.0) v += 1.0;
            } else {
                const double s = (cycleCount_ & 1u) ? swing : -swing;
                clockPhase_ += (1.0 + s) * m * beatsPerSecond / sampleRate_;
                if (clockPhase_ >= 1.0) {
                    ++cycleCount_;
                    clockPhase_ -= 1.0;
                }
                v = offset + clockPhase_;
                while (v >= 1.0) v -= 1.0;
            }
            const auto written = static_cast<float>(v);
            out[i] = (written >= 1.0f || v < 1e-30) ? 0.0f : written;
        }
    }

private:
    const double sampleRate_;
    // parameters, raw
    double bpm_ = 120.0;
    double division_ = 2.0;
    double swing_ = 0.0;
    double phaseOffset_ = 0.0;
    double ppqPosition_ = -1.0;
    // state
    double clockPhase_ = 0.0;
    uint32_t cycleCount_ = 0;
    int64_t lastCycle_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tempoSync(Registry& r) { registerOp<kelm::ops::TempoSyncOp_Rt>(r, "tempoSync"); }
}  // namespace tshost
