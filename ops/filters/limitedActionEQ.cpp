// Seven-band equaliser on fixed frequencies, each band limited to +-8 dB with
// one shared bandwidth: cookbook peaking sections in direct form I whose
// histories are kept in single precision (the products and the value passed
// on are double), an equal-power mix and a 10 ms output gain glide.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class LimitedActionEQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kBands = 7;
    static constexpr double BAND_FREQS[kBands] = {50, 130, 320, 800, 2000, 5000, 12500};
    static constexpr double kDefaultBandwidth = 1.6803;

    explicit LimitedActionEQOp_Rt(double sampleRate) : fs_(sampleRate) {
        for (auto& c : channels_) c.gainCoeff = onePoleCoeff(0.01, fs_);
        recomputeCoefs();
    }

    void setParam(const char* name, double value) {
        if (!name) return;
        if (const int band = eq::gainBandIndex(name, kBands); band >= 0) {
            gainDb_[band] = value;
            recomputeCoefs();
        } else if (std::strcmp(name, "bandwidth") == 0) {
            bandwidth_ = value;
            recomputeCoefs();
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = value;
            mixDirty_ = true;
        } else if (std::strcmp(name, "output") == 0) {
            const double db = std::isfinite(value) ? std::clamp(value, -12.0, 12.0) : 0.0;
            for (auto& c : channels_) c.targetGain = dbToGain(db);
        }
    }

    void reset() {
        for (auto& c : channels_) c.clearHistories();
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (mixDirty_) {
            // A sine and a cosine, kept between blocks.
            mixDirty_ = false;
            mixGains_ = equalPowerMix(std::isfinite(mix_) ? std::clamp(mix_, 0.0, 1.0) : 1.0);
        }
        const MixGains g = mixGains_;
        // Both sides in one loop when both are wanted, left and right as the
        // two lanes of one vector: the sides share every coefficient, so each
        // product, sum and rounding serves both at once.
        if (outL && outR) {
            processPair(inL, inR, outL, outR, n, g);
            return;
        }
        processChannel(channels_[0], inL, outL, n, g);
        processChannel(channels_[1], inR, outR, n, g);
    }

