// Stereo resonant state-variable filter (trapezoidal, zero-delay) whose cutoff
// follows a vactrol model: on a log scale V = ln(f/20)/ln 900 (0 at 20 Hz, 1 at
// 18 kHz) the cutoff rises fast and falls slowly, and a low-pass-gate amount
// lowers the level with it. A saturating input drive, and an optional soft
// clip of negative band-pass values. One vactrol serves both channels.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

// Filters a stereo pair sample by sample with a cutoff that chases its target through one shared,
// lagging control value. setParam only stores clamped settings; process turns the cutoff into a
// log-scale target, picks the mode once per block and hands over to run. There the control value
// moves, the coefficients are redesigned when it changed, and both channels go through them. The
// integrators and the control value carry over between blocks; after reset the next block starts
// at its own target instead of gliding there.
class VactrolFilterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<2> kInputs{"in", "cutoffMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{{"mode", {0, 1, 2, 3}}, {"resClip", {0, 1}}}};

    enum class Mode { Lowpass, Bandpass, Highpass, Notch };

    static constexpr double kLn20 = 2.995732273553991;
    static constexpr double kLn900 = 6.802394763324312;

    explicit VactrolFilterOp_Rt(double sampleRate) : sampleRateHz_(sampleRate > 0.0 ? sampleRate : 48000.0) {}

    void setParam(const char* name, double value) {
        // NaN has to be stopped here, since std::clamp would let it through into the stored
        // setting.
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "cutoff") == 0) cutoffHz_ = std::clamp(value, 20.0, 18000.0);
        else if (std::strcmp(name, "resonance") == 0) resonance_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mode") == 0) mode_ = static_cast<double>(roundToInt(value, 0, 3, 0));
        else if (std::strcmp(name, "response") == 0) response_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "drive") == 0) drive_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "resClip") == 0) resClip_ = value > 0.5 ? 1.0 : 0.0;
        else if (std::strcmp(name, "lpgAmount") == 0) lpgAmount_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0) mix_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "inputGain") == 0) inputGainDb_ = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "outputGain") == 0) outputGainDb_ = std::clamp(value, -12.0, 12.0);
    }

    void setParamCh(const char* name, double value, int) { setParam(name, value); }

    void reset() {
        left_.reset();
        right_.reset();
        vactrol_ = -1.0;
    }

    void process(const float* inL, const float* inR, const float* modL, const float*, float* outL, float* outR,
                 int n) {
        const double targetV = normalisedLogCutoff(cutoffHz_);
        if (vactrol_ < 0.0) vactrol_ = targetV;
        switch (static_cast<Mode>(roundToInt(mode_, 0, 3, 0))) {
            case Mode::Lowpass: run<Mode::Lowpass>(inL, inR, modL, outL, outR, n, targetV); break;
            case Mode::Bandpass: run<Mode::Bandpass>(inL, inR, modL, outL, outR, n, targetV); break;
            case Mode::Highpass: run<Mode::Highpass>(inL, inR, modL, outL, outR, n, targetV); break;
            case Mode::Notch: run<Mode::Notch>(inL, inR, modL, outL, outR, n, targetV); break;
        }
    }

