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
        // A chunk stays short of the nearest read: an early tap at size 0.5
        // (two samples spare for the interpolation) and a line at size 0.5
        // less the modulation swing.
        double reach = kChunk;
        for (int k = 0; k < kLines; ++k)
            reach = std::min({reach, std::floor(0.5 * taps_[k]) - 1.0, std::floor(0.5 * lengths_[k]) - 33.0});
        chunk_ = static_cast<int>(truncToInt(reach, 1, kChunk, 1));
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
            phase_[k] = (k * 0.6180339887498949 - std::floor(k * 0.6180339887498949)) * kTwoPi;
            rng_[k] = kSeeds[k];
        }
        for (PairRotor& sine : sines_) {
            sine = PairRotor{};
            sine.setStep(phaseStep_);
        }
        random_.fill(0.0);
        randomTarget_.fill(0.0);
        low_.fill(0.0f);
        mid_.fill(0.0f);
        position_ = 0;
        counter_ = 0;
        early_ = earlyTarget_;
        size_ = sizeTarget_;
        shape_ = shapeTarget_;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL || !outR) return;
        for (int done = 0; done < n;) {
            const int count = std::min(n - done, chunk_);
            processChunk(inL ? inL + done : nullptr, inR ? inR + done : nullptr, outL + done, outR + done, count);
            done += count;
        }
        // The network feeds back: a non-finite state starts again from silence.
        if (!allFinite(outL, n) || !allFinite(outR, n) || !bandsFinite()) {
            std::fill(buffer_.begin(), buffer_.end(), 0.0f);
            low_.fill(0.0f);
            mid_.fill(0.0f);
        }
    }

