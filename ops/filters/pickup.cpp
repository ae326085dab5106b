// Electric pickup: a comb notch from the pickup's position along the string
// (the string's nodes at that point are silent), a resonant low-pass from the
// coil's inductance and cable capacitance (or, for the third type, a low-cut),
// and a first-order tone control.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

// Subtracts a delayed copy of the input from the input, shapes the difference with a biquad and a
// one-pole low-pass, and blends the result with the dry signal. setParam only stores a value and
// sets dirty_; process calls rebuild at the start of the next block, so one set of coefficients
// serves a whole block. The third type switches the comb off and uses a one-pole low-cut in its
// place. The delay line, filter states and smoothed mix carry over between blocks until reset.
class PickupOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"type", {0, 1, 2}}}};

    // Per type: resonance Hz, resonance Q, 1, low-cut Hz, then two unused values.
    static constexpr int kTypes = 3;
    static constexpr double TYPES[kTypes][6] = {
        {3800.0, 1.78, 1.0, 0.0, 0.0, 0.0},
        {2900.0, 1.6, 1.0, 0.0, 0.0, 0.0},
        {0.0, 0.0, 1.0, 180.0, 0.0, 0.0},
    };
    static constexpr int kMinLineLength = 2048;
    // The longest comb delay: "position" 0.5 on a string tuned to 40 Hz.
    static constexpr double kLongestDelayPerRate = 0.5 / 40.0;

    // sampleRateHz_ must stay declared before mixSmoothing_ and line_, which are computed from it.
    // The 2 extra samples leave room for interpolation: at 48 kHz 600 + 2 falls under the 2048
    // minimum, at 192 kHz the line needs 2402.
    explicit PickupOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          mixSmoothing_(1.0 - std::exp(-1.0 / (0.02 * sampleRateHz_))),
          line_(static_cast<std::size_t>(std::max<int64_t>(
              kMinLineLength, truncToInt(std::ceil(sampleRateHz_ * kLongestDelayPerRate), 0, kIntMax - 2, 0) + 2))) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        double* field = std::strcmp(name, "type") == 0        ? &type_
                        : std::strcmp(name, "position") == 0  ? &position_
                        : std::strcmp(name, "tuneHz") == 0    ? &tuneHz_
                        : std::strcmp(name, "tone") == 0      ? &tone_
                        : std::strcmp(name, "resonance") == 0 ? &resonance_
                        : std::strcmp(name, "mix") == 0       ? &mix_
                                                              : nullptr;
        // An unchanged value leaves dirty_ alone, so repeated sends cost no redesign. Position,
        // tuneHz, tone and resonance are stored unlimited and clamped in rebuild.
        if (field && *field != value) {
            *field = value;
            dirty_ = true;
        }
    }

    void reset() {
        std::fill(line_.begin(), line_.end(), 0.0);
        write_ = 0;
        section_.reset();
        toneState_ = lowCut_ = 0.0;
        // The negative mark makes the next process start at the current mix instead of gliding to
        // it.
        smoothedMix_ = -1.0;
        dirty_ = true;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (dirty_) rebuild();
        const int64_t len = static_cast<int64_t>(line_.size());
        const double c = mixSmoothing_, mix = mix_, delay = combDelay_, kLow = lowCutCoeff_, kTone = toneCoeff_;
        double m = smoothedMix_, low = lowCut_, z = toneState_;
        int w = write_;
        for (int i = 0; i < n; ++i) {
            if (m < 0.0) m = mix;
            // The tiny offset keeps the recursive states from decaying into denormals during
            // silence.
            const double v = inputAt(in, i) + 1e-30;
            // A non-finite sample would be read back by the comb: the line takes 0 instead.
            line_[w] = std::isfinite(v) ? v : 0.0;
            double u = v;
            if (combOn_) {
                // The read position may be negative and is wrapped only when indexing. With 2048
                // samples, w = 10 and a delay of 78.55, pos is -68.55, j is -69 and f is 0.45, so
                // the read blends cells 1979 and 1980.
                const double pos = w - delay;
                const int64_t j = floorToInt(pos, -len, len, 0);
                const double f = pos - static_cast<double>(j);
                const double a = line_[positiveMod(j, len)], b = line_[positiveMod(j + 1, len)];
                u = v - (a + (b - a) * f);
            }
            if (kLow > 0.0) {
                low += (u - low) * kLow;
                u -= low;
            }
            m += (mix - m) * c;
            const double q = section_.step(sectionCoeffs_, u);
            z += (q - z) * kTone;
            out[i] = static_cast<float>(v * (1.0 - m) + z * m);
            if (++w == len) w = 0;
        }
        write_ = w;
        smoothedMix_ = m;
        // The line needs no clearing here, since it takes only finite samples.
        if (std::isfinite(low) && std::isfinite(z) && section_.finite() && allFinite(out, n)) {
            lowCut_ = low;
            toneState_ = z;
        } else {
            lowCut_ = toneState_ = 0.0;
            section_.reset();
        }
    }

private:
    void rebuild() {
        dirty_ = false;
        const double* p = TYPES[roundToInt(type_, 0, kTypes - 1, 0)];
        if (p[0] > 0.0) {
            combOn_ = true;
            // The delay must be at least 1: a shorter one would make j + 1 pass the sample just
            // written and read the oldest cell. At 48 kHz, position 0.18 and 110 Hz give 78.5
            // samples, so the notches fall at multiples of 611 Hz.
            combDelay_ = std::max(1.0, std::clamp(position_, 0.02, 0.5) * sampleRateHz_ / std::clamp(tuneHz_, 40.0, 500.0));
            // Resonance 0.5 gives exactly the table's Q; 0 gives 0.4 times and 1 gives 1.6 times
            // that.
            const double q = (1.2 * std::clamp(resonance_, 0.0, 1.0) + 0.4) * p[1];
            sectionCoeffs_ = cookbookLowpass(cookbookW0(std::min(p[0], 0.45 * sampleRateHz_), sampleRateHz_), q);
            lowCutCoeff_ = 0.0;
        } else {
            combOn_ = false;
            sectionCoeffs_ = {};
            lowCutCoeff_ = 1.0 - std::exp(-kTwoPi * p[3] / sampleRateHz_);
        }
        // Tone sweeps the corner from 1200 Hz to 10 kHz in equal ratios; the default 0.8 lands
        // near 6.5 kHz.
        toneCoeff_ = 1.0 - std::exp(-kTwoPi * 1200.0 * std::pow(8.333333333333334, std::clamp(tone_, 0.0, 1.0)) / sampleRateHz_);
    }

    const double sampleRateHz_;
    const double mixSmoothing_;  // 20 ms
    // parameters, stored as passed
    double type_ = 0.0, position_ = 0.18, tuneHz_ = 110.0, tone_ = 0.8, resonance_ = 0.5, mix_ = 1.0;
    bool dirty_ = true;
    // coefficients
    bool combOn_ = true;
    double combDelay_ = 1.0;  // samples
    BiquadCoeffs sectionCoeffs_{};
    double lowCutCoeff_ = 0.0;
    double toneCoeff_ = 0.0;
    // state
    std::vector<double> line_;
    int write_ = 0;
    BiquadTDF2 section_;
    double toneState_ = 0.0;
    double lowCut_ = 0.0;
    double smoothedMix_ = -1.0;  // below 0: not yet set
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_pickup(Registry& r) { registerOp<kelm::ops::PickupOp_Rt>(r, "pickup"); }
}  // namespace tshost
