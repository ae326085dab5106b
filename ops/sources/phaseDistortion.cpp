// Phase-distortion oscillator: -cos(2 pi r), where the read phase r is the
// oscillator phase bent by a piecewise-linear map whose knee moves with the
// smoothed "distortion" amount; four maps give four wave families (saw-like,
// square-like, pulse-like and resonant-like).
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PhaseDistortionOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"freqMod", "distortionMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1, 2, 3}}}};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit PhaseDistortionOp_Rt(double sampleRate)
        : sampleRate_(sampleRate), glide_(dsp::onePoleCoeff(0.02, sampleRate)) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0)
            rawFreqHz_ = value;
        else if (std::strcmp(name, "mode") == 0)
            rawMode_ = value;
        else if (std::strcmp(name, "distortion") == 0)
            dsp::setIfFinite(distortionTarget_, value, 0.0, 1.0);
        else if (std::strcmp(name, "level") == 0)
            dsp::setIfFinite(levelTarget_, value, 0.0, 1.0);
        else if (std::strcmp(name, "detuneCents") == 0)
            detuneCents_ = std::isfinite(value) ? std::clamp(value, -100.0, 100.0) : 0.0;
    }

    void reset() {
        phase_ = 0.0;
        distortion_ = distortionTarget_;
        level_ = levelTarget_;
    }

    void process(const float* freqMod, const float* distortionMod, float* out, int n) {
        if (!out) return;
        const int64_t mode = std::isfinite(rawMode_) ? dsp::roundToInt(rawMode_, 0, 3, 0) : 0;
        switch (static_cast<Map>(mode)) {
            case Map::Saw: return run<Map::Saw>(freqMod, distortionMod, out, n);
            case Map::Square: return run<Map::Square>(freqMod, distortionMod, out, n);
            case Map::Pulse: return run<Map::Pulse>(freqMod, distortionMod, out, n);
            case Map::Resonant: return run<Map::Resonant>(freqMod, distortionMod, out, n);
        }
    }

private:
    enum class Map { Saw = 0, Square = 1, Pulse = 2, Resonant = 3 };

    // Read phase for oscillator phase m and amount a > 0: knee o = 0.5 - 0.499 a.
    template <Map M>
    static double readPhase(double m, double a) {
        const double o = 0.5 - 0.499 * a;
        const double g = 1.0 - o;
        if constexpr (M == Map::Saw) return m < o ? m / (2.0 * o) : 0.5 + (m - o) / (2.0 * g);
        if constexpr (M == Map::Square) return m < o ? m / (4.0 * o) : (m < g ? 0.25 : 0.25 + (m - g) / (4.0 * o));
        if constexpr (M == Map::Pulse) return m < o ? m / (2.0 * o) : 0.5;
        if constexpr (M == Map::Resonant) return m < o ? m / o : (m - o) / g;
    }

    // One-pole glide that lands exactly on its target.
    static double glideTo(double current, double target, double k) {
        const double e = current + (target - current) * k;
        return std::fabs(e - target) < dsp::kDenormalFloor ? target : e;
    }

    template <Map M>
    void run(const float* freqMod, const float* distortionMod, float* out, int n) {
        double freqHz = std::isfinite(rawFreqHz_) ? std::clamp(rawFreqHz_, 20.0, 8000.0) : 440.0;
        if (detuneCents_ != 0.0) freqHz *= std::exp2(detuneCents_ / 1200.0);
        const double step = freqHz / sampleRate_;
        const double k = glide_;
        double phase = phase_, d = distortion_, level = level_;
        for (int i = 0; i < n; ++i) {
            d = glideTo(d, distortionTarget_, k);
            double amount = d;
            if (distortionMod) {
                const double sum = d + distortionMod[i];
                amount = std::clamp(std::isfinite(sum) ? sum : 0.0, 0.0, 1.0);
            }
            const double r = amount <= 0.0 ? phase : readPhase<M>(phase, amount);
            level = glideTo(level, levelTarget_, k);
            out[i] = static_cast<float>(dsp::flushDenormal(-std::cos(dsp::kTwoPi * r) * level));
            // freqMod is used unchecked: a NaN sample plays through this block.
            // It is read after "out", which a graph may wire back into it.
            const double fm = freqMod ? freqMod[i] / sampleRate_ : 0.0;
            phase = dsp::wrapPhase(phase + std::clamp(fm + step, -0.49, 0.49));
        }
        if (!std::isfinite(phase)) phase = 0.0;
        phase_ = phase;
        distortion_ = d;
        level_ = level;
    }

    const double sampleRate_;
    const double glide_;  // 20 ms one-pole
    // parameters
    double rawFreqHz_ = 440.0;  // cleaned per block
    double rawMode_ = 0.0;      // cleaned per block
    double distortionTarget_ = 0.0;
    double levelTarget_ = 0.5;
    double detuneCents_ = 0.0;
    // state
    double phase_ = 0.0;  // cycles
    double distortion_ = 0.0;
    double level_ = 0.5;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_phaseDistortion(Registry& r);
}
void tshost::ts_register_phaseDistortion(Registry& r) {
    registerOp<kelm::ops::PhaseDistortionOp_Rt>(r, "phaseDistortion");
}
