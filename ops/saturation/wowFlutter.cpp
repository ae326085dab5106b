// Wow and flutter in single precision: a 30 ms line read 10 ms behind the
// write plus 8 ms of wow and 1 ms of flutter from two magic-circle
// oscillators (renormalised once a second), mixed equal-power with the dry
// input.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "ops/common/delay_line.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Writes the input into a delay line and reads it back at a distance that two slow oscillators
// push and pull, which bends the pitch, then blends the result with the dry signal. Depths and mix
// glide towards their targets one step per sample, while a rate change replaces only an oscillator
// coefficient. The line, both oscillator states and the renormalisation countdown carry over from
// block to block until reset.
class WowFlutterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // Members initialise in declaration order, so fs_ must stay declared ahead of c_ and
    // renormPeriod_, which are computed from it. At 48 kHz the line gets 1440 + 4 samples, while
    // the longest read is about 19 ms, or 913 samples.
    explicit WowFlutterOp_Rt(double sampleRate)
        : fs_(static_cast<float>(sampleRate)),
          c_(1.0f - std::exp(-1.0f / (0.02f * fs_))),
          renormPeriod_(static_cast<int>(dsp::truncToInt(fs_, 1, dsp::kIntMax, 1))),
          line_(static_cast<int>(dsp::truncToInt(std::ceil(0.03 * sampleRate), 0, 1 << 24, 0)) + 4) {
        setRates();
        reset();
    }

    void setParam(const char* name, double value) {
        float v = static_cast<float>(value);
        if (!name || !std::isfinite(v)) return;
        if (std::strcmp(name, "wowRate") == 0) {
            // The oscillator keeps its position when its rate changes, so the delay does not jump.
            wowRateHz_ = std::clamp(v, 0.1f, 2.0f);
            setRates();
        } else if (std::strcmp(name, "flutterRate") == 0) {
            flutterRateHz_ = std::clamp(v, 2.0f, 20.0f);
            setRates();
        } else if (std::strcmp(name, "wowDepth") == 0) {
            wowDepth_.target = std::clamp(v, 0.0f, 1.0f);
        } else if (std::strcmp(name, "flutterDepth") == 0) {
            flutterDepth_.target = std::clamp(v, 0.0f, 1.0f);
        } else if (std::strcmp(name, "mix") == 0) {
            mix_.target = std::clamp(v, 0.0f, 1.0f);
        }
    }

    void reset() {
        line_.clear();
        wow_ = {1.0f, 0.0f};
        // Flutter starts at its peak and wow at its zero crossing, so with the default depths the
        // delay starts near 10.3 ms.
        flutter_ = {0.0f, 1.0f};
        countdown_ = renormPeriod_;
        wowDepth_.snap();
        flutterDepth_.snap();
        mix_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const float samplesPerMs = fs_ / 1000.0f;
        for (int i = 0; i < n; ++i) {
            float flutterDepth = flutterDepth_.step(c_);
            float mix = mix_.step(c_);
            // The squares of the two gains add up to 1. A mix of 0.7 gives about 0.454 dry and
            // 0.891 wet.
            float dry = std::cos(mix * static_cast<float>(dsp::kPi) / 2.0f);
            float wet = std::sin(mix * static_cast<float>(dsp::kPi) / 2.0f);
            wow_.advance(wowCoeff_);
            flutter_.advance(flutterCoeff_);
            if (countdown_ > 1) {
                --countdown_;
            } else {
                // Pulls both oscillators back to unit radius, since single-precision rounding
                // slowly shifts their amplitude and with it the modulation depth.
                wow_.normalise();
                flutter_.normalise();
                countdown_ = renormPeriod_;
            }
            float wowDepth = wowDepth_.step(c_);
            float x = dsp::inputAt(in, i);
            line_.push(x);
            // At full depths the swing is 10 ms plus or minus 9, so at 48 kHz the delay runs from
            // about 48 to 912 samples. It stays positive, so the read never overtakes the write.
            float delay = samplesPerMs * (10.0f + 8.0f * wowDepth * wow_.y + flutterDepth * flutter_.y);
            float delayed = static_cast<float>(line_.readLinear(delay + 1.0));  // 1: the sample just written
            out[i] = dsp::flushDenormal(dry * x + wet * delayed);
        }
        wow_.flush();
        flutter_.flush();
    }

private:
    // Magic-circle quadrature oscillator: x -= k y, then y += k x.
    struct Circle {
        float x, y;
        void advance(float k) {
            x -= k * y;
            // Uses the x just updated. This gives the step a determinant of 1, so the amplitude
            // stays bounded; with the old x it would be 1 + k * k and the oscillator would spiral
            // outwards.
            y += k * x;
        }
        void normalise() {
            float m = std::sqrt(x * x + y * y);
            if (m > 0.0f) {
                x /= m;
                y /= m;
            }
        }
        void flush() {
            x = dsp::flushDenormal(x);
            y = dsp::flushDenormal(y);
        }
    };

    void setRates() {
        // 2 sin(pi f / fs) makes the rotation per sample exactly 2 pi f / fs. For 6 Hz at 48 kHz
        // the coefficient is about 0.000785.
        wowCoeff_ = 2.0f * std::sin(static_cast<float>(dsp::kPi) * wowRateHz_ / fs_);
        flutterCoeff_ = 2.0f * std::sin(static_cast<float>(dsp::kPi) * flutterRateHz_ / fs_);
    }

    const float fs_;
    // Share of the remaining distance covered per sample by the depth and mix smoothing, about
    // 0.00104 at 48 kHz.
    const float c_;  // 20 ms
    const int renormPeriod_;
    float wowRateHz_ = 0.5f;
    float flutterRateHz_ = 6.0f;
    float wowCoeff_ = 0.0f;
    float flutterCoeff_ = 0.0f;
    sat::Smoothed<float> wowDepth_{0.5f};
    sat::Smoothed<float> flutterDepth_{0.3f};
    sat::Smoothed<float> mix_{0.7f};
    Circle wow_{1.0f, 0.0f};
    Circle flutter_{0.0f, 1.0f};
    int countdown_ = 0;
    dsp::DelayLine<float> line_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_wowFlutter(Registry& r) { registerOp<kelm::ops::WowFlutterOp_Rt>(r, "wowFlutter"); }
}  // namespace tshost
