// Six-band stereo placer: a tree of five fourth-order Linkwitz-Riley
// crossovers with phase-compensating all-passes splits each channel into sub,
// low, loMid, hiMid, high and air. Per band: reshape the decaying part
// ("Sustain"), narrow or widen the image ("Width", widening with a
// decorrelated copy of the mid), pan, and place in depth ("Dist": distance
// gain with air absorption at the band's frequency and a send into a small
// shared room). The bands and room are summed, scaled, and crossfaded
// linearly with the dry input. Coefficients are redesigned at the start of
// the block after a change.

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "ops/common/delay_line.h"
#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace tshost {
// Splits each sample into six bands per channel, shapes every band on its own and sums them with a
// small room before blending with the dry input. setParam() stores clamped band and global
// settings, and flags a redesign only for those that feed filter coefficients or gains. process()
// runs design() first if that flag is set, then for each sample calls split() for both channels
// and loops over the bands. Coefficients are shared by both channels while each keeps its own
// filter states. reset() clears signal state only, so settings survive it.
void ts_register_spatialPlacer(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

// Width, Sustain and the mix are read directly in the sample loop, so they act from the next block
// without a redesign.
class SpatialPlacerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kBands = 6, kCrossovers = 5;
    static constexpr std::array<const char*, kBands> NAMES{"sub", "low", "loMid", "hiMid", "high", "air"};
    // Band centres for air absorption.
    static constexpr std::array<double, kBands> BAND_HZ{45, 170, 525, 1900, 6000, 13000};
    static constexpr double kFlush = 1e-20;

    explicit SpatialPlacerOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          attack_(envelopeCoeff(0.010)),
          fastRelease_(envelopeCoeff(0.100)),
          slowRelease_(envelopeCoeff(1.0)),
          decorrelators_{allpass(0.00683, 0.62), allpass(0.01131, 0.62), allpass(0.01777, 0.62)},
          roomLeft_{allpass(0.0137, 0.55), allpass(0.0213, 0.55), allpass(0.0311, 0.55), allpass(0.0439, 0.55)},
          roomRight_{allpass(0.0151, 0.55), allpass(0.0239, 0.55), allpass(0.0287, 0.55), allpass(0.0473, 0.55)} {
        // The sub band starts in mono; setting "subWidth" overrides this.
        bands_[0].width = 0.0;
        reset();
    }

    void setParam(const char* name, double value) {
        if (name == nullptr) return;
        const std::string_view key(name);
        static constexpr std::array<const char*, kCrossovers> kXovers{"subXover", "loXover", "midXover", "hiXover",
                                                                      "airXover"};
        for (int k = 0; k < kCrossovers; ++k) {
            if (key == kXovers[k]) {
                // Stored unchecked, even if not finite: design() substitutes the default and
                // applies the limits, because each crossover also depends on the one below it.
                crossoverRaw_[k] = value;
                designNeeded_ = true;
                return;
            }
        }
        if (key == "room") {
            // A non-finite global setting returns to its default, whereas a non-finite band
            // setting is ignored further down.
            room_ = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
            designNeeded_ = true;
        } else if (key == "trim") {
            trimDb_ = std::isfinite(value) ? std::clamp(value, -24.0, 24.0) : 0.0;
            designNeeded_ = true;
        } else if (key == "mix") {
            mix_ = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 1.0;
        } else if (key == "output") {
            outputDb_ = std::isfinite(value) ? std::clamp(value, -24.0, 24.0) : 0.0;
            designNeeded_ = true;
        } else if (std::isfinite(value)) {
            setBandParam(key, value);
        }
    }

    void reset() {
        for (auto& channel : sections_)
            for (auto& section : channel) section.reset();
        for (Band& band : bands_) band.envelopes = {};
        for (auto& a : decorrelators_) a.clear();
        for (auto& a : roomLeft_) a.clear();
        for (auto& a : roomRight_) a.clear();
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL) return;
        if (designNeeded_) design();
        for (int i = 0; i < n; ++i) {
            const double dryL = inputAt(inL, i), dryR = inputAt(inR, i);
            std::array<double, kBands> left, right;
            // Trim drives only the processed signal; the dry part of the crossfade bypasses both
            // trim and output gain.
            split(0, trimGain_ * dryL, left);
            split(1, trimGain_ * dryR, right);
            double accL = 0.0, accR = 0.0, roomIn = 0.0;
            for (int b = 0; b < kBands; ++b) {
                Band& band = bands_[b];
                // At 0 the gain would be 1 anyway, so the envelopes are neither used nor updated.
                if (band.sustain != 0.0) {
                    left[b] *= sustainGain(band, band.envelopes[0], band.envelopes[1], left[b]);
                    right[b] *= sustainGain(band, band.envelopes[2], band.envelopes[3], right[b]);
                }
                const double mid = 0.5 * (left[b] + right[b]);
                double side = 0.5 * (left[b] - right[b]);
                // Width scales the side signal: 0 makes the band mono and 1 leaves it as it is.
                if (band.width <= 1.0) {
                    side *= band.width;
                } else {
                    double d = mid;
                    for (auto& a : decorrelators_) d = a.run(d);
                    // The decorrelated copy goes into the side, so it is added on the left and
                    // subtracted on the right. With the band panned to the centre it cancels in a
                    // mono sum.
                    side += (band.width - 1.0) * d;
                }
                accL += band.leftGain * (mid + side);
                accR += band.rightGain * (mid - side);
                // The room is fed from the mid after Sustain but before width, pan and distance
                // gain.
                if (band.send > 0.0) roomIn += mid * band.send;
            }
            if (roomIn != 0.0) {
                double roomL = roomIn, roomR = roomIn;
                for (auto& a : roomLeft_) roomL = a.run(roomL);
                for (auto& a : roomRight_) roomR = a.run(roomR);
                accL += flushed(roomL);
                accR += flushed(roomR);
            }
            // Written as dry plus a scaled difference, so mix 0 gives the dry input and mix 1 the
            // processed signal alone.
            const double l = flushed(dryL + mix_ * (outputGain_ * accL - dryL));
            const double r = flushed(dryR + mix_ * (outputGain_ * accR - dryR));
            outL[i] = static_cast<float>(l);
            if (outR) outR[i] = static_cast<float>(r);
        }
        for (auto& channel : sections_) {
            for (auto& section : channel) {
                // Flushing the states once per block stops long decays from running on in
                // subnormal numbers.
                section.s1 = flushed(section.s1);
                section.s2 = flushed(section.s2);
                // The crossovers recurse: a non-finite state starts again from silence.
                if (!section.finite()) section.reset();
            }
        }
    }

