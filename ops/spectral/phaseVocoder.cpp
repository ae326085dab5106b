// Pitch shift inside the spectrum stream: each frame (frames follow without
// overlap, so bin k's expected advance is 2 pi k) measures every bin's true
// frequency from its phase advance, moves magnitude and frequency to the bin
// nearest frequency x pitch and re-synthesises with accumulated phases.
// Magnitudes are doubled (the "fft" -> "phaseVocoder" -> "ifft" chain at pitch 1
// gives 2 x[t - 3N]). Only bins 0..N/2 are remapped; bins above are written as
// their conjugates, so the negative frequencies never fold into the output.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/phase_vocoder.h"
#include "ops/common/spectrum_stream.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PhaseVocoderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"real", "imag"};
    static constexpr tshost::PortNames<2> kOutputs{"real", "imag"};
    static constexpr auto kSizingParams = dsp::kStreamSizingParams;
    static constexpr auto kSelectorParams = dsp::kStreamSelectorParams;

    static constexpr double kMinPitch = 0.25, kMaxPitch = 4.0;

    explicit PhaseVocoderOp_Rt(double) { fit(stream_.askedSize()); }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "size") == 0) {
            if (stream_.setSizeParam(value)) {
                fit(stream_.askedSize());
                clearPhases();
            }
        } else if (std::strcmp(name, "pitchShift") == 0) {
            if (!std::isnan(value)) pitch_ = std::clamp(value, kMinPitch, kMaxPitch);
        }
    }

    void reset() {
        stream_.reset();
        clearPhases();
    }

    int latency() const { return stream_.size(); }

    void process(const float* inReal, const float* inImag, float* outReal, float* outImag, int n) {
        if (!outReal && !outImag) return;
        stream_.run(inReal, inImag, outReal, outImag, n, [this] { processFrame(); });
    }

private:
    // Bins 0..N/2 of the size asked (the stream uses no more than they hold).
    void fit(int size) {
        const auto bins = static_cast<std::size_t>(size / 2 + 1);
        for (auto* array : {&previousPhase_, &synthesisPhase_, &magnitude_, &binFreq_, &synthMagnitude_, &synthBinFreq_})
            dsp::resizeForParam(*array, bins);
    }

    // The phases start afresh at the next frame, which clears the bins it
    // uses before reading them (a restart on every chunk of a ramped size
    // then clears nothing).
    void clearPhases() { phasesCleared_ = false; }

    // Frequencies are in bins (the bin width cancels out of the result).
    void processFrame() {
        const int size = stream_.size();
        const int half = size / 2;
        const auto* in = stream_.gathered();
        auto* out = stream_.emitted();
        if (!phasesCleared_) {
            std::fill_n(previousPhase_.data(), half + 1, 0.0);
            std::fill_n(synthesisPhase_.data(), half + 1, 0.0);
            phasesCleared_ = true;
        }
        for (int k = 0; k <= half; ++k) {
            synthMagnitude_[k] = 0.0;
            synthBinFreq_[k] = 0.0;
        }
        for (int k = 0; k <= half; ++k) {
            const double phase = std::arg(in[k]);
            const double offset = dsp::binOffsetFromPhase(phase, previousPhase_[k], dsp::kTwoPi * k, 1.0);
            previousPhase_[k] = phase;
            magnitude_[k] = 2.0 * std::abs(in[k]);
            binFreq_[k] = k + offset;
        }
        for (int j = 0; j <= half; ++j) {
            const auto target = dsp::roundToInt(j * pitch_, 0, dsp::kIntMax, 0);
            if (target > half) break;
            synthMagnitude_[target] += magnitude_[j];
            synthBinFreq_[target] = binFreq_[j] * pitch_;
        }
        // Accumulated phases are kept modulo 2 pi; the advance is 2 pi x frequency in bins.
        double check = 0.0;
        for (int k = 0; k <= half; ++k) {
            double phase = std::remainder(synthesisPhase_[k] + dsp::kTwoPi * synthBinFreq_[k], dsp::kTwoPi);
            if (std::fabs(phase) < 1e-30) phase = 0.0;
            synthesisPhase_[k] = phase;
            out[k] = {synthMagnitude_[k] * std::cos(phase), synthMagnitude_[k] * std::sin(phase)};
            check += previousPhase_[k] + phase + out[k].real() + out[k].imag();
        }
        // A non-finite input frame would poison the phases for good: the frame
        // is dropped and the phases start afresh.
        if (!std::isfinite(check)) {
            clearPhases();
            std::fill_n(out, half + 1, std::complex<double>{});
        }
        for (int k = half + 1; k < size; ++k) out[k] = std::conj(out[size - k]);
    }

    dsp::SpectrumStream stream_;
    // parameters
    double pitch_ = 1.0;
    // per bin 0..N/2
    dsp::AlignedBuffer<double> previousPhase_, synthesisPhase_, magnitude_, binFreq_, synthMagnitude_, synthBinFreq_;
    bool phasesCleared_ = true;  // false: the next frame starts from zero phases
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_phaseVocoder(Registry& r) { registerOp<kelm::ops::PhaseVocoderOp_Rt>(r, "phaseVocoder"); }
}  // namespace tshost