private:
    // Integrator states of one channel.
    struct Channel {
        double ic1 = 0.0, ic2 = 0.0;
        void reset() { ic1 = ic2 = 0.0; }
        bool finite() const { return std::isfinite(ic1) && std::isfinite(ic2); }
    };

    static double normalisedLogCutoff(double hz) { return std::clamp(std::log(hz / 20.0) / kLn900, 0.0, 1.0); }

    // Rises faster the brighter the target.
    double riseCoeff(double riseSeconds, double targetV) const {
        // The share of the distance kept per sample. A target of 1 divides the time by 2.5, so 5.3
        // ms becomes 2.12 ms; a target of 0 leaves it as given.
        return std::exp(-1.0 / (sampleRateHz_ * riseSeconds / (1.0 + 1.5 * targetV)));
    }

    template <Mode M>
    void run(const float* inL, const float* inR, const float* modL, float* outL, float* outR, int n,
             double blockTargetV) {
        // The default response of 0.5 gives 5.3 ms up, before riseCoeff shortens it, and 212.5 ms
        // down.
        const double riseSeconds = (0.8 + 9.0 * response_) * 0.001;
        const double fall = std::exp(-1.0 / (sampleRateHz_ * (25.0 + 375.0 * response_) * 0.001));
        const double blockRise = riseCoeff(riseSeconds, blockTargetV);
        // Damping falls from 2 at no resonance to a floor of 0.02, reached at 0.99, so some loss
        // remains even at full resonance.
        const double k = std::max(0.02, 2.0 - 2.0 * resonance_);
        const double driveGain = 1.0 + 6.0 * drive_, driveComp = 1.0 / (1.0 + 1.5 * drive_);
        const double inGain = dbToGain(inputGainDb_), outGain = dbToGain(outputGainDb_);
        const double mix = mix_, lpg = lpgAmount_;
        const bool clip = resClip_ > 0.5;
        double v = vactrol_;
        // NaN compares unequal to everything, so the first sample of a block always designs the
        // coefficients, which c does not hold yet.
        double designedV = std::numeric_limits<double>::quiet_NaN(), gate = 1.0;
        TptSvfCoeffs c;
        Channel l = left_, r = right_;
        for (int i = 0; i < n; ++i) {
            double targetV = blockTargetV, rise = blockRise;
            if (modL) {
                // Modulation counts in octaves: +1 turns 800 Hz into 1600 Hz. With the limit as
                // its first argument, std::max returns 20 when the product is NaN, so such a value
                // does not get into v.
                const double hz = std::min(18000.0, std::max(20.0, cutoffHz_ * std::exp2(modulationAt(modL, i))));
                targetV = normalisedLogCutoff(hz);
                rise = riseCoeff(riseSeconds, targetV);
            }
            v += (targetV - v) * (1.0 - (targetV <= v ? fall : rise));
            // Once the vactrol has settled exactly, its cutoff is not designed again.
            if (v != designedV) {
                designedV = v;
                // Turns v back into hertz as 20 * 900^v: 0.5 gives 600 Hz. The cap at 0.49 of the
                // sample rate keeps tan short of its pole at one half, which 18 kHz would pass at
                // a 32 kHz rate.
                const double g = std::tan(kPi * std::min(std::exp(v * kLn900 + kLn20) / sampleRateHz_, 0.49));
                c = TptSvfCoeffs::design(g, k);
                // At full amount the gate equals v, so a vactrol at 0.5 halves the wet level.
                gate = lpg > 0.0 ? 1.0 - lpg * (1.0 - v) : 1.0;
            }
            auto channel = [&](Channel& ch, double x) {
                const double u = std::tanh(inGain * x * driveGain) * driveComp;
                const double t = u - ch.ic2;
                double bp = c.a1 * ch.ic1 + c.a2 * t;
                const double lp = ch.ic2 + c.a2 * ch.ic1 + c.a3 * t;
                // The clip comes after lp but before notch and the ic1 update, so it shapes this
                // sample's band-pass and, through the integrator, the samples that follow.
                if (clip && bp < 0.0) bp = std::tanh(bp);
                const double notch = u - k * bp;
                double y = 0.0;
                switch (M) {
                    case Mode::Lowpass: y = lp; break;
                    case Mode::Bandpass: y = bp; break;
                    case Mode::Highpass: y = notch - lp; break;
                    case Mode::Notch: y = notch; break;
                }
                ch.ic1 = 2.0 * bp - ch.ic1;
                ch.ic2 = 2.0 * lp - ch.ic2;
                // The dry part is the raw input: input gain, drive, gate and output gain touch
                // only the wet part.
                return x * (1.0 - mix) + mix * (y * gate) * outGain;
            };
            const double yl = channel(l, inputAt(inL, i));
            const double yr = channel(r, inputAt(inR, i));
            // Both channels are computed before either is written, so an output may share its
            // buffer with the other channel's input.
            if (outL) outL[i] = static_cast<float>(yl);
            if (outR) outR[i] = static_cast<float>(yr);
        }
        // A non-finite value kept here would spoil the blocks after it. The affected channel
        // restarts from zero while the other keeps its state.
        vactrol_ = std::isfinite(v) ? v : blockTargetV;
        left_ = l.finite() ? l : Channel{};
        right_ = r.finite() ? r : Channel{};
    }

    const double sampleRateHz_;
    // parameters, stored clamped
    double cutoffHz_ = 800.0;
    double resonance_ = 0.3;
    double mode_ = 0.0;
    double response_ = 0.5;
    double drive_ = 0.2;
    double resClip_ = 1.0;
    double lpgAmount_ = 0.0;
    double mix_ = 1.0;
    double inputGainDb_ = 0.0;
    double outputGainDb_ = 0.0;
    // state
    Channel left_, right_;
    double vactrol_ = -1.0;  // negative: not yet set, starts at its target
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_vactrolFilter(Registry& r) { registerOp<kelm::ops::VactrolFilterOp_Rt>(r, "vactrolFilter"); }
}  // namespace tshost
