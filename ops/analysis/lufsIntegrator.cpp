// Momentary loudness in LUFS over a sliding 400 ms window, updated every
// sample. The running sum adds the float-rounded square it stores and subtracts
// that same value when it leaves, and is rebuilt from the ring once per window,
// so hours of loud play leave no residue: silence reads -120.691 again. A
// non-finite square leaves the window at the end of its block.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/analysis/loudness_blocks.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class LufsIntegratorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"lufs"};

    static constexpr int kMaxWindow = 576008;

    explicit LufsIntegratorOp_Rt(double sampleRate)
        : window_(static_cast<int>(dsp::roundToInt(0.4 * dsp::validRate(sampleRate), 1, kMaxWindow, 19200))),
          squares_(static_cast<std::size_t>(window_), 0.0f) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "channelWeight") == 0) dsp::setIfFinite(weight_, value, 0.0, 2.0);
    }

    void reset() {
        std::fill(squares_.begin(), squares_.end(), 0.0f);
        position_ = 0;
        filled_ = 0;
        sum_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            const double x = in ? in[i] : 0.0;
            const float square = static_cast<float>(x * x);
            float& slot = squares_[static_cast<std::size_t>(position_)];
            sum_ += static_cast<double>(square) - static_cast<double>(slot);
            slot = square;
            if (filled_ < window_) ++filled_;
            if (++position_ == window_) {
                position_ = 0;
                rebuildSum();
            }
            const double meanSquare = std::max(sum_, 0.0) * weight_ / std::max(filled_, 1);
            out[i] = static_cast<float>(dsp::loudnessLufs(std::max(meanSquare, dsp::kLoudnessFloorMeanSquare)));
        }
        // A non-finite square would hold the sum until the window is rebuilt
        // after it leaves, up to two windows (0.8 s) on: it is read as silence.
        if (!std::isfinite(sum_)) dropNonFiniteSquares();
    }

private:
    void dropNonFiniteSquares() {
        for (float& square : squares_)
            if (!std::isfinite(square)) square = 0.0f;
        rebuildSum();
    }

    // The exact sum of the window, replacing the running one.
    void rebuildSum() {
        double total = 0.0;
        for (float s : squares_) total += s;
        sum_ = total;
    }

    const int window_;
    std::vector<float> squares_;
    double weight_ = 1.0;
    int position_ = 0;
    int filled_ = 0;
    double sum_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lufsIntegrator(Registry& r) { registerOp<kelm::ops::LufsIntegratorOp_Rt>(r, "lufsIntegrator"); }
}  // namespace tshost
