// Mel-frequency cepstral coefficients of each spectrum-stream frame: the power
// of bins 0..N/2 through F triangular filters spaced evenly on the mel scale
// (mel = 2595 log10(1 + f/700), edges floored to bins of (N + 1)/fs), the
// natural log of each filter's energy (+1e-10), then an unnormalised type-II
// cosine transform. The first C coefficients are sent during the next frame
// on its first samples, zeros on the rest (latency N).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/analysis/feature_stream.h"

namespace kelm::ops {

class MfccOp_Rt : public FeatureStreamOp<MfccOp_Rt> {
public:
    static constexpr int kMaxFilters = 128;
    // "numCoefs" is limited to "numFilters" where it is used.
    static constexpr tshost::SelectorParams<3> kSelectorParams{{dsp::kStreamSizeSelector,
                                                                {"numFilters", tshost::WholeNumbers{1, kMaxFilters}},
                                                                {"numCoefs", tshost::WholeNumbers{1, kMaxFilters}}}};
    static constexpr double kEnergyFloor = 1e-10;  // keeps the log of an empty filter finite

    explicit MfccOp_Rt(double sampleRate) : sampleRateHz_(dsp::validRate(sampleRate)) {
        fitToStream();
        buildFbank();
        buildCosines();
    }

    // A value that is not finite is ignored for every name.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "size") == 0) {
            if (stream_.setSizeParam(value)) fitToStream();
        } else if (std::strcmp(name, "numFilters") == 0) {
            const int filters = static_cast<int>(dsp::truncToInt(value, 1, kMaxFilters, filters_));
            if (filters == filters_) return;
            filters_ = filters;
            coefs_ = std::min(askedCoefs_, filters_);
            buildCosines();
            bankCurrent_ = false;
        } else if (std::strcmp(name, "numCoefs") == 0) {
            askedCoefs_ = static_cast<int>(dsp::truncToInt(value, 1, kMaxFilters, askedCoefs_));
            coefs_ = std::min(askedCoefs_, filters_);
        } else if (std::strcmp(name, "lowFreq") == 0) {
            lowFreqHz_ = value;
            bankCurrent_ = false;
        } else if (std::strcmp(name, "highFreq") == 0) {
            highFreqHz_ = value;
            bankCurrent_ = false;
        }
    }

private:
    friend class FeatureStreamOp<MfccOp_Rt>;

    // One triangle: weights of bins first .. first + count - 1, at offset in weights_.
    struct Filter {
        int first = 0, count = 0, offset = 0;
    };

    // Buffers for the size asked (the triangles of all filters together span
    // at most N bins; the stream limits the size where they cannot grow now);
    // the bank follows at the next frame.
    void fitToStream() {
        const auto size = static_cast<std::size_t>(stream_.askedSize());
        dsp::resizeForParam(power_, size / 2 + 1);
        dsp::resizeForParam(weights_, size);
        bankCurrent_ = false;
    }

    static double hzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
    static double melToHz(double mel) { return (std::pow(10.0, mel / 2595.0) - 1.0) * 700.0; }

    void buildFbank() {
        bankCurrent_ = true;
        const int size = stream_.size();
        const double hi = highFreqHz_ > 0.0 ? highFreqHz_ : 0.5 * sampleRateHz_;
        const double lo = std::max(lowFreqHz_, 0.0);
        const double melLo = hzToMel(lo), melStep = (hzToMel(hi) - melLo) / (filters_ + 1);
        std::array<int, kMaxFilters + 2> edge{};
        for (int i = 0; i < filters_ + 2; ++i)
            edge[i] = static_cast<int>(dsp::floorToInt(melToHz(melLo + i * melStep) * (size + 1) / sampleRateHz_, 0, size / 2, 0));
        int offset = 0;
        for (int j = 0; j < filters_; ++j) {
            const int left = edge[j], peak = edge[j + 1], right = edge[j + 2];
            Filter& f = bank_[j];
            f = {left, std::max(right - left, 0), offset};
            for (int k = left; k < right; ++k)
                weights_[static_cast<std::size_t>(offset + k - left)] =
                    k < peak ? double(k - left) / (peak - left) : double(right - k) / (right - peak);
            offset += f.count;
        }
    }

    // cos((j + 0.5) i pi / F) for every coefficient i a "numCoefs" can ask for.
    void buildCosines() {
        for (int i = 0; i < kMaxFilters; ++i)
            for (int j = 0; j < filters_; ++j) cosines_[i][j] = std::cos((j + 0.5) * i * dsp::kPi / filters_);
    }

    void computeFrame() {
        if (!bankCurrent_) buildFbank();
        stream_.gatheredPower(power_.data());
        std::array<double, kMaxFilters> logEnergy;
        for (int j = 0; j < filters_; ++j) {
            const Filter& f = bank_[j];
            const double* w = weights_.data() + f.offset;
            const double* p = power_.data() + f.first;
            double sum = 0.0;
            for (int k = 0; k < f.count; ++k) sum += w[k] * p[k];
            logEnergy[j] = std::log(sum + kEnergyFloor);
        }
        std::array<double, kMaxFilters> coefs;
        for (int i = 0; i < coefs_; ++i) {
            double c = 0.0;
            for (int j = 0; j < filters_; ++j) c += logEnergy[j] * cosines_[i][j];
            coefs[i] = std::fabs(c) < 1e-30 ? 0.0 : c;
        }
        stream_.emitVector(coefs.data(), coefs_);
    }

    const double sampleRateHz_;

    // parameters
    int filters_ = 26;     // F
    int askedCoefs_ = 13;  // C as asked; the one in use is at most F
    int coefs_ = 13;
    double lowFreqHz_ = 0.0;
    double highFreqHz_ = 0.0;  // 0 or below: half the sample rate

    // bank and transform
    std::array<Filter, kMaxFilters> bank_{};
    std::vector<double> weights_;
    // The bank is read only by a frame's evaluation: a change marks it, and
    // the next frame builds it once for the values then (a ramp of a size or
    // a limit rebuilds nothing chunk by chunk).
    bool bankCurrent_ = false;
    std::array<std::array<double, kMaxFilters>, kMaxFilters> cosines_{};

    // frame scratch
    std::vector<double> power_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_mfcc(Registry& r) { registerOp<kelm::ops::MfccOp_Rt>(r, "mfcc"); }
}  // namespace tshost
