// Single-precision cookbook high-pass of one or two cascaded sections for
// detector and sidechain paths. Section 2 keeps its state while one section
// runs and resumes from it when the order returns to 2.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class SidechainHPFOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit SidechainHPFOp_Rt(double sampleRate) : sampleRateHz_(static_cast<float>(sampleRate)) { recompute(); }

    // Values are read as floats first; one that is not finite as a float is ignored.
    void setParam(const char* name, double value) {
        if (!name) return;
        const float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "cutoff") == 0)
            cutoffHz_ = v;
        else if (std::strcmp(name, "q") == 0)
            q_ = v;
        else if (std::strcmp(name, "order") == 0)
            twoSections_ = truncToInt(v, kIntMin, kIntMax, 0) == 2;
        else
            return;
        recompute();
    }

    void reset() {
        first_.reset();
        second_.reset();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const BasicBiquadCoeffs<float> k = coeffs_;
        BasicBiquadDF1<float> s1 = first_;
        if (twoSections_) {
            BasicBiquadDF1<float> s2 = second_;
            for (int i = 0; i < n; ++i) out[i] = s2.stepFlushed(k, s1.stepFlushed(k, in[i]));
            second_ = s2.finite() ? s2 : BasicBiquadDF1<float>{};
        } else {
            for (int i = 0; i < n; ++i) out[i] = s1.stepFlushed(k, in[i]);
        }
        first_ = s1.finite() ? s1 : BasicBiquadDF1<float>{};
    }

private:
    void recompute() {
        float fc = std::max(cutoffHz_, 10.0f);
        if (sampleRateHz_ / 2.0f - 100.0f < fc) fc = sampleRateHz_ / 2.0f - 100.0f;
        const float w0 = static_cast<float>(kTwoPi) * fc / sampleRateHz_;
        // Q above 40 designs as 40 (alpha = sin w0 / 80).
        const float q = std::min(std::max(q_, 0.001f), 40.0f);
        const BasicBiquadCoeffs<float> c = cookbookHighpass(w0, q);
        if (c.finite()) coeffs_ = c;
    }

    const float sampleRateHz_;
    // parameters
    float cutoffHz_ = 100.0f;
    float q_ = 0.707f;
    bool twoSections_ = false;
    // coefficients, shared by both sections
    BasicBiquadCoeffs<float> coeffs_;
    // state
    BasicBiquadDF1<float> first_, second_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_sidechainHPF(Registry& r) { registerOp<kelm::ops::SidechainHPFOp_Rt>(r, "sidechainHPF"); }
}  // namespace tshost
