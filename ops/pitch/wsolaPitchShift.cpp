// Stereo WSOLA time stretcher read back at the pitch ratio: grains of 1024
// cut at an analysis hop of 256/ratio, each at the offset within +-300 samples
// whose mid signal best continues the previous grain (normalised
// cross-correlation), overlap-added with a squared Hann window at hop 256 and
// read with Catmull-Rom interpolation. One offset cuts both channels, so the
// stereo image stays put. The wet path settles at a lag of 1583 samples; the
// dry path is delayed to match and 1583 is the latency reported.
//
// The search picks the offset that the direct sums pick: each offset scores
// dot / sqrt(energy + 1e-12), both summed over the grain in order, and the
// lowest offset wins a tie. Summing them for all 601 offsets costs 601 x 1024
// multiply-adds a grain, so all the dot products are first estimated at once
// by an FFT correlation and the energies by a running sum, each within a
// bound of its direct sum. An offset whose bound keeps it from beating the
// best estimated offset's direct score is passed over; the others are summed
// directly, except where the span repeats, so that windows hold the lead's
// very samples (a constant, a tone of a whole number of samples a period) and
// score as it does. The estimates alone would rank offsets that score within
// their round-off of each other by that round-off.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ops/common/double_pair.h"
#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class WsolaPitchShiftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kInRing = 16384, kOutRing = 8192;
    static constexpr int kGrain = 1024, kSynthesisHop = 256, kSearch = 300;
    static constexpr int kOffsets = 2 * kSearch + 1;
    // The mid signal the windows of all offsets cover, and the transform that
    // correlates the template with it without wrapping a window around.
    static constexpr int kSpan = kGrain + 2 * kSearch, kFftSize = 2048;
    static_assert(kFftSize >= kSpan);
    // How far an estimate may be from its direct sum, relative to
    // |template| |span| for the dot products and to the span's energy for the
    // energies. A direct sum of 1024 terms is within 1024 units of round-off
    // of that scale (1.2e-13) and the running energy after its 2,224 steps
    // within 2.5e-13. The FFT correlation's round-off grows with log2 of its
    // size: the usual bounds for the transforms give a few times 32 log2(2048)
    // units of round-off (about 2e-13; 32 bounds the template's largest bin
    // over its norm), and at most 5e-15 was measured on noise, sines, saws,
    // clicks and steps. 1e-10 leaves a wide margin and still passes over every
    // offset that does not come within about 1e-10 (relative) of the best.
    static constexpr double kDotError = 1e-10, kEnergyError = 1e-10;
    // Relative slack on a score's bound, for the rounding of the division and
    // the square root, in the bound and in the direct score.
    static constexpr double kScoreSlack = 1e-12;
    // Windows summed at once where the estimates leave several near the best
    // (the windows of a tone a whole number of samples a period, whose
    // samples differ by their last bits): eight independent sums keep the
    // adder busy where one waits on its own previous step.
    static constexpr int kLanes = 8;
    static constexpr int kLatency = 1583;
    // A grain is cut once the input holds its latest possible start plus a grain: 1024 + 300 + 257.
    static constexpr int kGrainLead = 1581;
    static constexpr double kOverlapGain = 1.5;  // sum of the squared Hann window at a hop of a quarter

    explicit WsolaPitchShiftOp_Rt(double sampleRate)
        : glideCoeff_(1.0 - std::exp(-1.0 / (0.020 * dsp::validRate(sampleRate)))),
          fft_(kFftSize),
          template_(kFftSize),
          templateSpectrum_(kFftSize / 2 + 1),
          span_(kFftSize),
          spanSpectrum_(kFftSize / 2 + 1),
          correlation_(kFftSize) {
        for (int k = 0; k < kGrain; ++k) {
            const double w = 0.5 - 0.5 * std::cos(dsp::kTwoPi * k / kGrain);
            windowSquared_[static_cast<std::size_t>(k)] = w * w;
        }
        for (auto* ring : {&inL_, &inR_, &mid_}) ring->assign(kInRing, 0.0);
        for (auto* ring : {&outL_, &outR_}) ring->assign(kOutRing, 0.0);
        for (auto* line : {&dryL_, &dryR_}) line->assign(kLatency, 0.0);
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "pitch") == 0) {
            ratio_ = dsp::semitonesToRatio(std::clamp(value, -24.0, 24.0));
        } else if (std::strcmp(name, "mix") == 0) {
            const double mix = std::clamp(value, 0.0, 1.0);
            dryTarget_ = mix >= 1.0 ? 0.0 : std::cos(dsp::kPi * mix / 2);
            wetTarget_ = mix <= 0.0 ? 0.0 : std::sin(dsp::kPi * mix / 2);
        }
    }

    void reset() {
        for (auto* ring : {&inL_, &inR_, &mid_, &outL_, &outR_, &dryL_, &dryR_}) std::fill(ring->begin(), ring->end(), 0.0);
        template_.clear();
        templateSpectrum_.clear();
        templateEnergy_ = 0.0;
        inputCount_ = synthesisPos_ = grainCount_ = 0;
        readPos_ = analysisPos_ = 0.0;
        dryIndex_ = 0;
        dryGain_ = dryTarget_;
        wetGain_ = wetTarget_;
    }

    int latency() const { return kLatency; }

    void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int n) {
        if ((!outLeft && !outRight) || n <= 0) return;
        for (int i = 0; i < n; ++i) {
            const double xl = dsp::inputAt(inLeft, i), xr = dsp::inputAt(inRight, i);
            const auto slot = static_cast<std::size_t>(inputCount_ & (kInRing - 1));
            inL_[slot] = xl;
            inR_[slot] = xr;
            mid_[slot] = 0.5 * (xl + xr);
            for (int made = 0; made < 64 && static_cast<double>(synthesisPos_) - readPos_ < 1028 &&
                               inputCount_ >= roundPos(analysisPos_) + kGrainLead;
                 ++made)
                makeGrain();
            double wetL = 0.0, wetR = 0.0;
            if (static_cast<double>(synthesisPos_) > readPos_ + 2) {
                wetL = readCubic(outL_, readPos_) / kOverlapGain;
                wetR = readCubic(outR_, readPos_) / kOverlapGain;
                readPos_ += ratio_;
            }
            const double dl = dryL_[static_cast<std::size_t>(dryIndex_)], dr = dryR_[static_cast<std::size_t>(dryIndex_)];
            dryL_[static_cast<std::size_t>(dryIndex_)] = xl;
            dryR_[static_cast<std::size_t>(dryIndex_)] = xr;
            if (++dryIndex_ == kLatency) dryIndex_ = 0;
            dryGain_ = glide(dryGain_, dryTarget_);
            wetGain_ = glide(wetGain_, wetTarget_);
            if (outLeft) outLeft[i] = static_cast<float>(dl * dryGain_ + dsp::flushDenormal(wetL) * wetGain_);
            if (outRight) outRight[i] = static_cast<float>(dr * dryGain_ + dsp::flushDenormal(wetR) * wetGain_);
            ++inputCount_;
        }
        // A non-finite input would stay in the rings and the search: start afresh.
        if (!std::isfinite(readPos_) || !std::isfinite(outL_[0] + outR_[0] + template_[0] + dryL_[0] + dryR_[0])) reset();
    }

