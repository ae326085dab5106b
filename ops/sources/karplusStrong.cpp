// Karplus-Strong plucked string: a delay line of N = sampleRate / freq samples
// filled with noise at each pluck and recirculated through a two-tap averaging
// low-pass ("bright" of the signal bypasses it) with a loss factor "decay".
#include <array>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class KarplusStrongOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trig"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxLoop = 4096;
    static constexpr uint32_t kSeed = 0x12345678u;

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit KarplusStrongOp_Rt(double sampleRate) : sampleRate_(sampleRate) { loopLength_ = loopLengthFor(freqHz_); }

    void setParam(const char* name, double value) {
        if (!name) return;
        if (std::strcmp(name, "freq") == 0) {
            if (!dsp::setIfFinite(freqHz_, value, 1.0, 0.5 * sampleRate_)) return;
            loopLength_ = loopLengthFor(freqHz_);
            if (writePos_ >= loopLength_) writePos_ = 0;
        } else if (std::strcmp(name, "decay") == 0) {
            dsp::setIfFinite(decay_, value, 0.0, 1.0);
        } else if (std::strcmp(name, "bright") == 0) {
            dsp::setIfFinite(bright_, value, 0.0, 1.0);
        }
    }

    void reset() {
        line_.fill(0.0);
        writePos_ = 0;
        y_ = 0.0;
        rng_.state = kSeed;
        trigHigh_ = false;
        pluckPending_ = false;
    }

    // A note start resets, triggers and then sets "freq"; the pluck waits for
    // the next block so that it fills the loop length of the note it starts.
    void trigger() { pluckPending_ = true; }

    void process(const float* trig, float* out, int n) {
        if (!out) return;
        if (pluckPending_) {
            pluckPending_ = false;
            pluck();
        }
        const int length = loopLength_;
        const double decay = decay_, bright = bright_;
        int pos = writePos_;
        double y = y_;
        for (int i = 0; i < n; ++i) {
            if (trig) {
                if (!trigHigh_ && trig[i] > 0.5f) {
                    pluck();
                    pos = 0;
                    y = 0.0;
                    trigHigh_ = true;
                } else if (trigHigh_ && trig[i] < 0.5f) {
                    trigHigh_ = false;
                }
            }
            const double x = line_[pos];
            y = decay * (bright * x + (1.0 - bright) * 0.5 * (x + y));
            line_[pos] = y;
            out[i] = static_cast<float>(y);
            if (++pos >= length) pos = 0;
        }
        writePos_ = pos;
        y_ = dsp::flushDenormal(y);
    }

private:
    // Nearest whole number of samples per period, 2 .. kMaxLoop.
    int loopLengthFor(double hz) const {
        return static_cast<int>(dsp::roundToInt(sampleRate_ / hz, 2, kMaxLoop, kMaxLoop));
    }

    // Fills the loop with noise in -1 .. 1 and clears the rest of the line.
    void pluck() {
        for (int i = 0; i < kMaxLoop; ++i)
            line_[i] = i < loopLength_ ? rng_.next() / 4294967295.0 * 2.0 - 1.0 : 0.0;
        writePos_ = 0;
        y_ = 0.0;
    }

    const double sampleRate_;
    // parameters
    double freqHz_ = 220.0;
    double decay_ = 0.996;  // loop gain per pass
    double bright_ = 0.5;   // share that bypasses the averaging filter
    int loopLength_ = 2;
    // state
    std::array<double, kMaxLoop> line_{};
    int writePos_ = 0;
    double y_ = 0.0;  // last output, the averaging filter's memory
    dsp::LcgRng rng_{kSeed};
    bool trigHigh_ = false;
    bool pluckPending_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_karplusStrong(Registry& r);
}
void tshost::ts_register_karplusStrong(Registry& r) {
    registerOp<kelm::ops::KarplusStrongOp_Rt>(r, "karplusStrong");
}
