// Stereo reverb on an eight-line feedback delay network: each line's read
// moves with a blend of a sine and a smoothed random value, the lines mix
// through a Householder reflection and decay in the loop in two or three
// bands; eight early taps read the same lines. Reverberation only, no dry.
// The lines, their reads and the loop run in float, four lines per vector;
// the oscillator phases and the glides of size, shape and early level stay
// in double.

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
        // One slot more, a copy of slot 0, so an interpolation never wraps.
        buffer_.assign(static_cast<std::size_t>(stride_ + 1) * kLines, 0.0f);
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
        random_.fill(0.0f);
        randomTarget_.fill(0.0f);
        low_.fill(0.0f);
        mid_.fill(0.0f);
        position_ = 0;
        counter_ = 0;
        early_ = earlyTarget_;
        size_ = sizeTarget_;
        shape_ = shapeTarget_;
        placeReads();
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
    using FloatLanes = std::array<float, kLines>;
    // Two lines side by side in one 16-byte vector of doubles (the phases),
    // four in one of floats (everything else).
    using Pair = double __attribute__((vector_size(16)));
    using Quad = float __attribute__((vector_size(16)));
    using QuadIndex = int32_t __attribute__((vector_size(16)));
    static constexpr int kPairs = kLines / 2, kQuads = kLines / 4;
    static constexpr int kChunk = 128;
    static constexpr float kInvSqrt8f = static_cast<float>(kInvSqrt8);

    // A chunk in three passes: the read positions of every sample (four lines
    // per vector), then the reads, then the mix and the feedback writes. No
    // read of a chunk reaches a slot the chunk writes (chunk_ is held below the
    // shortest reach), so each sample hears what it would sample by sample.
    void processChunk(const float* inL, const float* inR, float* outL, float* outR, int n) {
        const float excursion = static_cast<float>(32.0 * modDepth_);
        const float randomCoeff = static_cast<float>(randomCoeff_);
        for (int i = 0; i < n; ++i) {
            if (counter_ >= kRandomPeriod - 1) {
                counter_ = 0;
                for (int k = 0; k < kLines; ++k) {
                    rng_[k] = rng_[k] * 1664525u + 1013904223u;
                    randomTarget_[k] = static_cast<float>(2.0 * rng_[k] / 4294967295.0 - 1.0);
                }
            } else {
                ++counter_;
            }
            size_ += (sizeTarget_ - size_) * sizeCoeff_;
            shape_ += (shapeTarget_ - shape_) * earlyCoeff_;
            if (size_ != readSize_) placeReads();
            const float shape = static_cast<float>(shape_);
            const int position = position_ + i < stride_ ? position_ + i : position_ + i - stride_;
            FloatLanes sine;
            for (int q = 0; q < kPairs; ++q) {
                Pair phase = pairOf(phase_, q);
                const Pair s = sines_[q].sine(phase);
                sine[2 * q] = static_cast<float>(s[0]);
                sine[2 * q + 1] = static_cast<float>(s[1]);
                sines_[q].advance();
                phase += phaseStep_;
                phase = phase >= kTwoPi ? phase - kTwoPi : phase;
                storePair(phase_, q, phase);
            }
            for (int q = 0; q < kQuads; ++q) {
                Quad random = quad(random_, q);
                random += (quad(randomTarget_, q) - random) * randomCoeff;
                store(random_, q, random);
                const Quad m = quad(sine, q) * (1.0f - shape) + random * shape;
                locate(position, lineReach_, m * excursion, q, lineSlot_[i], lineRead_[i]);
                // The taps do not swing: their slots move with the write slot.
                QuadIndex tapSlot;
                std::memcpy(&tapSlot, tapSlotAtZero_.data() + 4 * q, sizeof tapSlot);
                tapSlot += position;
                tapSlot -= (tapSlot >= stride_) & stride_;
                std::memcpy(tapSlot_[i].data() + 4 * q, &tapSlot, sizeof tapSlot);
                store(tapRead_[i], q, quad(tapFrac_, q));
            }
            early_ += (earlyTarget_ - early_) * earlyCoeff_;
            earlyGain_[i] = static_cast<float>(0.5 * early_);
        }
        interpolate(lineSlot_.data(), lineRead_.data(), n);
        interpolate(tapSlot_.data(), tapRead_.data(), n);
        const bool threeBands = std::fabs(bass_ - 0.5) > 1e-4;
        const float gLow = static_cast<float>(gLow_), gHigh = static_cast<float>(gHigh_),
                    gMidOnly = static_cast<float>(gMidOnly_);
        const float lowCoeff = static_cast<float>(lowCoeff_), highCoeff = static_cast<float>(highCoeff_);
        // The two outputs' sign patterns over lines 0-3 and 4-7 alike.
        const Quad rightSigns{1.0f, 1.0f, -1.0f, -1.0f}, leftSigns{1.0f, -1.0f, 1.0f, -1.0f};
        for (int i = 0; i < n; ++i) {
            const Quad r0 = quad(lineRead_[i], 0), r1 = quad(lineRead_[i], 1);
            const float sum = total(r0 + r1);
            float right = total((r0 + r1) * rightSigns) * kInvSqrt8f;
            float left = total((r0 + r1) * leftSigns) * kInvSqrt8f;
            const float e = earlyGain_[i];
            if (e > 1e-6f) {
                const FloatLanes& v = tapRead_[i];
                left += e * (v[0] - v[2] + v[4] - v[6]);
                right += e * (v[1] - v[3] + v[5] - v[7]);
            }
            // Read before the writes: the outputs may share the inputs' buffers.
            const float xL = inputAt(inL, i);
            const float xR = inR ? inR[i] : xL;
            outL[i] = left;
            outR[i] = right;
            const float mean = 0.25f * sum;
            const Quad x = kInvSqrt8f * Quad{xL, xR, xL, xR};
            float* written = buffer_.data() + static_cast<std::size_t>(position_) * kLines;
            float* guard = buffer_.data() + static_cast<std::size_t>(stride_) * kLines;
            for (int q = 0; q < kQuads; ++q) {
                const Quad d = (q == 0 ? r0 : r1) - mean;
                Quad low = quad(low_, q), mid = quad(mid_, q), g;
                if (threeBands) {
                    low += (d - low) * lowCoeff;
                    mid += ((d - low) - mid) * highCoeff;
                    g = gMidOnly * mid + gLow * low + gHigh * (d - low);
                } else {
                    mid += (d - mid) * highCoeff;
                    g = gHigh * d + gMidOnly * mid;
                }
                store(low_, q, low);
                store(mid_, q, mid);
                g = g < -1.8f ? -1.8f : g;
                g = 1.8f < g ? 1.8f : g;
                const Quad w = g + x;
                std::memcpy(written + 4 * q, &w, sizeof w);
                if (position_ == 0) std::memcpy(guard + 4 * q, &w, sizeof w);
            }
            if (++position_ == stride_) position_ = 0;
        }
    }

    // How far behind the write slot a line or tap reads at the current size,
    // split into whole samples and the fraction beyond them.
    struct Reach {
        std::array<int32_t, kLines> whole{};
        FloatLanes fraction{};
    };
    static void split(const Lanes& delays, double size, Reach& reach) {
        for (int k = 0; k < kLines; ++k) {
            const double samples = delays[k] * size;
            const double whole = std::floor(samples);
            reach.whole[k] = static_cast<int32_t>(whole);
            reach.fraction[k] = static_cast<float>(samples - whole);
        }
    }
    void placeReads() {
        readSize_ = size_;
        split(lengths_, size_, lineReach_);
        Reach tapReach;
        split(taps_, size_, tapReach);
        for (int q = 0; q < kQuads; ++q) locate(0, tapReach, Quad{}, q, tapSlotAtZero_, tapFrac_);
    }

    // Where the linear reads of lines 4q .. 4q + 3 fall when the write slot
    // is `position`, `reach` behind it moved on by `offset` samples (the
    // modulation, within +-32): the slots and the fractions past them. The
    // whole samples are counted in integers, so the fraction keeps float's
    // precision at any slot; the slot lies within one stride of
    // 0 .. stride and is brought into it.
    void locate(int position, const Reach& reach, Quad offset, int q, std::array<int, kLines>& slots,
                FloatLanes& fracs) const {
        const Quad small = offset - quad(reach.fraction, q);
        const QuadIndex truncated = __builtin_convertvector(small, QuadIndex);
        const QuadIndex below = truncated + (__builtin_convertvector(truncated, Quad) > small);  // floor
        store(fracs, q, small - __builtin_convertvector(below, Quad));
        QuadIndex whole;
        std::memcpy(&whole, reach.whole.data() + 4 * q, sizeof whole);
        QuadIndex slot = position - whole + below;
        slot += (slot < 0) & stride_;
        slot -= (slot >= stride_) & stride_;
        std::memcpy(slots.data() + 4 * q, &slot, sizeof slot);
    }

    static float total(Quad v) { return (v[0] + v[1]) + (v[2] + v[3]); }
    static Quad quad(const FloatLanes& lanes, int q) {
        Quad v;
        std::memcpy(&v, lanes.data() + 4 * q, sizeof v);
        return v;
    }
    static void store(FloatLanes& lanes, int q, Quad v) { std::memcpy(lanes.data() + 4 * q, &v, sizeof v); }
    static Pair pairOf(const Lanes& lanes, int q) { return Pair{lanes[2 * q], lanes[2 * q + 1]}; }
    static void storePair(Lanes& lanes, int q, Pair v) {
        lanes[2 * q] = v[0];
        lanes[2 * q + 1] = v[1];
    }

    // The reads located for n samples; each fraction becomes the value read.
    // The buffer holds the lines interleaved: slot s of line k at s x 8 + k;
    // slot `stride` repeats slot 0.
    void interpolate(const std::array<int, kLines>* slots, FloatLanes* fracToValue, int n) const {
        const float* lines = buffer_.data();
        for (int i = 0; i < n; ++i) {
            FloatLanes a, b;
            for (int k = 0; k < kLines; ++k) {
                const float* at = lines + static_cast<std::size_t>(slots[i][k]) * kLines + k;
                a[k] = at[0];
                b[k] = at[kLines];
            }
            for (int q = 0; q < kQuads; ++q)
                store(fracToValue[i], q, quad(a, q) + (quad(b, q) - quad(a, q)) * quad(fracToValue[i], q));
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
    double readSize_ = 0.0;  // the size the reads were placed for
    Reach lineReach_;
    std::array<int, kLines> tapSlotAtZero_{};  // the taps' slots while the write slot is 0
    FloatLanes tapFrac_{};
    int stride_ = 0;
    std::vector<float> buffer_;
    int chunk_ = 1;
    int position_ = 0;  // the write slot, the same for every line
    Lanes phase_{};
    using PairRotor = BasicPhaseRotor<Pair>;
    std::array<PairRotor, kPairs> sines_;  // sin(phase_), rotated along with it
    FloatLanes random_{}, randomTarget_{};
    std::array<uint32_t, kLines> rng_{};
    FloatLanes low_{}, mid_{};
    int counter_ = 0;
    // One chunk's read slots and fractions (then values), and early gains.
    std::array<std::array<int, kLines>, kChunk> lineSlot_{}, tapSlot_{};
    std::array<FloatLanes, kChunk> lineRead_{}, tapRead_{};
    std::array<float, kChunk> earlyGain_{};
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
