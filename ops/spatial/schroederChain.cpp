// Stereo Schroeder reverberator: the mono sum feeds, per output channel, four
// parallel damped feedback combs (29.7, 37.1, 41.1, 43.7 ms: mutually
// incommensurate so their echoes do not pile up) and then two series all-passes
// (5 and 1.7 ms, coefficient 0.7) that thicken the echo density. The right
// channel's delays are longer by "spread" samples, which decorrelates it from
// the left. Outputs the reverberation only.

#include "ops/spatial/schroederChain.h"

#include <cmath>
#include <cstring>

namespace kelm::ops {

namespace {

constexpr double kCombTimesMs[SchroederChainOp_Rt::kCombs] = {29.7, 37.1, 41.1, 43.7};
constexpr double kAllpassTimesMs[SchroederChainOp_Rt::kAllpasses] = {5.0, 1.7};
// Buffers hold the longest time at "size" 2 plus the largest spread.
constexpr double kCombBufferMs = 88.0;
constexpr double kAllpassBufferMs = 12.0;
constexpr int kCombBufferExtra = 66;
constexpr int kAllpassBufferExtra = 18;
constexpr int kMaxAllpassSpread = 7;
constexpr float kAllpassCoeff = 0.7f;
constexpr float kChainOutputGain = 0.25f;

// Delay in samples, limited to 1 .. bufferSize - 2.
int limitedDelay(double samples, int extra, int bufferSize) {
    int64_t rounded = dsp::roundToInt(samples, 0, dsp::kMaxSectionSize, 1);
    return static_cast<int>(std::clamp<int64_t>(rounded + extra, 1, bufferSize - 2));
}

}  // namespace

SchroederChainOp_Rt::SchroederChainOp_Rt(double sampleRate) : sampleRateHz_(dsp::validRateFloat(sampleRate)) {
    int64_t combSize = dsp::ceilSamples(sampleRateHz_ * kCombBufferMs / 1000.0) + kCombBufferExtra;
    int64_t allpassSize = dsp::ceilSamples(sampleRateHz_ * kAllpassBufferMs / 1000.0) + kAllpassBufferExtra;
    for (int ch = 0; ch < 2; ++ch) {
        for (Comb& comb : combs_[ch]) comb.buffer.allocate(combSize);
        for (Allpass& allpass : allpasses_[ch]) allpass.buffer.allocate(allpassSize);
    }
    recompute();
}

void SchroederChainOp_Rt::setParam(const char* name, double value) {
    if (name == nullptr) return;
    float v = static_cast<float>(value);
    if (!std::isfinite(v)) return;
    if (std::strcmp(name, "rt60") == 0)
        rt60Seconds_ = std::clamp(v, 0.1f, 10.0f);
    else if (std::strcmp(name, "damping") == 0)
        damping_ = std::clamp(v, 0.0f, 0.95f);
    else if (std::strcmp(name, "size") == 0)
        size_ = std::clamp(v, 0.3f, 2.0f);
    else if (std::strcmp(name, "spread") == 0)
        spreadSamples_ = static_cast<int>(dsp::truncToInt(std::clamp(v, 0.0f, 40.0f), 0, 40, 0));
    else
        return;
    recompute();
}

void SchroederChainOp_Rt::recompute() {
    const double size = size_;
    const double rt60 = rt60Seconds_;
    const int allpassSpread = std::min(spreadSamples_, kMaxAllpassSpread);
    for (int k = 0; k < kCombs; ++k) {
        double seconds = kCombTimesMs[k] * size / 1000.0;
        // A pass of t seconds loses 60 t / rt60 dB, so the comb rings 60 dB down in rt60.
        float g = static_cast<float>(std::pow(10.0, -3.0 * seconds / rt60));
        for (int ch = 0; ch < 2; ++ch) {
            Comb& comb = combs_[ch][k];
            comb.delaySamples = limitedDelay(seconds * sampleRateHz_, ch == 0 ? 0 : spreadSamples_,
                                             comb.buffer.size());
            comb.feedback = g;
            comb.damping = damping_;
        }
    }
    for (int k = 0; k < kAllpasses; ++k) {
        double samples = kAllpassTimesMs[k] * size / 1000.0 * sampleRateHz_;
        for (int ch = 0; ch < 2; ++ch) {
            Allpass& allpass = allpasses_[ch][k];
            allpass.delaySamples = limitedDelay(samples, ch == 0 ? 0 : allpassSpread, allpass.buffer.size());
        }
    }
}

void SchroederChainOp_Rt::reset() {
    for (int ch = 0; ch < 2; ++ch) {
        for (Comb& comb : combs_[ch]) {
            comb.buffer.clear();
            comb.lowpass = 0.0f;
        }
        for (Allpass& allpass : allpasses_[ch]) allpass.buffer.clear();
    }
    clock_ = 0;
}

float SchroederChainOp_Rt::Comb::step(uint32_t clock, float x) {
    float d = buffer.read(clock, delaySamples);
    lowpass = (1.0f - damping) * d + damping * lowpass;
    buffer.write(clock, x + feedback * lowpass);
    return d;
}

float SchroederChainOp_Rt::Allpass::step(uint32_t clock, float x) {
    // The lattice stage with coefficient -g: stores x - g a and outputs g v + a.
    return dsp::allpassStage(buffer, clock, delaySamples, -g, x);
}

void SchroederChainOp_Rt::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    float* outs[2] = {outL, outR};
    uint32_t clock = clock_;
    for (int i = 0; i < n; ++i, ++clock) {
        float x = 0.5f * (dsp::inputAt(inL, i) + dsp::inputAt(inR, i));
        for (int ch = 0; ch < 2; ++ch) {
            float s = 0.0f;
            for (Comb& comb : combs_[ch]) s += comb.step(clock, x);
            for (Allpass& allpass : allpasses_[ch]) s = allpass.step(clock, s);
            if (outs[ch]) outs[ch][i] = kChainOutputGain * s;
        }
    }
    clock_ = clock;

    // A non-finite input sample is in the combs now, and would circulate for
    // good: they start again from silence.
    float lowpassSum = 0.0f;
    for (const auto& channel : combs_)
        for (const Comb& comb : channel) lowpassSum += comb.lowpass;
    const bool finite = dsp::allFinite(inL, n) && dsp::allFinite(inR, n) && dsp::allFinite(outL, n) &&
                        dsp::allFinite(outR, n) && std::isfinite(lowpassSum);
    if (!finite) reset();
}

}  // namespace kelm::ops

void tshost::ts_register_schroederChain(Registry& r) {
    registerOp<kelm::ops::SchroederChainOp_Rt>(r, "schroederChain");
}
