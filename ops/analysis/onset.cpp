// Spectral-flux onset detector on a spectrum stream. Per frame of N bins the
// power spectrum's positive growth against the frame "lag" frames back (whose
// spectrum may first be widened by a maximum filter over "maxSize" bins) is
// averaged over the N/2 + 1 bins used, normalised by a decaying running
// maximum, and picked as an onset when it is a local maximum of the recent
// strengths, reaches their mean plus "delta" and comes more than "wait" frames
// after the last onset. Outputs the strength, held, and a one-sample pulse at
// the start of the frame after the one evaluated.
//
// The bins, the spectral history and the scratch arrays are taken at creation
// and again when "size" or "lag" changes while the graph is built; on the
// audio thread they are kept, and the size and lag in use are the ones asked
// within what they hold (a lag limited so plays once a size leaves room for
// it). Memory they miss is asked for at the next frame's evaluation, for the
// pair then in place, so neither order of a size and a lag written together
// asks for what only the pair between them needs. The strength history is
// taken for its largest length at creation.
//
// A new size restarts the detector as a reset does; a new lag restarts it
// too, but in step with the frames of the stream it reads (the frame being
// gathered goes on). Nothing is read before this run writes it (a history
// row only once lag frames are in, a bin only once the frame is gathered),
// so neither clears more than the small strength history: a size moved
// every block costs no more than a settled block.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/common/sized_buffer.h"
#include "ops/common/spectrum_stream.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class OnsetOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"real", "imag"};
    static constexpr tshost::PortNames<2> kOutputs{"strength", "onset"};

    static constexpr int kMaxLag = 128;
    static constexpr int kMaxMaxSize = 99;
    static constexpr int kMaxCount = 255;  // preMax, preAvg and wait
    // The strength history starts with 256 entries and doubles when a count
    // needs more; the largest counts need 257, so it never exceeds 512.
    static constexpr int kInitialHistory = 256;
    static constexpr int kLargestHistory = 512;
    static constexpr double kMaxFloor = 1e-12;
    static constexpr int kDefaultLag = 1;
    static constexpr tshost::SizingParams<2> kSizingParams{{{"size", dsp::kDefaultStreamSize}, {"lag", kDefaultLag}}};
    // An even "maxSize" plays the odd one above it.
    static constexpr tshost::SelectorParams<6> kSelectorParams{{dsp::kStreamSizeSelector,
                                                                {"lag", tshost::WholeNumbers{1, kMaxLag}},
                                                                {"maxSize", tshost::WholeNumbers{1, kMaxMaxSize}},
                                                                {"preMax", tshost::WholeNumbers{0, kMaxCount}},
                                                                {"preAvg", tshost::WholeNumbers{0, kMaxCount}},
                                                                {"wait", tshost::WholeNumbers{0, kMaxCount}}}};

    explicit OnsetOp_Rt(double /*sampleRate: not used*/) : strengths_(static_cast<std::size_t>(kLargestHistory), 0.0) {
        alloc();
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "size") == 0) {
            if (sizeRequest_.take(value)) alloc();
        } else if (std::strcmp(name, "lag") == 0) {
            const int lag = static_cast<int>(dsp::roundToInt(value, 1, kMaxLag, askedLag_));
            if (lag == askedLag_) return;
            askedLag_ = lag;
            fitBuffers();
            restartDetector();
        } else if (std::strcmp(name, "maxSize") == 0) {
            const int size = static_cast<int>(dsp::roundToInt(value, 1, kMaxMaxSize, maxSize_));
            maxSize_ = size % 2 == 0 ? size + 1 : size;
        } else if (std::strcmp(name, "preMax") == 0) {
            preMax_ = countFrom(value, preMax_);
            ensureHist();
        } else if (std::strcmp(name, "preAvg") == 0) {
            preAvg_ = countFrom(value, preAvg_);
            ensureHist();
        } else if (std::strcmp(name, "wait") == 0) {
            wait_ = countFrom(value, wait_);
            ensureHist();
        } else if (std::strcmp(name, "delta") == 0) {
            delta_ = std::max(0.0, value);
        }
    }

    void reset() {
        restartDetector();
        position_ = samplePosition_ = 0;
    }

    int latency() const { return size_; }

    // Applies the size and lag asked: bins, spectral history and scratch for
    // them, and the detector restarted. Where the buffers cannot grow now, the
    // size and lag are limited to what they hold.
    void alloc() {
        fitBuffers();
        reset();
    }

    // After a count changes: the strength history must hold the longest look-back
    // plus the current entry and one spare; it doubles (cleared, position 0) when short.
    void ensureHist() {
        const int needed = std::max({preMax_, preAvg_, wait_}) + 2;
        if (needed <= historyLength_) return;
        historyLength_ = std::max(needed, 2 * historyLength_);
        std::fill_n(strengths_.begin(), historyLength_, 0.0);
        strengthPosition_ = 0;
    }

    void process(const float* real, const float* imag, float* strength, float* onset, int n) {
        for (int i = 0; i < n; ++i) {
            if (strength) strength[i] = static_cast<float>(lastStrength_);
            if (onset) onset[i] = (lastFlag_ && samplePosition_ == 0) ? 1.0f : 0.0f;
            if (++samplePosition_ == size_) samplePosition_ = 0;
            // Only bins 0..N/2 are used. Taken after the outputs: in place the
            // op hears what it has just written.
            if (position_ < bins_) {
                real_[static_cast<std::size_t>(position_)] = dsp::inputAt(real, i);
                imag_[static_cast<std::size_t>(position_)] = dsp::inputAt(imag, i);
            }
            if (++position_ == size_) {
                position_ = 0;
                computeFrame();
            }
        }
    }

    void computeFrame() {
        held_.askIfShort();
        const int64_t earlier = frames_;
        double flux = 0.0;
        for (int k = 0; k < bins_; ++k) {
            const double re = real_[static_cast<std::size_t>(k)], im = imag_[static_cast<std::size_t>(k)];
            power_[static_cast<std::size_t>(k)] = re * re + im * im;
        }
        if (earlier < lag_) {
            for (int k = 0; k < bins_; ++k) flux += power_[static_cast<std::size_t>(k)];
        } else {
            const double* reference = referenceSpectrum();
            for (int k = 0; k < bins_; ++k) flux += std::max(0.0, power_[static_cast<std::size_t>(k)] - reference[k]);
        }
        // A frame holding a non-finite bin counts as no growth, so neither the
        // strengths nor the running maximum keep it.
        const double d = std::isfinite(flux) ? dsp::flushDenormal(flux / bins_) : 0.0;
        std::copy_n(power_.begin(), bins_, spectra_.begin() + static_cast<std::ptrdiff_t>(row_) * bins_);
        row_ = (row_ + 1) % (lag_ + 1);
        ++frames_;

        if (d > runningMax_) runningMax_ = d;
        runningMax_ = std::max(kMaxFloor, runningMax_ * (1.0 - 1.0 / (8.0 * (std::max(preMax_, preAvg_) + 1))));
        const double s = d / runningMax_;
        strengths_[static_cast<std::size_t>(strengthPosition_)] = s;
        const int current = strengthPosition_;
        strengthPosition_ = (strengthPosition_ + 1) % historyLength_;

        bool isOnset = false;
        if (earlier >= preMax_ && earlier >= preAvg_) {
            bool localMax = true;
            for (int j = 1; j <= preMax_ && localMax; ++j) localMax = !(strengthBefore(current, j) > s);
            double sum = s;
            for (int j = 1; j <= preAvg_; ++j) sum += strengthBefore(current, j);
            const bool blocked = lastOnset_ >= 0 && earlier - lastOnset_ <= wait_;
            isOnset = localMax && s >= sum / (preAvg_ + 1) + delta_ && !blocked;
            if (isOnset) lastOnset_ = earlier;
        }
        lastStrength_ = s;
        lastFlag_ = isOnset;
        samplePosition_ = 0;
    }

