// MS-20-style low-pass: a trapezoidal state-variable loop whose resonance path
// saturates as e tanh(drive ic2 / e), with the diode scale e of three
// characteristics. The output is the low-pass inverted, as in the circuit.
//
// The loop's coefficients solve the low-pass's return within the sample at a
// gain of 1, while the path returns drive times the integrator's state at
// rest: drive - 1 of it comes back a sample late. At rest the loop then decays
// only while r = g (drive - 1) / k < 1, a line a high cutoff crosses at low
// rates first (g = tan(pi fc / fs)); past it the loop rings on by itself.
// Past the line the path's drive is held where r is 1 / r instead, mirrored
// under the line: the farther past it a setting lies, the faster it decays,
// and the line is met from both sides alike. Under the line the loop is the
// plain one. The saturation only lowers the path's slope, so a loop that
// decays at rest decays at every level.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class Ms20FilterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cutoffMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"diodeType", {0, 1, 2}}}};

    // Saturation scale e of diode types 0, 1 and 2.
    static constexpr double kDiodeScale[3] = {2.0, 1.8, 2.2};

    explicit Ms20FilterOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "cutoff") == 0) {
            setIfFinite(cutoffHz_, value, 20.0, 20000.0);
        } else if (std::strcmp(name, "resonance") == 0) {
            setIfFinite(resonance_, value, 0.0, 1.0);
        } else if (std::strcmp(name, "drive") == 0) {
            setIfFinite(drive_, value, 0.0, 4.0);
        } else if (std::strcmp(name, "diodeType") == 0 && std::isfinite(value)) {
            diodeType_ = static_cast<int>(std::clamp<int64_t>(truncToInt(value, kIntMin, kIntMax, 0), 0, 2));
        }
    }

    void reset() { ic1_ = ic2_ = 0.0; }

    void process(const float* in, const float* cutoffMod, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double k = 2.0 - 1.99 * resonance_, e = kDiodeScale[diodeType_];
        double g = limitedTptGain(cutoffHz_, sampleRateHz_);
        TptSvfCoeffs c = TptSvfCoeffs::design(g, k);
        double drive = driveUnderTheLine(drive_, g, k);
        double ic1 = ic1_, ic2 = ic2_;
        for (int i = 0; i < n; ++i) {
            if (cutoffMod) {
                g = limitedTptGain(cutoffHz_ * std::exp2(modulationAt(cutoffMod, i)), sampleRateHz_);
                c = TptSvfCoeffs::design(g, k);
                drive = driveUnderTheLine(drive_, g, k);
            }
            const double u = e * std::tanh(drive * ic2 / e);
            const double bp = c.a1 * ic1 + c.a2 * (in[i] - u);
            const double lp = ic2 + g * bp;
            ic1 = flushDenormal(2.0 * bp - ic1);
            ic2 = flushDenormal(2.0 * lp - ic2);
            out[i] = static_cast<float>(-lp);
        }
        const bool finite = std::isfinite(ic1) && std::isfinite(ic2);
        ic1_ = finite ? ic1 : 0.0;
        ic2_ = finite ? ic2 : 0.0;
    }

private:
    // The path's drive, mirrored under the line g (drive - 1) = k where it
    // reaches it (see the top of the file).
    static double driveUnderTheLine(double drive, double g, double k) {
        const double past = g * (drive - 1.0);
        return past < k ? drive : 1.0 + k * k / (g * past);
    }

    const double sampleRateHz_;
    // parameters, stored clamped
    double cutoffHz_ = 1000.0;
    double resonance_ = 0.5;
    double drive_ = 1.0;
    int diodeType_ = 0;
    // state
    double ic1_ = 0.0, ic2_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ms20Filter(Registry& r) { registerOp<kelm::ops::Ms20FilterOp_Rt>(r, "ms20Filter"); }
}  // namespace tshost
