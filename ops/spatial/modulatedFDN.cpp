// Stereo reverb on an eight-line feedback delay network: each line's read
// moves with a blend of a sine and a smoothed random value, the lines mix
// through a Householder reflection and decay in the loop in two or three
// bands; eight early taps read the same lines. Reverberation only, no dry.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/common/phase_rotor.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_modulatedFDN(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class ModulatedFDNOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kLines = 8;
    static constexpr double kInvSqrt8 = 0.35355339059327373;
    static constexpr int kRandomPeriod = 2048;

    explicit ModulatedFDNOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          earlyCoeff_(glideCoeff(0.030)),
          sizeCoeff_(glideCoeff(0.100)),
          randomCoeff_(glideCoeff(0.050)) {
        // Early taps at fixed fractions of each line.
        static constexpr std::array<double, kLines> ER_FRAC{0.083, 0.127, 0.179, 0.219, 0.271, 0.317, 0.367, 0.411};
        double longest = 0.0;
        for (int k = 0; k < kLines; ++k) {
            lengths_[k] = static_cast<double>(roundToInt(std::exp2(k / 8.0) * 100.0 * sampleRateHz_ * 0.001, 1, kIntMax, 1));
            taps_[k] = static_cast<double>(roundToInt(lengths_[k] * ER_FRAC[k], 1, kIntMax, 1));
            longest = std::max(longest, lengths_[k]);
        }
        // Room for size 1.5 plus the modulation swing.
        stride_ = static_cast<int>(truncToInt(std::ceil(1.5 * longest), 0, kIntMax / kLines - 36, 0)) + 36;
        buffer_.assign(static_cast<std::size_t>(stride_) * kLines, 0.0f);
        setRate(0.5);
        setCrossovers();
        recomputeGains();
        reset();
    }

    void setParam(const char* name, double value) {
        if (name == nullptr || !std::isfinite(value)) return;
        if (std::strcmp(name, "decay") == 0) {
            decay_ = std::clamp(value, 0.0, 1.0);
            recomputeGains();
        } else if (std::strcmp(name, "hf") == 0) {
            hf_ = std::clamp(value, 0.0, 1.0);
            recomputeGains();
        } else if (std::strcmp(name, "modDepth") == 0) {
            modDepth_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "modRateHz") == 0) {
            setRate(std::clamp(value, 0.05, 3.0));
        } else if (std::strcmp(name, "early") == 0) {
            earlyTarget_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "bass") == 0) {
            bass_ = std::clamp(value, 0.0, 1.0);
            recomputeGains();
        } else if (std::strcmp(name, "size") == 0) {
            sizeTarget_ = std::clamp(value, 0.5, 1.5);
            recomputeGains();
        } else if (std::strcmp(name, "modShape") == 0) {
            shapeTarget_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "xlow") == 0) {
            xlow_ = std::clamp(value, 100.0, 800.0);
            setCrossovers();
        } else if (std::strcmp(name, "xhigh") == 0) {
            xhigh_ = std::clamp(value, 500.0, 8000.0);
            setCrossovers();
        }
    }

    // Mid band: 60 dB in T = 0.3 s x 100^decay over a nominal 150 ms pass; the
    // low band's time is scaled by 2.2^(2 (bass - 0.5)); from decay 0.99 the tail freezes.
    void recomputeGains() {
        const double highShare = 0.97 * hf_ + 0.02;
        if (decay_ >= 0.99) {
            gMid_ = gLow_ = 0.9998;
        } else {
            const double t = 0.3 * std::pow(100.0, decay_);
            const double pass = 150.0 * sizeTarget_;
            gMid_ = std::min(0.9997, std::pow(10.0, (-60.0 / (t * 1000.0)) * pass * 0.05));
            const double lowT = std::pow(2.2, 2.0 * (bass_ - 0.5)) * t;
            gLow_ = std::min(0.9998, std::pow(10.0, (-60.0 / (lowT * 1000.0)) * pass * 0.05));
        }
        gHigh_ = highShare * gMid_;
        gMidOnly_ = gMid_ - gHigh_;
    }

    void reset() {
        std::fill(buffer_.begin(), buffer_.end(), 0.0f);
        static constexpr std::array<uint32_t, kLines> kSeeds{2654448106u, 1013916571u, 3668352332u, 2027820797u,
                                                             387289262u,  3041725023u, 1401193488u, 4055629249u};
        for (int k = 0; k < kLines; ++k) {
            Line& line = lines_[k];
            line = Line{};
            line.phase = (k * 0.6180339887498949 - std::floor(k * 0.6180339887498949)) * kTwoPi;
            line.rng = kSeeds[k];
            line.sine.setStep(phaseStep_);
        }
        counter_ = 0;
        early_ = earlyTarget_;
        size_ = sizeTarget_;
        shape_ = shapeTarget_;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL || !outR) return;
        const double excursion = 32.0 * modDepth_;
        const bool threeBands = std::fabs(bass_ - 0.5) > 1e-4;
        const double stride = stride_;
        for (int i = 0; i < n; ++i) {
            const double xL = inputAt(inL, i);
            const double xR = inR ? inR[i] : xL;
            if (counter_ >= kRandomPeriod - 1) {
                counter_ = 0;
                for (Line& line : lines_) {
                    line.rng = line.rng * 1664525u + 1013904223u;
                    line.randomTarget = 2.0 * line.rng / 4294967295.0 - 1.0;
                }
            } else {
                ++counter_;
            }
            size_ += (sizeTarget_ - size_) * sizeCoeff_;
            shape_ += (shapeTarget_ - shape_) * earlyCoeff_;
            std::array<double, kLines> r;
            double sum = 0.0;
            for (int k = 0; k < kLines; ++k) {
                Line& line = lines_[k];
                line.random += (line.randomTarget - line.random) * randomCoeff_;
                const double m = line.sine.sine(line.phase) * (1.0 - shape_) + line.random * shape_;
                r[k] = readLine(k, line.position - lengths_[k] * size_ + m * excursion, stride);
                sum += r[k];
            }
            early_ += (earlyTarget_ - early_) * earlyCoeff_;
            const double e = 0.5 * early_;
            double right = (r[0] + r[1] - r[2] - r[3] + r[4] + r[5] - r[6] - r[7]) * kInvSqrt8;
            double left = (r[0] - r[1] + r[2] - r[3] + r[4] - r[5] + r[6] - r[7]) * kInvSqrt8;
            if (e > 1e-6) {
                static constexpr std::array<double, kLines> kSigns{1, 1, -1, -1, 1, 1, -1, -1};
                double earlyL = 0.0, earlyR = 0.0;
                for (int k = 0; k < kLines; ++k) {
                    const double v = kSigns[k] * readLine(k, lines_[k].position - taps_[k] * size_, stride);
                    (k % 2 == 0 ? earlyL : earlyR) += v;
                }
                left += e * earlyL;
                right += e * earlyR;
            }
            outL[i] = static_cast<float>(left);
            outR[i] = static_cast<float>(right);
            const double mean = 0.25 * sum;
            for (int k = 0; k < kLines; ++k) {
                Line& line = lines_[k];
                const double d = r[k] - mean;
                double g;
                if (threeBands) {
                    line.low += static_cast<float>((d - line.low) * lowCoeff_);
                    line.mid += static_cast<float>(((d - line.low) - line.mid) * highCoeff_);
                    g = gMidOnly_ * line.mid + gLow_ * line.low + gHigh_ * (d - line.low);
                } else {
                    line.mid += static_cast<float>((d - line.mid) * highCoeff_);
                    g = gHigh_ * d + gMidOnly_ * line.mid;
                }
                g = std::clamp(g, -1.8, 1.8);
                buffer_[static_cast<std::size_t>(k * stride_ + line.position)] =
                    static_cast<float>(g + kInvSqrt8 * (k % 2 == 0 ? xL : xR));
                if (++line.position == stride_) line.position = 0;
                line.phase += phaseStep_;
                if (line.phase >= kTwoPi) line.phase -= kTwoPi;
                line.sine.advance();
            }
        }
        // The network feeds back: a non-finite state starts again from silence.
        if (!allFinite(outL, n) || !allFinite(outR, n) || !bandsFinite()) {
            std::fill(buffer_.begin(), buffer_.end(), 0.0f);
            for (Line& line : lines_) line.low = line.mid = 0.0f;
        }
    }

