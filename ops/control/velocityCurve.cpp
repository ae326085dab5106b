// Velocity response: a 128-entry table from a shaping curve between the table
// values of the softest and the hardest velocity; either follows its input
// sample by sample or latches on each trigger edge.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/note_curve.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Maps velocity to an output level through a precomputed table, so process needs no curve
// evaluation. Parameter changes go through update, which refills the table only when a value
// differs from the stored one; process and trigger read from it. With a trigger connected, process
// looks up the velocity on a rising edge and holds the result across blocks. Without one it
// follows the input and leaves the last value as the held one. A latched value survives a table
// rebuild until the next edge.
class VelocityCurveOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"velocity", "trigger"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    // The output ends are MIDI velocities, 1 .. 127.
    static constexpr tshost::SelectorParams<3> kSelectorParams{
        {{"curve", {0, 1, 2, 3}}, {"outLow", tshost::WholeNumbers{1, 127}}, {"outHigh", tshost::WholeNumbers{1, 127}}}};

    static constexpr double kMinValue = 1.0 / 127.0;

    explicit VelocityCurveOp_Rt(double /*sampleRate*/) { rebuildLut(); }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "curve") == 0) {
            update(curve_, static_cast<int>(dsp::floorToInt(value, 0, 3, 0)));
        } else if (std::strcmp(name, "amount") == 0) {
            update(amount_, std::clamp(value, 0.0, 1.0));
        } else if (std::strcmp(name, "outLow") == 0) {
            update(outLow_, velocityUnits(value));
        } else if (std::strcmp(name, "outHigh") == 0) {
            update(outHigh_, velocityUnits(value));
        }
    }

    void reset() {
        prevTrigger_ = 0.0;
        heldValue_ = 1.0;
    }

    void trigger() {
        // With the previous trigger cleared, an input that is already high on the next sample
        // counts as an edge, and its velocity replaces the full-velocity value set below.
        prevTrigger_ = 0.0;
        heldValue_ = lut_[127];
    }

    // lut[0] = g(0), lut[k] = g((k - 1) / 126): index 1 is the softest velocity.
    void rebuildLut() {
        const double span = outHigh_ - outLow_;
        // Nothing orders outLow below outHigh: a negative span just reverses the direction of the
        // response.
        auto g = [&](double t) { return std::clamp(outLow_ + span * shapeNoteCurve(curve_, amount_, t), kMinValue, 1.0); };
        lut_[0] = g(0.0);
        // k = 64 gives t = 63 / 126 = 0.5, and k = 127 gives t = 1.
        for (int k = 1; k < 128; ++k) lut_[static_cast<std::size_t>(k)] = g((k - 1) / 126.0);
    }

    void process(const float* velocity, const float* trig, float* out, int n) {
        if (!out) return;
        if (trig) {
            double held = heldValue_, prev = prevTrigger_;
            for (int i = 0; i < n; ++i) {
                // A non-finite trigger sample counts as low, so a high sample after it is a new
                // edge.
                const double t = std::isfinite(trig[i]) ? trig[i] : 0.0;
                if (prev <= 0.0 && t > 0.0) held = velocity ? lut_[index(velocity[i])] : lut_[127];
                out[i] = static_cast<float>(held);
                prev = t;
            }
            heldValue_ = held;
            prevTrigger_ = prev;
            return;
        }
        // An empty block must leave here, because velocity[n - 1] is read below.
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(velocity ? lut_[index(velocity[i])] : lut_[127]);
        heldValue_ = velocity ? lut_[index(velocity[n - 1])] : lut_[127];
    }

private:
    // Above 1 a sample is a MIDI velocity 0 .. 127, otherwise a 0 .. 1 value.
    static std::size_t index(float v) {
        if (!std::isfinite(v)) return 127;
        // Exactly 1.0 is full scale, not MIDI velocity 1: it gives 127.5 and so index 127. 0.5
        // gives 64.0 and 64.0f gives 64.5, both index 64; zero and negative samples are lifted to
        // index 1.
        const double x = v > 1.0f ? v + 0.5 : std::max(kMinValue, static_cast<double>(v)) * 127.0 + 0.5;
        return static_cast<std::size_t>(dsp::floorToInt(x, 1, 127, 127));
    }

    static double velocityUnits(double value) {
        const int64_t r = dsp::floorToInt(value + 0.5, dsp::kIntMin, dsp::kIntMax, 1);
        return r < 1 ? kMinValue : static_cast<double>(std::min<int64_t>(127, r)) / 127.0;
    }

    template <class T>
    void update(T& field, T value) {
        if (field == value) return;
        field = value;
        rebuildLut();
    }

    // parameters
    int curve_ = 0;
    double amount_ = 1.0;
    double outLow_ = kMinValue;
    double outHigh_ = 1.0;
    std::array<double, 128> lut_{};
    // state
    double prevTrigger_ = 0.0;
    double heldValue_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_velocityCurve(Registry& r) { registerOp<kelm::ops::VelocityCurveOp_Rt>(r, "velocityCurve"); }
}  // namespace tshost
