// Four naive single-cycle shapes (sine, triangle, saw, square) in tables of
// the instance, read linearly and crossfaded by "position". Nothing is
// band-limited: high notes alias, as the shapes are meant to be played raw.
#include <array>
#include <cmath>
#include <cstring>

#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class WavetableOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"freqMod", "posMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kSize = 2048;
    using Table = std::array<float, kSize + 1>;  // entry 2048 repeats entry 0

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit WavetableOp_Rt(double sampleRate) : sampleRate_(sampleRate) {
        for (int i = 0; i <= kSize; ++i) {
            const double t = static_cast<double>(i % kSize) / kSize;
            tables_[0][i] = static_cast<float>(std::sin(dsp::kTwoPi * t));
            tables_[1][i] = static_cast<float>(t < 0.25 ? 4.0 * t : t < 0.75 ? 2.0 - 4.0 * t : 4.0 * t - 4.0);
            tables_[2][i] = static_cast<float>(2.0 * t - 1.0);
            tables_[3][i] = t < 0.5 ? 1.0f : -1.0f;
        }
    }

    // "amp" is stored unchecked: a negative value inverts, a NaN reaches the output.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = tables::oscHz(value, sampleRate_);
        } else if (std::strcmp(name, "position") == 0) {
            position_ = std::isfinite(value) ? std::clamp(value, 0.0, 3.0) : 0.0;
        } else if (std::strcmp(name, "amp") == 0) {
            amp_ = value;
        }
    }

    void reset() { phase_ = 0.0; }

    void process(const float* freqMod, const float* posMod, float* out, int n) {
        if (!out) return;
        const double invRate = 1.0 / sampleRate_;
        const double increment = freqHz_ * invRate;
        double phase = phase_;
        for (int i = 0; i < n; ++i) {
            const double step = freqMod ? tables::oscHz(freqMod[i] + freqHz_, sampleRate_) * invRate : increment;
            // A non-finite "posMod" sample counts as 0.
            double q = position_;
            if (posMod && std::isfinite(posMod[i])) q = std::clamp(q + posMod[i], 0.0, 3.0);
            const int k = static_cast<int>(dsp::truncToInt(q, 0, 3, 0));
            const int k2 = k < 3 ? k + 1 : 3;
            const double w = q - k;
            const double a = tables::readLinear(tables_[k].data(), kSize, phase);
            const double b = tables::readLinear(tables_[k2].data(), kSize, phase);
            out[i] = static_cast<float>((a + (b - a) * w) * amp_);
            phase = tables::stepPhase(phase, step);
        }
        phase_ = tables::flushTiny(phase);
    }

private:
    const double sampleRate_;
    double freqHz_ = 440.0;
    double position_ = 0.0;
    double amp_ = 1.0;
    double phase_ = 0.0;
    std::array<Table, 4> tables_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_wavetable(Registry& r);
}
void tshost::ts_register_wavetable(Registry& r) { registerOp<kelm::ops::WavetableOp_Rt>(r, "wavetable"); }
