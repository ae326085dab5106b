// Tape path inside noise-reduction companding: an encoder lifting quiet high
// frequencies, flutter through a 1000-sample modulated line, a bias stage of
// nine golden-ratio-spaced slew limiters (under-bias adds stickiness), a small
// hysteresis term, adaptive smoothing rings around an odd polynomial
// saturation (the sine series to D^11, flat at +-2.306), a band-pass head bump
// and a decoder that undoes the lift. Constants scale with fs / 44100. Fields
// in single precision, signal states in double.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Runs one channel through a chain of stages with memory: compander, delay line, slew limiters,
// hysteresis, averaging rings, bump and a second compander. setParam only stores controls, apart
// from redesigning the bump filters; process turns the rest into constants at the start of a
// block, then takes each sample through the stages in order. The two smoothing passes share one
// mix amount and one ring position, so that position moves once a sample, after both. At the end
// of a block the recursive states are summed, and a non-finite sum leads to a full reset.
class TapeAir9Op_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kLineLength = 1000;
    // Must not be 0: the xorshift steps in flutter would then yield 0 for ever.
    static constexpr uint32_t kSeed = 17u;

    explicit TapeAir9Op_Rt(double sampleRate)
        : fs_(static_cast<float>(sampleRate)),
          overallScale_(fs_ / 44100.0f),
          spacing_(static_cast<int>(dsp::floorToInt(2.0 * overallScale_, 2, 32, 2))) {
        recomputeBiquads();
    }

    void recomputeBiquads() {
        // Square law from 25 to 200 Hz: the default 0.5 gives 68.75 Hz here and 64.45 Hz for the
        // second section.
        double hz = 25.0 + 175.0 * double(bumpHz_) * double(bumpHz_);
        bumpSections_[0].design(hz, fs_);
        bumpSections_[1].design(0.9375 * hz, fs_);
    }

    void setParam(const char* name, double value) {
        float v = static_cast<float>(value);
        if (!name || !std::isfinite(v)) return;
        v = std::clamp(v, 0.0f, 1.0f);
        struct Slot {
            const char* name;
            float* dst;
        };
        const Slot slots[] = {{"drive", &drive_}, {"dubly", &dubly_},   {"encCross", &encCross_},
                              {"flutterDepth", &flutterDepth_},       {"flutterRate", &flutterRate_},
                              {"bias", &bias_},   {"bumpMix", &bumpMix_}, {"bumpHz", &bumpHz_}};
        for (const auto& s : slots)
            if (std::strcmp(name, s.name) == 0) *s.dst = v;
        // The filter coefficients outlive a block, so they are redone here; the other controls are
        // read afresh by each process call.
        if (std::strcmp(name, "bumpHz") == 0) recomputeBiquads();
    }

    void reset() {
        line_.fill(0.0f);
        writePos_ = 0;
        flutterPhase_ = 0.0;
        sweep_ = 0.5;
        rng_ = kSeed;
        encoder_ = decoder_ = {};
        slew_.fill(0.0);
        hysteresis_ = 0.0;
        ringsA_ = ringsB_ = {};
        ringPos_ = 0;
        lastSmoothed_ = 0.0;
        bump_ = 0.0;
        // Only the filter memories are cleared; the coefficients still match bumpHz_ and need no
        // redesign.
        for (auto& s : bumpSections_) s.s1 = s.s2 = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double overall = overallScale_;
        const double gi = std::pow(2.0 * drive_, 2.0), go = 2.0 * gi;
        const double c = 2.0 * bias_ - 1.0;
        const double slewBase = (c < 0.0 ? 1.0 : (1.0 - c) * (1.0 - c) * (1.0 - c)) / overall;
        std::array<double, 9> threshold;
        // Filled from the tightest limiter, the last, back to the widest, the first. At 44.1 kHz a
        // bias of 0.75 gives c = 0.5, so threshold[8] is 0.125 and threshold[0] about 5.87.
        for (int k = 8; k >= 0; --k) threshold[k] = k == 8 ? slewBase : threshold[k + 1] * kGolden;
        // The width of the sticky zone in biasStage, present only below centre: bias 0.25 at 44.1
        // kHz gives 0.5^4 * 0.25 = 0.015625.
        const double underBias = c > 0.0 ? 0.0 : c * c * c * c * 0.25 / overall;
        // One-pole coefficients past 1 (below 44.1 kHz) would overshoot and,
        // past 2 (below 22.05 kHz), diverge: both are held to 1.
        const double ke = std::min(1.0, (1.0 - encCross_) / overall), kd = std::min(1.0, encCross_ / overall);
        const double gb = 0.1 * bumpMix_ / overall, kb = 0.0618 / std::sqrt(overall), mb = 0.5 * bumpMix_;
        // At dubly 0.5 the amounts are +1 and -1. Above that the decoder fades out (at 1 they are
        // +2 and 0); below it the decoder stays at -1 while the encoder weakens.
        const double encodeAmount = 2.0 * dubly_, decodeAmount = std::max(-1.0, -2.0 * (1.0 - dubly_));
        const double flutterStep = std::pow(double(flutterRate_), 3.0) * 0.02 / overall;
        // The cap keeps the longest delay, 2 * depth = 996 samples, inside the 1000-sample line,
        // interpolation neighbour included.
        const double depth = std::min(498.0, std::pow(double(flutterDepth_), 6.0) * overall * 50.0);
        const bool encode = dubly_ > 0.0f;
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            // Near-silence becomes a minute non-negative offset of at most 1.18e-17. rng_ moves
            // only in flutter, so with no flutter depth the offset is constant.
            if (std::fabs(x) < 1.18e-23) x = rng_ * 1.18e-17 / 4294967296.0;
            double w = gi == 1.0 ? x : gi * x;
            if (encode) w = encoder_.apply(w, ke, 2.848, 1.152, encodeAmount);
            if (depth > 0.0) w = flutter(w, flutterStep, depth);
            if (std::fabs(c) > 0.001) w = biasStage(w, threshold, underBias);
            // A leaky sum of signed squares; the clamp comes before the leak, so the stored value
            // stays within 0.011449 * 0.999.
            hysteresis_ = std::clamp(hysteresis_ + std::fabs(w) * w, -0.011449, 0.011449) * 0.999;
            double d = w + hysteresis_ * 0.012 * (1.0 - std::fabs(w)) * (1.0 - std::fabs(w));
            double m = smooth(ringsA_, d);
            // Measured against the previous sample's mean, hence before lastSmoothed_ is
            // overwritten. g runs from 0 to 2: at 1 only the mean is left, at 2 the result is 2m -
            // d, mirrored about the mean. At 44.1 kHz a gap of 0.5 gives 0.12.
            double g = 2.0 * std::min(1.0, 0.12 * overall * std::fabs(lastSmoothed_ - d));
            lastSmoothed_ = m;
            d = d * (1.0 - g) + m * g;
            // The polynomial levels off near 1.08 at these limits; beyond them its high powers
            // would take over and the curve would no longer saturate.
            d = std::clamp(d, -2.305929007734908, 2.305929007734908);
            double d2 = d * d;
            double f = d - d * d2 / 6.0 + d * d2 * d2 / 69.0 - d * d2 * d2 * d2 / 2530.08 +
                       d * d2 * d2 * d2 * d2 / 224985.6 - d * d2 * d2 * d2 * d2 * d2 / 9979200.0;
            // The g measured ahead of the curve is used again, so both sides of the saturation are
            // smoothed by the same share.
            double p = smooth(ringsB_, f);
            f = f * (1.0 - g) + p * g;
            if (mb > 0.0) {
                // An integrator whose only loss is the cubic term below. With the default mix at
                // 44.1 kHz, a steady f of 1 settles where 0.025 = 0.0618 b^3, b about 0.74.
                double b = f * gb + bump_;
                b -= b * b * b * kb;
                bump_ = b;
                f += bumpSections_[1].step(bumpSections_[0].step(b)) * mb;
            }
            if (encode) f = decoder_.apply(f, kd, 2.628, 1.372, decodeAmount);
            double y = go == 1.0 ? f : go * f;
            out[i] = std::isfinite(y) && std::fabs(y) >= 1.0000000031710769e-30 ? static_cast<float>(y) : 0.0f;
            // Wrapping at 32 suits every ring, since each length divides 32.
            ringPos_ = (ringPos_ + 1) % 32;
        }
        if (!stateFinite()) reset();  // a non-finite input would stick in the rings and slews
    }

