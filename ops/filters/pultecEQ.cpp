// Passive program equaliser: low boost and low cut (two slope-1 low shelves
// at the same switched frequency, so raised together their gains add in dB),
// a high boost peak of adjustable bandwidth and a high-cut shelf; four
// sections in direct form I, designed in the setter.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/filters/console_eq.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class PultecEQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<3> kSelectorParams{{
        {"lfFreqIdx", {0, 1, 2, 3}}, {"hfBoostFreqIdx", {0, 1, 2, 3, 4, 5, 6}}, {"hfAttenFreqIdx", {0, 1, 2}}}};

    static constexpr double kLfFreqs[4] = {20, 30, 60, 100};
    static constexpr double kHfBFreqs[7] = {3000, 4000, 5000, 8000, 10000, 12000, 16000};
    static constexpr double kHfAFreqs[3] = {5000, 10000, 20000};

    explicit PultecEQOp_Rt(double sampleRate) : fs_(sampleRate) { recompute(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        auto index = [value](int last) { return static_cast<int>(roundToInt(std::clamp(value, 0.0, double(last)), 0, last, 0)); };
        if (std::strcmp(name, "lfFreqIdx") == 0)
            lfFreqIdx_ = index(3);
        else if (std::strcmp(name, "lfBoostDb") == 0)
            lfBoostDb_ = std::clamp(value, 0.0, 13.5);
        else if (std::strcmp(name, "lfAttenDb") == 0)
            lfAttenDb_ = std::clamp(value, 0.0, 17.5);
        else if (std::strcmp(name, "hfBoostFreqIdx") == 0)
            hfBoostFreqIdx_ = index(6);
        else if (std::strcmp(name, "hfBoostDb") == 0)
            hfBoostDb_ = std::clamp(value, 0.0, 18.0);
        else if (std::strcmp(name, "hfBandwidth") == 0)
            hfBandwidth_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "hfAttenFreqIdx") == 0)
            hfAttenFreqIdx_ = index(2);
        else if (std::strcmp(name, "hfAttenDb") == 0)
            hfAttenDb_ = std::clamp(value, 0.0, 16.0);
        else
            return;
        recompute();
    }

    void reset() {
        for (auto& s : sections_) s.reset();
    }

    // A null input writes zeros and clears every section.
    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) {
            if (out) reset();
            return;
        }
        // Tiny values are flushed from the output (once the block is written)
        // and, at the block's end, from the states: a state flushed below
        // 1e-30 cannot decay into the double denormals within a block, and a
        // flush per section would sit on every section's feedback path.
        auto write = [out](int i, double y) { out[i] = static_cast<float>(y); };
        if (!eq::runGainFreeCascade(cascade_, sections_, in, n, 1.0, write)) {
            std::array<BiquadDF1, 4> s = sections_;
            const std::array<BiquadCoeffs, 4> k = coeffs_;
            for (int i = 0; i < n; ++i) {
                double y = in[i];
                for (int j = 0; j < 4; ++j) y = eq::stepFeedbackLast(s[j], k[j], y);
                write(i, y);
            }
            sections_ = s;
        }
        flushDenormals(out, n);
        for (auto& section : sections_) eq::settle(section);
    }

private:
    void recompute() {
        const double top = fs_ / 2.0 - 100.0;
        const double lfHz = std::min(kLfFreqs[lfFreqIdx_], top);
        coeffs_[0] = eq::slopeOneLowShelf(lfHz, fs_, lfBoostDb_);
        coeffs_[1] = eq::slopeOneLowShelf(lfHz, fs_, -lfAttenDb_);
        coeffs_[2] = eq::peaking(std::min(kHfBFreqs[hfBoostFreqIdx_], top), fs_, 4.0 - 3.5 * hfBandwidth_, hfBoostDb_);
        coeffs_[3] = eq::slopeOneHighShelf(std::min(kHfAFreqs[hfAttenFreqIdx_], top), fs_, -hfAttenDb_);
        cascade_ = eq::GainFreeCascade<4>(coeffs_);
    }

    const double fs_;
    // parameters
    int lfFreqIdx_ = 1;
    double lfBoostDb_ = 0.0, lfAttenDb_ = 0.0;
    int hfBoostFreqIdx_ = 4;
    double hfBoostDb_ = 0.0, hfBandwidth_ = 0.5;
    int hfAttenFreqIdx_ = 1;
    double hfAttenDb_ = 0.0;
    // coefficients and state: low boost, low cut, high boost, high cut
    std::array<BiquadCoeffs, 4> coeffs_{};
    eq::GainFreeCascade<4> cascade_{coeffs_};  // the same sections with their b0 taken out
    std::array<BiquadDF1, 4> sections_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_pultecEQ(Registry& r) { registerOp<kelm::ops::PultecEQOp_Rt>(r, "pultecEQ"); }
}  // namespace tshost
