#pragma once
// Stereo plate reverb ("plate") on Dattorro's figure-of-eight tank: pre-delay,
// input low-pass and four input diffusers into two cross-coupled tank halves,
// seven output taps per channel. Outputs the reverberation only.

#include <array>

#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_plate(Registry& registry);
}

namespace kelm::ops {

class PlateOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The twelve lines of the diffusers and the tank, in the order of their lengths.
    enum Line : int {
        kDiffuser1,
        kDiffuser2,
        kDiffuser3,
        kDiffuser4,
        kLeftModAllpass,
        kLeftDelay1,
        kLeftDecayAllpass,
        kLeftDelay2,
        kRightModAllpass,
        kRightDelay1,
        kRightDecayAllpass,
        kRightDelay2,
        kLineCount
    };
    static constexpr int kTapsPerChannel = 7;
    static constexpr uint32_t kRenormalisePeriod = 64;  // samples between oscillator renormalisations

    explicit PlateOp_Rt(double sampleRate);
    void setParam(const char* name, double value);
    void recomputeScaled();
    void reset();
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);

    int lineLengthSamples(Line line) const { return lengths_[line]; }
    int lineBufferSize(Line line) const { return lines_[line].size(); }
    // Output taps in samples: the left channel's seven, then the right's.
    const std::array<int, 2 * kTapsPerChannel>& tapLengthsSamples() const { return tapLengths_; }
    int predelaySamples() const { return predelaySamples_; }
    float decayDiffusion() const { return decayDiffusion_; }
    // Amplitude of the quadrature modulation oscillator (1 at the start).
    double modulationAmplitude() const;

private:
    void recomputeOscillator();

    const float sampleRateHz_;

    // parameters
    float decay_ = 0.5f;
    float predelayMs_ = 0.0f;
    float bandwidth_ = 0.9999f;
    float damping_ = 0.0005f;
    float size_ = 1.0f;
    float modDepthSamples_ = 16.0f;
    float modRateHz_ = 1.0f;

    // derived lengths and coefficients
    std::array<int, kLineCount> lengths_{};
    std::array<int, 2 * kTapsPerChannel> tapLengths_{};
    int maxPredelaySamples_ = 0;
    int predelaySamples_ = 0;
    float decayDiffusion_ = 0.5f;
    float oscCos_ = 1.0f;  // cos and sin of the oscillator's angle per sample
    float oscSin_ = 0.0f;

    // buffers
    dsp::RingBuffer predelay_;
    std::array<dsp::RingBuffer, kLineCount> lines_;

    // state
    uint32_t clock_ = 0;  // write position shared by all thirteen buffers
    float inputLowpass_ = 0.0f;
    float dampLeft_ = 0.0f;
    float dampRight_ = 0.0f;
    float crossRight_ = 0.0f;  // right half's result, read by the left half one sample later
    double interpLeft_ = 0.0;  // previous modulated reads (all-pass interpolator states)
    double interpRight_ = 0.0;
    float oscSine_ = 0.0f;
    float oscCosine_ = 1.0f;
};

}  // namespace kelm::ops
