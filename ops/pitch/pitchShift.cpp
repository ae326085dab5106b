// Phase-vocoder pitch shifter: Hann frames of 2048 every 512 samples, each
// bin's true frequency from its phase advance, bin k moved to floor(k ratio)
// with its frequency times the ratio, accumulated synthesis phases, overlap-add.
// The shifted signal lags the input by 2048 samples, and so does the dry path
// of the mix, which is the latency reported. At ratio 1 the level is 1.5 (the
// squared Hann windows overlapping at hop 512).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "ops/common/fft.h"
#include "ops/common/phase_vocoder.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PitchShiftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kFrame = 2048;
    static constexpr int kHop = 512;
    static constexpr int kBins = kFrame / 2 + 1;
    static constexpr int kLatency = kFrame;

    explicit PitchShiftOp_Rt(double)
        : fft_(kFrame), window_(kFrame), inFifo_(kFrame), outFifo_(kHop), work_(kFrame), bins_(kBins),
          accumulator_(2 * kFrame), lastPhase_(kBins), synthPhase_(kBins), magnitude_(kBins), binFreq_(kBins),
          synthMagnitude_(kBins), synthBinFreq_(kBins), dry_(kLatency) {
        for (int k = 0; k < kFrame; ++k) window_[k] = 0.5 - 0.5 * std::cos(dsp::kTwoPi * k / kFrame);
        reset();
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "pitch") == 0) dsp::setIfFinite(ratio_, value, 0.25, 4.0);
        else if (std::strcmp(name, "mix") == 0) dsp::setIfFinite(mix_, value, 0.0, 1.0);
    }

    void reset() {
        for (auto* b : {&inFifo_, &outFifo_, &work_, &accumulator_, &lastPhase_, &synthPhase_, &magnitude_, &binFreq_,
                        &synthMagnitude_, &synthBinFreq_, &dry_})
            b->clear();
        fifoPos_ = kFrame - kHop;
        dryIndex_ = 0;
    }

    int latency() const { return kLatency; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double gIn = std::cos(dsp::kPi * mix_ / 2), gWet = std::sin(dsp::kPi * mix_ / 2);
        for (int i = 0; i < n; ++i) {
            const double x = dsp::inputAt(in, i);
            inFifo_[fifoPos_] = x;
            const double shifted = dsp::flushDenormal(outFifo_[fifoPos_ - (kFrame - kHop)]);
            const double dry = dry_[dryIndex_];
            dry_[dryIndex_] = x;
            if (++dryIndex_ == kLatency) dryIndex_ = 0;
            out[i] = static_cast<float>(gIn * dry + gWet * shifted);
            if (++fifoPos_ == kFrame) {
                fifoPos_ = kFrame - kHop;
                processFrame();
            }
        }
    }

private:
    void processFrame() {
        for (int k = 0; k < kFrame; ++k) work_[k] = inFifo_[k] * window_[k];
        fft_.forward(work_.data(), bins_.data());
        constexpr double kExpectedPerBin = dsp::kTwoPi * kHop / kFrame;
        constexpr double kHopsPerFrame = static_cast<double>(kFrame) / kHop;
        for (int k = 0; k < kBins; ++k) {
            const double phase = std::arg(bins_[k]);
            binFreq_[k] = k + dsp::binOffsetFromPhase(phase, lastPhase_[k], k * kExpectedPerBin, kHopsPerFrame);
            lastPhase_[k] = phase;
            magnitude_[k] = 2.0 * std::abs(bins_[k]);
        }
        synthMagnitude_.clear();
        synthBinFreq_.clear();
        for (int k = 0; k < kBins; ++k) {
            const auto target = dsp::floorToInt(k * ratio_, 0, dsp::kIntMax, 0);
            if (target >= kBins) break;
            synthMagnitude_[target] += magnitude_[k];
            synthBinFreq_[target] = binFreq_[k] * ratio_;
        }
        // The bins above 1024 are left empty, so the inverse is the real part
        // of the half-spectrum sum: the real inverse of it, DC and Nyquist doubled, halved.
        double check = 0.0;
        for (int k = 0; k < kBins; ++k) {
            synthPhase_[k] = std::remainder(synthPhase_[k] + kExpectedPerBin * synthBinFreq_[k], dsp::kTwoPi);
            const double m = synthMagnitude_[k] * (k == 0 || k == kBins - 1 ? 2.0 : 1.0);
            bins_[k] = {m * std::cos(synthPhase_[k]), m * std::sin(synthPhase_[k])};
            check += synthPhase_[k] + lastPhase_[k] + m;
        }
        if (!std::isfinite(check)) {  // a non-finite input: the frame is dropped and the phases restart
            lastPhase_.clear();
            synthPhase_.clear();
            for (int k = 0; k < kBins; ++k) bins_[k] = 0.0;
        }
        fft_.inverse(bins_.data(), work_.data());
        const double scale = 0.5 / kFrame;
        for (int k = 0; k < kFrame; ++k) accumulator_[k] += window_[k] * work_[k] * scale;
        std::copy_n(accumulator_.data(), kHop, outFifo_.data());
        std::copy(accumulator_.data() + kHop, accumulator_.data() + 2 * kFrame, accumulator_.data());
        std::fill(accumulator_.data() + 2 * kFrame - kHop, accumulator_.data() + 2 * kFrame, 0.0);
        std::copy(inFifo_.data() + kHop, inFifo_.data() + kFrame, inFifo_.data());
    }

    dsp::RealFftPlan<double> fft_;
    // parameters
    double ratio_ = 1.0, mix_ = 1.0;
    // window and buffers
    dsp::AlignedBuffer<double> window_, inFifo_, outFifo_, work_;
    dsp::AlignedBuffer<std::complex<double>> bins_;
    dsp::AlignedBuffer<double> accumulator_, lastPhase_, synthPhase_, magnitude_, binFreq_, synthMagnitude_,
        synthBinFreq_, dry_;
    // state
    int fifoPos_ = kFrame - kHop;
    int dryIndex_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_pitchShift(Registry& r) { registerOp<kelm::ops::PitchShiftOp_Rt>(r, "pitchShift"); }
}  // namespace tshost