private:
    using Lanes = std::array<double, kLines>;
    // Two lines side by side in one 16-byte vector.
    using Pair = double __attribute__((vector_size(16)));
    using PairIndex = int32_t __attribute__((vector_size(8)));
    static constexpr int kPairs = kLines / 2;
    static constexpr int kChunk = 128;

    // A chunk in three passes: the read positions of every sample (two lines
    // per vector), then the reads, then the mix and the feedback writes. No
    // read of a chunk reaches a slot the chunk writes (chunk_ is held below the
    // shortest reach), so each sample hears what it would sample by sample.
    void processChunk(const float* inL, const float* inR, float* outL, float* outR, int n) {
        const double excursion = 32.0 * modDepth_;
        for (int i = 0; i < n; ++i) {
            if (counter_ >= kRandomPeriod - 1) {
                counter_ = 0;
                for (int k = 0; k < kLines; ++k) {
                    rng_[k] = rng_[k] * 1664525u + 1013904223u;
                    randomTarget_[k] = 2.0 * rng_[k] / 4294967295.0 - 1.0;
                }
            } else {
                ++counter_;
            }
            size_ += (sizeTarget_ - size_) * sizeCoeff_;
            shape_ += (shapeTarget_ - shape_) * earlyCoeff_;
            const double position = position_ + i < stride_ ? position_ + i : position_ + i - stride_;
            for (int q = 0; q < kPairs; ++q) {
                Pair random = pairOf(random_, q);
                random += (pairOf(randomTarget_, q) - random) * randomCoeff_;
                Pair phase = pairOf(phase_, q);
                const Pair m = sines_[q].sine(phase) * (1.0 - shape_) + random * shape_;
                sines_[q].advance();
                locate(position - pairOf(lengths_, q) * size_ + m * excursion, q, lineSlot_[i], lineRead_[i]);
                locate(position - pairOf(taps_, q) * size_, q, tapSlot_[i], tapRead_[i]);
                phase += phaseStep_;
                phase = phase >= kTwoPi ? phase - kTwoPi : phase;
                storePair(random_, q, random);
                storePair(phase_, q, phase);
            }
            early_ += (earlyTarget_ - early_) * earlyCoeff_;
            earlyGain_[i] = 0.5 * early_;
        }
        interpolate(lineSlot_.data(), lineRead_.data(), n);
        interpolate(tapSlot_.data(), tapRead_.data(), n);
        const bool threeBands = std::fabs(bass_ - 0.5) > 1e-4;
        for (int i = 0; i < n; ++i) {
            const Lanes& r = lineRead_[i];
            double sum = 0.0;
            for (int k = 0; k < kLines; ++k) sum += r[k];
            double right = (r[0] + r[1] - r[2] - r[3] + r[4] + r[5] - r[6] - r[7]) * kInvSqrt8;
            double left = (r[0] - r[1] + r[2] - r[3] + r[4] - r[5] + r[6] - r[7]) * kInvSqrt8;
            const double e = earlyGain_[i];
            if (e > 1e-6) {
                const Lanes& v = tapRead_[i];
                left += e * (v[0] - v[2] + v[4] - v[6]);
                right += e * (v[1] - v[3] + v[5] - v[7]);
            }
            // Read before the writes: the outputs may share the inputs' buffers.
            const double xL = inputAt(inL, i);
            const double xR = inR ? inR[i] : xL;
            outL[i] = static_cast<float>(left);
            outR[i] = static_cast<float>(right);
            const double mean = 0.25 * sum;
            float* written = buffer_.data() + static_cast<std::size_t>(position_) * kLines;
            const Pair x{xL, xR};
            for (int q = 0; q < kPairs; ++q) {
                const Pair d = pairOf(r, q) - mean;
                Pair g;
                if (threeBands) {
                    addToFloats(low_, q, (d - floatPair(low_, q)) * lowCoeff_);
                    const Pair low = floatPair(low_, q);
                    addToFloats(mid_, q, ((d - low) - floatPair(mid_, q)) * highCoeff_);
                    g = gMidOnly_ * floatPair(mid_, q) + gLow_ * low + gHigh_ * (d - low);
                } else {
                    addToFloats(mid_, q, (d - floatPair(mid_, q)) * highCoeff_);
                    g = gHigh_ * d + gMidOnly_ * floatPair(mid_, q);
                }
                g = g < -1.8 ? -1.8 : g;
                g = 1.8 < g ? 1.8 : g;
                const Pair w = g + kInvSqrt8 * x;
                written[2 * q] = static_cast<float>(w[0]);
                written[2 * q + 1] = static_cast<float>(w[1]);
            }
            if (++position_ == stride_) position_ = 0;
        }
    }

    // Where the linear reads of lines 2q and 2q + 1 at positions p fall: the
    // slots and the fractions past them. p lies within one stride of
    // 0 .. stride and is brought into it; the slot is taken from p held in
    // 0 .. stride - 1, so the conversion cannot overflow.
    void locate(Pair p, int q, std::array<int, kLines>& slots, Lanes& fracs) const {
        const double stride = stride_;
        const Pair wrapped = p + (p < 0.0 ? stride : 0.0) - (p >= stride ? stride : 0.0);
        const Pair held = wrapped > 0.0 ? (wrapped < stride - 1.0 ? wrapped : stride - 1.0) : 0.0;
        const PairIndex slot = __builtin_convertvector(held, PairIndex);
        storePair(fracs, q, wrapped - __builtin_convertvector(slot, Pair));
        slots[2 * q] = static_cast<int>(slot[0]);
        slots[2 * q + 1] = static_cast<int>(slot[1]);
    }

    static Pair floatPair(const std::array<float, kLines>& lanes, int q) { return Pair{lanes[2 * q], lanes[2 * q + 1]}; }
    // Float state moves by a step rounded to float, added in float.
    static void addToFloats(std::array<float, kLines>& lanes, int q, Pair step) {
        lanes[2 * q] += static_cast<float>(step[0]);
        lanes[2 * q + 1] += static_cast<float>(step[1]);
    }
    static Pair pairOf(const Lanes& lanes, int q) { return Pair{lanes[2 * q], lanes[2 * q + 1]}; }
    static void storePair(Lanes& lanes, int q, Pair v) {
        lanes[2 * q] = v[0];
        lanes[2 * q + 1] = v[1];
    }

    // The reads located for n samples; each fraction becomes the value read.
    // The buffer holds the lines interleaved: slot s of line k at s x 8 + k.
    void interpolate(const std::array<int, kLines>* slots, Lanes* fracToValue, int n) const {
        const float* lines = buffer_.data();
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < kLines; ++k) {
                const int at = slots[i][k];
                const float a = lines[static_cast<std::size_t>(at) * kLines + k];
                const float b = lines[static_cast<std::size_t>(at + 1 == stride_ ? 0 : at + 1) * kLines + k];
                fracToValue[i][k] = a + (b - a) * fracToValue[i][k];
            }
    }

    bool bandsFinite() const {
        for (int k = 0; k < kLines; ++k)
            if (!std::isfinite(low_[k]) || !std::isfinite(mid_[k])) return false;
        return true;
    }

    double glideCoeff(double seconds) const { return 1.0 - std::exp(-1.0 / (seconds * sampleRateHz_)); }
    void setRate(double hz) {
        phaseStep_ = kTwoPi * hz / sampleRateHz_;
        for (PairRotor& sine : sines_) sine.setStep(phaseStep_);
    }
    void setCrossovers() {
        lowCoeff_ = 1.0 - std::exp(-kTwoPi * xlow_ / sampleRateHz_);
        highCoeff_ = 1.0 - std::exp(-kTwoPi * xhigh_ / sampleRateHz_);
    }

    const double sampleRateHz_;
    const double earlyCoeff_, sizeCoeff_, randomCoeff_;
    Lanes lengths_{}, taps_{};
    int stride_ = 0;
    std::vector<float> buffer_;
    int chunk_ = 1;
    int position_ = 0;  // the write slot, the same for every line
    Lanes phase_{};
    using PairRotor = BasicPhaseRotor<Pair>;
    std::array<PairRotor, kPairs> sines_;  // sin(phase_), rotated along with it
    Lanes random_{}, randomTarget_{};
    std::array<uint32_t, kLines> rng_{};
    std::array<float, kLines> low_{}, mid_{};
    int counter_ = 0;
    // One chunk's read slots and fractions (then values), and early gains.
    std::array<std::array<int, kLines>, kChunk> lineSlot_{}, tapSlot_{};
    std::array<Lanes, kChunk> lineRead_{}, tapRead_{};
    std::array<double, kChunk> earlyGain_{};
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
