// Formant-preserving pitch shifter: a phase-vocoder time stretcher (Hann
// frames of 2048 every 512 samples, re-synthesised at a hop of 512 x ratio)
// read back at the pitch ratio. Every bin is scaled so that the spectral
// envelope (iterative cepstral true envelope) stays put or moves by the
// formant ratio; phases lock to spectral peaks and reset on transients;
// overlap-add is normalised by the summed squared window, counted from a start
// as after a run of silent frames and never below its least value at an
// octave up, so no frame's tapered edge is blown up. The synthesis hop
// carries its rounding remainder from frame to frame, so writer and reader
// advance by exactly 512 x ratio on average and never drift apart.
// Reports 2048 (the dry delay); the wet path lags 3583 samples at pitch 0.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PitchFormantOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kFrame = 2048, kHop = 512, kBins = kFrame / 2 + 1;
    static constexpr int kRing = 16384;
    static constexpr int kLatency = 2048;
    static constexpr double kEnvelopeWeight = 0.85;
    static constexpr double kMaxGain = 63.09573444801933, kMinGain = 0.015848931924611134;  // +-36 dB
    static constexpr double kEnvelopeTolerance = 0.23025823461011524;                       // 2 dB, natural log
    static constexpr int kEnvelopeIterations = 5;
    // The window-square sum's least value at a hop of half the frame (sin^4 +
    // cos^4 >= 1/2): shifts up to an octave never go below it; above, where
    // frames barely overlap, a lone frame's edge is raised by at most sqrt(2)
    // instead of by the inverse of its vanishing window.
    static constexpr double kLeastSquareSum = 0.5;

    explicit PitchFormantOp_Rt(double sampleRate)
        : glide_(std::exp(-1.0 / (0.020 * dsp::validRate(sampleRate)))), fft_(kFrame), window_(kFrame),
          inputRing_(kFrame), frame_(kFrame), bins_(kBins), magnitude_(kBins), phase_(kBins), previousPhase_(kBins),
          synthPhase_(kBins), envelope_(kBins), smoothEnvelope_(kBins), gain_(kBins), peaks_(kBins),
          logMagnitude_(kFrame), logEnvelope_(kFrame), lifter_(kFrame), accumulator_(2 * kFrame),
          windowSquares_(2 * kFrame), outputRing_(kRing), dry_(kLatency) {
        for (int k = 0; k < kFrame; ++k) window_[k] = 0.5 - 0.5 * std::cos(dsp::kTwoPi * k / kFrame);
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "pitch") == 0) {
            pitchRatio_ = dsp::semitonesToRatio(std::clamp(value, -24.0, 24.0));
        } else if (std::strcmp(name, "formant") == 0) {
            formantRatio_ = dsp::semitonesToRatio(std::clamp(value, -24.0, 24.0));
        } else if (std::strcmp(name, "smooth") == 0) {
            lifterOrder_ = static_cast<int>(std::max<int64_t>(10, dsp::roundToInt(80.0 - 68.0 * std::clamp(value, 0.0, 1.0), 0, 80, 46)));
        } else if (std::strcmp(name, "mix") == 0) {
            const double mix = std::clamp(value, 0.0, 1.0);
            dryTarget_ = mix >= 1.0 ? 0.0 : std::cos(dsp::kPi * mix / 2);
            wetTarget_ = mix <= 0.0 ? 0.0 : std::sin(dsp::kPi * mix / 2);
        }
    }

    void reset() {
        for (auto* b : {&inputRing_, &previousPhase_, &synthPhase_, &accumulator_, &windowSquares_, &outputRing_, &dry_}) b->clear();
        writeIndex_ = 0;
        seen_ = 0;
        hopCounter_ = 0;
        envelopeReady_ = false;
        writePos_ = 0;
        readPos_ = 0.0;
        reading_ = false;
        dryIndex_ = 0;
        hopRemainder_ = 0.0;
        silentPastHop_ = 0;
        dryGain_ = dryTarget_;
        wetGain_ = wetTarget_;
    }

    int latency() const { return kLatency; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            const double x = dsp::inputAt(in, i);
            inputRing_[writeIndex_] = x;
            writeIndex_ = (writeIndex_ + 1) & (kFrame - 1);
            ++hopCounter_;
            if (seen_ < kFrame && ++seen_ == kFrame) {
                hopCounter_ = 0;
                runFrame();
            } else if (seen_ == kFrame && hopCounter_ == kHop) {
                hopCounter_ = 0;
                runFrame();
            }
            const double dry = dry_[dryIndex_];
            dry_[dryIndex_] = x;
            dryIndex_ = (dryIndex_ + 1) & (kLatency - 1);
            double wet = 0.0;
            if (!reading_ && writePos_ >= kFrame) reading_ = true;
            if (reading_ && static_cast<double>(writePos_) - readPos_ >= 2.0) {
                const double mf = std::floor(readPos_);
                const int64_t m = dsp::floorToInt(mf, 0, INT64_MAX / 2, 0);
                const double a = outputRing_[static_cast<std::size_t>(m & (kRing - 1))];
                const double b = outputRing_[static_cast<std::size_t>((m + 1) & (kRing - 1))];
                wet = a + (b - a) * (readPos_ - mf);
                readPos_ += pitchRatio_;
            }
            dryGain_ = dryTarget_ + (dryGain_ - dryTarget_) * glide_;
            wetGain_ = wetTarget_ + (wetGain_ - wetTarget_) * glide_;
            out[i] = static_cast<float>(dryGain_ * dry + wetGain_ * dsp::flushDenormal(wet));
        }
        while (readPos_ >= kRing) {
            readPos_ -= kRing;
            writePos_ -= kRing;
        }
    }

