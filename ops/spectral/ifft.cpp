// Block inverse transform of a spectrum stream: N bins gathered, transformed
// back on the sample that completes them, the real part times 1/N emitted
// during the next N samples (latency N; "fft" then "ifft" delays by 2N).

#include <cstring>

#include "ops/common/spectrum_stream.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class IfftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"real", "imag"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr auto kSizingParams = dsp::kStreamSizingParams;
    static constexpr auto kSelectorParams = dsp::kStreamSelectorParams;

    explicit IfftOp_Rt(double) : time_(static_cast<std::size_t>(stream_.size())) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "size") == 0 && stream_.setSizeParam(value))
            dsp::resizeForParam(time_, static_cast<std::size_t>(stream_.askedSize()));
    }

    void reset() { stream_.reset(); }
    int latency() const { return stream_.size(); }

    void process(const float* real, const float* imag, float* out, int n) {
        if (!out) return;
        stream_.run(real, imag, out, nullptr, n, [this] { transform(); });
    }

private:
    // The stream need not be Hermitian, so the full complex inverse runs and
    // its imaginary part is dropped.
    void transform() {
        const int size = stream_.size();
        plans_.forSize(size).inverse(stream_.gathered(), time_.data());
        auto* emitted = stream_.emitted();
        const double scale = 1.0 / size;
        for (int i = 0; i < size; ++i) emitted[i] = time_[static_cast<std::size_t>(i)].real() * scale;
    }

    dsp::StreamPlans<dsp::FftPlan<double>> plans_;
    dsp::SpectrumStream stream_;
    dsp::AlignedBuffer<std::complex<double>> time_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ifft(Registry& r) { registerOp<kelm::ops::IfftOp_Rt>(r, "ifft"); }
}  // namespace tshost
