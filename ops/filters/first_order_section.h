#pragma once
// The block loop shared by the one-coefficient first-order ops (allpass,
// dcBlock): a direct-form-I section y = step(x, x1, y1) in double precision,
// outputs flushed of denormals, the state cleared at the end of a block that
// left it non-finite.

#include <algorithm>
#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::ops {

struct FirstOrderSection {
    double x1 = 0.0, y1 = 0.0;

    void reset() { x1 = y1 = 0.0; }

    // `step(x, x1, y1)` returns the next output before the denormal flush.
    template <class Step>
    void process(const float* in, float* out, int n, Step step) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        double xPrev = x1, yPrev = y1;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double y = dsp::flushDenormal(step(x, xPrev, yPrev));
            xPrev = x;
            yPrev = y;
            out[i] = static_cast<float>(y);
        }
        const bool finite = std::isfinite(xPrev) && std::isfinite(yPrev);
        x1 = finite ? xPrev : 0.0;
        y1 = finite ? yPrev : 0.0;
    }
};

}  // namespace kelm::ops
