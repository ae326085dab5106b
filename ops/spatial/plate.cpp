// Plate reverb after Dattorro, "Effect Design, Part 1" (JAES 1997): the mono
// sum passes a pre-delay, a one-pole bandwidth filter and four input
// diffusers, then circulates in a figure-of-eight tank of two halves (modulated
// all-pass, delay, damping low-pass, decay all-pass, delay), each feeding the
// other. Seven taps into the tank lines make each output channel. Every length
// is given in samples at the design's 29761 Hz and scaled by the running rate
// and "size".

#include "ops/spatial/plate.h"

#include <cmath>
#include <cstring>

namespace kelm::ops {

namespace {

using Line = PlateOp_Rt::Line;

constexpr float kDesignRateHz = 29761.0f;
constexpr float kMaxSize = 1.5f;
constexpr double kMaxPredelaySeconds = 0.2;

// Line lengths at the design rate; the modulated all-passes are sized for their
// length plus the largest modulation depth (32 samples at the design rate).
constexpr int kLineBase[PlateOp_Rt::kLineCount] = {142, 107, 379, 277, 672, 4453, 1800, 3720, 908, 4217, 2656, 3163};
constexpr int kLineSizingBase[PlateOp_Rt::kLineCount] = {142,  107,  379, 277,  704,  4453,
                                                         1800, 3720, 940, 4217, 2656, 3163};
constexpr int kLineExtra[PlateOp_Rt::kLineCount] = {6, 6, 6, 6, 10, 6, 6, 6, 10, 6, 6, 6};

constexpr float kInputDiffusion1 = 0.75f;
constexpr float kInputDiffusion2 = 0.625f;
// Negative: the tank's modulated all-passes run with coefficient -0.7.
constexpr float kModAllpassCoeff = -0.7f;
// Interpolation fractions below this are moved up by one sample, keeping the
// all-pass interpolator's coefficient (1 - f) / (1 + f) away from 1, where it rings.
constexpr double kMinFraction = 0.1;
constexpr float kOutputGain = 0.6f;

struct Tap {
    Line line;
    int base;
    float sign;
};
// Left output taps, then right: each channel reads mostly the opposite tank half.
constexpr Tap kTaps[2 * PlateOp_Rt::kTapsPerChannel] = {
    {Line::kRightDelay1, 266, 1.0f},         {Line::kRightDelay1, 2974, 1.0f},
    {Line::kRightDecayAllpass, 1913, -1.0f}, {Line::kRightDelay2, 1996, 1.0f},
    {Line::kLeftDelay1, 1990, -1.0f},        {Line::kLeftDecayAllpass, 187, 1.0f},
    {Line::kLeftDelay2, 1066, -1.0f},
    {Line::kLeftDelay1, 353, 1.0f},          {Line::kLeftDelay1, 3627, 1.0f},
    {Line::kLeftDecayAllpass, 1228, -1.0f},  {Line::kLeftDelay2, 2673, 1.0f},
    {Line::kRightDelay1, 2111, -1.0f},       {Line::kRightDecayAllpass, 335, 1.0f},
    {Line::kRightDelay2, 121, -1.0f},
};

// max(1, round(base x scale)), halves away from zero.
int scaledLength(int base, float scale) {
    return static_cast<int>(dsp::roundToInt(static_cast<float>(base) * scale, 1, dsp::kMaxSectionSize, 1));
}

// Reads a line delayed by a fractional number of samples through a first-order
// all-pass interpolator; previous holds the interpolator's last output.
float modulatedRead(const dsp::RingBuffer& line, uint32_t clock, double delaySamples, double& previous) {
    // Kept at least 2 samples behind the write position and inside the buffer;
    // this binds only at rates of a few kHz, where the depth outgrows the
    // buffer's margin (and at "size" 0.5 the line itself).
    delaySamples = std::clamp(delaySamples, 2.0, static_cast<double>(line.size() - 2));
    int whole = static_cast<int>(dsp::floorToInt(delaySamples, 1, line.size() - 2, 2));
    double fraction = delaySamples - whole;
    if (fraction < kMinFraction) {
        fraction += 1.0;
        --whole;
    }
    double eta = (1.0 - fraction) / (1.0 + fraction);
    previous = line.read(clock, whole + 1) + eta * (line.read(clock, whole) - previous);
    return static_cast<float>(previous);
}

}  // namespace

PlateOp_Rt::PlateOp_Rt(double sampleRate) : sampleRateHz_(dsp::validRateFloat(sampleRate)) {
    const float maxScale = sampleRateHz_ / kDesignRateHz * kMaxSize;
    for (int k = 0; k < kLineCount; ++k)
        lines_[k].allocate(dsp::ceilSamples(static_cast<double>(kLineSizingBase[k]) * maxScale) + kLineExtra[k]);
    const int64_t maxPredelay = dsp::ceilSamples(kMaxPredelaySeconds * sampleRateHz_);
    predelay_.allocate(maxPredelay + 10);
    maxPredelaySamples_ = static_cast<int>(maxPredelay) + 8;
    recomputeOscillator();
    recomputeScaled();
}

void PlateOp_Rt::setParam(const char* name, double value) {
    if (name == nullptr) return;
    const float v = static_cast<float>(value);
    if (!std::isfinite(v)) return;
    if (std::strcmp(name, "decay") == 0) {
        decay_ = std::clamp(v, 0.0f, 0.99f);
        recomputeScaled();
    } else if (std::strcmp(name, "predelayMs") == 0) {
        predelayMs_ = std::clamp(v, 0.0f, 200.0f);
        recomputeScaled();
    } else if (std::strcmp(name, "bandwidth") == 0) {
        bandwidth_ = std::clamp(v, 0.0f, 1.0f);
    } else if (std::strcmp(name, "damping") == 0) {
        damping_ = std::clamp(v, 0.0f, 0.99f);
    } else if (std::strcmp(name, "size") == 0) {
        size_ = std::clamp(v, 0.5f, kMaxSize);
        recomputeScaled();
    } else if (std::strcmp(name, "modDepth") == 0) {
        modDepthSamples_ = std::clamp(v, 0.0f, 32.0f);
    } else if (std::strcmp(name, "modRateHz") == 0) {
        modRateHz_ = std::clamp(v, 0.1f, 5.0f);
        recomputeOscillator();
    }
}

void PlateOp_Rt::recomputeOscillator() {
    const float omega = static_cast<float>(dsp::kTwoPi) * modRateHz_ / sampleRateHz_;
    oscCos_ = std::cos(omega);
    oscSin_ = std::sin(omega);
}

void PlateOp_Rt::recomputeScaled() {
    const float scale = sampleRateHz_ / kDesignRateHz * size_;
    for (int k = 0; k < kLineCount; ++k) lengths_[k] = scaledLength(kLineBase[k], scale);
    for (int t = 0; t < 2 * kTapsPerChannel; ++t) tapLengths_[t] = scaledLength(kTaps[t].base, scale);
    decayDiffusion_ = std::clamp(decay_ + 0.15f, 0.25f, 0.5f);
    int64_t predelay = dsp::roundToInt(predelayMs_ * 0.001 * sampleRateHz_, 0, dsp::kMaxSectionSize, 0);
    predelaySamples_ = static_cast<int>(std::clamp<int64_t>(predelay, 0, maxPredelaySamples_ - 2));
}

void PlateOp_Rt::reset() {
    predelay_.clear();
    for (dsp::RingBuffer& line : lines_) line.clear();
    clock_ = 0;
    inputLowpass_ = 0.0f;
    dampLeft_ = 0.0f;
    dampRight_ = 0.0f;
    crossRight_ = 0.0f;
    interpLeft_ = 0.0;
    interpRight_ = 0.0;
    oscSine_ = 0.0f;
    oscCosine_ = 1.0f;
}

double PlateOp_Rt::modulationAmplitude() const {
    return std::hypot(static_cast<double>(oscSine_), static_cast<double>(oscCosine_));
}

void PlateOp_Rt::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    if (n < 1) return;