private:
    // The sections' histories are rounded to float. A section's output history
    // is also the next section's input history, so each is kept once, as a
    // double holding the float value: h[0] the input's, h[k + 1] section k's.
    struct Channel {
        std::array<double, kBands + 1> h1{}, h2{};
        double gainCoeff = 1.0, targetGain = 1.0, gain = 1.0;

        void clearHistories() { h1 = h2 = {}; }
    };

    void recomputeCoefs() {
        const double b = std::isfinite(bandwidth_) ? std::clamp(bandwidth_, 1.2, 2.5) : kDefaultBandwidth;
        const double q = std::max(0.1, std::sqrt(b) / (b - 1.0 / b));
        for (int k = 0; k < kBands; ++k) {
            // Centres are held at 0.45 fs: the 12.5 kHz band is no stable peak below 25 kHz sampling.
            const double hz = std::min(BAND_FREQS[k], 0.45 * fs_);
            const double gainDb = std::isfinite(gainDb_[k]) ? std::clamp(gainDb_[k], -8.0, 8.0) : 0.0;
            coeffs_[k] = eq::peaking(hz, fs_, q, gainDb);
        }
    }

    // One sample through a channel's sections, gain glide and mix.
    float step(Channel& c, double x, MixGains mix) const {
        std::array<double, kBands + 1> y;
        y[0] = x;
        for (int k = 0; k < kBands; ++k) {
            const BiquadCoeffs& q = coeffs_[k];
            y[k + 1] = q.b0 * y[k] + q.b1 * c.h1[k] + q.b2 * c.h2[k] - q.a1 * c.h1[k + 1] - q.a2 * c.h2[k + 1];
        }
        c.h2 = c.h1;
        for (int k = 0; k <= kBands; ++k) c.h1[k] = static_cast<float>(y[k]);
        c.gain += (c.targetGain - c.gain) * c.gainCoeff;
        if (std::fabs(c.gain - c.targetGain) < 1e-30) c.gain = c.targetGain;
        return static_cast<float>(flushDenormal(c.gain * (x * mix.dry + y[kBands] * mix.wet)));
    }

    // End-of-block hygiene: tiny histories flushed (at the float threshold),
    // non-finite ones cleared.
    static void settle(Channel& c) {
        bool finite = true;
        for (auto* h : {&c.h1, &c.h2})
            for (double& v : *h) {
                finite &= std::isfinite(v);
                v = flushDenormal(static_cast<float>(v));
            }
        if (!finite) c.clearHistories();
    }

    // Lane 0 the left channel, lane 1 the right.
    using Pair = double __attribute__((vector_size(16)));
    using PairMask = int64_t __attribute__((vector_size(16)));
    using FloatPair = float __attribute__((vector_size(8)));

    // Each lane rounded to float and back: cvtpd2ps then cvtps2pd, with no
    // shuffle between (the generic conversion moves the float pair through a
    // general register).
    static Pair roundedToFloat(Pair v) {
#if defined(__SSE2__)
        return _mm_cvtps_pd(_mm_cvtpd_ps(v));
#else
        return __builtin_convertvector(__builtin_convertvector(v, FloatPair), Pair);
#endif
    }

    // Both lanes rounded to float, stored apart.
    static void storePair(Pair v, float* left, float* right, int i) {
#if defined(__SSE2__)
        const __m128 f = _mm_cvtpd_ps(v);
        _mm_store_ss(left + i, f);
        _mm_store_ss(right + i, _mm_shuffle_ps(f, f, 1));
#else
        left[i] = static_cast<float>(v[0]);
        right[i] = static_cast<float>(v[1]);
#endif
    }

    // |v| < limit, per lane.
    static PairMask below(Pair v, double limit) {
        const Pair magnitude = std::bit_cast<Pair>(std::bit_cast<PairMask>(v) & 0x7fffffffffffffff);
        return magnitude < limit;
    }

    // step() on both channels, lane by lane the same arithmetic and so the same bits.
    void processPair(const float* inL, const float* inR, float* outL, float* outR, int n, MixGains mix) {
        Channel& l = channels_[0];
        Channel& r = channels_[1];
        Pair h1[kBands + 1], h2[kBands + 1];
        for (int k = 0; k <= kBands; ++k) {
            h1[k] = Pair{l.h1[k], r.h1[k]};
            h2[k] = Pair{l.h2[k], r.h2[k]};
        }
        const std::array<BiquadCoeffs, kBands> q = coeffs_;
        Pair gain{l.gain, r.gain};
        const Pair target{l.targetGain, r.targetGain}, coeff{l.gainCoeff, r.gainCoeff};
        for (int i = 0; i < n; ++i) {
            const Pair x{inputAt(inL, i), inputAt(inR, i)};
            Pair u = x;
#pragma GCC unroll 8
            for (int k = 0; k < kBands; ++k) {
                const Pair y = q[k].b0 * u + q[k].b1 * h1[k] + q[k].b2 * h2[k] - q[k].a1 * h1[k + 1] - q[k].a2 * h2[k + 1];
                h2[k] = h1[k];
                h1[k] = roundedToFloat(u);
                u = y;
            }
            h2[kBands] = h1[kBands];
            h1[kBands] = roundedToFloat(u);
            gain += (target - gain) * coeff;
            gain = below(gain - target, 1e-30) ? target : gain;
            Pair o = gain * (x * mix.dry + u * mix.wet);
            o = below(o, kDenormalFloor) ? Pair{} : o;
            storePair(o, outL, outR, i);
        }
        for (int k = 0; k <= kBands; ++k) {
            l.h1[k] = h1[k][0];
            r.h1[k] = h1[k][1];
            l.h2[k] = h2[k][0];
            r.h2[k] = h2[k][1];
        }
        l.gain = gain[0];
        r.gain = gain[1];
        settle(l);
        settle(r);
    }

    void processChannel(Channel& ch, const float* in, float* out, int n, MixGains mix) {
        if (!out) return;
        Channel c = ch;
        for (int i = 0; i < n; ++i) out[i] = step(c, inputAt(in, i), mix);
        settle(c);
        ch = c;
    }

    const double fs_;
    // parameters
    std::array<double, kBands> gainDb_{};
    double bandwidth_ = kDefaultBandwidth;
    double mix_ = 1.0;
    // dry and wet gains, from mix as last written
    MixGains mixGains_{};
    bool mixDirty_ = true;
    // coefficients
    std::array<BiquadCoeffs, kBands> coeffs_{};
    // state, left and right
    std::array<Channel, 2> channels_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_limitedActionEQ(Registry& r) { registerOp<kelm::ops::LimitedActionEQOp_Rt>(r, "limitedActionEQ"); }
}  // namespace tshost
