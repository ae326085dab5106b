// Block forward transform onto a spectrum stream: N input samples gathered,
// transformed unwindowed on the sample that completes them, the N unscaled
// bins emitted one per sample during the next N samples (latency N).

#include <cstring>

#include "ops/common/spectrum_stream.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class FftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"real", "imag"};
    static constexpr auto kSizingParams = dsp::kStreamSizingParams;
    static constexpr auto kSelectorParams = dsp::kStreamSelectorParams;

    explicit FftOp_Rt(double) { fit(stream_.askedSize()); }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "size") == 0 && stream_.setSizeParam(value)) fit(stream_.askedSize());
    }

    void reset() { stream_.reset(); }
    int latency() const { return stream_.size(); }

    void process(const float* in, float* real, float* imag, int n) {
        if (!real && !imag) return;
        stream_.run(in, nullptr, real, imag, n, [this] { transform(); });
    }

private:
    void fit(int size) {
        dsp::resizeForParam(block_, static_cast<std::size_t>(size));
        dsp::resizeForParam(bins_, static_cast<std::size_t>(size / 2 + 1));
    }

    // Real input: bins 0..N/2 from the real transform, the rest their conjugates.
    void transform() {
        const int size = stream_.size();
        const auto* gathered = stream_.gathered();
        auto* emitted = stream_.emitted();
        for (int i = 0; i < size; ++i) block_[static_cast<std::size_t>(i)] = gathered[i].real();
        plans_.forSize(size).forward(block_.data(), bins_.data());
        for (int k = 0; k <= size / 2; ++k) emitted[k] = bins_[static_cast<std::size_t>(k)];
        for (int k = size / 2 + 1; k < size; ++k) emitted[k] = std::conj(emitted[size - k]);
    }

    dsp::StreamPlans<dsp::RealFftPlan<double>> plans_;
    dsp::SpectrumStream stream_;
    dsp::AlignedBuffer<double> block_;
    dsp::AlignedBuffer<std::complex<double>> bins_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_fft(Registry& r) { registerOp<kelm::ops::FftOp_Rt>(r, "fft"); }
}  // namespace tshost