    float sine = oscSine_;
    float cosine = oscCosine_;

    const int predelay = predelaySamples_;
    const float bandwidth = bandwidth_;
    const float damping = damping_;
    const float decay = decay_;
    const float diffusion = decayDiffusion_;
    const float depth = modDepthSamples_;
    const float rotCos = oscCos_;
    const float rotSin = oscSin_;
    const std::array<int, kLineCount> len = lengths_;
    const std::array<int, 2 * kTapsPerChannel> taps = tapLengths_;
    auto& line = lines_;

    float lowpass = inputLowpass_;
    float dampL = dampLeft_;
    float dampR = dampRight_;
    float crossR = crossRight_;
    double interpL = interpLeft_;
    double interpR = interpRight_;

    uint32_t clock = clock_;
    for (int i = 0; i < n; ++i, ++clock) {
        const float x = 0.5f * (dsp::inputAt(inL, i) + dsp::inputAt(inR, i));
        const float delayed = predelay < 1 ? x : predelay_.read(clock, predelay);
        predelay_.write(clock, x);

        lowpass = bandwidth * delayed + (1.0f - bandwidth) * lowpass;
        float u = dsp::allpassStage(line[kDiffuser1], clock, len[kDiffuser1], kInputDiffusion1, lowpass);
        u = dsp::allpassStage(line[kDiffuser2], clock, len[kDiffuser2], kInputDiffusion1, u);
        u = dsp::allpassStage(line[kDiffuser3], clock, len[kDiffuser3], kInputDiffusion2, u);
        u = dsp::allpassStage(line[kDiffuser4], clock, len[kDiffuser4], kInputDiffusion2, u);

        // The float rotation's determinant is not exactly 1, so the oscillator's
        // amplitude would grow or shrink geometrically over hours; put it back on
        // the unit circle every 64 samples of the op's own clock (the phase is
        // kept), so the result does not depend on how a run is cut into blocks.
        if ((clock & (kRenormalisePeriod - 1)) == 0) {
            const double amplitude = std::hypot(static_cast<double>(sine), static_cast<double>(cosine));
            sine = static_cast<float>(sine / amplitude);
            cosine = static_cast<float>(cosine / amplitude);
        }
        const float nextSine = rotCos * sine + rotSin * cosine;
        cosine = rotCos * cosine - rotSin * sine;
        sine = nextSine;
        const double delayL = len[kLeftModAllpass] + static_cast<double>(depth * sine);
        const double delayR = len[kRightModAllpass] + static_cast<double>(depth * cosine);

        // Left half, fed by the right half's previous result.
        float a = modulatedRead(line[kLeftModAllpass], clock, delayL, interpL);
        float v = crossR + u + kModAllpassCoeff * a;
        line[kLeftModAllpass].write(clock, v);
        float y = a - kModAllpassCoeff * v;
        float d = line[kLeftDelay1].read(clock, len[kLeftDelay1]);
        line[kLeftDelay1].write(clock, y);
        dampL = damping * dampL + (1.0f - damping) * d;
        y = dsp::allpassStage(line[kLeftDecayAllpass], clock, len[kLeftDecayAllpass], diffusion, decay * dampL);
        d = line[kLeftDelay2].read(clock, len[kLeftDelay2]);
        line[kLeftDelay2].write(clock, y);
        const float crossL = d * decay;

        // Right half, fed by the left half's result of this sample.
        a = modulatedRead(line[kRightModAllpass], clock, delayR, interpR);
        v = crossL + u + kModAllpassCoeff * a;
        line[kRightModAllpass].write(clock, v);
        y = a - kModAllpassCoeff * v;
        d = line[kRightDelay1].read(clock, len[kRightDelay1]);
        line[kRightDelay1].write(clock, y);
        dampR = damping * dampR + (1.0f - damping) * d;
        y = dsp::allpassStage(line[kRightDecayAllpass], clock, len[kRightDecayAllpass], diffusion, decay * dampR);
        d = line[kRightDelay2].read(clock, len[kRightDelay2]);
        line[kRightDelay2].write(clock, y);
        crossR = d * decay;

        // The taps read after the clock has moved on: a tap of t samples reads
        // the value written t - 1 samples before this one.
        const uint32_t next = clock + 1;
        float outs[2] = {0.0f, 0.0f};
        for (int t = 0; t < 2 * kTapsPerChannel; ++t)
            outs[t / kTapsPerChannel] += kTaps[t].sign * kOutputGain * line[kTaps[t].line].read(next, taps[t]);
        if (outL) outL[i] = outs[0];
        if (outR) outR[i] = outs[1];
    }

    inputLowpass_ = lowpass;
    dampLeft_ = dampL;
    dampRight_ = dampR;
    crossRight_ = crossR;
    interpLeft_ = interpL;
    interpRight_ = interpR;
    clock_ = clock;
    oscSine_ = sine;
    oscCosine_ = cosine;

    // A non-finite input sample is in the lines now, and would circulate for
    // good: the tank starts again from silence.
    const bool finite = dsp::allFinite(inL, n) && dsp::allFinite(inR, n) && dsp::allFinite(outL, n) &&
                        dsp::allFinite(outR, n) && std::isfinite(lowpass + dampL + dampR + crossR) &&
                        std::isfinite(interpL + interpR);
    if (!finite) reset();
}

}  // namespace kelm::ops

void tshost::ts_register_plate(Registry& r) { registerOp<kelm::ops::PlateOp_Rt>(r, "plate"); }
