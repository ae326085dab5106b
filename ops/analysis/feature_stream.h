#pragma once
// The stream side of the feature ops that read a spectrum stream and send one
// vector per frame ("chromagram", "mfcc"): bins in on "real" and "imag", the
// vector of each frame out on "out" during the next frame (latency N). The op
// supplies computeFrame(), which reads stream_'s gathered bins and emits
// through stream_.emitVector(), and may supply prepareBlock(n), run before
// each block of n samples.

#include "ops/common/spectrum_stream.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

template <class Op>
class FeatureStreamOp {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"real", "imag"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr auto kSizingParams = dsp::kStreamSizingParams;

    void reset() { stream_.reset(); }
    int latency() const { return stream_.size(); }

    void process(const float* real, const float* imag, float* out, int n) {
        if (!out) return;
        Op& op = static_cast<Op&>(*this);
        if constexpr (requires { op.prepareBlock(n); }) op.prepareBlock(n);
        stream_.run(real, imag, out, nullptr, n, [&op] { op.computeFrame(); });
    }

protected:
    dsp::SpectrumStream stream_;
};

}  // namespace kelm::ops
