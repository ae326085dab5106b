// Vowel filter: one 10th-order all-pole section whose coefficient set is
// interpolated between five fixed vowel sets. The sets are fixed numbers, not
// scaled by the sample rate: the formants sit where they put them at any rate.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class FormantOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kOrder = 10;
    static constexpr int kVowels = 5;
    // Per vowel: the input gain c0, then c1 .. c10 weighting the ten previous outputs.
    static constexpr double COEFFS[kVowels][kOrder + 1] = {
        {8.11044e-06, 8.943665402, -36.83889529, 92.01697887, -154.337906, 181.6233289, -151.8651235, 89.09614114,
         -35.10298511, 8.388101016, -0.923313471},
        {4.36215e-06, 8.90438318, -36.55179099, 91.05750846, -152.422234, 179.1170248, -149.6496211, 87.78352223,
         -34.60687431, 8.282228154, -0.914150747},
        {3.33819e-06, 8.893102966, -36.49532826, 90.96543286, -152.4545478, 179.4835618, -150.315433, 88.43409371,
         -34.98612086, 8.407803364, -0.932568035},
        {1.13572e-06, 8.994734087, -37.2084849, 93.22900521, -156.6929844, 184.596544, -154.3755513, 90.49663749,
         -35.58964535, 8.478996281, -0.929252233},
        {4.09431e-07, 8.997322763, -37.20218544, 93.11385476, -156.2530937, 183.7080141, -153.2631681, 89.59539726,
         -35.12454591, 8.338655623, -0.910251753},
    };

    explicit FormantOp_Rt(double /*sampleRate: the vowel sets do not depend on it*/) { setVowel(0.0); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value) || std::strcmp(name, "vowel") != 0) return;
        value = std::clamp(value, 0.0, kVowels - 1.0);
        if (value != vowel_) setVowel(value);
    }

    void reset() { history_.fill(0.0); }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        // history_[k] holds y[n-1-k]
        std::array<double, kOrder> y = history_;
        const double* c = coeffs_.data();
        for (int i = 0; i < n; ++i) {
            double acc = c[0] * inputAt(in, i);
            for (int k = 0; k < kOrder; ++k) acc += c[k + 1] * y[k];
            acc = flushDenormal(acc);
            for (int k = kOrder - 1; k > 0; --k) y[k] = y[k - 1];
            y[0] = acc;
            out[i] = static_cast<float>(acc);
        }
        const bool finite = std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); });
        history_ = finite && allFinite(out, n) ? y : std::array<double, kOrder>{};
    }

private:
    // Linear interpolation between the rows floor(v) and floor(v) + 1.
    void setVowel(double v) {
        vowel_ = v;
        const int i = static_cast<int>(floorToInt(v, 0, kVowels - 1, 0));
        const int i2 = std::min(i + 1, kVowels - 1);
        const double t = v - i;
        for (int k = 0; k <= kOrder; ++k) coeffs_[k] = (1.0 - t) * COEFFS[i][k] + t * COEFFS[i2][k];
    }

    // parameters and coefficients
    double vowel_ = 0.0;
    std::array<double, kOrder + 1> coeffs_{};
    // state
    std::array<double, kOrder> history_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_formant(Registry& r) { registerOp<kelm::ops::FormantOp_Rt>(r, "formant"); }
}  // namespace tshost
