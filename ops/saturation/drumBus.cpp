// Drum-bus processor, one stereo instance: a drive stage with three curves,
// crunch on the band above 3 kHz, a synthesised low "boom" tone retriggered
// when the input envelope rises through 0.04, a damping low-pass, a transient
// shaper (fast less slow envelope), an optional 4:1 compressor at 0.1 with
// automatic make-up, a width control that keeps the side below 150 Hz mono,
// and a linear dry/wet mix with a wet trim. Outputs are written unlimited.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Samples go through drive and crunch per channel, then share one level envelope that feeds the
// boom tone, one pair of transient envelopes and one compressor gain, so both channels get the
// same gain changes and the stereo balance holds. setParam stores values in p_; run turns them
// into coefficients at the start of each block and steps the filters and envelopes in s_ sample by
// sample. process picks the drive curve for the block and clears s_ if it has gone non-finite.
class DrumBusOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{{"comp", {0, 1}}, {"driveMode", {0, 1, 2}}}};

    enum class DriveMode { Tanh, SoftClip, HardClip };

    explicit DrumBusOp_Rt(double sampleRate) : fs_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        struct Range {
            const char* name;
            double* dst;
            double lo, hi;
        };
        const Range ranges[] = {{"drive", &p_.drive, 0, 1},     {"crunch", &p_.crunch, 0, 1},
                                {"boom", &p_.boom, 0, 1},       {"freq", &p_.freq, 20, 120},
                                {"damp", &p_.damp, 0, 1},       {"transients", &p_.transients, 0, 1},
                                {"decay", &p_.decay, 0, 1},     {"driveMode", &p_.driveMode, 0, 2},
                                {"mix", &p_.mix, 0, 1},         {"trim", &p_.trim, -12, 12},
                                {"width", &p_.width, 0, 1}};
        if (std::strcmp(name, "comp") == 0) {
            p_.comp = value;  // unclamped: any value above 0.5 is on
            return;
        }
        for (const auto& r : ranges)
            if (std::strcmp(name, r.name) == 0) *r.dst = std::clamp(value, r.lo, r.hi);
    }

    void reset() { s_ = State{}; }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        switch (static_cast<DriveMode>(dsp::roundToInt(p_.driveMode, 0, 2, 0))) {
            case DriveMode::Tanh: run<DriveMode::Tanh>(inL, inR, outL, outR, n); break;
            case DriveMode::SoftClip: run<DriveMode::SoftClip>(inL, inR, outL, outR, n); break;
            case DriveMode::HardClip: run<DriveMode::HardClip>(inL, inR, outL, outR, n); break;
        }
        // The filters and envelopes feed back into themselves, so a NaN that got in would stay for
        // good. One check per block is enough to recover.
        if (!s_.finite()) reset();
    }

