// Sum of the Chebyshev polynomials T1..T5 of the input limited to +-1, each
// with its own glided weight: a full-scale sine through Tn alone comes out as
// its n-th harmonic. Even weights add their constant term (T2(0) = -1,
// T4(0) = +1), which the op keeps.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ChebyshevWSOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit ChebyshevWSOp_Rt(double sampleRate) : coeff_(dsp::onePoleCoeff(0.02, sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        // "g1" .. "g5": exactly three bytes.
        if (name[0] == 'g' && name[1] >= '1' && name[1] <= '5' && name[2] == '\0')
            weights_[static_cast<std::size_t>(name[1] - '1')].target = std::clamp(value, -2.0, 2.0);
        else if (std::strcmp(name, "level") == 0)
            level_.target = std::clamp(value, 0.0, 4.0);
    }

    void reset() {
        for (auto& w : weights_) w.snap();
        level_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const bool settled = level_.settled() &&
                             std::all_of(weights_.begin(), weights_.end(), [](const auto& w) { return w.settled(); });
        if (settled)
            run<false>(in, out, n);
        else
            run<true>(in, out, n);
    }

private:
    // Smooth: false when every control sits on its target (the smoothing would
    // add exactly nothing), so the loop carries no dependency from sample to sample.
    template <bool Smooth>
    void run(const float* in, float* out, int n) {
        auto w = weights_;
        auto level = level_;
        for (int i = 0; i < n; ++i) {
            if constexpr (Smooth) {
                for (auto& g : w) g.step(coeff_);
                level.step(coeff_);
            }
            const double g1 = w[0].value, g2 = w[1].value, g3 = w[2].value, g4 = w[3].value, g5 = w[4].value;
            double x = std::clamp(in[i], -1.0f, 1.0f);
            double q = x * x;
            double t2 = 2.0 * q - 1.0;
            double t3 = 4.0 * x * q - 3.0 * x;
            double t4 = 8.0 * q * q - 8.0 * q + 1.0;
            double t5 = 16.0 * x * q * q - 20.0 * x * q + 5.0 * x;
            out[i] = static_cast<float>(level.value * (((g1 * x + g2 * t2) + g3 * t3 + g4 * t4) + g5 * t5));
        }
        if constexpr (Smooth) {
            for (auto& g : w) g.settle();
            level.settle();
            weights_ = w;
            level_ = level;
        }
    }

    const double coeff_;
    std::array<sat::Smoothed<double>, 5> weights_{sat::Smoothed<double>{1.0}, sat::Smoothed<double>{0.0},
                                                  sat::Smoothed<double>{0.0}, sat::Smoothed<double>{0.0},
                                                  sat::Smoothed<double>{0.0}};
    sat::Smoothed<double> level_{1.0};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_chebyshevWS(Registry& r) { registerOp<kelm::ops::ChebyshevWSOp_Rt>(r, "chebyshevWS"); }
}  // namespace tshost
