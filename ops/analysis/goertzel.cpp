// Magnitude of one frequency by the Goertzel recursion over consecutive
// unwindowed blocks of N samples, as an amplitude held until the next block
// ends: a sinusoid with a whole number of cycles per block reads its amplitude.
// A new frequency takes effect when the next block starts: the power formula
// holds only for a state the same coefficient built, and a block begun at
// 1 Hz and ended at fs/2 reads noise forty times too loud. Unlike a new
// length, which restarts the block, this keeps the readings coming while a
// host sweeps the frequency block by block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class GoertzelOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"mag"};

    static constexpr int kMinBlock = 16, kMaxBlock = 8192;
    static constexpr tshost::SelectorParams<1> kSelectorParams{
        {{"blockN", tshost::WholeNumbers{kMinBlock, kMaxBlock}}}};

    explicit GoertzelOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        recompute();
        restartBlock();
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0) {
            freq_ = std::clamp(value, 1.0, std::max(1.0, 0.5 * sampleRate_));
            recompute();
            if (count_ == 0) coeff_ = nextCoeff_;
        } else if (std::strcmp(name, "blockN") == 0) {
            blockLength_ = static_cast<int>(dsp::roundToInt(value, kMinBlock, kMaxBlock, blockLength_));
            recompute();
            restartBlock();
        }
    }

    void reset() {
        restartBlock();
        magnitude_ = 0.0;
    }

    int latency() const { return blockLength_; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            double s = coeff_ * s1_ + (in ? in[i] : 0.0) - s2_;
            if (++count_ == blockLength_) {
                const double power = s * s + s1_ * s1_ - coeff_ * s * s1_;
                magnitude_ = power > 0.0 ? std::sqrt(power) * scale_ : 0.0;
                s = 0.0;
                s1_ = 0.0;
                count_ = 0;
                coeff_ = nextCoeff_;
            }
            s2_ = s1_;
            s1_ = s;
            out[i] = static_cast<float>(magnitude_);
        }
    }

private:
    void recompute() {
        nextCoeff_ = 2.0 * std::cos(dsp::kTwoPi * freq_ / sampleRate_);
        scale_ = 2.0 / blockLength_;
    }

    void restartBlock() {
        s1_ = s2_ = 0.0;
        count_ = 0;
        coeff_ = nextCoeff_;
    }

    const double sampleRate_;
    double freq_ = 1000.0;
    int blockLength_ = 512;
    double coeff_ = 0.0, scale_ = 0.0;
    double nextCoeff_ = 0.0;  // for "freq", from the next block on
    double s1_ = 0.0, s2_ = 0.0;
    int count_ = 0;
    double magnitude_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_goertzel(Registry& r) { registerOp<kelm::ops::GoertzelOp_Rt>(r, "goertzel"); }
}  // namespace tshost