private:
    struct Params {
        double drive = 0.3, crunch = 0, boom = 0, freq = 45, damp = 0.75, transients = 0.5, decay = 0.5, comp = 0,
               driveMode = 0, mix = 1, trim = 0, width = 0.5;
    };
    struct Channel {
        double crunchLow = 0, bass = 0, damped = 0;
    };
    struct State {
        Channel ch[2];
        double level = 0, boomEnv = 0, phase = 0, fast = 0, slow = 0, compGain = 1, sideLow = 0;
        bool below = true;
        // A numeric field added to State or Channel has to be listed here too, or a NaN in it goes
        // unnoticed.
        bool finite() const {
            double v[] = {ch[0].crunchLow, ch[0].bass, ch[0].damped, ch[1].crunchLow, ch[1].bass, ch[1].damped,
                          level, boomEnv, phase, fast, slow, compGain, sideLow};
            return std::all_of(std::begin(v), std::end(v), [](double x) { return std::isfinite(x); });
        }
    };

    // Share of the old value that a one-pole low-pass keeps per sample; the updates weight the new
    // input by one minus this.
    double pole(double hz) const { return std::exp(-dsp::kTwoPi * hz / fs_); }
    double follower(double seconds) const { return std::exp(-1.0 / (seconds * fs_)); }

    template <DriveMode M>
    double drive(double x) const {
        const double d = p_.drive;
        if constexpr (M == DriveMode::Tanh) {
            return std::tanh((1.0 + 2.0 * d) * x) / (1.0 + 0.8 * d);
        } else if constexpr (M == DriveMode::SoftClip) {
            double v = (1.5 + 2.5 * d) * x;
            // The ceiling rises with the drive, from 1 at d = 0 to 1.25 at d = 1.
            return v / (1.0 + std::fabs(v)) * (1.0 + 0.25 * d);
        } else {
            // At d = 1 the gain is 5, so the clip is reached at |x| = 0.2. The added 0.04 x keeps
            // a slight slope above it: x = 1 gives 1.04.
            return (x >= 0.0 ? 1.0 : -1.0) * std::min(1.0, (1.0 + 4.0 * d) * std::fabs(x)) + 0.04 * x;
        }
    }

    template <DriveMode M>
    void run(const float* inL, const float* inR, float* outL, float* outR, int n) {
        const double p3k = pole(3000.0), p120 = pole(120.0), p150 = pole(150.0);
        // A higher damp opens the low-pass: 0 gives 2 kHz, the default 0.75 gives 15.5 kHz and 1
        // gives 20 kHz.
        const double pd = pole(2000.0 + 18000.0 * p_.damp), pb = pole(1.5 * p_.freq);
        const double boomAttack = follower(0.002), boomRelease = follower(0.04 + 0.46 * p_.decay);
        const double fastAttack = follower(0.001), fastRelease = follower(0.05);
        const double slowAttack = follower(0.1), slowRelease = follower(0.4);
        const double ca = follower(0.008), cr = follower(0.18);
        const double wetGain = dsp::dbToGain(p_.trim);
        // Both controls are neutral at 0.5 and run from -1 to 1, so they can reduce as well as
        // boost.
        const double td = 2.0 * (p_.decay - 0.5), tt = 2.0 * (p_.transients - 0.5);
        const bool boomOn = p_.boom > 1e-4, crunchOn = p_.crunch > 1e-4, compOn = p_.comp > 0.5;
        const double phaseStep = p_.freq / fs_;
        State& s = s_;
        for (int i = 0; i < n; ++i) {
            const double x[2] = {dsp::inputAt(inL, i), dsp::inputAt(inR, i)};
            double g[2];
            for (int c = 0; c < 2; ++c) {
                g[c] = drive<M>(x[c]);
                Channel& ch = s.ch[c];
                // Tracked even with crunch off, so switching it on does not start from a stale low
                // band.
                ch.crunchLow = ch.crunchLow * p3k + (1.0 - p3k) * g[c];
                if (crunchOn) {
                    double h = g[c] - ch.crunchLow;
                    // Only the difference between the saturated and the plain band is added, so
                    // the band itself is not doubled.
                    g[c] += (std::tanh((1.0 + 4.0 * p_.crunch) * h) - h) * p_.crunch * 0.6;
                }
            }
            s.level += ((std::fabs(g[0]) + std::fabs(g[1])) / 2.0 - s.level) * (1.0 - pb);
            double k = s.level > s.boomEnv ? boomAttack : boomRelease;
            s.boomEnv = s.boomEnv * k + (1.0 - k) * s.level;
            bool below = s.boomEnv <= 0.04;
            // Restarts only on the crossing, so a sustained level leaves the phase running freely.
            // At 0.75 the fundamental sits at its trough, where its slope is zero.
            if (s.below && !below) s.phase = 0.75;
            s.phase += phaseStep;
            if (s.phase >= 1.0) s.phase -= 1.0;
            s.below = below;
            double tone = 0.0;
            if (boomOn) {
                double th = 6.283185 * s.phase;
                // The envelope sits inside the tanh, so the tone fades with it and stays within
                // +-0.6.
                tone = 0.6 * std::tanh((std::sin(th) + 0.28 * std::sin(2.0 * th) + 0.09 * std::sin(3.0 * th)) *
                                       p_.boom * s.boomEnv * 0.75 * 1.8);
            }
            double d[2];
            for (int c = 0; c < 2; ++c) {
                Channel& ch = s.ch[c];
                g[c] += tone;
                ch.bass += (g[c] - ch.bass) * (1.0 - p120);
                ch.damped += ((boomOn ? g[c] + 0.18 * p_.boom * ch.bass : g[c]) - ch.damped) * (1.0 - pd);
                d[c] = ch.damped;
            }
            double peak = std::max(std::fabs(d[0]), std::fabs(d[1]));
            double cf = s.fast < peak ? fastAttack : fastRelease;
            s.fast = cf * s.fast + (1.0 - cf) * peak;
            double cs = s.slow < peak ? slowAttack : slowRelease;
            s.slow = cs * s.slow + (1.0 - cs) * peak;
            double diff = std::max(0.0, s.fast - s.slow);
            // The first factor acts on attacks, the second on the sustained part. With transients
            // at 1, fast 0.5 and slow 0.2, diff is 0.3 and the gain 1.9. With decay at 1 and both
            // envelopes at 0.4, diff is 0 and the gain 1.6.
            double shape = (1.0 + 3.0 * tt * diff) * (1.0 + 1.5 * td * std::max(0.0, s.slow - diff));
            double pl = d[0] * shape, pr = d[1] * shape;
            if (compOn) {
                double m = std::max(std::fabs(pl), std::fabs(pr));
                // The exponent -0.75 leaves a quarter of the excess in decibels: a peak of 0.4
                // gives a gain of about 0.354 and comes out near 0.141.
                double target = m > 0.1 ? std::min(1.0, std::pow(m / 0.1, -0.75)) : 1.0;
                double cc = target < s.compGain ? ca : cr;
                s.compGain = cc * s.compGain + (1.0 - cc) * target;
                // Make-up grows with the reduction: at a gain of 0.354 it adds about 9 dB, which
                // brings the product back to about 1.
                double makeUp = s.compGain * dsp::dbToGain(14.0 * (1.0 - s.compGain));
                pl *= makeUp;
                pr *= makeUp;
            } else {
                // While the compressor is off its gain recovers towards 1 at the release rate, so
                // switching it on later does not bring back an old reduction.
                s.compGain = s.compGain * cr + (1.0 - cr);
            }
            double mid = (pl + pr) / 2.0, side = (pl - pr) / 2.0;
            s.sideLow += (side - s.sideLow) * (1.0 - p150);
            // Above 150 Hz a width of 0.5 leaves the side as it is, 0 removes it and 1 doubles it.
            double wideSide = (side - s.sideLow) * 2.0 * p_.width;
            // The dry part is the input from before the drive, and the trim scales the wet part
            // only. Either output may be null; the state advances all the same.
            if (outL) outL[i] = static_cast<float>(x[0] * (1.0 - p_.mix) + (mid + wideSide) * p_.mix * wetGain);
            if (outR) outR[i] = static_cast<float>(x[1] * (1.0 - p_.mix) + (mid - wideSide) * p_.mix * wetGain);
        }
    }

    const double fs_;
    Params p_;
    State s_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_drumBus(Registry& r) { registerOp<kelm::ops::DrumBusOp_Rt>(r, "drumBus"); }
}  // namespace tshost
