// Reverb tank of four springs as a four-line feedback delay network. Each
// spring loops through a first half delay, four dispersive second-order
// all-passes, a soft saturator, a DC blocker, a low-pass and a second half
// delay that a slow oscillator wobbles ("drip"); a 4 x 4 Householder matrix
// couples the loops. Springs 0 and 1 feed the left, 2 and 3 the right, through
// a tone emphasis and a fourth-order Butterworth low-pass at 6 kHz, then an
// equal-power dry/wet crossfade. Float arithmetic but for the oscillators and
// the wobbling read.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/common/phase_rotor.h"
#include "ops/common/tanh_float.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_springTank(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class SpringTankOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kSprings = 4;
    // Spreads of the springs' loop times, filter frequencies and all-pass radii.
    static constexpr std::array<float, kSprings> LOOP_TD_FACTORS{0.829f, 1.188f, 0.943f, 1.243f};
    static constexpr std::array<float, kSprings> FREQ_FACTORS{0.98f, 1.02f, 0.97f, 1.03f};
    static constexpr std::array<float, kSprings> R_FACTORS{1.08f, 0.97f, 1.05f, 0.98f};
    // Oscillator start phases (golden-ratio steps) and rates of the drip wobble.
    static constexpr std::array<double, kSprings> kStartPhases{0.0, 3.883222077450933, 1.4832588477222806,
                                                               5.366480925173214};
    static constexpr std::array<double, kSprings> kWobbleHz{0.23, 0.31, 0.37, 0.29};

    explicit SpringTankOp_Rt(double sampleRate)
        : rate_(validRateFloat(sampleRate)),
          fs_(static_cast<float>(rate_)),
          dcPole_(1.0f - 62.831856f / fs_),
          mixCoeff_(1.0f - std::exp(-1.0f / (0.03f * fs_))) {
        const int lineSize = static_cast<int>(ceilSamples(0.2 * fs_) + 20);
        for (int i = 0; i < kSprings; ++i) {
            springs_[i].firstHalf.allocate(lineSize);
            springs_[i].secondHalf.allocate(lineSize);
            springs_[i].phaseStep = kTwoPi * kWobbleHz[i] / rate_;
            springs_[i].sine.setStep(springs_[i].phaseStep);
        }
        recompute();
        reset();
    }

    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        if (name == nullptr || !std::isfinite(v)) return;
        float* stored = nullptr;
        if (std::strcmp(name, "length") == 0) stored = &length_;
        else if (std::strcmp(name, "decay") == 0) stored = &decay_;
        else if (std::strcmp(name, "damp") == 0) stored = &damp_;
        else if (std::strcmp(name, "shape") == 0) stored = &shape_;
        else if (std::strcmp(name, "tone") == 0) stored = &tone_;
        else if (std::strcmp(name, "scatter") == 0) stored = &scatter_;
        else if (std::strcmp(name, "drip") == 0) drip_ = std::clamp(static_cast<double>(v), 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0) mixTarget_ = std::clamp(v, 0.0f, 1.0f);
        if (stored) {
            *stored = v;
            recompute();
        }
    }

    // Lengths and coefficients only: the tail carries on across a change.
    void recompute() {
        const float loopTime = std::clamp(length_, 0.02f, 0.2f);
        const float decay = std::clamp(decay_, 0.3f, 10.0f);
        const float damp = std::clamp(damp_, 200.0f, 12000.0f);
        const float shape = std::clamp(shape_, -5.0f, 5.0f);
        const float scatter = std::clamp(scatter_, 0.0f, 1.0f);
        const float top = 0.45f * fs_;
        const float twoPi = static_cast<float>(kTwoPi);
        auto spread = [scatter](float t) { return 1.0f + (t - 1.0f) * scatter; };
        for (int i = 0; i < kSprings; ++i) {
            Spring& s = springs_[i];
            const float ld = spread(LOOP_TD_FACTORS[i]) * loopTime;
            const int64_t loop = roundToInt(ld * fs_, 0, kIntMax, 0);
            const int64_t half = floorToInt(0.5f * ld * fs_, 0, kIntMax, 0);
            s.loopLength = static_cast<int>(loop < 3 ? 2 : loop);
            s.firstLength = static_cast<int>(half < 2 ? 1 : half);
            s.gain = std::pow(10.0f, -3.0f * ld / decay);
            const float fc = spread(FREQ_FACTORS[i]) * damp;
            const float rho = spread(R_FACTORS[i]) * shape / 5.0f;
            const float r = std::min(std::fabs(rho), 0.999f);
            // A negative shape puts the poles at pi - theta.
            const float theta = twoPi * (rho >= 0.0f ? fc : 0.5f * fc) / fs_;
            const float a1 = (rho >= 0.0f ? -2.0f : 2.0f) * r * std::cos(theta);
            const float a2 = r * r;
            lanes_.allpassA1[i] = a1;
            lanes_.allpassA2[i] = a2;
            lanes_.lowPassCoeff[i] = 1.0f - std::exp(-twoPi * std::max(20.0f, std::min(1.3f * fc, top)) / fs_);
        }
        const float toneHz = std::max(20.0f, std::min(80.0f * std::pow(62.5f, std::clamp(tone_, 0.0f, 1.0f)), top));
        toneCoeffs_ = cookbookBandpass<float>(twoPi * toneHz / fs_, 0.5f);
        const float lowPassW = twoPi * std::max(20.0f, std::min(6000.0f, top)) / fs_;
        // Fourth-order Butterworth: Q 0.541196 and 1.306563.
        lowPassCoeffs_ = {cookbookLowpass<float>(lowPassW, 0.541196f), cookbookLowpass<float>(lowPassW, 1.306563f)};
    }

    void reset() {
        for (int i = 0; i < kSprings; ++i) {
            Spring& s = springs_[i];
            s.firstHalf.clear();
            s.secondHalf.clear();
            s.phase = kStartPhases[i];
            s.sine.restart();
        }
        lanes_.clearStates();
        for (Side& side : sides_) side = Side{};
        clock_ = 0;
        mix_ = mixTarget_;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        const double dripDepth = drip_ * 0.0008 * rate_;
        for (int i = 0; i < n; ++i) {
            const float dryL = inputAt(inL, i), dryR = inputAt(inR, i);
            const float x = 0.5f * (dryL + dryR);
            const std::array<float, kSprings>& feedback = lanes_.feedback;
            const float mean = 0.5f * (feedback[0] + feedback[1] + feedback[2] + feedback[3]);
            runSprings(x, mean, dripDepth);
            ++clock_;
            const std::array<float, kSprings>& tap = lanes_.tap;
            const float wetL = sides_[0].shape(0.5f * (tap[0] + tap[1]), *this);
            const float wetR = sides_[1].shape(0.5f * (tap[2] + tap[3]), *this);
            mix_ += (mixTarget_ - mix_) * mixCoeff_;
            if (std::fabs(mix_ - mixTarget_) < 1e-30f) mix_ = mixTarget_;
            if (mix_ != gainsMix_) setMixGains();
            if (outL) outL[i] = dryL * dryGain_ + wetL * wetGain_;
            if (outR) outR[i] = dryR * dryGain_ + wetR * wetGain_;
        }
        // The loops feed back: a non-finite state starts again from silence. A
        // non-finite input may still be on its way through the spring lines,
        // where no filter state shows it yet: it clears them too.
        if (!statesFinite() || !allFinite(inL, n) || !allFinite(inR, n)) {
            const float mix = mix_;
            reset();
            mix_ = mix;
        }
    }

