// Light tape colour in single precision: the closed-form tape curve, a
// head-bump peak (cookbook peaking section) and a high-frequency one-pole.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/tape_curve.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Each sample runs through the curve, the bump filter and the one-pole, and trim scales the result
// last, so trim never alters what the filters hold. Coefficients are designed in the constructor
// and in setParam rather than in process, and nothing glides, so a new value applies in full from
// the next sample processed. reset clears the filter states and leaves parameters and coefficients
// in place.
class TapeSimOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit TapeSimOp_Rt(double sampleRate) : fs_(static_cast<float>(sampleRate)) {
        designBump();
        setHf(16000.0f);
    }

    void setParam(const char* name, double value) {
        float v = static_cast<float>(value);
        // The test follows the narrowing, so a double too large for a float is refused along with
        // NaN, and a null name never reaches strcmp.
        if (!name || !std::isfinite(v)) return;
        if (std::strcmp(name, "drive") == 0) {
            drive_ = std::clamp(v, 0.0f, 20.0f);
        } else if (std::strcmp(name, "bumpHz") == 0) {
            bumpHz_ = std::clamp(v, 10.0f, 0.49f * fs_);
            designBump();
        } else if (std::strcmp(name, "bumpDb") == 0) {
            bumpDb_ = std::clamp(v, -12.0f, 12.0f);
            designBump();
        } else if (std::strcmp(name, "bumpQ") == 0) {
            bumpQ_ = std::clamp(v, 0.1f, 10.0f);
            designBump();
        } else if (std::strcmp(name, "hfHz") == 0) {
            setHf(std::clamp(v, 200.0f, 0.49f * fs_));
        } else if (std::strcmp(name, "trim") == 0) {
            trim_ = std::clamp(v, 0.0f, 4.0f);
        }
    }

    void reset() {
        bump_.reset();
        hf_ = 0.0f;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        float z = hf_;
        for (int i = 0; i < n; ++i) {
            float s = sat::tapeCurve(0.686306f * drive_ * dsp::inputAt(in, i));
            z += (bump_.step(bumpCoeffs_, s) - z) * hfCoeff_;
            out[i] = dsp::flushDenormal(z * trim_);
        }
        hf_ = dsp::flushDenormal(z);
        bump_.s1 = dsp::flushDenormal(bump_.s1);
        bump_.s2 = dsp::flushDenormal(bump_.s2);
        // Both filters feed back on themselves, so a NaN or infinity left in their state would
        // carry into the next block.
        if (!bump_.finite() || !std::isfinite(hf_)) reset();
    }

private:
    void designBump() {
        bumpCoeffs_ = dsp::cookbookPeaking(static_cast<float>(dsp::kTwoPi) * bumpHz_ / fs_, bumpQ_, bumpDb_);
    }
    // No smoothing once the cutoff reaches Nyquist.
    void setHf(float hz) {
        // 16 kHz at a 48 kHz rate gives 1 - exp(-2.094), about 0.877. setParam caps its cutoff at
        // 0.49 of the rate, so the first branch serves the constructor's fixed 16 kHz at rates of
        // 32 kHz and below.
        hfCoeff_ = hz >= fs_ / 2.0f ? 1.0f : 1.0f - std::exp(-static_cast<float>(dsp::kTwoPi) * hz / fs_);
    }

    const float fs_;
    float drive_ = 1.0f;
    float bumpHz_ = 60.0f;
    float bumpDb_ = 3.0f;
    float bumpQ_ = 1.0f;
    float trim_ = 1.0f;
    dsp::BasicBiquadCoeffs<float> bumpCoeffs_;
    float hfCoeff_ = 1.0f;
    dsp::BasicBiquadTDF2<float> bump_;
    float hf_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tapeSim(Registry& r) { registerOp<kelm::ops::TapeSimOp_Rt>(r, "tapeSim"); }
}  // namespace tshost
