// Hann-windowed analysis of the last N samples every "hop" samples onto a
// spectrum stream. The first frame is taken on sample N; each frame's bins are
// emitted from bin 0 until the next frame replaces them, so at hop < N the
// stream carries bins 0..hop-1 of every frame (one bin per sample).

#include <algorithm>

#include "ops/common/spectrum_stream.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class StftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"real", "imag"};
    static constexpr auto kSizingParams = dsp::kStreamSizingParams;
    static constexpr auto kSelectorParams = dsp::kStftSelectorParams;

    explicit StftOp_Rt(double) { framing_.useSize(fit(framing_.askedSize())); }

    void setParam(const char* name, double value) {
        if (framing_.set(name, value) != dsp::StftFraming::Change::size) return;
        framing_.useSize(fit(framing_.askedSize()));
        reset();
    }

    // The ring is read only once it holds N samples, and the emission is
    // cleared as it is sent until the first frame, so a reset clears nothing.
    void reset() {
        unsent_.restart(framing_.size());
        writePos_ = takenIn_ = sinceFrame_ = emitPos_ = 0;
    }

    int latency() const { return framing_.size(); }

    void process(const float* in, float* real, float* imag, int n) {
        if (!real && !imag) return;
        const int size = framing_.size(), hop = framing_.hop();
        unsent_.clearAhead(emitted_.data(), emitPos_, n);
        for (int i = 0; i < n; ++i) {
            if (takenIn_ == size && sinceFrame_ >= hop) {
                sinceFrame_ = 0;
                fire();
                emitPos_ = 0;
            }
            const auto bin = emitted_[static_cast<std::size_t>(emitPos_)];
            if (real) real[i] = static_cast<float>(bin.real());
            if (imag) imag[i] = static_cast<float>(bin.imag());
            if (++emitPos_ == size) emitPos_ = 0;
            // Taken after the outputs: in place the op hears what it has just written.
            ring_[static_cast<std::size_t>(writePos_)] = dsp::inputAt(in, i);
            if (++writePos_ == size) writePos_ = 0;
            if (takenIn_ < size) ++takenIn_;
            ++sinceFrame_;
        }
    }

private:
    // Buffers for a size; returns the size they hold now (the size asked,
    // or less where they cannot grow now).
    int fit(int size) {
        const auto asked = static_cast<std::size_t>(size);
        const std::size_t held = dsp::resizeEachForParam(asked, ring_, frame_, emitted_);
        dsp::resizeForParam(bins_, asked / 2 + 1);
        return static_cast<int>(held);
    }

    // The N most recent samples, oldest first, windowed and transformed.
    void fire() {
        const int size = framing_.size();
        const double* window = framing_.window();
        for (int j = 0; j < size; ++j)
            frame_[static_cast<std::size_t>(j)] = ring_[static_cast<std::size_t>((writePos_ + j) & (size - 1))] * window[j];
        plans_.forSize(size).forward(frame_.data(), bins_.data());
        for (int k = 0; k <= size / 2; ++k) emitted_[static_cast<std::size_t>(k)] = bins_[static_cast<std::size_t>(k)];
        for (int k = size / 2 + 1; k < size; ++k) emitted_[static_cast<std::size_t>(k)] = std::conj(emitted_[static_cast<std::size_t>(size - k)]);
    }

    dsp::StreamPlans<dsp::RealFftPlan<double>> plans_;
    // parameters and the window
    dsp::StftFraming framing_;
    // buffers for the size
    dsp::AlignedBuffer<double> ring_, frame_;
    dsp::AlignedBuffer<std::complex<double>> bins_, emitted_;
    // state
    dsp::StaleAhead unsent_;  // emission slots from before the restart
    int writePos_ = 0, takenIn_ = 0, sinceFrame_ = 0, emitPos_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_stft(Registry& r) { registerOp<kelm::ops::StftOp_Rt>(r, "stft"); }
}  // namespace tshost
