// Integrated loudness with the gating of ITU-R BS.1770: 400 ms blocks every
// 100 ms, an absolute gate at -70 LUFS and a relative gate 10 LU below the
// mean of the blocks that passed it. The input is squared as given; a
// K-weighting node in front makes the reading LUFS.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/analysis/loudness_blocks.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class LoudnessGateOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"lufs"};

    static constexpr int kSubBlocksPerBlock = 4;
    // The relative gate: 10 LU below the mean power.
    static constexpr double kRelativeGate = 0.1;

    explicit LoudnessGateOp_Rt(double sampleRate)
        : ring_(dsp::subBlockLength(dsp::validRate(sampleRate)), kSubBlocksPerBlock) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "channelWeight") == 0) dsp::setIfFinite(weight_, value, 0.0, 2.0);
    }

    void reset() {
        ring_.reset();
        store_.clear();
        output_ = dsp::kSilentLufs;
    }

    void process(const float* in, float* out, int n) {
        dsp::measureSubBlocks(ring_, in, out, n, output_, [this](double s) { closeSubBlock(s); });
    }

    void closeSubBlock(double sumOfSquares) {
        if (!ring_.close(sumOfSquares)) return;
        const double z = ring_.windowMeanSquare();
        if (!dsp::passesAbsoluteGate(weight_, z) || !store_.append(z)) return;
        const double threshold = kRelativeGate * store_.mean();
        double total = 0.0;
        int passed = 0;
        for (const double* b = store_.begin(); b != store_.end(); ++b) {
            if (*b > threshold) {
                total += *b;
                ++passed;
            }
        }
        output_ = passed == 0 ? dsp::kSilentLufs
                              : dsp::loudnessLufs(std::max(weight_ * total / passed, dsp::kLoudnessFloorMeanSquare));
    }

private:
    double weight_ = 1.0;
    dsp::SubBlockRing ring_;
    dsp::GatedBlockStore store_;
    double output_ = dsp::kSilentLufs;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_loudnessGate(Registry& r) { registerOp<kelm::ops::LoudnessGateOp_Rt>(r, "loudnessGate"); }
}  // namespace tshost
