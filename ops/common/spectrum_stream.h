#pragma once
// The spectrum stream shared by the spectral ops: ports "real" and "imag"
// carry one complex bin per sample, frames of N samples (bin 0 first, all N
// bins of the unscaled forward transform), no frame marker. Every op of the
// format gathers N samples, works on the frame in the sample that completes
// it and emits the result one value per sample, one frame late (latency N).
//
// Pieces here: the "size" rule and StreamSizeRequest, the size asked; the
// transform plans for every size (made at creation, so a ramped size never
// plans on the audio thread) and SpectrumStream, the gather/emit clock with
// its two frame buffers; the "hop" rule and StftFraming, the "size"/"hop"
// pair with its Hann window (one per size, shared by the process). A restart
// of the framing clears nothing at once: what it would clear is cleared as
// it is read (StaleAhead). Buffers follow the size while the graph is
// built; on the audio thread a larger size is limited to the one they hold
// (sized_buffer.h), while the size asked is kept apart from the size in use.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "ops/common/sized_buffer.h"
#include "runtime/op_adapter.h"

namespace kelm::dsp {

inline constexpr int kMinStreamSize = 16;
inline constexpr int kMaxStreamSize = 32768;
inline constexpr int kDefaultStreamSize = 1024;
inline constexpr int kStreamSizeCount = 12;  // 16, 32, .. 32768
// What a stream op's memory follows: its "size" alone ("hop" is limited to it).
inline constexpr tshost::SizingParams<1> kStreamSizingParams{{{"size", kDefaultStreamSize}}};
// "size" and "hop" are read as whole numbers (truncated, below): a value
// between two plays one of them.
inline constexpr tshost::SelectorParam kStreamSizeSelector{"size",
                                                          tshost::WholeNumbers{kMinStreamSize, kMaxStreamSize}};
inline constexpr tshost::SelectorParams<1> kStreamSelectorParams{{kStreamSizeSelector}};

// "size": truncated toward zero (below 1 counts as 1), rounded down to a power
// of two, clamped to 16..32768; not finite or |v| >= 2^31 gives 16.
inline int streamSizeFromParam(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= 2147483648.0) return kMinStreamSize;
    const int64_t whole = std::max<int64_t>(1, truncToInt(value, 1, kIntMax, 1));
    int size = 1;
    while (size <= kMaxStreamSize && static_cast<int64_t>(size) * 2 <= whole) size *= 2;
    return std::clamp(size, kMinStreamSize, kMaxStreamSize);
}

// A "size" call is ignored when its integer part equals the stored size;
// any other value restarts framing, even one that rounds to the same size.
inline bool streamSizeCallApplies(double value, int storedSize) {
    return truncOr(value, int64_t{-1}) != storedSize || !std::isfinite(value);
}

// The size a "size" parameter asks for. It is kept apart from the size in use,
// which the buffers limit where they cannot grow now: the call rule compares
// with the size asked, so writing that value again changes nothing.
class StreamSizeRequest {
public:
    int asked() const { return asked_; }

    // Whether the call applies (and then takes its size).
    bool take(double value) {
        if (!streamSizeCallApplies(value, asked_)) return false;
        asked_ = streamSizeFromParam(value);
        return true;
    }

private:
    int asked_ = kDefaultStreamSize;
};

inline int log2Size(int size) {
    int bits = 0;
    while ((1 << bits) < size) ++bits;
    return bits;
}

// One plan of type Plan for every stream size, taken from the process-wide cache.
template <class Plan>
class StreamPlans {
public:
    StreamPlans() {
        for (int i = 0; i < kStreamSizeCount; ++i) plans_[static_cast<std::size_t>(i)] = std::make_unique<Plan>(kMinStreamSize << i);
    }
    const Plan& forSize(int size) const { return *plans_[static_cast<std::size_t>(log2Size(size) - 4)]; }

private:
    std::array<std::unique_ptr<Plan>, kStreamSizeCount> plans_;
};

