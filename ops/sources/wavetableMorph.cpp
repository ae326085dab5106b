// Eight naive single-cycle frames (parabolic sine to 12.5 % pulse) in tables
// of the instance; "morph" crossfades neighbouring frames, optionally through
// a one-pole glide of "smoothMs". Not band-limited, by design.
#include <array>
#include <cmath>
#include <cstring>

#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class WavetableMorphOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"freqMod", "morphMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kSize = 2048;
    static constexpr int kFrames = 8;
    using Frame = std::array<float, kSize + 1>;  // entry 2048 repeats entry 0

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit WavetableMorphOp_Rt(double sampleRate) : sampleRate_(sampleRate) { buildBank(); }

    void buildBank() {
        // The modulo brings t back to 0 at i = 2048, so the extra entry gets the value of entry 0.
        // Without it t would be 1 there and the square would end on -1 instead of 1.
        for (int i = 0; i <= kSize; ++i) {
            const double t = static_cast<double>(i % kSize) / kSize;
            const double x = 2.0 * t - 1.0;
            // The order here is the scale of "morph": position 3 plays the plain saw, 4 the saw
            // that runs twice per cycle. Each shape stays within -1 .. 1; the cubic needs its
            // factor 1.5 for that, as x - x^3/3 is only 2/3 at x = 1.
            const double v[kFrames] = {
                t < 0.5 ? 1.0 - 16.0 * (t - 0.25) * (t - 0.25) : 16.0 * (t - 0.75) * (t - 0.75) - 1.0,
                t < 0.25 ? 4.0 * t : t < 0.75 ? 2.0 - 4.0 * t : 4.0 * t - 4.0,
                1.5 * (x - x * x * x / 3.0),
                2.0 * t - 1.0,
                t >= 0.5 ? 4.0 * (t - 0.5) - 1.0 : 4.0 * t - 1.0,
                t < 0.5 ? 1.0 : -1.0,
                t < 0.25 ? 1.0 : -1.0,
                t < 0.125 ? 1.0 : -1.0,
            };
            for (int f = 0; f < kFrames; ++f) frames_[f][i] = static_cast<float>(v[f]);
        }
    }

    void setParam(const char* name, double value) {
        const auto finiteOr = [](double v, double fallback) { return std::isfinite(v) ? v : fallback; };
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = tables::oscHz(value, sampleRate_);
        } else if (std::strcmp(name, "morph") == 0) {
            morph_ = std::clamp(finiteOr(value, 0.0), 0.0, 7.0);
        } else if (std::strcmp(name, "smoothMs") == 0) {
            smoothMs_ = std::clamp(finiteOr(value, 0.0), 0.0, 100.0);
        } else if (std::strcmp(name, "amp") == 0) {
            amp_ = std::clamp(finiteOr(value, 1.0), 0.0, 4.0);
        }
    }

    // The position jumps to the target instead of gliding.
    void reset() {
        phase_ = 0.0;
        morphSmoothed_ = morph_;
    }

    void process(const float* freqMod, const float* morphMod, float* out, int n) {
        if (!out) return;
        const bool smoothing = smoothMs_ > 0.0;
        // One-pole coefficient for a time constant of "smoothMs": 10 ms at 48000 Hz gives 1 / 481,
        // so about 63 % of a jump is covered after 480 samples.
        const double c = smoothing ? 1.0 / (0.001 * smoothMs_ * sampleRate_ + 1.0) : 1.0;
        const double invRate = 1.0 / sampleRate_;
        const double increment = freqHz_ * invRate;
        double phase = phase_, smoothed = morphSmoothed_;
        for (int i = 0; i < n; ++i) {
            const double step = freqMod ? tables::oscHz(freqMod[i] + freqHz_, sampleRate_) * invRate : increment;
            double m = morphMod ? morph_ + morphMod[i] : morph_;
            // Caught before the clamp and the glide: a NaN passes through std::clamp and would
            // then stay in "smoothed" for good. Such a sample aims at frame 0, not at the "morph"
            // value.
            if (!std::isfinite(m)) m = 0.0;
            m = std::clamp(m, 0.0, 7.0);
            // With c in 0 .. 1 the result lies between the old position and the target, so it
            // stays within 0 .. 7 and the frame index below is valid.
            smoothed = smoothing ? smoothed + (m - smoothed) * c : m;
            const int k = static_cast<int>(dsp::truncToInt(smoothed, 0, 7, 0));
            // Position 2.25 mixes 0.75 of frame 2 with 0.25 of frame 3. At 7 both indices are 7
            // and the weight is 0, so no ninth frame is read.
            const int k2 = k < 7 ? k + 1 : 7;
            const double w = smoothed - k;
            const double a = tables::readLinear(frames_[k].data(), kSize, phase);
            const double b = tables::readLinear(frames_[k2].data(), kSize, phase);
            out[i] = static_cast<float>((a + (b - a) * w) * amp_);
            phase = tables::stepPhase(phase, step);
        }
        phase_ = tables::flushTiny(phase);
        morphSmoothed_ = tables::flushTiny(smoothed);
    }

private:
    const double sampleRate_;
    double freqHz_ = 440.0;
    double morph_ = 0.0;
    double smoothMs_ = 0.0;
    double amp_ = 1.0;
    double phase_ = 0.0;
    // Starts at 0 whatever "morph" is set to: with smoothing on, the first block glides up from
    // frame 0 unless reset() runs after setParam().
    double morphSmoothed_ = 0.0;
    std::array<Frame, kFrames> frames_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_wavetableMorph(Registry& r);
}
void tshost::ts_register_wavetableMorph(Registry& r) { registerOp<kelm::ops::WavetableMorphOp_Rt>(r, "wavetableMorph"); }
