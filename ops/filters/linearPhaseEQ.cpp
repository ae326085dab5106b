// Ten-band linear-phase octave equaliser. One 19-tap half-band FIR (a
// Kaiser-windowed ideal low-pass at fs/4, beta 4) runs at nine dilated time
// scales: stage r spreads its taps 2^r samples apart (cutoff fs/2^(r+2)) and
// splits off one octave as its delayed input minus its low-pass output. Every
// stage runs at the full rate, so plain delay lines align the ten bands; with
// all gains at 1 the sum telescopes to the input delayed by 4599 samples
// (9 (2^9 - 1)), and every gain can glide per sample.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class LinearPhaseEQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kTaps = 19;
    static constexpr int kHalf = 9;  // group delay of the half-band filter
    static constexpr int kStages = 9;
    static constexpr int kBands = 10;
    static constexpr int k_latency = kHalf * ((1 << kStages) - 1);  // 4599

    explicit LinearPhaseEQOp_Rt(double sampleRate) : fs_(validRate(sampleRate)) {
        designHalfband();
        for (int r = 0; r < kStages; ++r) stages_[r].line.assign((kTaps - 1) * (1 << r) + 1, 0.0f);
        for (int r = 0; r < kStages - 1; ++r)
            align_[r].line.assign(k_latency - kHalf * ((2 << r) - 1), 0.0f);
        bandCoeff_ = onePoleCoeff(0.03, fs_);
        trimCoeff_ = onePoleCoeff(0.02, fs_);
    }

    int latency() const { return k_latency; }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "trim") == 0) {
            trimTarget_ = dbToGain(std::clamp(value, -24.0, 24.0));
        } else if (const int band = eq::bandDbNumber(name, kBands); band > 0) {
            gainTarget_[band - 1] = dbToGain(std::clamp(value, -12.0, 12.0));
        }
    }

    void reset() {
        for (auto& s : stages_) s.clear();
        for (auto& a : align_) a.clear();
        gain_ = gainTarget_;
        trim_ = trimTarget_;
    }

    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) return;
        for (int i = 0; i < n; ++i) {
            // band[r] is the octave split off by stage r; band[9] the low-pass remainder.
            float band[kBands];
            float x = in[i];
            for (int r = 0; r < kStages; ++r) {
                float delayed;
                const float low = stageStep(r, x, delayed);
                band[r] = delayed - low;
                x = low;
            }
            band[kStages] = x;
            for (int r = 0; r < kStages - 1; ++r) band[r] = align_[r].pass(band[r]);
            double sum = 0.0;
            for (int b = 0; b < kBands; ++b) {
                gain_[b] += (gainTarget_[b] - gain_[b]) * bandCoeff_;
                // Band 1 (lowest) weights the remainder, band 10 the top octave.
                sum += gain_[b] * band[kBands - 1 - b];
            }
            trim_ += (trimTarget_ - trim_) * trimCoeff_;
            out[i] = eq::guarded(trim_ * sum);
        }
    }

    // One dilated half-band step of stage r: returns the low-pass output and
    // gives the input delayed by the filter's group delay.
    float stageStep(int r, float x, float& delayed) {
        Line& s = stages_[r];
        const int size = static_cast<int>(s.line.size()), spread = 1 << r;
        const float* line = s.line.data();
        s.line[s.index] = x;
        double acc = 0.0;
        int at = s.index;
        for (int k = 0; k < kTaps; ++k) {
            acc += static_cast<double>(h_[k] * line[at]);
            at -= spread;
            if (at < 0) at += size;
        }
        int mid = s.index - kHalf * spread;
        if (mid < 0) mid += size;
        delayed = line[mid];
        s.index = s.index + 1 == size ? 0 : s.index + 1;
        return static_cast<float>(acc);
    }

private:
    struct Line {
        std::vector<float> line;
        int index = 0;

        void clear() {
            std::fill(line.begin(), line.end(), 0.0f);
            index = 0;
        }
        // The value stored size samples ago; stores x in its place.
        float pass(float x) {
            const float y = line[index];
            line[index] = x;
            index = index + 1 == static_cast<int>(line.size()) ? 0 : index + 1;
            return y;
        }
    };

    // Modified Bessel function I0 by the polynomial approximations of
    // Abramowitz and Stegun 9.8.1 and 9.8.2 (relative error below 2e-7).
    static double besselI0(double x) {
        const double ax = std::fabs(x);
        if (ax < 3.75) {
            const double y = (x / 3.75) * (x / 3.75);
            return 1.0 + y * (3.5156229 + y * (3.0899424 + y * (1.2067492 + y * (0.2659732 + y * (0.360768e-1 + y * 0.45813e-2)))));
        }
        const double y = 3.75 / ax;
        return (std::exp(ax) / std::sqrt(ax)) *
               (0.39894228 + y * (0.1328592e-1 + y * (0.225319e-2 + y * (-0.157565e-2 + y * (0.916281e-2 +
                y * (-0.2057706e-1 + y * (0.2635537e-1 + y * (-0.1647633e-1 + y * 0.392377e-2))))))));
    }

    // h[k + 9] = sin(pi k/2)/(pi k) (0.5 at k = 0) times the Kaiser window of beta 4.
    void designHalfband() {
        constexpr double kBeta = 4.0, kI0OfBeta = 11.301922170199603;
        for (int k = -kHalf; k <= kHalf; ++k) {
            const double ideal = k == 0 ? 0.5 : std::sin(kPi * k / 2.0) / (kPi * k);
            const double ratio = static_cast<double>(k) / kHalf;
            const double window = besselI0(kBeta * std::sqrt(1.0 - ratio * ratio)) / kI0OfBeta;
            h_[k + kHalf] = static_cast<float>(ideal * window);
        }
    }

    const double fs_;
    // coefficients
    std::array<float, kTaps> h_{};
    double bandCoeff_ = 1.0, trimCoeff_ = 1.0;
    // parameters (linear gains) and their glides
    std::array<double, kBands> gainTarget_{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::array<double, kBands> gain_{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    double trimTarget_ = 1.0, trim_ = 1.0;
    // state
    std::array<Line, kStages> stages_;
    std::array<Line, kStages - 1> align_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_linearPhaseEQ(Registry& r) { registerOp<kelm::ops::LinearPhaseEQOp_Rt>(r, "linearPhaseEQ"); }
}  // namespace tshost