// Slots a restart left holding old values, on a read head that runs over
// them once from where it restarted: each block zeroes only the ones it is
// about to read, instead of the restart clearing them all.
class StaleAhead {
public:
    void restart(int slots) { stale_ = slots; }
    // Zeroes the next min(n, stale) slots from `at` (the stale run does not wrap).
    template <class T>
    void clearAhead(T* slots, int at, int n) {
        if (stale_ == 0) return;
        const int count = std::min(n, stale_);
        std::fill_n(slots + at, count, T{});
        stale_ -= count;
    }

private:
    int stale_ = 0;
};

// Gather/emit clock of one stream op with its buffers for the size. Per
// sample: when N values have been gathered the frame callback runs (reading
// gathered(), writing emitted()) and emission restarts at bin 0; the current
// emission value is written; the input is gathered.
class SpectrumStream {
public:
    using Complex = std::complex<double>;

    SpectrumStream() : gathered_(kDefaultStreamSize), emitted_(kDefaultStreamSize) {}

    int size() const { return size_; }
    // The size the "size" parameter asks for, what the op's own buffers follow.
    int askedSize() const { return request_.asked(); }
    // Samples gathered into the current frame; the frame is worked on at the
    // sample that comes once there are size() of them.
    int position() const { return position_; }
    // Takes a "size" call: where it applies, framing restarts at the size
    // asked, or at the largest the buffers hold where they cannot grow now.
    bool setSizeParam(double value) {
        if (!request_.take(value)) return false;
        const auto asked = static_cast<std::size_t>(request_.asked());
        resizeForParam(gathered_, asked);
        size_ = static_cast<int>(resizeForParam(emitted_, asked));
        reset();
        return true;
    }
    // Framing restarts: the first frame sends zeros. Every bin is gathered
    // before a frame reads it, and the emission is cleared as it is sent, so a
    // restart costs nothing however large the size (a ramped size restarts on
    // every chunk).
    void reset() {
        unsent_.restart(size_);
        position_ = 0;
    }

    Complex* gathered() { return gathered_.data(); }
    Complex* emitted() { return emitted_.data(); }

    // inRe/inIm and outRe/outIm may be null (silence in, nothing written).
    // Gathering and emission move in step (both restart with each frame), so
    // the block runs in stretches up to the next frame, each a plain loop per
    // port that the compiler vectorises.
    template <class OnFrame>
    void run(const float* inRe, const float* inIm, float* outRe, float* outIm, int n, OnFrame&& onFrame) {
        Complex* gathered = gathered_.data();
        const Complex* emitted = emitted_.data();
        const int size = size_;
        int pos = position_;
        unsent_.clearAhead(emitted_.data(), pos, n);
        for (int i = 0; i < n;) {
            if (pos == size) {
                onFrame();
                pos = 0;
            }
            const int count = std::min(n - i, size - pos);
            if (outRe) for (int j = 0; j < count; ++j) outRe[i + j] = static_cast<float>(emitted[pos + j].real());
            if (outIm) for (int j = 0; j < count; ++j) outIm[i + j] = static_cast<float>(emitted[pos + j].imag());
            // Gathered after the stretch is sent (no value sent depends on
            // what it gathers): in place the op hears what it has just written.
            for (int j = 0; j < count; ++j) gathered[pos + j] = Complex(inputAt(inRe, i + j), inputAt(inIm, i + j));
            pos += count;
            i += count;
        }
        position_ = pos;
    }

    // Power |X[k]|^2 of the gathered bins 0..N/2 (the ones a real signal's
    // frame determines), into power[0..N/2].
    void gatheredPower(double* power) const {
        const Complex* bins = gathered_.data();
        for (int k = 0; k <= size_ / 2; ++k) power[k] = std::norm(bins[k]);
    }

