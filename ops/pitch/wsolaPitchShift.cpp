// Stereo WSOLA time stretcher read back at the pitch ratio: grains of 1024
// cut at an analysis hop of 256/ratio, each at the offset within +-300 samples
// whose mid signal best continues the previous grain (normalised
// cross-correlation), overlap-added with a squared Hann window at hop 256 and
// read with Catmull-Rom interpolation. One offset cuts both channels, so the
// stereo image stays put. The wet path settles at a lag of 1583 samples; the
// dry path is delayed to match and 1583 is the latency reported.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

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
    static constexpr int kLatency = 1583;
    // A grain is cut once the input holds its latest possible start plus a grain: 1024 + 300 + 257.
    static constexpr int kGrainLead = 1581;
    static constexpr double kOverlapGain = 1.5;  // sum of the squared Hann window at a hop of a quarter

    explicit WsolaPitchShiftOp_Rt(double sampleRate)
        : glideCoeff_(1.0 - std::exp(-1.0 / (0.020 * dsp::validRate(sampleRate)))) {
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
        template_.fill(0.0);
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
        int64_t start = nominal;
        if (grainCount_ > 0) {
            double best = -1e300;
            for (int offset = -kSearch; offset <= kSearch; ++offset) {
                double dot = 0.0, energy = 0.0;
                for (int m = 0; m < kGrain; ++m) {
                    const double v = ringIn(mid_, nominal + offset + m);
                    dot += template_[static_cast<std::size_t>(m)] * v;
                    energy += v * v;
                }
                const double score = dot / std::sqrt(energy + 1e-12);
                if (score > best) {
                    best = score;
                    start = nominal + offset;
                }
            }
        }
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
        for (int l = 0; l < kGrain; ++l) template_[static_cast<std::size_t>(l)] = ringIn(mid_, start + kSynthesisHop + l);
        analysisPos_ += kSynthesisHop / ratio_;
        synthesisPos_ += kSynthesisHop;
        ++grainCount_;
    }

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
    std::array<double, kGrain> template_{};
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
