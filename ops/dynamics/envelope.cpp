// Level envelope detector of the in-graph compressor: branching or
// smooth-decoupled peak laws in the linear or dB domain, linked or mid/side
// detection, per-channel choice of what each detector hears, a sidechain
// high-pass and two band-pass detector shapes. Output = amount * level + offset.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/per_channel.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class EnvelopeOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<2> kInputs{"in", "scIn"};
    static constexpr tshost::PortNames<1> kOutputs{"env"};
    static constexpr tshost::SelectorParams<7> kSelectorParams{{
        {"linkMode", {0, 1, 2}}, {"detectorMode", {0, 1}}, {"detectorPlacement", {0, 1}}, {"arMode", {0, 1, 2}},
        {"sidechainSelect", {0, 1}}, {"detectorSource", {0, 1, 2, 3, 4, 5, 6}}, {"scShape", {0, 1, 2}}}};
    // The settings each detector keeps (applyToChannel).
    static constexpr tshost::ParamNames<4> kChannelParams{"sidechainSelect", "detectorSource", "scHpfHz", "scShape"};

    struct Channel {
        double envelope = 0.0;      // linear level; in the dB placement 10^(E/20) of the last sample
        bool alternate = false;     // sign of the next denormal offset
        int sidechainSelect = 0;
        int detectorSource = 0;
        double hpCornerHz = 0.0;
        double hpPole = 0.0;
        double hpPrevIn = 0.0, hpPrevOut = 0.0;
        double releaseStage = 0.0;  // y1 of the smooth-decoupled law (linear or dB)
        double logEnvelope = -120.0;
        int shape = 0;
        double shapeHpPole = 0.0, shapeLpPole = 0.0;
        double shapeHpPrevIn = 0.0, shapeHpPrevOut = 0.0, shapeLp = 0.0;
        double shapeGain = 1.0;

        void clearSignal() {
            envelope = 0.0;
            alternate = false;
            releaseStage = 0.0;
            logEnvelope = -120.0;
            hpPrevIn = hpPrevOut = 0.0;
            shapeHpPrevIn = shapeHpPrevOut = shapeLp = 0.0;
        }
        bool finite() const {
            return std::isfinite(envelope) && std::isfinite(releaseStage) && std::isfinite(logEnvelope) &&
                   std::isfinite(hpPrevOut) && std::isfinite(hpPrevIn) && std::isfinite(shapeHpPrevOut) &&
                   std::isfinite(shapeHpPrevIn) && std::isfinite(shapeLp);
        }
    };

    // A rate that is not finite and positive would give unusable poles: 48 kHz stands in.
    explicit EnvelopeOp_Rt(double sampleRate)
        : fs_(dsp::validRate(sampleRate)),
          attackPole_(std::exp(-1.0 / (fs_ * 0.005))),
          releasePole_(std::exp(-1.0 / (fs_ * 0.12))) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "attack") == 0) {
            attackMs_ = value;
            recomputeAlphas();
        } else if (std::strcmp(name, "release") == 0) {
            releaseMs_ = value;
            recomputeAlphas();
        } else if (std::strcmp(name, "amount") == 0) {
            amount_ = value;
        } else if (std::strcmp(name, "offset") == 0) {
            offset_ = value;
        } else if (std::strcmp(name, "linkMode") == 0) {
            linkMode_ = static_cast<int>(dsp::roundToInt(value, 0, 2, 0));
        } else if (std::strcmp(name, "detectorMode") == 0) {
            smoothDecoupled_ = roundedSwitch(value);
        } else if (std::strcmp(name, "detectorPlacement") == 0) {
            logPlacement_ = roundedSwitch(value);
        } else if (std::strcmp(name, "arMode") == 0) {
            arMode_ = static_cast<int>(dsp::roundToInt(value, 0, 2, 0));
            recomputeAlphas();
        } else if (std::strcmp(name, "sidechainSelect") == 0 || std::strcmp(name, "detectorSource") == 0) {
            applyToChannel(channels_[kLeft], name, value);
            applyToChannel(channels_[kRight], name, value);
        } else if (std::strcmp(name, "scHpfHz") == 0 || std::strcmp(name, "scShape") == 0) {
            for (Channel& c : channels_) applyToChannel(c, name, value);
        }
    }

    void setParamCh(const char* name, double value, int channel) {
        dsp::setParamForChannel(*this, channels_[kLeft], channels_[kRight], name, value, channel);
    }

    // The per-channel settings; false for any other name.
    bool applyToChannel(Channel& c, const char* name, double value) {
        if (std::strcmp(name, "sidechainSelect") == 0) {
            c.sidechainSelect = roundedSwitch(value) ? 1 : 0;
        } else if (std::strcmp(name, "detectorSource") == 0) {
            c.detectorSource = static_cast<int>(dsp::roundToInt(value, 0, 6, 0));
        } else if (std::strcmp(name, "scHpfHz") == 0) {
            setHighPass(c, std::max(value, 0.0));
        } else if (std::strcmp(name, "scShape") == 0) {
            setChannelShape(c, static_cast<int>(dsp::roundToInt(value, 0, 2, 0)));
        } else {
            return false;
        }
        return true;
    }

    void reset() {
        for (Channel& c : channels_) c.clearSignal();
    }

    void process(const float* inL, const float* inR, const float* scL, const float* scR, float* outL,
                 float* outR, int n) {
        if (!outL && !outR) return;
        if (linkMode_ == 2) {
            processLatVert(inL, inR, outL, outR, n);
        } else {
            const float* left = selectInput(channels_[kLeft], inL, inR, scL, scR, true);
            const float* right = selectInput(channels_[kRight], inL, inR, scL, scR, false);
            if (linkMode_ == 1)
                processLink(left, right, outL, outR, n);
            else
                processDetectors(left, right, outL, outR, n);
        }
        // A non-finite input must not leave a detector stuck: clear it and play on.
        for (Channel& c : channels_)
            if (!c.finite()) c.clearSignal();
    }