private:
    static int countFrom(double value, int current) { return static_cast<int>(dsp::roundToInt(value, 0, kMaxCount, current)); }

    // Everything but the framing starts again. The bins and the spectral
    // history are written before they are read (see above); the strength
    // history is read only back to where this run began too, and is cleared
    // for good measure (it is small and fixed).
    void restartDetector() {
        std::fill(strengths_.begin(), strengths_.end(), 0.0);
        row_ = strengthPosition_ = 0;
        frames_ = 0;
        lastStrength_ = 0.0;
        lastFlag_ = false;
        runningMax_ = kMaxFloor;
        lastOnset_ = -1;
    }

    // Bins 0..N/2 for the size asked and lag + 1 rows of them for the lag
    // asked; where they cannot grow now, the size and then the lag in use are
    // limited to what they hold.
    void fitBuffers() {
        held_.begin();
        const auto askedBins = static_cast<std::size_t>(sizeRequest_.asked() / 2 + 1);
        const std::size_t bins = held_.fitEach(askedBins, real_, imag_, power_, widened_);
        bins_ = static_cast<int>(bins);
        size_ = 2 * (bins_ - 1);
        const auto askedRows = static_cast<std::size_t>(askedLag_ + 1);
        const std::size_t rows = std::min(askedRows, held_.fit(spectra_, askedRows * askedBins) / bins);
        lag_ = static_cast<int>(rows) - 1;
    }

    // The row written lag frames ago, widened by the maximum filter when it is on.
    const double* referenceSpectrum() {
        const double* row = spectra_.data() + static_cast<std::ptrdiff_t>((row_ + 1) % (lag_ + 1)) * bins_;
        if (maxSize_ <= 1) return row;
        const int half = (maxSize_ - 1) / 2;
        for (int k = 0; k < bins_; ++k) {
            const int lo = std::max(0, k - half), hi = std::min(bins_ - 1, k + half);
            widened_[static_cast<std::size_t>(k)] = *std::max_element(row + lo, row + hi + 1);
        }
        return widened_.data();
    }

    double strengthBefore(int current, int back) const {
        return strengths_[static_cast<std::size_t>((current - back + historyLength_) % historyLength_)];
    }

    dsp::StreamSizeRequest sizeRequest_;
    int askedLag_ = kDefaultLag;
    dsp::DeferredRequest held_;
    // in use: the size and lag asked, within what the buffers hold
    int size_ = dsp::kDefaultStreamSize, bins_ = 0, lag_ = 1;
    int maxSize_ = 1, preMax_ = 3, preAvg_ = 10, wait_ = 3;
    double delta_ = 0.07;
    // Bins 0..N/2 of the frame being gathered; position_ counts the frame's samples.
    std::vector<double> real_, imag_;
    int position_ = 0;
    // lag + 1 rows of B power spectra, row_ the next to write; frames since the start.
    std::vector<double> spectra_;
    int row_ = 0;
    int64_t frames_ = 0;
    // Scratch of one evaluation: the power spectrum and the widened reference.
    std::vector<double> power_, widened_;
    std::vector<double> strengths_;
    int historyLength_ = kInitialHistory, strengthPosition_ = 0;
    double runningMax_ = kMaxFloor;
    int64_t lastOnset_ = -1;
    double lastStrength_ = 0.0;
    bool lastFlag_ = false;
    int samplePosition_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_onset(Registry& r) { registerOp<kelm::ops::OnsetOp_Rt>(r, "onset"); }
}  // namespace tshost
