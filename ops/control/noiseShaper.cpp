// Word-length reduction with triangular dither and psychoacoustically weighted
// error feedback. The noise transfer function is 1 - (c1 z^-1 + ... + cN z^-N);
// the 3- and 9-coefficient F-weighted, the modified-E-weighted and the
// improved-E-weighted tables are the published psychoacoustically optimal
// error-feedback filters.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "ops/control/requantise.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class NoiseShaperOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<4> kSelectorParams{
        {{"order", {2, 3, 5, 9}}, {"weighting", {1, 2, 3}}, kBitsSelector, dsp::kSeedSelector}};

    static constexpr int kMaxTaps = 9;
    // Coefficient k applies to the error k samples back.
    static constexpr std::array<double, 2> kSimple2 = {1.0, -0.5};
    static constexpr std::array<double, 3> kF3 = {1.623, -0.982, 0.109};
    static constexpr std::array<double, 5> kIE5 = {2.033, -2.165, 1.959, -1.59, 0.6149};
    static constexpr std::array<double, 9> kME9 = {1.662,  -1.263,  0.4827,   -0.2913, 0.1268,
                                                   -0.1124, 0.03252, -0.01265, -0.03524};
    static constexpr std::array<double, 9> kIE9 = {2.847, -4.685, 6.214, -7.184, 6.639,
                                                   -5.032, 3.263, -1.632, 0.4191};
    static constexpr std::array<double, 9> kF9 = {2.412, -3.37, 3.937, -4.174, 3.353,
                                                  -2.205, 1.281, -0.569, 0.0847};

    explicit NoiseShaperOp_Rt(double /*sampleRate*/) { chooseFilter(); }

    void setParam(const char* name, double value) {
        if (params_.set(name, value, rng_)) return;
        if (std::strcmp(name, "order") == 0 || std::strcmp(name, "weighting") == 0) {
            // Not finite: order 2 or less, weighting F.
            const int v = std::isfinite(value)
                              ? static_cast<int>(dsp::truncToInt(value, dsp::kIntMin, dsp::kIntMax, 0))
                              : 0;
            int& stored = name[0] == 'o' ? order_ : weighting_;
            if (v == stored) return;
            stored = v;
            chooseFilter();
        }
    }

    void reset() {
        errHist_.fill(0.0);
        rng_.state = static_cast<uint32_t>(params_.seed);
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        switch (taps_) {
            case 2: run<2>(in, out, n); break;
            case 3: run<3>(in, out, n); break;
            case 5: run<5>(in, out, n); break;
            default: run<9>(in, out, n); break;
        }
    }

private:
    void chooseFilter() {
        if (order_ <= 2) use(kSimple2);
        else if (order_ == 3) use(kF3);
        else if (order_ <= 5) use(kIE5);
        else if (weighting_ == 2) use(kME9);
        else if (weighting_ == 3) use(kIE9);
        else use(kF9);
    }

    // One kernel per filter length, so the feedback sum unrolls.
    template <int Taps>
    void run(const float* in, float* out, int n) {
        const double lsb = params_.lsb, fullScale = params_.fullScale;
        const double* c = coeffs_;
        std::array<double, kMaxTaps> e = errHist_;  // e[k]: error k + 1 samples back
        dsp::LcgRng rng = rng_;
        for (int i = 0; i < n; ++i) {
            // A sample that is not finite is taken as silence (the dither of silence plays).
            double x = in ? in[i] : 0.0;
            if (!std::isfinite(x)) x = 0.0;
            double v = x;
            for (int k = 0; k < Taps; ++k) v -= lsb * (c[k] * e[static_cast<std::size_t>(k)]);
            const double t = triangularDither(rng);
            const double y = saturateToInt64(std::round((t * lsb + v) * fullScale)) * lsb;
            out[i] = static_cast<float>(y);
            const double err = (y - v) / lsb;
            for (int k = kMaxTaps - 1; k > 0; --k) e[static_cast<std::size_t>(k)] = e[static_cast<std::size_t>(k - 1)];
            e[0] = std::isfinite(err) ? dsp::flushDenormal(err) : 0.0;
        }
        errHist_ = e;
        rng_ = rng;
    }

    template <std::size_t N>
    void use(const std::array<double, N>& table) {
        coeffs_ = table.data();
        taps_ = static_cast<int>(N);
    }

    // parameters and the step size
    RequantiseParams params_;
    int order_ = 9;
    int weighting_ = 1;
    // coefficients
    const double* coeffs_ = kF9.data();
    int taps_ = 9;
    // state: errors in steps, newest first (all nine kept, so a longer filter
    // chosen later starts from the most recent ones)
    std::array<double, kMaxTaps> errHist_{};
    dsp::LcgRng rng_{1};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_noiseShaper(Registry& r) { registerOp<kelm::ops::NoiseShaperOp_Rt>(r, "noiseShaper"); }
}  // namespace tshost
