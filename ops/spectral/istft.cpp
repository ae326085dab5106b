// Inverse of a spectrum stream into a Hann-windowed overlap ring (the
// counterpart of "stft"). At hop N, "stft" then "istft" gives
// x[t - 2N] w^2 N / sum(w^2); at hop < N it does not reconstruct, since the
// stream carries only the first hop bins of each frame.

#include <cstring>

#include "ops/common/spectrum_stream.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Inverse of a spectrum stream with the same Hann window into an overlap ring:
// one block per stream frame (every N samples), each added hop cells further
// on and read out whole before the next; gain hop / sum(w^2).
class IstftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"real", "imag"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit IstftOp_Rt(double)
        : window_(dsp::kMaxStreamSize), accumulator_(dsp::kMaxStreamSize), gathered_(dsp::kMaxStreamSize),
          time_(dsp::kMaxStreamSize) {
        applySize(dsp::kDefaultStreamSize);
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "size") == 0) {
            if (dsp::streamSizeCallApplies(value, size_)) applySize(dsp::streamSizeFromParam(value));
        } else if (std::strcmp(name, "hop") == 0) {
            hop_ = dsp::stftHopFromParam(value, size_);
            updateGain();
        }
    }

    void reset() {
        std::fill_n(gathered_.data(), size_, std::complex<double>{});
        std::fill_n(accumulator_.data(), size_, 0.0);
        writePos_ = gatheredCount_ = overlapPos_ = readPos_ = 0;
    }

    int latency() const { return size_; }

    void process(const float* real, const float* imag, float* out, int n) {
        if (!out) return;
        const int mask = size_ - 1;
        for (int i = 0; i < n; ++i) {
            if (gatheredCount_ == size_) {
                overlapAdd();
                overlapPos_ = (overlapPos_ + hop_) & mask;
                gatheredCount_ = 0;
            }
            double& cell = accumulator_[static_cast<std::size_t>(readPos_)];
            out[i] = static_cast<float>(cell);
            cell = 0.0;
            readPos_ = (readPos_ + 1) & mask;
            gathered_[static_cast<std::size_t>(writePos_)] = {dsp::inputAt(real, i), dsp::inputAt(imag, i)};
            writePos_ = (writePos_ + 1) & mask;
            ++gatheredCount_;
        }
    }

private:
    void applySize(int size) {
        size_ = size;
        hop_ = std::min(hop_, size_);
        dsp::symmetricHann(window_.data(), size_);
        updateGain();
        reset();
    }

    void updateGain() {
        double sumSquares = 0.0;
        for (int j = 0; j < size_; ++j) sumSquares += window_[static_cast<std::size_t>(j)] * window_[static_cast<std::size_t>(j)];
        gain_ = sumSquares > 0.0 ? hop_ / sumSquares : 1.0;
    }

    void overlapAdd() {
        plans_.forSize(size_).inverse(gathered_.data(), time_.data());
        const double scale = gain_ / size_;
        const int mask = size_ - 1;
        for (int j = 0; j < size_; ++j)
            accumulator_[static_cast<std::size_t>((overlapPos_ + j) & mask)] +=
                time_[static_cast<std::size_t>(j)].real() * scale * window_[static_cast<std::size_t>(j)];
    }

    dsp::StreamPlans<dsp::FftPlan<double>> plans_;
    // parameters and the gain that follows from them
    int size_ = dsp::kDefaultStreamSize;
    int hop_ = dsp::kDefaultStftHop;
    double gain_ = 1.0;
    // window and buffers for the largest size
    dsp::AlignedBuffer<double> window_, accumulator_;
    dsp::AlignedBuffer<std::complex<double>> gathered_, time_;
    // state
    int writePos_ = 0, gatheredCount_ = 0, overlapPos_ = 0, readPos_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_istft(Registry& r) { registerOp<kelm::ops::IstftOp_Rt>(r, "istft"); }
}  // namespace tshost