private:
    static int64_t roundPos(double p) { return dsp::roundToInt(p, INT64_MIN / 4, INT64_MAX / 4, 0); }

    double glide(double gain, double target) const {
        gain += glideCoeff_ * (target - gain);
        return std::fabs(gain - target) < 1e-30 ? target : gain;
    }

    double ringIn(const std::vector<double>& ring, int64_t index) const {
        return ring[static_cast<std::size_t>(index & (kInRing - 1))];
    }

    void makeGrain() {
        const int64_t nominal = roundPos(analysisPos_);
        const int64_t start = grainCount_ > 0 ? searchStart(nominal) : nominal;
        for (int l = kGrain - kSynthesisHop; l < kGrain; ++l) {
            const auto pos = static_cast<std::size_t>((synthesisPos_ + l) & (kOutRing - 1));
            outL_[pos] = 0.0;
            outR_[pos] = 0.0;
        }
        for (int l = 0; l < kGrain; ++l) {
            const auto pos = static_cast<std::size_t>((synthesisPos_ + l) & (kOutRing - 1));
            const double w = windowSquared_[static_cast<std::size_t>(l)];
            outL_[pos] += ringIn(inL_, start + l) * w;
            outR_[pos] += ringIn(inR_, start + l) * w;
        }
        double templateEnergy = 0.0;
        for (int l = 0; l < kGrain; ++l) {
            const double v = ringIn(mid_, start + kSynthesisHop + l);
            template_[static_cast<std::size_t>(l)] = v;
            templateEnergy += v * v;
        }
        templateEnergy_ = templateEnergy;
        fft_.forward(template_.data(), templateSpectrum_.data());
        analysisPos_ += kSynthesisHop / ratio_;
        synthesisPos_ += kSynthesisHop;
        ++grainCount_;
    }

    // The start of the grain at `nominal`: nominal + the offset the direct
    // sums score best, the lowest on a tie; nominal when no score is a number.
    int64_t searchStart(int64_t nominal) {
        const int64_t first = nominal - kSearch;
        const int lead = boundScores(first);
        sumScores(&lead, 1);
        const double leadScore = score_[static_cast<std::size_t>(lead)];
        // An offset whose score stays below the lead's, or at most level with
        // it from above, is never picked.
        auto passedOver = [&](int j) {
            const double bound = scoreBound_[static_cast<std::size_t>(j)];
            return j != lead && (j < lead ? bound < leadScore : bound <= leadScore);
        };
        // Where the span repeats with the distance from the lead of the
        // nearest offset not passed over (a constant, a tone of a whole number
        // of samples a period), over the windows of the offsets not passed
        // over a whole number of such periods from the lead, those windows
        // hold the lead's samples and score as it does: the ties of the
        // direct sums.
        int period = kOffsets;
        for (int j = 0; j < kOffsets; ++j)
            if (!passedOver(j) && j != lead) period = std::min(period, std::abs(j - lead));
        int low = lead, high = lead;
        for (int j = lead % period; j < kOffsets; j += period) {
            if (passedOver(j)) continue;
            low = std::min(low, j);
            high = std::max(high, j);
        }
        const bool repeats =
            low < high && std::memcmp(span_.data() + low, span_.data() + low + period,
                                      static_cast<std::size_t>(high - low + kGrain - period) * sizeof(double)) == 0;
        int count = 0;
        for (int j = 0; j < kOffsets; ++j) {
            if (passedOver(j)) continue;
            if (j == lead || (repeats && (j - lead) % period == 0))
                score_[static_cast<std::size_t>(j)] = leadScore;
            else
                toSum_[static_cast<std::size_t>(count++)] = j;
        }
        sumScores(toSum_.data(), count);
        double best = -1e300;
        int64_t start = nominal;
        for (int j = 0; j < kOffsets; ++j) {
            if (passedOver(j)) continue;
            const double score = score_[static_cast<std::size_t>(j)];
            if (score > best) {
                best = score;
                start = first + j;
            }
        }
        return start;
    }

    // Reads the span from `first` on and bounds the score the direct sums
    // give each offset (scoreBound_); returns the offset of the best estimate.
    int boundScores(int64_t first) {
        double spanEnergy = 0.0;
        for (int k = 0; k < kSpan; ++k) {
            const double v = ringIn(mid_, first + k);
            span_[static_cast<std::size_t>(k)] = v;
            spanEnergy += v * v;
        }
        // correlation_[j] = kFftSize * sum template[m] span[j + m]: the span's
        // spectrum times the template's conjugate, taken on the bins' real and
        // imaginary parts (std::complex's product takes a detour through memory).
        fft_.forward(span_.data(), spanSpectrum_.data());
        double* bins = reinterpret_cast<double*>(spanSpectrum_.data());
        const double* templateBins = reinterpret_cast<const double*>(templateSpectrum_.data());
        for (std::size_t k = 0; k < kFftSize + 2; k += 2) {
            const double sr = bins[k], si = bins[k + 1], tr = templateBins[k], ti = templateBins[k + 1];
            bins[k] = sr * tr + si * ti;
            bins[k + 1] = si * tr - sr * ti;
        }
        fft_.inverse(spanSpectrum_.data(), correlation_.data());

        const double dotError = kDotError * std::sqrt(templateEnergy_ * spanEnergy);
        const double energyError = kEnergyError * spanEnergy;
        double energy = 0.0;  // of the window at j, as a running sum
        for (int m = 0; m < kGrain; ++m) energy += square(span_[static_cast<std::size_t>(m)]);
        int lead = 0;
        double leadEstimate = -1e300;
        for (int j = 0; j < kOffsets; ++j) {
            if (j > 0)
                energy += square(span_[static_cast<std::size_t>(j + kGrain - 1)]) -
                          square(span_[static_cast<std::size_t>(j - 1)]);
            const double dot = correlation_[static_cast<std::size_t>(j)] * (1.0 / kFftSize);
            const double estimate = dot / std::sqrt(std::max(energy, 0.0) + 1e-12);
            if (estimate > leadEstimate) {
                leadEstimate = estimate;
                lead = j;
            }
            // The largest dot product over the smallest energy, or over the
            // largest where the dot product can only be negative.
            const double dotHigh = dot + dotError;
            const double energyBound = dotHigh >= 0.0 ? std::max(energy - energyError, 0.0) : energy + energyError;
            const double bound = dotHigh / std::sqrt(energyBound + 1e-12);
            scoreBound_[static_cast<std::size_t>(j)] = bound + std::fabs(bound) * kScoreSlack;
        }
        return lead;
    }

    // score_[j] for each offset j listed: dot / sqrt(energy + 1e-12) of the
    // window at span_[j], both summed in order. kLanes windows are summed at
    // once, in the lanes of pairs, each lane as a plain double would be.
    void sumScores(const int* offsets, int count) {
        constexpr std::size_t kPairs = kLanes / 2;
        for (int first = 0; first < count; first += kLanes) {
            std::array<std::size_t, kLanes> j{};
            for (std::size_t k = 0; k < kLanes; ++k)
                j[k] = static_cast<std::size_t>(offsets[std::min(first + static_cast<int>(k), count - 1)]);
            std::array<dsp::DoublePair, kPairs> dot{}, energy{};
            for (std::size_t m = 0; m < kGrain; ++m) {
                const double t = template_[m];
                for (std::size_t q = 0; q < kPairs; ++q) {
                    const dsp::DoublePair v{span_[j[2 * q] + m], span_[j[2 * q + 1] + m]};
                    dot[q] += t * v;
                    energy[q] += v * v;
                }
            }
            for (std::size_t k = 0; k < kLanes; ++k)
                score_[j[k]] = dot[k / 2][k % 2] / std::sqrt(energy[k / 2][k % 2] + 1e-12);
        }
    }

    static double square(double v) { return v * v; }

    static double readCubic(const std::vector<double>& ring, double pos) {
        const double hf = std::floor(pos);
        const int64_t h = dsp::floorToInt(hf, INT64_MIN / 4, INT64_MAX / 4, 0);
        const double t = pos - hf;
        auto at = [&](int64_t k) { return ring[static_cast<std::size_t>(k & (kOutRing - 1))]; };
        const double p0 = at(h - 1), p1 = at(h), p2 = at(h + 1), p3 = at(h + 2);
        const double c1 = 0.5 * (p2 - p0);
        const double c2 = p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3;
        const double c3 = 0.5 * (p3 - p0) + 1.5 * (p1 - p2);
        return ((c3 * t + c2) * t + c1) * t + p1;
    }

    const double glideCoeff_;
    // parameters
    double ratio_ = 1.0;
    double dryTarget_ = 0.0, wetTarget_ = 1.0;
    // tables and rings
    std::array<double, kGrain> windowSquared_{};
    std::vector<double> inL_, inR_, mid_, outL_, outR_, dryL_, dryR_;
    // the search: the template (zero past the grain) and its spectrum, and
    // the scratch of one search
    const dsp::RealFftPlan<double> fft_;
    dsp::AlignedBuffer<double> template_;
    dsp::AlignedBuffer<std::complex<double>> templateSpectrum_;
    double templateEnergy_ = 0.0;
    dsp::AlignedBuffer<double> span_;  // zero past the span
    dsp::AlignedBuffer<std::complex<double>> spanSpectrum_;
    dsp::AlignedBuffer<double> correlation_;
    std::array<double, kOffsets> scoreBound_{}, score_{};
    std::array<int, kOffsets> toSum_{};
    // state
    int64_t inputCount_ = 0, synthesisPos_ = 0, grainCount_ = 0;
    double readPos_ = 0.0, analysisPos_ = 0.0;
    int dryIndex_ = 0;
    double dryGain_ = 0.0, wetGain_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_wsolaPitchShift(Registry& r) { registerOp<kelm::ops::WsolaPitchShiftOp_Rt>(r, "wsolaPitchShift"); }
}  // namespace tshost
