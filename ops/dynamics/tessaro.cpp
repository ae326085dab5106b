// Gain computer of the in-graph compressor: a level in, through a static
// soft-knee curve with selectable slope, optional upward compression and a
// var-mu control, out as gain change gr = gain - 1. Every curve parameter
// glides in a line across the call after it changes.
//
// The level goes to dB and the gain change back through log2Fast and
// exp2Fast: the gain is within 1e-9 of the exact curve's (-180 dB), and the
// loop has no branch or library call, so it vectorises. While nothing glides
// the curve's constants are worked out once per call.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/log2_exp2.h"
#include "ops/dynamics/per_channel.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TessaroOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"env"};
    static constexpr tshost::PortNames<1> kOutputs{"gr"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{{"linkMode", {0, 1, 2, 3}}, {"curveMode", {0, 1, 2}}}};
    // The curve settings each channel keeps (applyToChannel).
    static constexpr tshost::ParamNames<6> kChannelParams{"thresholdDb", "ratio",         "kneeDb",
                                                          "upRatio",     "upThresholdDb", "upDepthDb"};

    // A parameter and where the next call starts gliding it from.
    struct Glided {
        double value;
        double start = 0.0;
        bool hasStart = false;

        explicit Glided(double v) : value(v) {}
        double from() const { return hasStart ? start : value; }
        void settle() {
            start = value;
            hasStart = true;
        }
    };

    struct Channel {
        Glided thresholdDb{-18.0};
        Glided ratio{4.0};
        Glided kneeDb{6.0};
        Glided upRatio{1.0};
        Glided upThresholdDb{-40.0};
        Glided upDepthDb{30.0};
    };

    // The curve does not depend on the sample rate.
    explicit TessaroOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "linkMode") == 0) {
            linkMode_ = static_cast<int>(dsp::roundToInt(value, 0, 3, 0));
        } else if (std::strcmp(name, "curveMode") == 0) {
            curveMode_.value = static_cast<double>(dsp::roundToInt(value, 0, 2, 0));
        } else if (std::strcmp(name, "varMuIntensity") == 0) {
            varMu_.value = std::clamp(value, 0.0, 1.0);
        } else if (applyToChannel(left_, name, value)) {
            applyToChannel(right_, name, value);
        }
    }

    void setParamCh(const char* name, double value, int channel) {
        dsp::setParamForChannel(*this, left_, right_, name, value, channel);
    }

    // The six curve settings; false for any other name.
    bool applyToChannel(Channel& c, const char* name, double value) {
        if (std::strcmp(name, "thresholdDb") == 0) {
            c.thresholdDb.value = value;
        } else if (std::strcmp(name, "ratio") == 0) {
            c.ratio.value = std::max(value, 1.0);
        } else if (std::strcmp(name, "kneeDb") == 0) {
            c.kneeDb.value = std::max(value, 0.0);
        } else if (std::strcmp(name, "upRatio") == 0) {
            c.upRatio.value = std::clamp(value, 1.0, 100.0);
        } else if (std::strcmp(name, "upThresholdDb") == 0) {
            c.upThresholdDb.value = std::clamp(value, -80.0, 0.0);
        } else if (std::strcmp(name, "upDepthDb") == 0) {
            c.upDepthDb.value = std::clamp(value, 0.0, 40.0);
        } else {
            return false;
        }
        return true;
    }

    // The next call starts threshold, ratio, knee, curve mode and var-mu at their
    // current values; the upward settings keep their glide.
    void reset() {
        for (Channel* c : {&left_, &right_}) c->thresholdDb.hasStart = c->ratio.hasStart = c->kneeDb.hasStart = false;
        curveMode_.hasStart = varMu_.hasStart = false;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        if (linkMode_ == 3) {
            if (outL) std::fill_n(outL, std::max(n, 0), 0.0f);
            if (outR) std::fill_n(outR, std::max(n, 0), 0.0f);
        } else if (linkMode_ == 1) {
            processLinkedGR(inL, inR, outL, outR, n);
        } else {
            processChannel(left_, inL, outL, n);
            processChannel(right_, inR, outR, n);
        }
    }

