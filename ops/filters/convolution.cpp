// Convolution with an impulse response taken from a signal: after every reset
// the op records the first "length" samples of "ir" as its kernel (silent
// meanwhile), then convolves "in" with it in double precision.
//
// The result is the direct sum y[n] = sum_k h[k] x[n - k] without added delay:
// the first kPartition taps are summed directly every sample; the rest run as
// a uniformly partitioned overlap-save convolution (FFT size 2·kPartition)
// whose contribution to the next kPartition outputs needs only inputs at
// least a partition old, so it is computed once per partition, at the sample
// count where that partition starts. Partition boundaries count samples from
// the reset, so the output does not depend on how a host cuts its blocks.
// Everything for the longest kernel is taken at creation; "length" only sets
// how much of it is used.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class ConvolutionOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "ir"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxTaps = 4096;
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"length", tshost::WholeNumbers{1, kMaxTaps}}}};
    static constexpr int kPartition = 64;
    static constexpr int kFftSize = 2 * kPartition;
    static constexpr int kBins = kPartition + 1;
    // Partitions past the directly summed head.
    static constexpr int kTailPartitions = (kMaxTaps - 1) / kPartition;

    using Complex = std::complex<double>;

    explicit ConvolutionOp_Rt(double /*sampleRate: the kernel is given in samples*/)
        : fft_(kFftSize),
          kernel_(kMaxTaps),
          headReversed_(kPartition),
          history_(2 * kPartition),
          inputBlocks_(kFftSize),
          kernelSpectra_(static_cast<std::size_t>(kTailPartitions) * kBins),
          inputSpectra_(static_cast<std::size_t>(kTailPartitions) * kBins),
          fftTime_(kFftSize),
          fftBins_(kBins),
          accumulator_(kBins),
          tail_(kPartition) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "length") != 0) return;
        const int taps = static_cast<int>(truncToInt(value, 1, kMaxTaps, 1));
        if (taps == length_) return;
        length_ = taps;
        reset();
    }

    // The signal has no delay once the kernel is recorded.
    int latency() const { return 0; }

    void reset() {
        kernel_.clear();
        headReversed_.clear();
        history_.clear();
        inputBlocks_.clear();
        kernelSpectra_.clear();
        inputSpectra_.clear();
        tail_.clear();
        recorded_ = 0;
        historyPos_ = 0;
        partitionPos_ = 0;
        newestSpectrum_ = 0;
    }

    void process(const float* in, const float* ir, float* out, int n) {
        if (!out || n <= 0) return;
        for (int i = 0; i < n; ++i) {
            double x = inputAt(in, i);
            if (!std::isfinite(x)) x = 0.0;
            pushInput(x);
            if (recorded_ < length_) {
                record(inputAt(ir, i));
                out[i] = 0.0f;
            } else {
                out[i] = static_cast<float>(flushDenormal(head() + tail_[partitionPos_ - 1]));
            }
            if (partitionPos_ == kPartition) startPartition();
        }
    }