private:
    void runFrame() {
        // Synthesis hop with its remainder carried: the mean hop is exactly 512 x ratio.
        hopRemainder_ += kHop * pitchRatio_;
        const int hs = static_cast<int>(std::max<int64_t>(1, dsp::floorToInt(hopRemainder_, 0, 2 * kFrame, 1)));
        hopRemainder_ -= hs;

        double energy = 0.0, moment = 0.0;
        for (int i = 0; i < kFrame; ++i) {
            const double v = inputRing_[(writeIndex_ + i) & (kFrame - 1)] * window_[i];
            frame_[i] = v;
            energy += v * v;
            moment += (i - kFrame / 2) * v * v;
        }
        const double centroid = moment / energy;
        fft_.forward(frame_.data(), bins_.data());
        double largest = 0.0;
        for (int k = 0; k < kBins; ++k) {
            magnitude_[k] = std::abs(bins_[k]);
            phase_[k] = std::arg(bins_[k]);
            largest = std::max(largest, magnitude_[k]);
        }

        trueEnvelope(lifterOrder_);
        if (!envelopeReady_) {
            std::copy_n(envelope_.data(), kBins, smoothEnvelope_.data());
            envelopeReady_ = true;
        } else {
            for (int k = 0; k < kBins; ++k)
                smoothEnvelope_[k] = (1.0 - kEnvelopeWeight) * smoothEnvelope_[k] + kEnvelopeWeight * envelope_[k];
        }
        binGains();

        double s0 = 0.0, s1 = 0.0;
        for (int k = 0; k < kBins; ++k) {
            s0 += magnitude_[k] * magnitude_[k];
            s1 += magnitude_[k] * gain_[k] * magnitude_[k] * gain_[k];
        }
        const double energyFix = s1 > 1e-12 ? std::sqrt(s0 / s1) : 1.0;

        propagatePhases(centroid > 204.8 && energy > 1e-9, largest, hs);

        for (int k = 0; k < kBins; ++k) bins_[k] = std::polar(magnitude_[k] * gain_[k] * energyFix, synthPhase_[k]);
        bins_[0] = bins_[0].real();
        bins_[kBins - 1] = bins_[kBins - 1].real();
        fft_.inverse(bins_.data(), frame_.data());
        for (int i = 0; i < kFrame; ++i) {
            accumulator_[i] += frame_[i] / kFrame * window_[i];
            windowSquares_[i] += window_[i] * window_[i];
        }
        // A start (a reset, or a non-finite frame that cleared the overlap)
        // counts the window squares of silent frames at its hop before it, so
        // its first frames come out at the level of the later ones, as after a
        // run of silence, instead of dividing their tapered edges by their own
        // small window squares. A sample no frame has reached yet stays 0.
        if (silentPastHop_ == 0) {
            silentPastHop_ = hs;
            sinceStart_ = 0;
        }
        const bool filling = sinceStart_ + silentPastHop_ < kFrame;
        for (int i = 0; i < hs; ++i) {
            const double sum = windowSquares_[i];
            double value = 0.0;
            if (sum > 1e-6) value = accumulator_[i] / std::max(filling ? sum + silentPastSquares(i) : sum, kLeastSquareSum);
            outputRing_[static_cast<std::size_t>((writePos_ + i) & (kRing - 1))] = value;
        }
        writePos_ += hs;
        sinceStart_ = std::min(sinceStart_ + hs, kFrame);
        std::copy(accumulator_.data() + hs, accumulator_.data() + 2 * kFrame, accumulator_.data());
        std::copy(windowSquares_.data() + hs, windowSquares_.data() + 2 * kFrame, windowSquares_.data());
        std::fill(accumulator_.data() + 2 * kFrame - hs, accumulator_.data() + 2 * kFrame, 0.0);
        std::fill(windowSquares_.data() + 2 * kFrame - hs, windowSquares_.data() + 2 * kFrame, 0.0);

        // A non-finite input frame: phases and the overlap start afresh.
        if (!std::isfinite(synthPhase_[1] + accumulator_[0] + smoothEnvelope_[1])) {
            for (auto* b : {&previousPhase_, &synthPhase_, &accumulator_, &windowSquares_, &outputRing_}) b->clear();
            envelopeReady_ = false;
            silentPastHop_ = 0;
        }
    }

    // The window squares that silent frames every silentPastHop_ samples before
    // the start would still add at sample i of the current frame's output.
    double silentPastSquares(int i) const {
        double sum = 0.0;
        for (int j = i + sinceStart_ + silentPastHop_; j < kFrame; j += silentPastHop_) sum += window_[j] * window_[j];
        return sum;
    }

    static double wrap(double x) { return x - dsp::kTwoPi * std::round(x / dsp::kTwoPi); }

    void propagatePhases(bool transient, double largest, int hs) {
        const double hopScale = static_cast<double>(hs) / kHop;
        auto advance = [&](int k) {
            const double omega = dsp::kTwoPi * k / kFrame;
            synthPhase_[k] += wrap(phase_[k] - previousPhase_[k] - kHop * omega) * hopScale + hs * omega;
        };
        if (transient) {
            std::copy_n(phase_.data(), kBins, synthPhase_.data());
        } else {
            const double threshold = 0.001 * largest;
            int count = 0;
            for (int p = 2; p <= kBins - 3; ++p) {
                const double m = magnitude_[p];
                if (m > threshold && m > magnitude_[p - 1] && m > magnitude_[p - 2] && m >= magnitude_[p + 1] && m >= magnitude_[p + 2])
                    peaks_[count++] = p;
            }
            if (count == 0) {
                for (int k = 0; k < kBins; ++k) advance(k);
            } else {
                for (int m = 0; m < count; ++m) advance(peaks_[m]);
                int m = 0;
                for (int l = 0; l < kBins; ++l) {
                    while (m + 1 < count && l > (peaks_[m] + peaks_[m + 1]) / 2) ++m;
                    const int p = peaks_[m];
                    if (l != p) synthPhase_[l] = synthPhase_[p] + wrap(phase_[l] - phase_[p]);
                }
            }
        }
        std::copy_n(phase_.data(), kBins, previousPhase_.data());
    }

    // Gains that move the smoothed envelope from bin k to bin k x ratio / formant ratio, +-36 dB, faded to 1 at the top.
    void binGains() {
        for (int k = 0; k < kBins; ++k) {
            const double o = k * pitchRatio_ / formantRatio_;
            double g = 1.0;
            if (o < kBins - 1) {
                const int j = static_cast<int>(o);
                const double f = o - j;
                const int j1 = std::min(j + 1, kBins - 1);
                g = (smoothEnvelope_[j] + (smoothEnvelope_[j1] - smoothEnvelope_[j]) * f) / (smoothEnvelope_[k] + 1e-12);
                g = std::clamp(g, kMinGain, kMaxGain);
            }
            if (k >= 881) {
                const double h = (k - 880.64) / 143.36;
                g = g * (1.0 - h) + h;
            }
            gain_[k] = g;
        }
    }

    // Iterative cepstral true envelope of the current magnitudes (natural logs).
    // The log spectrum is real and even, so its cepstrum runs on the real transform.
    void trueEnvelope(int order) {
        if (order != lifterBuiltFor_) {
            for (int i = 0; i <= order; ++i) lifter_[i] = 0.54 + 0.46 * std::cos(dsp::kPi * i / order);
            lifterBuiltFor_ = order;
        }
        for (int k = 0; k < kBins; ++k) logMagnitude_[k] = std::log(std::max(magnitude_[k], 1e-7));
        for (int k = 1; k < kBins - 1; ++k) logMagnitude_[kFrame - k] = logMagnitude_[k];
        std::copy_n(logMagnitude_.data(), kFrame, logEnvelope_.data());
        for (int iteration = 0; iteration < kEnvelopeIterations; ++iteration) {
            for (int j = 0; j < kFrame; ++j) frame_[j] = std::max(logMagnitude_[j], logEnvelope_[j]);
            fft_.forward(frame_.data(), bins_.data());
            for (int j = 0; j < kBins; ++j) bins_[j] *= j <= order ? lifter_[j] : 0.0;
            fft_.inverse(bins_.data(), logEnvelope_.data());
            double excess = 0.0;
            for (int j = 0; j < kFrame; ++j) {
                logEnvelope_[j] /= kFrame;
                excess = std::max(excess, logMagnitude_[j] - logEnvelope_[j]);
            }
            if (excess < kEnvelopeTolerance) break;
        }
        for (int k = 0; k < kBins; ++k) envelope_[k] = std::exp(logEnvelope_[k]);
    }

    const double glide_;
    dsp::RealFftPlan<double> fft_;
    // parameters
    double pitchRatio_ = 1.0, formantRatio_ = 1.0;
    int lifterOrder_ = 46, lifterBuiltFor_ = -1;
    double dryTarget_ = 0.0, wetTarget_ = 1.0;
    // window and buffers
    dsp::AlignedBuffer<double> window_, inputRing_, frame_;
    dsp::AlignedBuffer<std::complex<double>> bins_;
    dsp::AlignedBuffer<double> magnitude_, phase_, previousPhase_, synthPhase_, envelope_, smoothEnvelope_, gain_;
    std::vector<int> peaks_;
    dsp::AlignedBuffer<double> logMagnitude_, logEnvelope_, lifter_, accumulator_, windowSquares_, outputRing_, dry_;
    // state
    int writeIndex_ = 0, seen_ = 0, hopCounter_ = 0;
    bool envelopeReady_ = false;
    int64_t writePos_ = 0;
    double readPos_ = 0.0;
    bool reading_ = false;
    int dryIndex_ = 0;
    double hopRemainder_ = 0.0;
    int silentPastHop_ = 0;  // hop of the frames counted before the start; 0: the next frame starts
    int sinceStart_ = 0;     // samples written since the start's frame, up to a frame
    double dryGain_ = 0.0, wetGain_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_pitchFormant(Registry& r) { registerOp<kelm::ops::PitchFormantOp_Rt>(r, "pitchFormant"); }
}  // namespace tshost