private:
    struct Line {
        int position = 0;
        double phase = 0.0;
        PhaseRotor sine;  // sin(phase), rotated along with it
        double random = 0.0, randomTarget = 0.0;
        uint32_t rng = 0;
        float low = 0.0f, mid = 0.0f;
    };

    // Linear read of line k at position p (brought into 0 .. stride).
    double readLine(int k, double p, double stride) const {
        while (p < 0.0) p += stride;
        while (p >= stride) p -= stride;
        const int64_t at = floorToInt(p, 0, stride_ - 1, 0);
        const double frac = p - static_cast<double>(at);
        const float* slots = buffer_.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(stride_);
        const float a = slots[at];
        const float b = slots[at + 1 == stride_ ? 0 : at + 1];
        return a + (b - a) * frac;
    }

    bool bandsFinite() const {
        for (const Line& line : lines_)
            if (!std::isfinite(line.low) || !std::isfinite(line.mid)) return false;
        return true;
    }

    double glideCoeff(double seconds) const { return 1.0 - std::exp(-1.0 / (seconds * sampleRateHz_)); }
    void setRate(double hz) {
        phaseStep_ = kTwoPi * hz / sampleRateHz_;
        for (Line& line : lines_) line.sine.setStep(phaseStep_);
    }
    void setCrossovers() {
        lowCoeff_ = 1.0 - std::exp(-kTwoPi * xlow_ / sampleRateHz_);
        highCoeff_ = 1.0 - std::exp(-kTwoPi * xhigh_ / sampleRateHz_);
    }

    const double sampleRateHz_;
    const double earlyCoeff_, sizeCoeff_, randomCoeff_;
    std::array<double, kLines> lengths_{}, taps_{};
    int stride_ = 0;
    std::vector<float> buffer_;
    std::array<Line, kLines> lines_{};
    int counter_ = 0;
    double decay_ = 0.5, hf_ = 0.7, modDepth_ = 0.5, bass_ = 0.5, xlow_ = 350.0, xhigh_ = 1500.0;
    double earlyTarget_ = 0.35, sizeTarget_ = 1.0, shapeTarget_ = 0.0;
    double early_ = 0.35, size_ = 1.0, shape_ = 0.0;
    double phaseStep_ = 0.0, lowCoeff_ = 0.0, highCoeff_ = 0.0;
    double gMid_ = 0.0, gLow_ = 0.0, gHigh_ = 0.0, gMidOnly_ = 0.0;
};

}  // namespace kelm::ops

void tshost::ts_register_modulatedFDN(Registry& r) {
    registerOp<kelm::ops::ModulatedFDNOp_Rt>(r, "modulatedFDN");
}
