// Linear multimode state-variable filter (low-pass, high-pass, band-pass of
// gain Q at fc, notch), trapezoidal in the zero-delay form; "cutoffMod" adds
// octaves per sample. The integrator memories follow each change of g (see
// tpt_svf_memories.h), so a cutoff that steps down from near fs/2 does not
// burst.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/filters/tpt_svf_memories.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class SvfOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cutoffMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1, 2, 3}}}};

    enum class Mode { Lowpass, Highpass, Bandpass, Notch };

    explicit SvfOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) { recompute(); }

    // Non-finite values are ignored (a NaN would leave the coefficients NaN).
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "cutoff") == 0) {
            cutoffHz_ = value;
            recompute();
        } else if (std::strcmp(name, "q") == 0) {
            q_ = value;
            recompute();
        } else if (std::strcmp(name, "mode") == 0) {
            const int64_t m = truncToInt(value, kIntMin, kIntMax, 0);
            if (m >= 0 && m <= 3) mode_ = static_cast<Mode>(m);
        }
    }

    void reset() { memories_.reset(); }

    void process(const float* in, const float* cutoffMod, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        switch (mode_) {
            case Mode::Lowpass: run<Mode::Lowpass>(in, cutoffMod, out, n); break;
            case Mode::Highpass: run<Mode::Highpass>(in, cutoffMod, out, n); break;
            case Mode::Bandpass: run<Mode::Bandpass>(in, cutoffMod, out, n); break;
            case Mode::Notch: run<Mode::Notch>(in, cutoffMod, out, n); break;
        }
        if (!memories_.finite()) memories_.reset();
    }

private:
    template <Mode M>
    static double select(const TptSvfOutputs& o, double x, double k) {
        switch (M) {
            case Mode::Lowpass: return o.lp;
            case Mode::Highpass: return o.hp;
            case Mode::Bandpass: return o.bp;
            case Mode::Notch: return x - k * o.bp;
        }
        return 0.0;
    }

    template <Mode M>
    void run(const float* in, const float* cutoffMod, float* out, int n) {
        // One trapezoidal step from the memories ic1, ic2 (the shared step;
        // its own update of them goes unused).
        auto step = [&](double ic1, double ic2, const TptSvfCoeffs& c, double, int i) {
            TptSvf s{ic1, ic2};
            const double x = in[i];
            const TptSvfOutputs o = s.step(c, x);
            out[i] = static_cast<float>(select<M>(o, x, c.k));
            return o;
        };
        TptSvfMemories m = memories_;
        if (cutoffMod) {
            const double k = coeffs_.k, cutoff = cutoffHz_, maxHz = sampleRateHz_ / 2.0 - 100.0;
            auto gainAt = [&](int i) {
                return tptGain(std::min(maxHz, std::max(20.0, cutoff * std::exp2(modulationAt(cutoffMod, i)))),
                               sampleRateHz_);
            };
            m.runModulated(k, n, gainAt, step);
        } else {
            m.run(gain_, coeffs_, n, step);
        }
        memories_ = m;
    }

    void recompute() {
        const double fc = std::min(sampleRateHz_ / 2.0 - 100.0, std::max(cutoffHz_, 20.0));
        const double q = std::clamp(q_, 0.05, 50.0);
        gain_ = tptGain(fc, sampleRateHz_);
        coeffs_ = TptSvfCoeffs::design(gain_, 1.0 / q);
    }

    const double sampleRateHz_;
    // parameters (stored as set; the design limits them)
    double cutoffHz_ = 1000.0;
    double q_ = 0.707;
    Mode mode_ = Mode::Lowpass;
    // coefficients
    double gain_ = 0.0;  // g of the unmodulated design
    TptSvfCoeffs coeffs_;
    // state
    TptSvfMemories memories_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_svf(Registry& r) { registerOp<kelm::ops::SvfOp_Rt>(r, "svf"); }
}  // namespace tshost
