/*
 * Colours a signal like an instrument body, one channel per object. Setters only store raw values
 * and raise a dirty flag; the next block with an output clamps them and redesigns everything
 * before its first sample. Each sample then runs through the active bands in series, and the
 * equalised result feeds both ringers in parallel. Their weighted sum is added back before the
 * smoothed dry/wet blend. Filter state survives a redesign and is cleared by reset or after a
 * non-finite block.
 */
#pragma once
// Acoustic instrument body: a fixed third-octave equaliser curve per body type
// (22 cookbook peaking sections at Q 2.2) plus two resonant ringer peaks
// (cookbook band-passes), all divided in frequency by a size factor and
// blended with the dry signal.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class AcousticBodyOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"bodyType", {0, 1, 2, 3}}}};

    static constexpr int kBands = 22;
    static constexpr int kTypes = 4;
    static constexpr double kBandQ = 2.2;
    static constexpr double kCenters[kBands] = {63,   79,   100,  126,  159,  200,  252,  318,  400,  504,  635,
                                                800,  1008, 1270, 1600, 2016, 2540, 3200, 4032, 5080, 6400, 8064};
    static constexpr double kGains[kTypes][kBands] = {
        {-0.49, -0.09, 12.84, 4.71, 8.85, 9.09, -0.97, -0.96, -0.99, 0.01, -5.55, -1.45, -4.82, 5.41, 1.29, -1.03,
         -3.67, 3.54, -2.15, -1.82, -5.48, 1.49},
        {-5.55, -0.38, 6.67, 1.82, 7.78, 10.23, -2.36, 3.95, -0.83, -4.03, -0.44, -4.23, 2.42, -2.83, -4.22, 7.1,
         -1.01, 0.16, -6.59, 4.76, -2.5, -0.48},
        {-3.9, -1.08, 1.72, -1.85, 0.17, 5.99, 3.15, 0.74, -2.73, 2.55, -0.6, 2.77, -11.09, 7.16, -2.74, 6.0, -7.04,
         6.16, -4.68, 1.07, 0.89, -1.99},
        {-6.16, 2.62, -15.0, 12.49, -6.07, 5.5, 5.38, -0.84, 1.44, 3.19, -1.47, -4.74, 1.49, -0.53, 1.04, -5.54, 5.09,
         -5.28, 8.27, -4.8, 1.71, -1.64},
    };
    // Per type: first ringer Hz, gain, Q; second ringer Hz, gain, Q.
    static constexpr double kRingers[kTypes][6] = {
        {99.0, 1.06, 5.1, 191.4, 1.0, 6.2},
        {176.5, 1.0, 11.7, 195.0, 0.62, 4.6},
        {245.6, 1.0, 18.4, 226.1, 0.75, 21.3},
        {223.4, 1.0, 7.5, 255.4, 0.6, 7.3},
    };

    // The smoothing coefficient is computed from sampleRateHz_, so that member must stay declared
    // first. At 48 kHz it is 1 - exp(-1/960), about 0.00104 per sample.
    explicit AcousticBodyOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)), mixSmoothing_(1.0 - std::exp(-1.0 / (0.02 * sampleRateHz_))) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        double* field = std::strcmp(name, "bodyType") == 0 ? &bodyType_
                        : std::strcmp(name, "size") == 0   ? &size_
                        : std::strcmp(name, "amount") == 0 ? &amount_
                        : std::strcmp(name, "tone") == 0   ? &tone_
                        : std::strcmp(name, "mix") == 0    ? &mix_
                                                           : nullptr;
        // Storing an unchanged value costs no redesign, so a host may resend parameters freely.
        if (field && *field != value) {
            *field = value;
            dirty_ = true;
        }
    }

    void reset() {
        for (auto& s : bands_) s.reset();
        for (auto& s : ringers_) s.reset();
        // A negative value makes the next processed sample take the mix directly, without gliding
        // from an old one.
        smoothedMix_ = -1.0;
        dirty_ = true;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        // Must come before the locals below, which copy the wet and ringer gains that rebuild()
        // sets.
        if (dirty_) rebuild();
        const double c = mixSmoothing_, mix = mix_, wet = wetGain_;
        const double g1 = ringerGains_[0], g2 = ringerGains_[1];
        double m = smoothedMix_;
        for (int i = 0; i < n; ++i) {
            if (m < 0.0) m = mix;
            // The tiny offset keeps silence from being exact zero: the peaking bands pass DC at
            // unit gain, so they settle near 1e-30 and do not decay into slow denormals.
            const double e = inputAt(in, i) + 1e-30;
            double y = e;
            for (int a = 0; a < activeBands_; ++a) {
                const int b = activeIndex_[a];
                y = bands_[b].step(bandCoeffs_[b], y);
            }
            const double r1 = ringers_[0].step(ringerCoeffs_[0], y);
            const double r2 = ringers_[1].step(ringerCoeffs_[1], y);
            m += (mix - m) * c;
            out[i] = static_cast<float>(e * (1.0 - m) + (y + wet * (g1 * r1 + g2 * r2)) * m);
        }
        smoothedMix_ = m;
        // One bad value in a recursive section would feed back for good, so every section is
        // cleared together. The check runs once per block, outside the sample loop.
        bool finite = allFinite(out, n) && ringers_[0].finite() && ringers_[1].finite();
        for (const auto& s : bands_) finite = finite && s.finite();
        if (!finite) {
            for (auto& s : bands_) s.reset();
            for (auto& s : ringers_) s.reset();
        }
    }

