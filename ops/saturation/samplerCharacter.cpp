// Early sampler converter: a zero-order hold at a lower rate quantises the
// held value to `bits`, optionally smoothed by a sixth-order Butterworth
// low-pass (three cookbook sections, Q 0.5176, 0.7071, 1.9319) at 0.4 times
// the hold rate; equal-power dry/wet and output gain. Parameters are stored
// as sent and cleaned at the start of each block; the filter is redesigned
// there only when its cutoff moves.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SamplerCharacterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"filter", {0, 1}}, {"bits", tshost::WholeNumbers{4, 16}}}};

    // Section Q of a sixth-order Butterworth: 1 / (2 sin((2k - 1) pi / 12)).
    static constexpr std::array<double, 3> kSectionQ{0.51763809, 0.70710678, 1.93185165};

    explicit SamplerCharacterOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "rate") == 0)
            rate_ = value;
        else if (std::strcmp(name, "bits") == 0)
            bits_ = value;
        else if (std::strcmp(name, "filter") == 0)
            filter_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            outputDb_ = value;
    }

    void reset() {
        phase_ = 0.0;
        held_ = 0.0;
        for (auto& s : sections_) s = {};
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double rate = std::floor(std::clamp(std::isfinite(rate_) ? rate_ : 26040.0, 4000.0, 48000.0) / 5.0 + 0.5) * 5.0;
        const int bits = std::isfinite(bits_) ? static_cast<int>(dsp::floorToInt(bits_ + 0.5, 4, 16, 12)) : 12;
        const bool filterOn = std::isfinite(filter_) && filter_ >= 0.5;
        const auto [dry, wet] = dsp::equalPowerMix(std::clamp(std::isfinite(mix_) ? mix_ : 1.0, 0.0, 1.0));
        const double gain = dsp::dbToGain(std::clamp(std::isfinite(outputDb_) ? outputDb_ : 0.0, -12.0, 12.0));
        const double q = std::ldexp(1.0, bits - 1);
        const double increment = rate / sampleRate_;
        if (filterOn) {
            double fc = std::max(10.0, std::min(0.45 * sampleRate_, 0.4 * rate));
            if (fc != designedCutoff_) design(fc);
        }
        double phase = phase_, held = held_;
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            phase += increment;
            if (phase >= 1.0) {
                held = std::clamp(std::floor(x * q + 0.5) / q, -1.0, 1.0);
                phase -= 1.0;
                if (phase >= 1.0) phase = 0.0;
            }
            double w = held;
            if (filterOn)
                for (std::size_t k = 0; k < 3; ++k) w = sections_[k].step(coeffs_[k], w);
            out[i] = static_cast<float>(dsp::flushDenormal((x * dry + w * wet) * gain));
        }
        phase_ = phase;
        held_ = dsp::flushDenormal(held);
        for (auto& s : sections_) s.flush();
    }

private:
    // Transposed direct form II section.
    struct Section {
        double s1 = 0.0, s2 = 0.0;
        double step(const dsp::BiquadCoeffs& c, double x) {
            double y = c.b0 * x + s1;
            s1 = s2 + c.b1 * x - c.a1 * y;
            s2 = c.b2 * x - c.a2 * y;
            return y;
        }
        // Denormal residue becomes 0; a non-finite state is cleared.
        void flush() {
            if (!std::isfinite(s1) || !std::isfinite(s2)) s1 = s2 = 0.0;
            s1 = dsp::flushDenormal(s1);
            s2 = dsp::flushDenormal(s2);
        }
    };

    void design(double fc) {
        const double w0 = dsp::cookbookW0(fc, sampleRate_);
        for (std::size_t k = 0; k < 3; ++k) coeffs_[k] = dsp::cookbookLowpass(w0, kSectionQ[k]);
        designedCutoff_ = fc;
    }

    const double sampleRate_;
    // parameters, as sent
    double rate_ = 26040.0;
    double bits_ = 12.0;
    double filter_ = 0.0;
    double mix_ = 1.0;
    double outputDb_ = 0.0;
    // coefficients
    double designedCutoff_ = -1.0;
    std::array<dsp::BiquadCoeffs, 3> coeffs_{};
    // state
    double phase_ = 0.0;
    double held_ = 0.0;
    std::array<Section, 3> sections_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_samplerCharacter(Registry& r) {
    registerOp<kelm::ops::SamplerCharacterOp_Rt>(r, "samplerCharacter");
}
}  // namespace tshost
