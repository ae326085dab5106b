#pragma once
// Stereo Schroeder reverberator ("schroederChain"): four damped feedback combs
// and two series all-passes per output channel over the mono sum of the input.

#include <array>

#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_schroederChain(Registry& registry);
}

namespace kelm::ops {

class SchroederChainOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kCombs = 4;
    static constexpr int kAllpasses = 2;
    // The right channel's delays are longer by a whole number of samples.
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"spread", tshost::WholeNumbers{0, 40}}}};

    // Feedback comb with a one-pole low-pass in its loop; outputs the delayed value.
    struct Comb {
        float step(uint32_t clock, float x);
        dsp::RingBuffer buffer;
        int delaySamples = 1;
        float feedback = 0.0f;
        float damping = 0.0f;
        float lowpass = 0.0f;
    };

    // Schroeder all-pass with the fixed coefficient 0.7.
    struct Allpass {
        float step(uint32_t clock, float x);
        dsp::RingBuffer buffer;
        int delaySamples = 1;
        float g = 0.7f;
    };

    explicit SchroederChainOp_Rt(double sampleRate);
    void setParam(const char* name, double value);
    void recompute();
    void reset();
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);

    // Channel 0 is left, 1 right.
    const Comb& comb(int channel, int index) const { return combs_[channel][index]; }
    const Allpass& allpass(int channel, int index) const { return allpasses_[channel][index]; }

private:
    const float sampleRateHz_;  // fixed at construction, held as a float

    // parameters
    float rt60Seconds_ = 2.0f;
    float damping_ = 0.0f;
    float size_ = 1.0f;
    int spreadSamples_ = 23;

    // sections, left then right
    std::array<std::array<Comb, kCombs>, 2> combs_;
    std::array<std::array<Allpass, kAllpasses>, 2> allpasses_;
    uint32_t clock_ = 0;  // write position shared by all twelve buffers
};

}  // namespace kelm::ops
