// Companding converter: the continuous mu-law (mu = 255) or A-law (A = 87.6)
// curve encodes the input, the code is quantised to `bits` and decoded again,
// so quiet passages keep finer steps than loud ones. Linear dry/wet (30 ms)
// and output gain (20 ms) glide.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Each sample passes through run: its magnitude, capped at 1, is encoded to a curve value, rounded
// to a signed integer step, decoded by the inverse curve and given its sign back. process picks
// the law once per block, so the curve is fixed at compile time inside the loop. The law and bit
// depth switch at once, while mix and output gain glide inside mixOut_ and are stepped for each
// sample that run handles.
class Companding8bitOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"mode", {0, 1}}, {"bits", tshost::WholeNumbers{4, 12}}}};

    enum class Law { Mu, A };

    explicit Companding8bitOp_Rt(double sampleRate)
        : mixCoeff_(dsp::onePoleCoeff(0.03, dsp::validRate(sampleRate))),
          outCoeff_(dsp::onePoleCoeff(0.02, dsp::validRate(sampleRate))) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "mode") == 0)
            law_ = value >= 0.5 ? Law::A : Law::Mu;
        else if (std::strcmp(name, "bits") == 0)
            bits_ = static_cast<int>(dsp::roundToInt(value, 4, 12, 8));
        else
            mixOut_.setParam(name, value);
    }

    void reset() {
        mixOut_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        // Without input the method returns before run, so the mix and gain glides hold their
        // place.
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        switch (law_) {
            case Law::Mu: run<Law::Mu>(in, out, n); break;
            case Law::A: run<Law::A>(in, out, n); break;
        }
    }

    // Encoded magnitude of a in 0 .. 1.
    template <Law L>
    static double encode(double a) {
        if constexpr (L == Law::Mu) return std::log1p(255.0 * a) / kLn256;
        // Towards zero the logarithm would head for minus infinity, so a straight segment takes
        // over below 1 / A. Both branches give 1 / (1 + ln A) at a = 1 / A, so the curve has no
        // step there.
        if (a < 1.0 / kA) return kA * a / kOnePlusLnA;
        return (1.0 + std::log(kA * a)) / kOnePlusLnA;
    }
    template <Law L>
    static double decode(double c) {
        if constexpr (L == Law::Mu) return (std::exp(c * kLn256) - 1.0) / 255.0;
        if (c < 1.0 / kOnePlusLnA) return c * kOnePlusLnA / kA;
        return std::exp(c * kOnePlusLnA - 1.0) / kA;
    }

private:
    static constexpr double kA = 87.6;
    static constexpr double kLn256 = 5.545177444479562;
    static constexpr double kOnePlusLnA = 1.0 + 4.472780997942346;  // 1 + ln 87.6

    template <Law L>
    void run(const float* in, float* out, int n) {
        const double e = std::ldexp(1.0, bits_ - 1);
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double c = std::copysign(encode<L>(std::min(std::fabs(x), 1.0)), x);
            // The codes are those of a signed integer, with one step fewer on the positive side.
            // At 8 bits e is 128: an input of -1 gives k = -128 and decodes to -1, while +1 is
            // held at 127 and decodes under mu-law to about 0.957.
            double k = std::clamp(std::round(std::clamp(c, -1.0, 1.0) * e), -e, e - 1.0);
            double d = std::copysign(decode<L>(std::fabs(k / e)), k);
            // Rounding a small negative code gives negative zero, whose sign copysign would carry
            // into d.
            if (k == 0.0) d = 0.0;
            double mix = mixOut_.mix.step(mixCoeff_);
            double gain = mixOut_.output.step(outCoeff_);
            double y = (d * mix + x * (1.0 - mix)) * gain;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
    }

    const double mixCoeff_, outCoeff_;
    // parameters
    Law law_ = Law::Mu;
    int bits_ = 8;
    sat::MixAndOutput mixOut_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_companding8bit(Registry& r) { registerOp<kelm::ops::Companding8bitOp_Rt>(r, "companding8bit"); }
}  // namespace tshost