private:
    // A spring's lines, lengths, gain and drip oscillator.
    struct Spring {
        RingBuffer firstHalf, secondHalf;
        int loopLength = 2, firstLength = 1;
        float gain = 0.0f;
        double phase = 0.0, phaseStep = 0.0;
        PhaseRotor sine;  // sin(phase), rotated along with it
    };

    // The springs' filters and signals side by side, one lane per spring, so
    // that each step of the loop runs on all four springs at once.
    using Lane = std::array<float, kSprings>;
    static constexpr int kAllpassStages = 4;
    struct Lanes {
        Lane allpassA1{}, allpassA2{}, lowPassCoeff{};
        std::array<Lane, kAllpassStages> allpassS1{}, allpassS2{};
        Lane dcIn{}, dcOut{}, lowPass{};
        Lane tap{}, feedback{};

        void clearStates() {
            allpassS1 = allpassS2 = {};
            dcIn = dcOut = lowPass = tap = feedback = {};
        }
        bool finite() const {
            bool ok = true;
            for (int i = 0; i < kSprings; ++i) {
                ok = ok && std::isfinite(feedback[i]) && std::isfinite(lowPass[i]) && std::isfinite(dcOut[i]);
                for (int k = 0; k < kAllpassStages; ++k)
                    ok = ok && std::isfinite(allpassS1[k][i]) && std::isfinite(allpassS2[k][i]);
            }
            return ok;
        }
    };

    struct Side {
        BasicBiquadTDF2<float> tone, lowPass1, lowPass2;
        // Tone emphasis, then the output low-pass.
        float shape(float wet, const SpringTankOp_Rt& op) {
            const float w = 0.5f * wet + 1.5f * tone.step(op.toneCoeffs_, wet);
            return lowPass2.step(op.lowPassCoeffs_[1], lowPass1.step(op.lowPassCoeffs_[0], w));
        }
    };

    // One sample of the four loops.
    void runSprings(float x, float mean, double dripDepth) {
        Lanes& l = lanes_;
        Lane y;
        // After a write at the clock, the value written d samples before it is read(clock, d).
        for (int i = 0; i < kSprings; ++i) {
            Spring& s = springs_[i];
            s.firstHalf.write(clock_, (l.feedback[i] - mean) * s.gain + x);
            y[i] = s.firstHalf.read(clock_, s.firstLength);
        }
        // Dispersive all-passes in transposed direct form II (b0 = a2, b1 = a1, b2 = 1).
        for (int k = 0; k < kAllpassStages; ++k) {
            Lane& s1 = l.allpassS1[k];
            Lane& s2 = l.allpassS2[k];
            for (int i = 0; i < kSprings; ++i) {
                const float in = y[i];
                y[i] = l.allpassA2[i] * in + s1[i];
                s1[i] = l.allpassA1[i] * in - l.allpassA1[i] * y[i] + s2[i];
                s2[i] = in - l.allpassA2[i] * y[i];
            }
        }
        for (int i = 0; i < kSprings; ++i) y[i] = 5.0f * tanhFloat(0.2f * y[i]);
        for (int i = 0; i < kSprings; ++i) {
            const float dc = (y[i] - l.dcIn[i]) + dcPole_ * l.dcOut[i];
            l.dcIn[i] = y[i];
            l.dcOut[i] = dc;
            l.lowPass[i] += l.lowPassCoeff[i] * (dc - l.lowPass[i]);
            l.tap[i] = flushDenormal(l.lowPass[i]);
        }
        for (int i = 0; i < kSprings; ++i) l.feedback[i] = secondHalf(springs_[i], l.tap[i], dripDepth);
    }

    // Writes the spring's tap into its second half and reads the loop's end,
    // wobbled by the drip.
    float secondHalf(Spring& s, float tap, double dripDepth) {
        s.secondHalf.write(clock_, tap);
        const int rest = s.loopLength - s.firstLength;
        const int second = rest < 2 ? 1 : rest;
        if (dripDepth > 0.0) {
            const double d = std::max(1.0, second + dripDepth * s.sine.sine(s.phase));
            const int64_t whole = floorToInt(d, 1, s.secondHalf.size() - 2, 1);
            const double frac = d - static_cast<double>(whole);
            s.phase += s.phaseStep;
            if (s.phase >= kTwoPi) s.phase -= kTwoPi;
            s.sine.advance();
            return static_cast<float>((1.0 - frac) * s.secondHalf.read(clock_, static_cast<int>(whole)) +
                                      frac * s.secondHalf.read(clock_, static_cast<int>(whole) + 1));
        }
        return s.secondHalf.read(clock_, second);
    }

    // Equal-power gains, recomputed only when the mix moves.
    void setMixGains() {
        gainsMix_ = mix_;
        const float angle = 0.5f * static_cast<float>(kPi) * mix_;
        dryGain_ = std::cos(angle);
        wetGain_ = std::sin(angle);
    }

    bool statesFinite() const {
        if (!lanes_.finite()) return false;
        for (const Side& side : sides_)
            if (!side.tone.finite() || !side.lowPass1.finite() || !side.lowPass2.finite()) return false;
        return true;
    }

    const double rate_;
    const float fs_;
    const float dcPole_;
    const float mixCoeff_;
    std::array<Spring, kSprings> springs_;
    Lanes lanes_;
    std::array<Side, 2> sides_;
    BasicBiquadCoeffs<float> toneCoeffs_;
    std::array<BasicBiquadCoeffs<float>, 2> lowPassCoeffs_;
    uint32_t clock_ = 0;
    float length_ = 0.05f, decay_ = 3.0f, damp_ = 4500.0f, shape_ = 0.5f, tone_ = 0.5f, scatter_ = 0.2f;
    double drip_ = 0.25;
    float mixTarget_ = 0.5f, mix_ = 0.5f;
    float gainsMix_ = -1.0f, dryGain_ = 0.0f, wetGain_ = 0.0f;  // the gains of mix gainsMix_
};

}  // namespace kelm::ops

void tshost::ts_register_springTank(Registry& r) { registerOp<kelm::ops::SpringTankOp_Rt>(r, "springTank"); }
