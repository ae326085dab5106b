// Up to 32 sine partials at f, f(1 + s), f(1 + 2s), ... with amplitudes
// falling as r^k, summed in closed form (a few sines per sample whatever the
// count) and limited to the partials at or below one Hz under Nyquist.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class AdditiveOscBankOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"partials", tshost::WholeNumbers{1, 32}}}};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit AdditiveOscBankOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        const auto finiteOr = [](double v, double fallback) { return std::isfinite(v) ? v : fallback; };
        if (std::strcmp(name, "freq") == 0) {
            freq_ = tables::oscHz(value, sampleRate_);
        } else if (std::strcmp(name, "partials") == 0) {
            partials_ = static_cast<int>(dsp::floorToInt(finiteOr(value, 24.0) + 0.5, 1, 32, 24));
        } else if (std::strcmp(name, "rolloff") == 0) {
            rolloff_ = std::clamp(finiteOr(value, 0.85), 0.0, 1.0);
        } else if (std::strcmp(name, "spacing") == 0) {
            spacing_ = std::clamp(finiteOr(value, 1.0), 0.25, 4.0);
        } else if (std::strcmp(name, "amp") == 0) {
            amp_ = std::clamp(finiteOr(value, 1.0), 0.0, 4.0);
        }
    }

    void reset() {
        theta_ = 0.0;
        phi_ = 0.0;
    }

    // Sum over k = 0 .. n - 1 of r^k sin(theta + k phi), normalised by the sum of the weights.
    static double partialSum(double theta, double phi, double r, int n, double rPowN) {
        if (r <= 1e-12 || n == 1) return std::sin(theta);
        const double u = 1.0 + r * r - 2.0 * r * std::cos(phi);
        double y;
        if (std::fabs(u) < 1e-12) {
            y = 0.0;
            double weight = 1.0;
            for (int k = 0; k < n; ++k, weight *= r) y += weight * std::sin(theta + k * phi);
        } else {
            y = (std::sin(theta) - r * std::sin(theta - phi) - rPowN * std::sin(theta + n * phi) +
                 rPowN * r * std::sin(theta + (n - 1) * phi)) / u;
        }
        return y * (std::fabs(1.0 - r) < 1e-12 ? 1.0 / n : (1.0 - r) / (1.0 - rPowN));
    }

    void process(const float* freqMod, float* out, int n) {
        if (!out) return;
        const double top = 0.5 * sampleRate_ - 1.0;
        const double r = rolloff_;
        const double radPerHz = dsp::kTwoPi / sampleRate_;
        int lastCount = 0;
        double rPowN = 0.0;
        double theta = theta_, phi = phi_;
        for (int i = 0; i < n; ++i) {
            const double f = freqMod ? tables::oscHz(freq_ + freqMod[i], sampleRate_) : freq_;
            const int count = partialCount(f, top);
            if (count != lastCount) {
                lastCount = count;
                rPowN = std::pow(r, count);
            }
            out[i] = static_cast<float>(partialSum(theta, phi, r, count, rPowN) * amp_);
            theta = wrapBySteps(theta + f * radPerHz);
            phi = wrapBySteps(phi + f * spacing_ * radPerHz);
        }
        theta_ = tables::flushTiny(theta);
        phi_ = tables::flushTiny(phi);
    }

private:
    // Partials f (1 + k s) at or below the top, at most "partials".
    int partialCount(double f, double top) const {
        const int64_t fit = dsp::floorToInt((top / f - 1.0) / spacing_, 0, 64, 0);
        return static_cast<int>(std::min<int64_t>(fit + 1, partials_));
    }

    // A step is below 4 pi, so two corrections at most.
    static double wrapBySteps(double phase) {
        while (phase >= dsp::kTwoPi) phase -= dsp::kTwoPi;
        while (phase < 0.0) phase += dsp::kTwoPi;
        return phase;
    }

    const double sampleRate_;
    double freq_ = 220.0;
    int partials_ = 24;
    double rolloff_ = 0.85;
    double spacing_ = 1.0;
    double amp_ = 1.0;
    double theta_ = 0.0;
    double phi_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_additiveOscBank(Registry& r);
}
void tshost::ts_register_additiveOscBank(Registry& r) {
    registerOp<kelm::ops::AdditiveOscBankOp_Rt>(r, "additiveOscBank");
}