private:
    static constexpr double kGolden = 1.618033988749895;

    // Noise-reduction encoder or decoder: the high part's level (log-companded)
    // follows an envelope that scales how much of the high part is added.
    struct Compander {
        double lowpass = 0.0, previousHigh = 0.0, envelope = 0.0;
        double apply(double w, double k, double gainNow, double gainNext, double amount) {
            lowpass = lowpass * (1.0 - k) + k * w;
            // A two-tap sum of the present and previous high part; both callers pass gains adding
            // up to 4.
            double high = (w - lowpass) * gainNow + previousHigh;
            previousHigh = (w - lowpass) * gainNext;
            double hc = std::clamp(high, -1.0, 1.0);
            if (hc != 0.0) {
                double a = std::min(std::fabs(high), 1.0);
                double l = std::log(255.0 * a + 1.0) / 2.40823996531;
                // For a below about 4e-19, 255a + 1 rounds to 1 and l is 0, so the division is
                // skipped. Otherwise a / l is about 0.019 for a = 0.01 and 0.434 for a = 1.
                if (l > 0.0) a /= l;
                envelope = envelope * (1.0 - k) + a * k;
                w += hc * envelope * amount;
            }
            return w;
        }
    };

    // Constant-skirt band-pass (Q = 1/golden ratio), transposed direct form II.
    struct BandPass {
        double b0 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0, s1 = 0.0, s2 = 0.0;
        void design(double hz, double fs) {
            constexpr double kQ = 0.6180339887498949;
            double k = std::tan(dsp::kPi * hz / fs);
            double norm = 1.0 / (1.0 + k / kQ + k * k);
            // Equal to (1 - a2) / 2, which makes the gain 1 at hz. With b2 = -b0 and no middle
            // term, a constant offset held in bump_ is blocked.
            b0 = k / kQ * norm;
            b2 = -b0;
            a1 = 2.0 * (k * k - 1.0) * norm;
            a2 = (1.0 - k / kQ + k * k) * norm;
        }
        double step(double x) {
            double y = b0 * x + s1;
            // Needs the s2 of the previous sample, so it must run before s2 is replaced.
            s1 = -a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };

    // Rings of 2, 4, 8, 16 and 32 values.
    struct Rings {
        std::array<double, 2> r2{};
        std::array<double, 4> r4{};
        std::array<double, 8> r8{};
        std::array<double, 16> r16{};
        std::array<double, 32> r32{};
    };

    template <std::size_t N>
    double ringMean(std::array<double, N>& ring, double v) const {
        ring[static_cast<std::size_t>(ringPos_) % N] = v;
        // Summed afresh each time, so no rounding error builds up as it would in a running total.
        double sum = 0.0;
        for (double r : ring) sum += r;
        return sum / double(N);
    }

    // From the ring the rate selects down to the two-value ring, each fed the
    // mean of the one before.
    double smooth(Rings& r, double v) const {
        // At 44.1 kHz the spacing is 2 and only the last ring runs; at 192 kHz it is 8, giving
        // rings of 8, 4 and 2.
        if (spacing_ >= 32) v = ringMean(r.r32, v);
        if (spacing_ >= 16) v = ringMean(r.r16, v);
        if (spacing_ >= 8) v = ringMean(r.r8, v);
        if (spacing_ >= 4) v = ringMean(r.r4, v);
        return ringMean(r.r2, v);
    }

    double flutter(double w, double step, double depth) {
        // Writing moves downwards, so higher indices hold older samples; the -1 left after index 0
        // wraps to 999 here.
        int p = (writePos_ < 0 || writePos_ > kLineLength - 1) ? kLineLength - 1 : writePos_;
        line_[static_cast<std::size_t>(p)] = static_cast<float>(w);
        double s = std::sin(flutterPhase_);
        flutterPhase_ += sweep_ * step;
        if (flutterPhase_ > dsp::kTwoPi) {
            flutterPhase_ -= dsp::kTwoPi;
            uint32_t old = rng_;
            rng_ ^= rng_ << 13;
            rng_ ^= rng_ >> 17;
            rng_ ^= rng_ << 5;
            // Both candidate speeds lie in 0.24 .. 0.98. The one nearer the sine becomes the speed
            // of the next turn, so successive turns differ in length.
            double c0 = old / 4294967295.0 * 0.74 + 0.24, c1 = rng_ / 4294967295.0 * 0.74 + 0.24;
            double target = std::sin(sweep_ + flutterPhase_);
            sweep_ = std::fabs(c0 - target) < std::fabs(c1 - target) ? c0 : c1;
        }
        // The delay in samples, 0 to 2 * depth. With depth 1.25 and s = 0.5 it is 1.875: the
        // sample one back weighs 0.125, the one two back 0.875.
        double offset = depth * s + depth;
        int whole = static_cast<int>(dsp::floorToInt(offset, 0, 2 * kLineLength, 0));
        double frac = offset - whole;
        int j = p + whole;
        if (j >= kLineLength) j -= kLineLength;
        int next = j + 1 >= kLineLength ? 0 : j + 1;
        writePos_ = p - 1;
        return line_[static_cast<std::size_t>(next)] * frac + line_[static_cast<std::size_t>(j)] * (1.0 - frac);
    }

    bool stateFinite() const {
        // One sum is enough: a NaN or infinity in any term leaves the total non-finite, even when
        // opposite infinities meet.
        double sum = hysteresis_ + lastSmoothed_ + bump_ + encoder_.lowpass + encoder_.previousHigh +
                     encoder_.envelope + decoder_.lowpass + decoder_.previousHigh + decoder_.envelope;
        for (double s : slew_) sum += s;
        for (const auto& b : bumpSections_) sum += b.s1 + b.s2;
        for (const Rings* r : {&ringsA_, &ringsB_})
            for (double v : r->r32) sum += v;  // every ring feeds the two-value ring
        for (const Rings* r : {&ringsA_, &ringsB_})
            for (double v : r->r2) sum += v;
        return std::isfinite(sum);
    }

    double biasStage(double w, const std::array<double, 9>& threshold, double underBias) {
        for (int k = 0; k < 9; ++k) {
            double& s = slew_[static_cast<std::size_t>(k)];
            if (underBias > 0.0) {
                // Undoes the 0.975 leak to recover this stage's last output. A move smaller than
                // underBias shrinks by its own share of it: half the width becomes a quarter.
                double q = s / 0.975;
                double f = std::fabs(w - q) / underBias;
                if (f < 1.0) w = w * f + (1.0 - f) * q;
            }
            if (w - s > threshold[k]) w = s + threshold[k];
            if (s - w > threshold[k]) w = s - threshold[k];
            s = 0.975 * w;
        }
        return w;
    }

    // These three must stay in this order, as each of the later two is initialised from the one
    // before.
    const float fs_;
    const float overallScale_;
    const int spacing_;
    float drive_ = 0.5f, dubly_ = 0.5f, encCross_ = 0.5f, flutterDepth_ = 0.0f, flutterRate_ = 0.5f, bias_ = 0.5f,
          bumpMix_ = 0.25f, bumpHz_ = 0.5f;
    std::array<float, kLineLength> line_{};
    int writePos_ = 0;
    double flutterPhase_ = 0.0;
    double sweep_ = 0.5;
    uint32_t rng_ = kSeed;
    Compander encoder_, decoder_;
    std::array<double, 9> slew_{};
    double hysteresis_ = 0.0;
    Rings ringsA_, ringsB_;
    int ringPos_ = 0;
    double lastSmoothed_ = 0.0;
    double bump_ = 0.0;
    std::array<BandPass, 2> bumpSections_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tapeAir9(Registry& r) { registerOp<kelm::ops::TapeAir9Op_Rt>(r, "tapeAir9"); }
}  // namespace tshost
