// Steady-noise removal: frames of 1024 samples every 256 with a Hann window, a
// noise power profile learned while "learn" is on, a per-bin gain from the
// decision-directed Wiener rule floored at -"amountDb", and overlap-add
// resynthesis normalised by the summed squared window (1.5). The latency is
// 1024 samples; the dry side of the linear mix is delayed to match. A learned
// profile survives a reset.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DeNoiseOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"learn", {0, 1}}}};

    static constexpr int kFrame = 1024;
    static constexpr int kHop = 256;
    static constexpr int kBins = kFrame / 2 + 1;
    // w[0]^2 + w[256]^2 + w[512]^2 + w[768]^2 of the periodic Hann window.
    static constexpr double kOverlapNorm = 1.0 / 1.5;
    static constexpr double kProfileRate = 0.125;
    static constexpr double kPriorWeight = 0.98;

    explicit DeNoiseOp_Rt(double /*sampleRate: frame and hop are counted in samples*/)
        : plan_(kFrame), spectrum_(kFrame), work_(kFrame) {
        for (int i = 0; i < kFrame; ++i)
            window_[static_cast<std::size_t>(i)] = 0.5 * (1.0 - std::cos(dsp::kTwoPi * i / kFrame));
    }

    // Non-finite values are ignored.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "learn") == 0) learn_ = dsp::switchOn(value);
        else if (std::strcmp(name, "amountDb") == 0) amountDb_ = std::clamp(value, 0.0, 40.0);
        else if (std::strcmp(name, "strength") == 0) strength_ = std::clamp(value, 0.5, 4.0);
        else if (std::strcmp(name, "mix") == 0) mix_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "thresholdDb") == 0) thresholdDb_ = std::clamp(value, -20.0, 20.0);
    }

    void reset() {
        ring_.fill(0.0);
        dry_.fill(0.0);
        accumulator_.fill(0.0);
        cleanedPower_.fill(0.0);
        index_ = hopCount_ = filled_ = 0;
        previousMix_ = -1.0;
    }

    int latency() const { return kFrame; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (previousMix_ < 0.0) previousMix_ = mix_;
        const double step = (mix_ - previousMix_) / std::max(n, 1);
        double mix = previousMix_;
        for (int i = 0; i < n; ++i) {
            if (filled_ >= kFrame && hopCount_ >= kHop) {
                hopCount_ = 0;
                fire();
            }
            mix += step;
            const auto at = static_cast<std::size_t>(index_);
            const double dry = dry_[at];
            out[i] = static_cast<float>(dsp::flushDenormal(dry + (accumulator_[static_cast<std::size_t>(hopCount_)] - dry) * mix));
            // Taken after "out": in place the op hears what it has just written.
            const double x = in ? in[i] : 0.0;
            dry_[at] = x;
            ring_[at] = x;
            index_ = (index_ + 1) % kFrame;
            if (filled_ < kFrame) ++filled_;
            ++hopCount_;
        }
        previousMix_ = mix_;
    }

    // One frame: analysis, gains, resynthesis and overlap-add.
    void fire() {
        for (int i = 0; i < kFrame; ++i)
            work_[static_cast<std::size_t>(i)] =
                ring_[static_cast<std::size_t>((index_ + i) % kFrame)] * window_[static_cast<std::size_t>(i)];
        plan_.forward(work_.data(), spectrum_.data());
        const double floorGain = dsp::dbToGain(-amountDb_);
        const double noiseScale = std::pow(10.0, thresholdDb_ / 10.0) * strength_;
        for (int k = 0; k < kBins; ++k) {
            const auto b = static_cast<std::size_t>(k);
            const double power = std::norm(spectrum_[b]);
            if (learn_) profile_[b] += kProfileRate * (power - profile_[b]);
            const double noise = profile_[b] * noiseScale;
            double gain = 1.0;
            if (noise > 1e-30) {
                const double prior = kPriorWeight * cleanedPower_[b] / noise +
                                     (1.0 - kPriorWeight) * std::max(power / noise - 1.0, 0.0);
                gain = std::max(floorGain, prior / (prior + 1.0));
            }
            spectrum_[b] *= gain;
            cleanedPower_[b] = std::norm(spectrum_[b]);
        }
        for (int k = kBins; k < kFrame; ++k)
            spectrum_[static_cast<std::size_t>(k)] = std::conj(spectrum_[static_cast<std::size_t>(kFrame - k)]);
        plan_.inverse(spectrum_.data(), work_.data());
        std::copy(accumulator_.begin() + kHop, accumulator_.end(), accumulator_.begin());
        std::fill(accumulator_.end() - kHop, accumulator_.end(), 0.0);
        for (int j = 0; j < kFrame; ++j) {
            const auto s = static_cast<std::size_t>(j);
            accumulator_[s] += work_[s].real() / kFrame * window_[s] * kOverlapNorm;
        }
    }

private:
    dsp::FftPlan<double> plan_;
    dsp::AlignedBuffer<std::complex<double>> spectrum_, work_;
    std::array<double, kFrame> window_{};
    std::array<double, kFrame> ring_{}, dry_{}, accumulator_{};
    std::array<double, kBins> profile_{}, cleanedPower_{};
    bool learn_ = false;
    double amountDb_ = 20.0, strength_ = 1.5, mix_ = 1.0, thresholdDb_ = 0.0;
    int index_ = 0, hopCount_ = 0, filled_ = 0;
    double previousMix_ = -1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_deNoise(Registry& r) { registerOp<kelm::ops::DeNoiseOp_Rt>(r, "deNoise"); }
}  // namespace tshost
