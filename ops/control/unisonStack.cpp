// Unison stack: up to eight pitch-shifted copies of the input, spread evenly
// over "detune" cents plus a slow sine drift each, added to the dry signal.
// Each copy is a two-head rotating read over a 1024-sample ring; the head near
// the write position (where the ring's discontinuity lies) is faded out with a
// raised-cosine weight.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/stored_param.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// process() writes each input sample into the ring, then moves every active copy's read position
// by its own pitch ratio and blends two reads half a ring apart. The copies are summed,
// soft-limited, scaled by the mix and added to the dry input before the output gain. settings()
// cleans the parameters and works out the fixed ratios once per block, which leaves only the drift
// to be computed per sample. The ring, read positions and drift phases carry over between blocks;
// a copy that is switched off keeps its position and phase until it is used again.
class UnisonStackOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kMaxCopies = 8;
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"voices", tshost::WholeNumbers{1, kMaxCopies}}}};
    static constexpr int kRingSize = 1024;
    static constexpr double kMaxDriftCents = 5.0;

    explicit UnisonStackOp_Rt(double sampleRate) : sampleRate_(sampleRate) { reset(); }

    // Stored as given; cleaned at the start of every block.
    void setParam(const char* name, double value) {
        if (!name) return;
        for (Param& p : params_)
            if (std::strcmp(name, p.name) == 0) p.value = value;
    }

    void reset() {
        ring_.fill(0.0f);
        writeIndex_ = 0;
        // The copies start 128 samples and an eighth of a turn apart, so they neither cross the
        // write position nor drift in step.
        for (int k = 0; k < kMaxCopies; ++k) {
            readPos_[static_cast<std::size_t>(k)] = k * (kRingSize / kMaxCopies);
            lfoPhase_[static_cast<std::size_t>(k)] = k * dsp::kPi / 4.0;
        }
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const Settings set = settings();
        for (int i = 0; i < n; ++i) {
            const double x = dsp::inputAt(in, i);
            ring_[static_cast<std::size_t>(writeIndex_)] = static_cast<float>(x);
            double sum = 0.0;
            for (std::size_t k = 0; k < static_cast<std::size_t>(set.copies); ++k) {
                double& phase = lfoPhase_[k];
                phase += set.driftStep;
                if (phase > dsp::kTwoPi) phase -= dsp::kTwoPi;
                double& pos = readPos_[k];
                // A step of 1 keeps the pitch and a larger one raises it. The default drift of 0.2
                // swings by 5 x 0.2 = 1 cent either way, a factor of about 1.0006.
                pos += std::exp2(std::sin(phase) * set.driftCents / 1200.0) * set.ratios[k];
                // One wrap is enough: the largest step, at 75 cents of detune plus 5 of drift, is
                // about 1.05 samples.
                if (pos >= kRingSize) pos -= kRingSize;
                else if (pos < 0.0) pos += kRingSize;
                const double posB = pos + kRingSize / 2 >= kRingSize ? pos - kRingSize / 2 : pos + kRingSize / 2;
                // Distance of the first head behind the write position, wrapped into the ring.
                double dist = writeIndex_ - pos;
                if (dist < 0.0) dist += kRingSize;
                // The weight is 0 where the head meets the write position and 1 half a ring away.
                // The second head is always half a ring off, so 1 - g is the same curve for it: at
                // distance 256 both count half, and each is silent as it passes the seam.
                const double g = 0.5 * (1.0 - std::cos(dsp::kTwoPi * dist / kRingSize));
                sum += g * readRing(pos) + (1.0 - g) * readRing(posB);
            }
            const double s = 0.5 * sum;
            // Keeps the wet sum within -1 .. 1 however many copies add up: a sum of 2 gives s = 1
            // and comes out as 0.707.
            const double wet = s / std::sqrt(s * s + 1.0);
            out[i] = static_cast<float>(dsp::flushDenormal((x + set.mix * wet) * set.gain));
            // The mask wraps 1023 to 0 and relies on the ring size being a power of two.
            writeIndex_ = (writeIndex_ + 1) & (kRingSize - 1);
        }
    }

private:
    struct Param {
        const char* name;
        double fallback, lo, hi;
        double value;
        double used() const { return usedValue(value, fallback, lo, hi); }
    };
    // Must follow the row order of params_, since settings() picks its rows by these values.
    enum Index { kVoices, kDetune, kDrift, kDriftRate, kMix, kOutput };

    struct Settings {
        int copies;
        std::array<double, kMaxCopies> ratios;
        double driftStep, driftCents, mix, gain;
    };

    Settings settings() const {
        Settings set{};
        set.copies = static_cast<int>(dsp::roundToInt(params_[kVoices].used(), 1, kMaxCopies, 4));
        const double detune = params_[kDetune].used();
        set.ratios.fill(1.0);
        // A single copy stays at ratio 1; the spread below would divide by zero for it.
        if (set.copies >= 2) {
            const double centre = (set.copies - 1) / 2.0;
            // The copies span half of "detune" on either side of the input pitch: four copies at
            // 15 cents sit at -7.5, -2.5, 2.5 and 7.5.
            for (int k = 0; k < set.copies; ++k)
                set.ratios[static_cast<std::size_t>(k)] = std::exp2((k - centre) / (set.copies - 1) * detune / 1200.0);
        }
        set.driftStep = dsp::kTwoPi * params_[kDriftRate].used() / sampleRate_;
        set.driftCents = kMaxDriftCents * params_[kDrift].used();
        set.mix = params_[kMix].used();
        set.gain = dsp::dbToGain(params_[kOutput].used());
        return set;
    }

    // Linear interpolation at a position in 0 .. 1024; index 1023 is followed by 0.
    double readRing(double pos) const {
        const int64_t i0 = dsp::floorToInt(pos, 0, kRingSize - 1, 0);
        const double frac = pos - static_cast<double>(i0);
        const double a = ring_[static_cast<std::size_t>(i0)];
        // Position 1023.25 blends three quarters of sample 1023 with a quarter of sample 0.
        const double b = ring_[static_cast<std::size_t>((i0 + 1) & (kRingSize - 1))];
        return a + (b - a) * frac;
    }

    const double sampleRate_;
    std::array<Param, 6> params_{{{"voices", 4.0, 1.0, 8.0, 4.0},
                                  {"detune", 15.0, 0.0, 150.0, 15.0},
                                  {"drift", 0.2, 0.0, 1.0, 0.2},
                                  {"driftRate", 0.2, 0.05, 1.0, 0.2},
                                  {"mix", 1.0, 0.0, 1.0, 1.0},
                                  {"output", 0.0, -12.0, 6.0, 0.0}}};

    std::array<float, kRingSize> ring_{};
    int writeIndex_ = 0;
    std::array<double, kMaxCopies> readPos_{};
    std::array<double, kMaxCopies> lfoPhase_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_unisonStack(Registry& r) { registerOp<kelm::ops::UnisonStackOp_Rt>(r, "unisonStack"); }
}  // namespace tshost