    // A feature vector sent during the next frame: its values on the first
    // samples, zeros on the rest. A vector longer than the frame sends its
    // first N values.
    void emitVector(const double* values, int count) {
        Complex* emitted = emitted_.data();
        const int sent = std::min(count, size_);
        for (int i = 0; i < sent; ++i) emitted[i] = values[i];
        std::fill(emitted + sent, emitted + size_, Complex{});
    }

private:
    StreamSizeRequest request_;
    int size_ = kDefaultStreamSize;
    AlignedBuffer<Complex> gathered_, emitted_;
    StaleAhead unsent_;  // emission slots from before the restart
    int position_ = 0;   // of gathering and of emission within the frame
};

inline constexpr int kDefaultStftHop = 256;

// "hop": truncated, clamped to 1..N; not finite or |v| >= 2^31 gives 1.
inline int stftHopFromParam(double value, int size) {
    if (!std::isfinite(value) || std::fabs(value) >= 2147483648.0) return 1;
    return static_cast<int>(truncToInt(value, 1, size, 1));
}
inline constexpr tshost::SelectorParams<2> kStftSelectorParams{
    {kStreamSizeSelector, {"hop", tshost::WholeNumbers{1, kMaxStreamSize}}}};

// Symmetric Hann window, zero at both ends, of the spectrum-stream ops.
inline void symmetricHann(double* w, int size) {
    for (int j = 0; j < size; ++j) w[j] = 0.5 * (1.0 - std::cos(kTwoPi * j / (size - 1)));
}

// The window of one stream size and the sum of its squares.
struct HannWindow {
    const double* values;
    double sumOfSquares;
};

// The windows of every stream size (512 KB for the process), made on first
// use: a framing asks while its op is created, never on the audio thread, so
// a new size only picks its window.
inline HannWindow hannWindowFor(int size) {
    struct Tables {
        std::array<std::vector<double>, kStreamSizeCount> values;
        std::array<double, kStreamSizeCount> sums{};
        Tables() {
            for (int i = 0; i < kStreamSizeCount; ++i) {
                const int n = kMinStreamSize << i;
                std::vector<double>& w = values[static_cast<std::size_t>(i)];
                w.resize(static_cast<std::size_t>(n));
                symmetricHann(w.data(), n);
                double sum = 0.0;
                for (int j = 0; j < n; ++j) sum += w[static_cast<std::size_t>(j)] * w[static_cast<std::size_t>(j)];
                sums[static_cast<std::size_t>(i)] = sum;
            }
        }
    };
    static const Tables tables;
    const auto i = static_cast<std::size_t>(log2Size(size) - 4);
    return {tables.values[i].data(), tables.sums[i]};
}

// The "size" and "hop" parameters of "stft" and "istft" and the window of the
// size in use. Both values asked are kept and the hop in use is the one asked
// within the size in use, so either order of the two calls ends alike, and a
// hop beyond the size plays once a size that holds it arrives. The op applies
// a size asked (useSize) once its buffers are fitted: where they cannot grow
// now, a larger size is limited to the one they hold.
class StftFraming {
public:
    enum class Change { none, size, hop };

    StftFraming() { useSize(kDefaultStreamSize); }

    int askedSize() const { return sizeRequest_.asked(); }
    int size() const { return size_; }
    int hop() const { return hop_; }
    const double* window() const { return window_.values; }
    double windowSumOfSquares() const { return window_.sumOfSquares; }

    // "size" only takes the size asked (Change::size: the op fits its
    // buffers and calls useSize); "hop" applies at once.
    Change set(const char* name, double value) {
        if (std::strcmp(name, "size") == 0) return sizeRequest_.take(value) ? Change::size : Change::none;
        if (std::strcmp(name, "hop") == 0) {
            askedHop_ = stftHopFromParam(value, kMaxStreamSize);
            hop_ = std::min(askedHop_, size_);
            return Change::hop;
        }
        return Change::none;
    }

    void useSize(int size) {
        size_ = size;
        window_ = hannWindowFor(size);
        hop_ = std::min(askedHop_, size_);
    }

private:
    StreamSizeRequest sizeRequest_;
    int askedHop_ = kDefaultStftHop;
    int size_ = kDefaultStreamSize;
    int hop_ = kDefaultStftHop;
    HannWindow window_{};
};

}  // namespace kelm::dsp
