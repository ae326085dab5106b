// Phase correlation of a left and a right signal, -1..1: the smoothed l·r over
// the square root of the smoothed powers, each smoothed over "timeMs".

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/analysis/meter_ballistics.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Keeps three running averages, of l², r² and l·r, that share one pole, so the ratio formed from
// them for each sample is independent of overall level. The parameter path only replaces the pole;
// process carries the averages from block to block, and reset zeroes them.
class CorrelationOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::SplitPorts;
    static constexpr tshost::PortNames<2> kInputs{"l", "r"};
    static constexpr tshost::PortNames<1> kOutputs{"corr"};

    // Smoothed powers whose product lies below this read as silence.
    static constexpr double kSilentProduct = 1e-20;

    explicit CorrelationOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { setTime(300.0); }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "timeMs") == 0 && std::isfinite(value)) setTime(value);
    }

    void reset() { left_ = right_ = cross_ = 0.0; }

    void process(const float* l, const float* r, float* out, int n) {
        // Without an output the averages stay frozen rather than decaying.
        if (!out) return;
        const double a = pole_, b = 1.0 - pole_;
        double sl = left_, sr = right_, slr = cross_;
        if (!l || !r) {
            // With either input missing the averages fade as they would on silence. All three
            // shrink by the same factor, so their ratio would hold its old value; zeros are
            // written instead.
            for (int i = 0; i < n; ++i) {
                sl = dsp::flushDenormal(a * sl);
                sr = dsp::flushDenormal(a * sr);
                slr = dsp::flushDenormal(a * slr);
            }
            std::fill_n(out, std::max(n, 0), 0.0f);
        } else {
            for (int i = 0; i < n; ++i) {
                const double x = l[i], y = r[i];
                sl = dsp::smoothPower(sl, x * x, a, b);
                sr = dsp::smoothPower(sr, y * y, a, b);
                slr = dsp::smoothPower(slr, x * y, a, b);
                const double product = sl * sr;
                // The threshold also keeps the division away from zero: powers of 1e-11 each give
                // 1e-22 and read 0. The clamp catches rounding just past ±1.
                out[i] = product < kSilentProduct ? 0.0f
                                                  : static_cast<float>(std::clamp(slr / std::sqrt(product), -1.0, 1.0));
            }
        }
        // A NaN or infinity would otherwise feed back through the averages into every later block.
        dsp::clearIfNotFinite(sl, sr, slr);
        left_ = sl;
        right_ = sr;
        cross_ = slr;
    }

private:
    void setTime(double ms) { pole_ = dsp::windowPole(std::clamp(ms, 1.0, 10000.0), sampleRate_); }

    const double sampleRate_;
    double pole_ = 0.0;
    double left_ = 0.0, right_ = 0.0, cross_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_correlation(Registry& r) { registerOp<kelm::ops::CorrelationOp_Rt>(r, "correlation"); }
}  // namespace tshost