private:
    // A band under 0.05 dB is left out; the others run in band order.
    void rebuild() {
        dirty_ = false;
        // Rounding into 0..3 keeps the row inside kGains and kRingers, whatever finite value was
        // stored.
        const int type = static_cast<int>(roundToInt(bodyType_, 0, kTypes - 1, 0));
        const double size = std::clamp(size_, 0.8, 1.25);
        const double amount = std::clamp(amount_, 0.0, 1.0);
        // Matters only at low rates: at 16 kHz the limit is 7200 Hz and the 8064 Hz band is pulled
        // down to it, while at 48 kHz even 8064 / 0.8 = 10080 Hz fits.
        const double maxHz = 0.45 * sampleRateHz_;
        activeBands_ = 0;
        for (int b = 0; b < kBands; ++b) {
            const double gainDb = kGains[type][b] * amount;
            // For type 0, the -0.09 dB band stays at amount 0.7 (-0.063 dB) but drops out at 0.5
            // (-0.045 dB). At amount 0 no band runs.
            if (std::fabs(gainDb) < 0.05) continue;
            const double w0 = cookbookW0(std::min(kCenters[b] / size, maxHz), sampleRateHz_);
            bandCoeffs_[b] = cookbookPeaking(w0, kBandQ, gainDb);
            // Coefficients and state are indexed by band number, not by place in the active list,
            // so a band keeps its own state when others drop out.
            activeIndex_[activeBands_++] = b;
        }
        for (int k = 0; k < 2; ++k) {
            // Steps to the second triplet for k = 1: type 0 then reads 191.4 Hz, gain 1.0, Q 6.2.
            const double* r = kRingers[type] + 3 * k;
            ringerCoeffs_[k] = cookbookBandpass(cookbookW0(std::min(r[0] / size, maxHz), sampleRateHz_), r[2]);
            ringerGains_[k] = r[1];
        }
        // The defaults give 0.7 * 0.5 * 1.2 = 0.42. Amount scales the ringers as well as the
        // bands, so at 0 the output is the dry signal at any mix.
        wetGain_ = amount * std::clamp(tone_, 0.0, 1.0) * 1.2;
    }

    const double sampleRateHz_;
    const double mixSmoothing_;  // 20 ms
    // parameters, stored as passed
    double bodyType_ = 0.0, size_ = 1.0, amount_ = 0.7, tone_ = 0.5, mix_ = 1.0;
    bool dirty_ = true;
    // coefficients
    int activeBands_ = 0;
    std::array<int, kBands> activeIndex_{};
    std::array<BiquadCoeffs, kBands> bandCoeffs_{};
    std::array<BiquadCoeffs, 2> ringerCoeffs_{};
    std::array<double, 2> ringerGains_{};
    double wetGain_ = 0.0;
    // state
    std::array<BiquadTDF2, kBands> bands_{};
    std::array<BiquadTDF2, 2> ringers_{};
    double smoothedMix_ = -1.0;  // below 0: not yet set
};

}  // namespace kelm::ops