private:
    enum { kLeft, kRight, kMid, kSide };
    static constexpr double kDenormalOffset = 1e-20;

    static bool roundedSwitch(double value) { return dsp::roundToInt(value, -1, 1, 0) > 0; }

    void recomputeAlphas() {
        double attackMs = arMode_ == 0 ? attackMs_ : 1.0;
        double releaseMs = arMode_ == 1 ? 50.0 : releaseMs_;
        attackPole_ = std::exp(-1.0 / (fs_ * std::max(attackMs / 1000.0, 0.0001)));
        releasePole_ = std::exp(-1.0 / (fs_ * std::max(releaseMs / 1000.0, 0.0001)));
    }

    void setHighPass(Channel& c, double cornerHz) {
        c.hpCornerHz = cornerHz;
        if (cornerHz == 0.0) {
            c.hpPole = 0.0;
            c.hpPrevIn = c.hpPrevOut = 0.0;
        } else {
            c.hpPole = std::exp(-dsp::kTwoPi * cornerHz / fs_);
        }
    }

    void setChannelShape(Channel& c, int shape) {
        c.shape = shape;
        c.shapeHpPrevIn = c.shapeHpPrevOut = c.shapeLp = 0.0;
        if (shape == 0) {
            c.shapeHpPole = c.shapeLpPole = 0.0;
            c.shapeGain = 1.0;
            return;
        }
        // Shape 1: 200 Hz .. 3 kHz at 0 dB; shape 2: 300 Hz .. 2 kHz at +6 dB.
        const bool narrow = shape == 2;
        c.shapeHpPole = std::exp(-dsp::kTwoPi * (narrow ? 300.0 : 200.0) / fs_);
        c.shapeLpPole = std::exp(-dsp::kTwoPi * (narrow ? 2000.0 : 3000.0) / fs_);
        c.shapeGain = std::pow(10.0, (narrow ? 6.0 : 0.0) / 20.0);
    }

    // What one detector listens to; an unconnected sidechain falls back to the main input.
    static const float* selectInput(const Channel& c, const float* inL, const float* inR, const float* scL,
                                    const float* scR, bool left) {
        const float* scLeft = scL ? scL : inL;
        const float* scRight = scR ? scR : inR;
        switch (c.detectorSource) {
            case 0:
                if (c.sidechainSelect) return left ? scLeft : scRight;
                return left ? inL : inR;
            case 1: return left ? scLeft : scRight;
            case 2: return inL;
            case 3: return inR;
            case 4: return scLeft;
            case 5: return scRight;
            default: return left ? inL : inR;
        }
    }

    static double highPass(Channel& c, double x) {
        if (c.hpCornerHz <= 0.0) return x;
        c.hpPrevOut = c.hpPole * (c.hpPrevOut + x - c.hpPrevIn);
        c.hpPrevIn = x;
        return c.hpPrevOut;
    }

    static double shaped(Channel& c, double v) {
        if (c.shape <= 0) return v;
        c.shapeHpPrevOut = c.shapeHpPole * (c.shapeHpPrevOut + v - c.shapeHpPrevIn);
        c.shapeHpPrevIn = v;
        c.shapeLp = c.shapeLpPole * c.shapeLp + (1.0 - c.shapeLpPole) * c.shapeHpPrevOut;
        return c.shapeGain * c.shapeLp;
    }

    // The alternating offset that keeps the state off denormals: +1e-20 first
    // after a reset; the channel's flag carries the sign from block to block.
    class Alternation {
    public:
        explicit Alternation(bool flag) : d_(flag ? kDenormalOffset : -kDenormalOffset) {}
        double next() {
            const double d = d_;
            d_ = -d_;
            return d;
        }
        bool flag() const { return d_ > 0.0; }

    private:
        double d_;
    };

    static double denormalOffset(Channel& c) {
        Alternation a(c.alternate);
        const double d = a.next();
        c.alternate = a.flag();
        return d;
    }

    double branching(double z, double r) const {
        double a = z < r ? attackPole_ : releasePole_;
        return a * z + (1.0 - a) * r;
    }

    double smoothDecoupled(Channel& c, double z, double r) const {
        c.releaseStage = std::max(r, releasePole_ * c.releaseStage + (1.0 - releasePole_) * r);
        return attackPole_ * z + (1.0 - attackPole_) * c.releaseStage;
    }

    float output(double level) const { return static_cast<float>(amount_ * level + offset_); }

    bool smoothLaw() const { return arMode_ == 2 || smoothDecoupled_; }

    double conditioned(Channel& c, float x) { return shaped(c, highPass(c, x)); }

    static double rectifiedDb(double v) { return 20.0 * std::log10(std::fabs(v) + 1e-12); }

    // One detector of link mode 0 on its law (branching or smooth-decoupled)
    // and placement (linear or dB), a sample at a time on a copy of its
    // channel's level that is stored back at the end of the block. In the dB
    // placement the release stage starts at 0 dB after a reset, as the law is
    // written: a quiet input first rises toward 1.0 at the attack rate, then
    // falls at the release rate.
    template <bool kSmooth, bool kLog>
    class Detector {
    public:
        Detector(EnvelopeOp_Rt& op, Channel& c)
            : op_(op), c_(c), alt_(c.alternate), e_(kLog ? c.logEnvelope : c.envelope) {}
        double step(float x) {
            const double v = op_.conditioned(c_, x);
            const double r = kLog ? rectifiedDb(v) : std::fabs(v);
            e_ = (kSmooth ? op_.smoothDecoupled(c_, e_, r) : op_.branching(e_, r)) - alt_.next();
            return kLog ? std::pow(10.0, e_ / 20.0) : e_;
        }
        void store() {
            c_.alternate = alt_.flag();
            if constexpr (kLog) {
                c_.logEnvelope = e_;
                c_.envelope = std::pow(10.0, e_ / 20.0);
            } else {
                c_.envelope = e_;
            }
        }

    private:
        EnvelopeOp_Rt& op_;
        Channel& c_;
        Alternation alt_;
        double e_;
    };

    // Link mode 0: one detector per channel with its own conditioning, both on
    // the chosen law and placement.
    void processDetectors(const float* left, const float* right, float* outL, float* outR, int n) {
        const bool smooth = smoothLaw();
        if (logPlacement_)
            smooth ? runDetectors<Detector<true, true>>(left, right, outL, outR, n)
                   : runDetectors<Detector<false, true>>(left, right, outL, outR, n);
        else
            smooth ? runDetectors<Detector<true, false>>(left, right, outL, outR, n)
                   : runDetectors<Detector<false, false>>(left, right, outL, outR, n);
    }

    // With both detectors running, both inputs are read before either output
    // is written: an output may share the buffer the other detector listens to
    // (a crossed detector source run in place). The two recursions are
    // independent, so their chains also overlap.
    template <class Law>
    void runDetectors(const float* left, const float* right, float* outL, float* outR, int n) {
        if (left && right && outL && outR) {
            Law l(*this, channels_[kLeft]), r(*this, channels_[kRight]);
            for (int i = 0; i < n; ++i) {
                const float xL = left[i], xR = right[i];
                outL[i] = output(l.step(xL));
                outR[i] = output(r.step(xR));
            }
            l.store();
            r.store();
            return;
        }
        runDetector<Law>(channels_[kLeft], left, outL, n);
        runDetector<Law>(channels_[kRight], right, outR, n);
    }

    template <class Law>
    void runDetector(Channel& c, const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), static_cast<float>(offset_));
            return;
        }
        Law law(*this, c);
        for (int i = 0; i < n; ++i) out[i] = output(law.step(in[i]));
        law.store();
    }

    // Branching linear law with the channel's high-pass only (no shape).
    double followLinear(Channel& c, double x) {
        double r = std::fabs(highPass(c, x));
        c.envelope = branching(c.envelope, r) - denormalOffset(c);
        return c.envelope;
    }

    // Link mode 1: both outputs carry the louder of the two detectors.
    void processLink(const float* left, const float* right, float* outL, float* outR, int n) {
        for (int i = 0; i < n; ++i) {
            double l = followLinear(channels_[kLeft], dsp::inputAt(left, i));
            double r = followLinear(channels_[kRight], dsp::inputAt(right, i));
            float v = output(std::max(l, r));
            if (outL) outL[i] = v;
            if (outR) outR[i] = v;
        }
    }

    // Link mode 2: "env" left follows the mid signal, "env" right the side signal.
    void processLatVert(const float* inL, const float* inR, float* outL, float* outR, int n) {
        for (int i = 0; i < n; ++i) {
            double l = dsp::inputAt(inL, i), r = dsp::inputAt(inR, i);
            double m = followLinear(channels_[kMid], (l + r) * 0.5);
            double s = followLinear(channels_[kSide], (l - r) * 0.5);
            if (outL) outL[i] = output(m);
            if (outR) outR[i] = output(s);
        }
    }

    const double fs_;
    double attackMs_ = 5.0;
    double releaseMs_ = 120.0;
    double amount_ = -1.0;
    double offset_ = 0.0;
    double attackPole_;
    double releasePole_;
    int linkMode_ = 0;
    bool smoothDecoupled_ = false;
    bool logPlacement_ = false;
    int arMode_ = 0;
    Channel channels_[4];
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_envelope(Registry& r) { registerOp<kelm::ops::EnvelopeOp_Rt>(r, "envelope"); }
}  // namespace tshost