private:
    // Delay-N all-pass with gain g: stores u + g r, outputs r - g (u + g r).
    struct DelayAllpass {
        DelayLine<double> line;
        int length;
        double gain;
        // The old value must be read before the new one is pushed. With gain 0.62 and an empty
        // line, an impulse of 1 gives -0.62 at once, 1 - 0.62 * 0.62 = 0.6156 after one delay and
        // about 0.382 after two.
        double run(double u) {
            const double r = line.tap(length);
            const double t = u + gain * r;
            line.push(t);
            return flushed(r - gain * t);
        }
        void clear() { line.clear(); }
    };

    struct Band {
        double pan = 0.0, width = 1.0, dist = 0.0, sustain = 0.0;
        double leftGain = 1.0, rightGain = 1.0, send = 0.0;
        std::array<double, 4> envelopes{};  // fast left, slow left, fast right, slow right
    };

    // Section uses per channel: for crossover k, lowpass twice and highpass twice
    // (20), then the ten compensation all-passes in the order the tree uses them.
    enum : int { kLow = 0, kHigh = 10, kAllpass = 20, kSections = 30 };

    // NaN fails the comparison and passes through unchanged, so the finite check at the end of the
    // block still sees it.
    static double flushed(double v) { return std::fabs(v) < kFlush ? 0.0 : v; }

    // Lengths are rounded to whole samples, at least 1: 0.00683 s at 48 kHz is 327.84, so 328.
    DelayAllpass allpass(double seconds, double gain) const {
        const int length = static_cast<int>(roundToInt(fs_ * seconds, 1, kIntMax, 1));
        return DelayAllpass{DelayLine<double>(length), length, gain};
    }
    // The constant is ln(10^4), so an envelope falls by 80 dB in the given time. The 10 ms attack
    // at 48 kHz gives about 0.981 per sample.
    double envelopeCoeff(double seconds) const { return std::exp(-9.210340371976182 / (seconds * fs_)); }

    // The key is a band name followed by a suffix: "loMidPan" fails against "low" at its third
    // letter, then matches "loMid" and leaves "Pan". Unknown keys change nothing.
    void setBandParam(std::string_view key, double value) {
        static constexpr std::array<const char*, 4> kSuffixes{"Pan", "Width", "Dist", "Sustain"};
        for (int b = 0; b < kBands; ++b) {
            const std::string_view prefix(NAMES[b]);
            if (key.substr(0, prefix.size()) != prefix) continue;
            const std::string_view rest = key.substr(prefix.size());
            Band& band = bands_[b];
            if (rest == kSuffixes[0]) {
                band.pan = std::clamp(value, -1.0, 1.0);
                designNeeded_ = true;
            } else if (rest == kSuffixes[1]) {
                band.width = std::clamp(value, 0.0, 2.0);
            } else if (rest == kSuffixes[2]) {
                band.dist = std::clamp(value, -1.0, 1.0);
                designNeeded_ = true;
            } else if (rest == kSuffixes[3]) {
                band.sustain = std::clamp(value, -1.0, 1.0);
            } else {
                continue;  // a later band name may still match
            }
            return;
        }
    }

    // Boost or cut of the decaying part: how far the slow envelope sits above the fast one.
    double sustainGain(const Band& band, double& fast, double& slow, double x) const {
        const double a = std::fabs(x);
        fast = flushed(a + (fast - a) * (a > fast ? attack_ : fastRelease_));
        slow = flushed(a + (slow - a) * (a > slow ? attack_ : slowRelease_));
        // Both envelopes share one attack, so they rise together from silence and t stays 0; in a
        // decay the fast one drops first and t moves towards 1. With slow 0.5, fast 0.1 and
        // Sustain 0.5, t is 0.8 and the gain 9.6 dB, about 3.02. The small constant avoids
        // dividing by zero in silence.
        const double t = std::max(0.0, (slow - fast) / (slow + 1e-6));
        return std::pow(10.0, 24.0 * band.sustain * t / 20.0);
    }

    void design() {
        designNeeded_ = false;
        static constexpr std::array<double, kCrossovers> kDefaults{90, 250, 800, 3000, 9000};
        static constexpr std::array<double, kCrossovers> kLowest{30, 100, 400, 1500, 4000};
        static constexpr std::array<double, kCrossovers> kHighest{250, 1000, 2500, 8000, 16000};
        const double top = 0.45 * fs_;
        std::array<double, kCrossovers> hz{};
        // Runs upwards because each crossover must lie at least 1.5 times above the previous one,
        // as far as the ceiling allows: 250 Hz for the first and 100 Hz asked for the second gives
        // 375 Hz.
        for (int k = 0; k < kCrossovers; ++k) {
            const double raw = std::isfinite(crossoverRaw_[k]) ? crossoverRaw_[k] : kDefaults[k];
            const double limited = std::min(top, std::clamp(raw, kLowest[k], kHighest[k]));
            // The 1.5 spacing, then the ceiling again: no crossover reaches half the rate.
            hz[k] = k == 0 ? limited : std::min(top, std::max(1.5 * hz[k - 1], limited));
        }
        // Two Butterworth sections in series make one Linkwitz-Riley slope, 6 dB down at the
        // crossover. Its low and high outputs sum to a second-order all-pass of the same frequency
        // and Q, which is why the compensation uses the same w and q.
        const double q = 1.0 / std::sqrt(2.0);
        for (int k = 0; k < kCrossovers; ++k) {
            const double w = cookbookW0(hz[k], fs_);
            coeffs_[kLow + 2 * k] = coeffs_[kLow + 2 * k + 1] = cookbookLowpass(w, q);
            coeffs_[kHigh + 2 * k] = coeffs_[kHigh + 2 * k + 1] = cookbookHighpass(w, q);
            allpassCoeffs_[k] = cookbookAllpass(w, q);
        }
        // Which crossover's all-pass each of the ten compensation sections applies.
        static constexpr std::array<int, 10> kAllpassOf{1, 2, 3, 4, 2, 3, 4, 3, 4, 4};
        // The first band needs crossovers 1 to 4, the next 2 to 4, then 3 and 4, then 4. This
        // order must match the order in which split() takes its all-passes.
        for (int s = 0; s < 10; ++s) coeffs_[kAllpass + s] = allpassCoeffs_[kAllpassOf[s]];
        for (int b = 0; b < kBands; ++b) {
            Band& band = bands_[b];
            // Dist -1, 0 and 1 map to 0.35, 2 and 12 m. With 2 m as the reference, that is about
            // +15.1, 0 and -15.6 dB before air absorption.
            const double p = band.dist >= 0.0 ? std::pow(6.0, band.dist) : std::pow(40.0 / 7.0, band.dist);
            const double metres = 2.0 * p;
            double db = 20.0 * std::log10(2.0 / metres);
            // The absorption is returned as a negative number, so adding it lowers the level. At
            // 13 kHz it is about -0.25 dB per metre, or -2.5 dB over the 10 m beyond the
            // reference.
            if (metres - 2.0 > 0.0) db += (metres - 2.0) * airAbsorptionDbPerMetre(BAND_HZ[b]);
            const double level = std::pow(10.0, db / 20.0);
            // Constant-power pan: the angle runs from 0 to a quarter turn, and the factor sqrt(2)
            // makes both gains 1 at the centre. Hard left gives 1.414 and 0.
            const double angle = (band.pan + 1.0) * kPi / 4.0;
            band.leftGain = std::sqrt(2.0) * std::cos(angle) * level;
            band.rightGain = std::sqrt(2.0) * std::sin(angle) * level;
            // Only bands quieter than the reference feed the room: at Dist 0.5 the level is near
            // 0.41, so the send is about 0.59 times "room".
            band.send = std::max(0.0, 1.0 - level) * room_;
        }
        trimGain_ = std::pow(10.0, trimDb_ / 20.0);
        outputGain_ = std::pow(10.0, outputDb_ / 20.0);
    }

    // Atmospheric absorption (ISO 9613-1) with fixed relaxation frequencies, in dB per metre.
    static double airAbsorptionDbPerMetre(double f) {
        const double f2 = f * f;
        return f2 * -8.686 *
               (1.1552236553355732e-06 / (331.850494366307 + f2 / 331.850494366307) +
                6.142410795258016e-06 / (35413.85961681088 + f2 / 35413.85961681088) + 1.84e-11);
    }

    // The crossover tree for one channel and sample.
    void split(int channel, double x, std::array<double, kBands>& bands) {
        auto& s = sections_[channel];
        auto run = [&](int at, double v) { return s[at].step(coeffs_[at], v); };
        auto lowTwice = [&](int k, double v) { return run(kLow + 2 * k + 1, run(kLow + 2 * k, v)); };
        auto highTwice = [&](int k, double v) { return run(kHigh + 2 * k + 1, run(kHigh + 2 * k, v)); };
        int nextAllpass = kAllpass;
        double rest = x;
        for (int k = 0; k < kCrossovers; ++k) {
            // The low part must be taken before rest is overwritten with the high part. Each of
            // the 30 sections runs exactly once per sample, as a second use would corrupt its
            // state.
            double band = lowTwice(k, rest);
            // Compensate for the phase of the crossovers above this band.
            for (int above = k + 1; above < kCrossovers; ++above) band = run(nextAllpass++, band);
            rest = highTwice(k, rest);
            bands[k] = band;
        }
        // What remains above the last crossover is the air band, which needs no compensation.
        bands[kBands - 1] = rest;
    }

    const double fs_;
    // These and the all-pass lines are computed from fs_, so fs_ must stay declared first.
    const double attack_, fastRelease_, slowRelease_;
    std::array<DelayAllpass, 3> decorrelators_;
    std::array<DelayAllpass, 4> roomLeft_, roomRight_;
    std::array<double, kCrossovers> crossoverRaw_{90, 250, 800, 3000, 9000};
    std::array<Band, kBands> bands_{};
    double room_ = 0.0, trimDb_ = 0.0, mix_ = 1.0, outputDb_ = 0.0;
    double trimGain_ = 1.0, outputGain_ = 1.0;
    bool designNeeded_ = true;
    std::array<BiquadCoeffs, kSections> coeffs_{};
    std::array<BiquadCoeffs, kCrossovers> allpassCoeffs_{};
    std::array<std::array<BiquadTDF2, kSections>, 2> sections_{};
};

}  // namespace kelm::ops

void tshost::ts_register_spatialPlacer(Registry& r) {
    registerOp<kelm::ops::SpatialPlacerOp_Rt>(r, "spatialPlacer");
}