private:
    // Sample i (from 1) of a glide over N samples.
    struct GlideStep {
        double from, step;
        GlideStep(const Glided& g, double n) : from(g.from()), step((g.value - from) / n) {}
        double at(int i) const { return from + i * step; }
        bool still() const { return step == 0.0; }
    };

    // The curve's parameters as glided for one sample.
    struct CurvePoint {
        double ratio, thresholdDb, kneeDb, curveMode, varMu, upRatio, upThresholdDb, upDepthDb;
    };

    // What the curve at one point needs per sample, all in dB of level L:
    // below T - K/2 no change; in the knee S (L - T + K/2)^2 / 2K; above it
    // S (L - T). Upward compression, where it acts, keeps the change at least
    // min((L - uT)(1/uR - 1), uD); where it does not, that floor is out of reach.
    struct Curve {
        double threshold, kneeLow, kneeHigh, kneeGain, slope;
        double upThreshold, upSlope, upDepth;

        explicit Curve(const CurvePoint& p) {
            const double R = std::clamp(p.ratio * (1.0 + p.varMu), 1.0, 20.0);
            const double T = std::clamp(p.thresholdDb - 12.0 * p.varMu, -60.0, 0.0);
            const double K = std::max(p.kneeDb * (1.0 - 0.7 * p.varMu), 0.5);
            const double c = p.curveMode;
            // Slope of the output above the threshold, less one: 1/R - 1 compresses,
            // -1 holds the output flat, R - 1 expands.
            const double S = c <= 1.0 ? (1.0 / R - 1.0) - c / R : R * (c - 1.0) - 1.0;
            threshold = T;
            kneeLow = T - K / 2;
            kneeHigh = T + K / 2;
            kneeGain = S / (2.0 * K);
            slope = S;
            upThreshold = p.upThresholdDb;
            upSlope = 1.0 / p.upRatio - 1.0;
            upDepth = p.upRatio > 1.001 ? p.upDepthDb : -1e300;
        }

        // gr = 10^((Q - L)/20) - 1 for one input sample. Every branch is worked
        // out and the right one picked, so the loop over it runs in vector lanes.
        double gainChange(double x) const {
            constexpr double kDbPerOctave = 6.020599913279624;  // 20 log10 2
            const double level = kDbPerOctave * dsp::log2Fast(std::fabs(x) + 1e-12);
            const double over = level - kneeLow;
            const double inKnee = kneeGain * over * over;
            const double above = slope * (level - threshold);
            double changeDb = level > kneeLow ? inKnee : 0.0;
            changeDb = level >= kneeHigh ? above : changeDb;
            changeDb = std::max(changeDb, std::min((level - upThreshold) * upSlope, upDepth));
            return dsp::exp2Fast(changeDb * (1.0 / kDbPerOctave)) - 1.0;
        }
    };

    static double glideLength(int n) { return n >= 2 ? n : 1; }

    // A call of one channel while nothing glides: one curve for every sample.
    using RenderHeld = void (*)(const Curve&, const float*, float*, int);
    [[gnu::always_inline]] static inline void renderHeld(const Curve& curve, const float* in, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(curve.gainChange(in[i]));
    }
    static void renderHeldPlain(const Curve& curve, const float* in, float* out, int n) {
        renderHeld(curve, in, out, n);
    }
    // AVX2 widens the lanes to four; no fused multiply-add, so the bits stay those of the plain build.
    [[gnu::target("avx2")]] static void renderHeldAvx2(const Curve& curve, const float* in, float* out, int n) {
        renderHeld(curve, in, out, n);
    }
    // Chosen once at start-up, before any audio thread runs.
    static inline const RenderHeld kRenderHeld = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? renderHeldAvx2 : renderHeldPlain;
    }();

    void processChannel(Channel& c, const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double N = glideLength(n);
        const GlideStep t(c.thresholdDb, N), r(c.ratio, N), k(c.kneeDb, N), ur(c.upRatio, N),
            ut(c.upThresholdDb, N), ud(c.upDepthDb, N), cm(curveMode_, N), vm(varMu_, N);
        auto pointAt = [&](int s) {
            return CurvePoint{r.at(s), t.at(s), k.at(s), cm.at(s), vm.at(s), ur.at(s), ut.at(s), ud.at(s)};
        };
        if (t.still() && r.still() && k.still() && ur.still() && ut.still() && ud.still() && cm.still() && vm.still()) {
            kRenderHeld(Curve(pointAt(n)), in, out, n);
        } else {
            for (int i = 0; i < n; ++i) out[i] = static_cast<float>(Curve(pointAt(i + 1)).gainChange(in[i]));
        }
        for (Glided* g : {&c.thresholdDb, &c.ratio, &c.kneeDb, &c.upRatio, &c.upThresholdDb, &c.upDepthDb,
                          &curveMode_, &varMu_})
            g->settle();
    }

    // Both outputs carry the larger reduction of the two channels' curves.
    void processLinkedGR(const float* inL, const float* inR, float* outL, float* outR, int n) {
        const double N = glideLength(n);
        const GlideStep tl(left_.thresholdDb, N), rl(left_.ratio, N), kl(left_.kneeDb, N);
        const GlideStep tr(right_.thresholdDb, N), rr(right_.ratio, N), kr(right_.kneeDb, N);
        const GlideStep cm(curveMode_, N), vm(varMu_, N);
        auto leftAt = [&](int s) {
            return CurvePoint{rl.at(s), tl.at(s), kl.at(s), cm.at(s), vm.at(s),
                              left_.upRatio.value, left_.upThresholdDb.value, left_.upDepthDb.value};
        };
        auto rightAt = [&](int s) {
            return CurvePoint{rr.at(s), tr.at(s), kr.at(s), cm.at(s), vm.at(s),
                              right_.upRatio.value, right_.upThresholdDb.value, right_.upDepthDb.value};
        };
        // One output is written, then copied: both read the inputs first, so
        // either may share an input's buffer.
        float* out = outL ? outL : outR;
        if (tl.still() && rl.still() && kl.still() && tr.still() && rr.still() && kr.still() && cm.still() &&
            vm.still()) {
            const Curve left(leftAt(n)), right(rightAt(n));
            for (int i = 0; i < n; ++i)
                out[i] = static_cast<float>(
                    std::min(left.gainChange(dsp::inputAt(inL, i)), right.gainChange(dsp::inputAt(inR, i))));
        } else {
            for (int i = 0; i < n; ++i)
                out[i] = static_cast<float>(std::min(Curve(leftAt(i + 1)).gainChange(dsp::inputAt(inL, i)),
                                                     Curve(rightAt(i + 1)).gainChange(dsp::inputAt(inR, i))));
        }
        if (outL && outR) std::copy_n(outL, std::max(n, 0), outR);
        for (Glided* g : {&left_.thresholdDb, &left_.ratio, &left_.kneeDb, &right_.thresholdDb, &right_.ratio,
                          &right_.kneeDb, &curveMode_, &varMu_})
            g->settle();
    }

    int linkMode_ = 0;
    Glided curveMode_{0.0};
    Glided varMu_{0.0};
    Channel left_;
    Channel right_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tessaro(Registry& r) { registerOp<kelm::ops::TessaroOp_Rt>(r, "tessaro"); }
}  // namespace tshost
