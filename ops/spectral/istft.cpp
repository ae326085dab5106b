// Inverse of a spectrum stream into a Hann-windowed overlap ring (the
// counterpart of "stft"). At hop N, "stft" then "istft" gives
// x[t - 2N] w^2 N / sum(w^2); at hop < N it does not reconstruct, since the
// stream carries only the first hop bins of each frame.

#include <algorithm>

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
    static constexpr auto kSizingParams = dsp::kStreamSizingParams;
    static constexpr auto kSelectorParams = dsp::kStftSelectorParams;

    explicit IstftOp_Rt(double) {
        framing_.useSize(fit(framing_.askedSize()));
        updateGain();
    }

    void setParam(const char* name, double value) {
        const auto change = framing_.set(name, value);
        if (change == dsp::StftFraming::Change::none) return;
        if (change == dsp::StftFraming::Change::size) {
            framing_.useSize(fit(framing_.askedSize()));
            reset();
        }
        updateGain();
    }

    // Bins are gathered whole before a block reads them, and the overlap ring
    // is read (and emptied) once over before the first block is added into
    // it, cleared as it is read, so a reset clears nothing.
    void reset() {
        unread_.restart(framing_.size());
        writePos_ = gatheredCount_ = overlapPos_ = readPos_ = 0;
    }

    int latency() const { return framing_.size(); }

    void process(const float* real, const float* imag, float* out, int n) {
        if (!out) return;
        const int size = framing_.size(), hop = framing_.hop();
        const int mask = size - 1;
        int readPos = readPos_, writePos = writePos_, gatheredCount = gatheredCount_;
        unread_.clearAhead(accumulator_.data(), readPos, n);
        for (int i = 0; i < n; ++i) {
            if (gatheredCount == size) {
                overlapAdd();
                overlapPos_ = (overlapPos_ + hop) & mask;
                gatheredCount = 0;
            }
            double& cell = accumulator_[static_cast<std::size_t>(readPos)];
            out[i] = static_cast<float>(cell);
            cell = 0.0;
            readPos = (readPos + 1) & mask;
            // Taken after the output: in place the op hears what it has just written.
            gathered_[static_cast<std::size_t>(writePos)] = {dsp::inputAt(real, i), dsp::inputAt(imag, i)};
            writePos = (writePos + 1) & mask;
            ++gatheredCount;
        }
        readPos_ = readPos;
        writePos_ = writePos;
        gatheredCount_ = gatheredCount;
    }

private:
    // Buffers for a size; returns the size they hold now (the size asked,
    // or less where they cannot grow now).
    int fit(int size) {
        return static_cast<int>(dsp::resizeEachForParam(static_cast<std::size_t>(size), accumulator_, gathered_, time_));
    }

    void updateGain() {
        const double sumSquares = framing_.windowSumOfSquares();
        gain_ = sumSquares > 0.0 ? framing_.hop() / sumSquares : 1.0;
    }

    void overlapAdd() {
        const int size = framing_.size();
        const double* window = framing_.window();
        plans_.forSize(size).inverse(gathered_.data(), time_.data());
        const double scale = gain_ / size;
        const int mask = size - 1;
        for (int j = 0; j < size; ++j)
            accumulator_[static_cast<std::size_t>((overlapPos_ + j) & mask)] += time_[static_cast<std::size_t>(j)].real() * scale * window[j];
    }

    dsp::StreamPlans<dsp::FftPlan<double>> plans_;
    // parameters, the window and the gain that follows from them
    dsp::StftFraming framing_;
    double gain_ = 1.0;
    // buffers for the size
    dsp::AlignedBuffer<double> accumulator_;
    dsp::AlignedBuffer<std::complex<double>> gathered_, time_;
    // state
    dsp::StaleAhead unread_;  // overlap cells from before the restart
    int writePos_ = 0, gatheredCount_ = 0, overlapPos_ = 0, readPos_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_istft(Registry& r) { registerOp<kelm::ops::IstftOp_Rt>(r, "istft"); }
}  // namespace tshost
