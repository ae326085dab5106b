#pragma once
// Levinson-Durbin recursion of the LPC ops (autocorrelation method).

#include <algorithm>

namespace kelm::dsp {

inline constexpr double kMaxReflection = 0.999;

struct LevinsonResult {
    int ordersDone;  // orders completed; below the requested order when the error stopped being positive
    double error;    // prediction error power after the last completed order
};

// Solves for the predictor a[0..order] (a[0] = 1; residual e = x + sum a[k] x[n-k])
// from R[0..order]. Reflection coefficients are clamped to +-0.999, which keeps
// the synthesis filter stable; reflection[1..] receives them. scratch holds
// order + 1 values. Stops when the error falls to 0 or below, keeping the
// coefficients of the orders completed so far.
inline LevinsonResult levinsonDurbin(const double* R, int order, double* a, double* reflection, double* scratch) {
    std::fill_n(a, order + 1, 0.0);
    a[0] = 1.0;
    double err = R[0];
    for (int i = 1; i <= order; ++i) {
        double acc = R[i];
        for (int j = 1; j < i; ++j) acc += a[j] * R[i - j];
        const double k = std::clamp(-acc / err, -kMaxReflection, kMaxReflection);
        std::copy_n(a, i, scratch);
        for (int j = 1; j < i; ++j) a[j] = scratch[j] + k * scratch[i - j];
        a[i] = k;
        if (reflection) reflection[i] = k;
        err *= 1.0 - k * k;
        if (err <= 0.0) return {i, err};
    }
    return {order, err};
}

}  // namespace kelm::dsp
