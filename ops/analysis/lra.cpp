// Loudness range in LU: 3 s windows every 100 ms, the absolute gate at -70
// LUFS, a relative gate 20 LU below the mean, and the spread between the 10th
// and the 95th percentile of the gated window loudnesses (nearest rank, no
// interpolation).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/analysis/loudness_blocks.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class LraOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"lra"};

    static constexpr int kSubBlocksPerWindow = 30;
    // The relative gate: 20 LU below the mean power.
    static constexpr double kRelativeGate = 0.01;
    static constexpr double kLowPercentile = 0.1, kHighPercentile = 0.95;

    explicit LraOp_Rt(double sampleRate)
        : ring_(dsp::subBlockLength(dsp::validRate(sampleRate)), kSubBlocksPerWindow),
          scratch_(dsp::kLoudnessStoreCapacity, 0.0) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "channelWeight") == 0) dsp::setIfFinite(weight_, value, 0.0, 2.0);
    }

    void reset() {
        ring_.reset();
        store_.clear();
        output_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        dsp::measureSubBlocks(ring_, in, out, n, output_, [this](double s) { closeSubBlock(s); });
    }

    void closeSubBlock(double sumOfSquares) {
        if (!ring_.close(sumOfSquares)) return;
        const double z = ring_.windowMeanSquare();
        if (!dsp::passesAbsoluteGate(weight_, z) || !store_.append(z)) return;
        recomputeLRA();
    }

    // The two ranks are found by selection (the high rank first, then the low
    // one below it), which gives what a full sort would.
    void recomputeLRA() {
        const double threshold = kRelativeGate * store_.mean();
        int k = 0;
        for (const double* w = store_.begin(); w != store_.end(); ++w)
            if (*w > threshold) scratch_[static_cast<std::size_t>(k++)] = dsp::loudnessLufs(weight_ * *w);
        if (k == 0) {
            output_ = 0.0;
            return;
        }
        const int j = k - 1;
        const auto lo = static_cast<std::ptrdiff_t>(dsp::roundToInt(kLowPercentile * j, 0, j, 0));
        const auto hi = static_cast<std::ptrdiff_t>(dsp::roundToInt(kHighPercentile * j, 0, j, 0));
        const auto first = scratch_.begin(), last = scratch_.begin() + k;
        std::nth_element(first, first + hi, last);
        std::nth_element(first, first + lo, first + hi);
        output_ = first[hi] - first[lo];
    }

private:
    double weight_ = 1.0;
    dsp::SubBlockRing ring_;
    dsp::GatedBlockStore store_;
    std::vector<double> scratch_;
    double output_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lra(Registry& r) { registerOp<kelm::ops::LraOp_Rt>(r, "lra"); }
}  // namespace tshost
