// Chroma vector of each spectrum-stream frame: the power of bins 0..N/2
// weighted by a bank of n pitch-class filters (Gaussian in log frequency
// around each class, one octave-weighted column per bin), normalised to a
// peak of 1 and sent during the next frame on its first n samples, zeros on
// the rest (latency N).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/analysis/feature_stream.h"

namespace kelm::ops {

class ChromagramOp_Rt : public FeatureStreamOp<ChromagramOp_Rt> {
public:
    static constexpr int kMinChroma = 3, kMaxChroma = 64;
    static constexpr tshost::SelectorParams<3> kSelectorParams{
        {dsp::kStreamSizeSelector, {"baseC", {0, 1}}, {"nChroma", tshost::WholeNumbers{kMinChroma, kMaxChroma}}}};
    static constexpr double kLowestA = 27.5;  // Hz, the reference A before tuning
    static constexpr double kMaxTuningOctaves = 1000.0;

    explicit ChromagramOp_Rt(double sampleRate) : sampleRateHz_(dsp::validRate(sampleRate)) {
        allocate();
        buildFbank();
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "size") == 0) {
            if (!stream_.setSizeParam(value)) return;
            allocate();
        } else if (std::strcmp(name, "nChroma") == 0) {
            const int classes = static_cast<int>(dsp::roundToInt(value, kMinChroma, kMaxChroma, classes_));
            if (classes == classes_) return;
            classes_ = classes;
        } else if (std::strcmp(name, "tuning") == 0) {
            tuning_ = value;
        } else if (std::strcmp(name, "ctroct") == 0) {
            centreOctave_ = value;
        } else if (std::strcmp(name, "octwidth") == 0) {
            octaveWidth_ = value;
        } else if (std::strcmp(name, "baseC") == 0) {
            baseC_ = value != 0.0;
        } else {
            return;
        }
        columnsBuilt_ = 0;
    }

private:
    friend class FeatureStreamOp<ChromagramOp_Rt>;

    int binCount() const { return stream_.size() / 2 + 1; }

    // Bank and scratch for the size asked (where they may grow; the stream
    // has limited the size to what they hold otherwise).
    void allocate() {
        const auto bins = static_cast<std::size_t>(stream_.askedSize() / 2 + 1);
        dsp::resizeForParam(bank_, static_cast<std::size_t>(kMaxChroma) * bins);
        for (auto* scratch : {&power_, &binClass_}) dsp::resizeForParam(*scratch, bins);
    }

    void buildFbank() {
        columnsBuilt_ = 0;
        buildColumns(binCount());
    }

    // The bank is read only by a frame's evaluation, so a change rebuilds it
    // over the samples before the next frame, as late as one column a sample
    // allows: each block builds only the columns that could no longer wait
    // (after a size change, framing restarted, none in the first half of the
    // frame, so a ramped size that restarts on every chunk builds nothing).
    void prepareBlock(int n) {
        const int bins = binCount();
        if (n <= 0 || columnsBuilt_ == bins) return;
        const int untilFrame = stream_.size() - stream_.position();
        const int mayLeave = std::max(0, untilFrame - n);  // one a sample after this block
        const int left = bins - columnsBuilt_;
        if (left > mayLeave) buildColumns(bins - mayLeave);
    }

    // Bank columns (one per bin) from columnsBuilt_ up to `end`, in order.
    void buildColumns(int end) {
        const int bins = binCount();
        const int size = stream_.size();
        const double classes = classes_;
        // Within a thousand octaves either way the reference stays a finite, positive frequency.
        const double tuningOctaves = std::clamp(tuning_ / classes, -kMaxTuningOctaves, kMaxTuningOctaves);
        const double reference = kLowestA * std::exp2(tuningOctaves);
        // Position of each bin in classes above the reference; DC sits 1.5 octaves below bin 1.
        auto binClass = [&](int i) { return classes * std::log2(i * sampleRateHz_ / size / reference); };
        if (columnsBuilt_ == 0) {
            binClass_[1] = binClass(1);
            binClass_[0] = binClass_[1] - 1.5 * classes;
        }
        const int half = (classes_ + 1) / 2;  // n/2 rounded half away from zero
        const int shift = (baseC_ && classes_ % 12 == 0) ? 3 * classes_ / 12 : 0;  // A .. C
        for (int i = columnsBuilt_; i < end; ++i) {
            if (i >= 1 && i + 1 < bins) binClass_[static_cast<std::size_t>(i + 1)] = binClass(i + 1);
            const double width = i + 1 < bins ? std::max(binClass_[i + 1] - binClass_[i], 1.0) : 1.0;
            double norm = 0.0;
            for (int c = 0; c < classes_; ++c) {
                const double d = std::fmod(binClass_[i] - c + half + 10.0 * classes, classes) - half;
                const double x = 2.0 * d / width;
                const double w = std::exp(-0.5 * x * x);
                weight(rowOf(c, shift), i) = w;
                norm += w * w;
            }
            norm = std::sqrt(norm);
            double scale = norm > 1e-12 ? 1.0 / norm : 1.0;
            if (octaveWidth_ > 0.0) {
                const double octaves = (binClass_[i] / classes - centreOctave_) / octaveWidth_;
                scale *= std::exp(-0.5 * octaves * octaves);
            }
            if (i == 0) scale = 0.0;
            for (int c = 0; c < classes_; ++c) weight(c, i) *= scale;
        }
        columnsBuilt_ = end;
    }

    // Class c of the reference A lands on row c - shift, so row 0 is C when rotated.
    int rowOf(int c, int shift) const { return (c - shift + classes_) % classes_; }
    double& weight(int row, int bin) { return bank_[static_cast<std::size_t>(row) * binCount() + bin]; }

    void computeFrame() {
        const int bins = binCount();
        stream_.gatheredPower(power_.data());
        double values[kMaxChroma];
        double peak = 0.0;
        for (int c = 0; c < classes_; ++c) {
            const double* row = bank_.data() + static_cast<std::size_t>(c) * bins;
            double sum = 0.0;
            for (int i = 0; i < bins; ++i) sum += power_[static_cast<std::size_t>(i)] * row[i];
            if (std::fabs(sum) < 1e-30) sum = 0.0;
            values[c] = sum;
            peak = std::max(peak, std::fabs(sum));
        }
        if (peak > 1e-20)
            for (int c = 0; c < classes_; ++c) values[c] /= peak;
        stream_.emitVector(values, classes_);
    }

    const double sampleRateHz_;

    // parameters
    int classes_ = 12;
    double tuning_ = 0.0;        // in classes
    double centreOctave_ = 5.0;  // octaves above the reference
    double octaveWidth_ = 2.0;   // octaves; 0 or below: no octave weighting
    bool baseC_ = true;

    // bank (kMaxChroma rows of N/2 + 1, the first n used; columns below
    // columnsBuilt_ are current), the bins' positions in classes, frame scratch
    std::vector<double> bank_, power_, binClass_;
    int columnsBuilt_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_chromagram(Registry& r) { registerOp<kelm::ops::ChromagramOp_Rt>(r, "chromagram"); }
}  // namespace tshost
