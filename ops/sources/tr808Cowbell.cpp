// Cowbell after a classic analog drum machine: two pulse oscillators (48 %
// duty) in an equal-power balance, under a 1 ms attack and an exponential
// decay, ringing a resonant band-pass (a Chamberlin state-variable filter).
// After its 4-second count the envelope keeps decaying, so an idle cowbell
// falls silent.
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Tr808CowbellOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trigger"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit Tr808CowbellOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    // Stored as given; cleaned at the start of each block.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "tune1") == 0)
            raw_.tune1 = value;
        else if (std::strcmp(name, "tune2") == 0)
            raw_.tune2 = value;
        else if (std::strcmp(name, "decay") == 0)
            raw_.decay = value;
        else if (std::strcmp(name, "bpFreq") == 0)
            raw_.bpFreq = value;
        else if (std::strcmp(name, "bpQ") == 0)
            raw_.bpQ = value;
        else if (std::strcmp(name, "balance") == 0)
            raw_.balance = value;
        else if (std::strcmp(name, "level") == 0)
            raw_.level = value;
    }

    void reset() {
        clearVoice();
        hitIndex_ = -1;
    }

    void trigger() {
        clearVoice();
        hitIndex_ = 0;
    }

    void process(const float* trig, float* out, int n) {
        if (!out) return;
        const double tune1 = clean(raw_.tune1, 540.0, 200.0, 1200.0);
        const double tune2 = clean(raw_.tune2, 800.0, 200.0, 1500.0);
        const double decay = clean(raw_.decay, 0.5, 0.0, 1.0);
        const double bpFreq = clean(raw_.bpFreq, 700.0, 200.0, 4000.0);
        const double bpQ = clean(raw_.bpQ, 4.0, 0.5, 20.0);
        const double balance = clean(raw_.balance, 0.5, 0.0, 1.0);
        const double level = clean(raw_.level, 0.7, 0.0, 1.0);
        const double attackCoef = std::exp(-1000.0 / sampleRate_);
        const int64_t attackLen = dsp::roundToInt(sampleRate_ / 1000.0, 1, dsp::kIntMax, 1);
        const double decayCoef = std::exp(-1000.0 / ((50.0 + 750.0 * decay) * sampleRate_));
        const double outGain = 12.0 * 0.5 * level / std::sqrt(bpQ);
        const int64_t endIndex = dsp::roundToInt(192000.0 * sampleRate_ / 48000.0, 0, dsp::kIntMax, 0);  // 4 s
        const double step1 = tune1 / sampleRate_, step2 = tune2 / sampleRate_;
        const dsp::MixGains mix = dsp::equalPowerMix(balance);
        const double damping = 1.0 / bpQ;
        const FilterSteps filter = filterSteps(bpFreq, damping);
        const double k = filter.k;
        const int steps = filter.steps;
        double low = svfLow_, band = svfBand_, env = envLevel_, prev = prevTrigger_;
        double phase1 = phase1_, phase2 = phase2_;
        int64_t hitIndex = hitIndex_;
        for (int i = 0; i < n; ++i) {
            const double x = trig ? trig[i] : 0.0;
            int64_t h = hitIndex;
            if (prev < 0.5 && x >= 0.5) {
                env = 0.0;
                h = 0;
            }
            prev = x;
            if (h >= 0) hitIndex = h < endIndex ? h + 1 : -1;
            if (h >= 0 && h < attackLen)
                env += (1.0 - env) * (1.0 - attackCoef);
            else
                env *= decayCoef;  // also once the count has ended, so the bell dies away

            const double p1 = phase1 < 0.48 ? 1.0 : -1.0;
            const double p2 = phase2 < 0.48 ? 1.0 : -1.0;
            const double drive = (mix.dry * p1 + mix.wet * p2) * env;
            for (int step = 0; step < steps; ++step) {
                low += k * band;
                band += k * (drive - low - band * damping);
            }
            out[i] = static_cast<float>(dsp::flushDenormal(outGain * band));
            phase1 += step1;
            if (phase1 >= 1.0) phase1 -= 1.0;
            phase2 += step2;
            if (phase2 >= 1.0) phase2 -= 1.0;
        }
        phase1_ = phase1;
        phase2_ = phase2;
        hitIndex_ = hitIndex;
        prevTrigger_ = prev;
        svfLow_ = dsp::flushDenormal(low);
        svfBand_ = dsp::flushDenormal(band);
        envLevel_ = dsp::flushDenormal(env);
    }

private:
    // Chamberlin's filter, k = 2 sin(pi f / fs) with damping d, is stable only
    // while k^2 + 2 k d < 4; near that bound it rings at Nyquist. It takes as
    // many steps a sample (each at the rate times the steps, the input held) as
    // keep k^2 + 2 k d at 3 or below: one at 44.1 kHz and above for every
    // setting (2.57 at most there), up to three at 16 kHz. The frequency is
    // held at 0.49 fs, so no rate needs more than five.
    struct FilterSteps {
        double k;
        int steps;
    };
    FilterSteps filterSteps(double hz, double damping) const {
        const double held = std::min(hz, 0.49 * sampleRate_);
        FilterSteps f{0.0, 0};
        do {
            ++f.steps;
            f.k = 2.0 * std::sin(dsp::kPi * held / (f.steps * sampleRate_));
        } while (f.k * f.k + 2.0 * f.k * damping > 3.0);
        return f;
    }

    static double clean(double value, double fallback, double lo, double hi) {
        return std::isfinite(value) ? std::clamp(value, lo, hi) : fallback;
    }

    void clearVoice() {
        phase1_ = phase2_ = 0.0;
        svfLow_ = svfBand_ = envLevel_ = 0.0;
        prevTrigger_ = 0.0;
    }

    struct Raw {
        double tune1 = 540.0, tune2 = 800.0, decay = 0.5, bpFreq = 700.0, bpQ = 4.0, balance = 0.5, level = 0.7;
    };

    const double sampleRate_;
    // parameters
    Raw raw_;
    // state
    double phase1_ = 0.0, phase2_ = 0.0;  // cycles
    double svfLow_ = 0.0, svfBand_ = 0.0;
    double envLevel_ = 0.0;
    int64_t hitIndex_ = -1;  // samples into the hit, -1 idle
    double prevTrigger_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tr808Cowbell(Registry& r);
}
void tshost::ts_register_tr808Cowbell(Registry& r) { registerOp<kelm::ops::Tr808CowbellOp_Rt>(r, "tr808Cowbell"); }