private:
    int tailPartitions() const { return (length_ - 1) / kPartition; }

    // Into the mirrored head window and the current input block.
    void pushInput(double x) {
        history_[historyPos_] = x;
        history_[historyPos_ + kPartition] = x;
        if (++historyPos_ == kPartition) historyPos_ = 0;
        inputBlocks_[kPartition + partitionPos_] = x;
        ++partitionPos_;
    }

    // Taps arrive in order; a non-finite one is recorded as 0. A finished tail
    // partition is transformed at once, and a finished kernel computes the
    // tail for the partition under way.
    void record(double tap) {
        const int k = recorded_++;
        kernel_[k] = std::isfinite(tap) ? tap : 0.0;
        if (k < kPartition) headReversed_[kPartition - 1 - k] = kernel_[k];
        const bool last = recorded_ == length_;
        if (k >= kPartition && (recorded_ % kPartition == 0 || last)) transformKernelPartition(k / kPartition - 1);
        if (last && tailPartitions() > 0) computeTail();
    }

    // sum_k h[k] x[n - k] over the head taps: the window history_[p .. p + P)
    // holds x[n - P + 1 .. n], oldest first. Eight partial sums, so the adds
    // do not wait on each other and pair into vector lanes.
    double head() const {
        const double* window = history_.data() + historyPos_;
        const double* h = headReversed_.data();
        double sum[8] = {};
        for (int i = 0; i < kPartition; i += 8)
            for (int l = 0; l < 8; ++l) sum[l] += h[i + l] * window[i + l];
        return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
    }

    // Kernel partition j + 1 (taps (j + 1)·P .. (j + 2)·P - 1), zero-padded,
    // scaled by the inverse transform's 1/(2P).
    void transformKernelPartition(int j) {
        const double* taps = kernel_.data() + (j + 1) * kPartition;
        for (int i = 0; i < kPartition; ++i) fftTime_[i] = taps[i] * (1.0 / kFftSize);
        std::fill(fftTime_.data() + kPartition, fftTime_.data() + kFftSize, 0.0);
        fft_.forward(fftTime_.data(), kernelSpectra_.data() + static_cast<std::size_t>(j) * kBins);
    }

    // At a partition boundary: the spectrum of the last two input blocks joins
    // the frequency-domain line, and the tail of the next P outputs is computed.
    void startPartition() {
        partitionPos_ = 0;
        newestSpectrum_ = newestSpectrum_ + 1 == kTailPartitions ? 0 : newestSpectrum_ + 1;
        fft_.forward(inputBlocks_.data(), inputSpectra_.data() + static_cast<std::size_t>(newestSpectrum_) * kBins);
        std::copy(inputBlocks_.data() + kPartition, inputBlocks_.data() + kFftSize, inputBlocks_.data());
        if (recorded_ == length_ && tailPartitions() > 0) computeTail();
    }

    // tail[i] = sum over kernel partitions j >= 1 of partition j convolved with
    // the input block j partitions back, by overlap-save.
    void computeTail() {
        std::fill(accumulator_.data(), accumulator_.data() + kBins, Complex{});
        // The products written out on (re, im) pairs: std::complex's operator*
        // keeps a NaN-recovery branch that stops the loop from vectorising.
        auto* acc = reinterpret_cast<double*>(accumulator_.data());
        const int count = tailPartitions();
        int slot = newestSpectrum_;
        for (int j = 0; j < count; ++j) {
            const auto* x = reinterpret_cast<const double*>(inputSpectra_.data() + static_cast<std::size_t>(slot) * kBins);
            const auto* h = reinterpret_cast<const double*>(kernelSpectra_.data() + static_cast<std::size_t>(j) * kBins);
            for (int b = 0; b < 2 * kBins; b += 2) {
                acc[b] += x[b] * h[b] - x[b + 1] * h[b + 1];
                acc[b + 1] += x[b] * h[b + 1] + x[b + 1] * h[b];
            }
            slot = slot == 0 ? kTailPartitions - 1 : slot - 1;
        }
        std::copy(accumulator_.data(), accumulator_.data() + kBins, fftBins_.data());
        fft_.inverse(fftBins_.data(), fftTime_.data());
        std::copy(fftTime_.data() + kPartition, fftTime_.data() + kFftSize, tail_.data());
    }

    RealFftPlan<double> fft_;
    // parameters
    int length_ = 128;
    // kernel: the recorded taps, the head reversed, the tail partitions' spectra
    AlignedBuffer<double> kernel_;
    AlignedBuffer<double> headReversed_;
    int recorded_ = 0;
    // input: the mirrored head window, the last two blocks, their spectra (a ring)
    AlignedBuffer<double> history_;
    int historyPos_ = 0;
    AlignedBuffer<double> inputBlocks_;
    int partitionPos_ = 0;  // samples into the current partition
    AlignedBuffer<Complex> kernelSpectra_;
    AlignedBuffer<Complex> inputSpectra_;
    int newestSpectrum_ = 0;
    // work buffers and the tail of the current partition's outputs
    AlignedBuffer<double> fftTime_;
    AlignedBuffer<Complex> fftBins_;
    AlignedBuffer<Complex> accumulator_;
    AlignedBuffer<double> tail_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_convolution(Registry& r) { registerOp<kelm::ops::ConvolutionOp_Rt>(r, "convolution"); }
}  // namespace tshost
