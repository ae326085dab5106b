#pragma once
// Wavetable whose frames are sliced from one long source: the source is cut
// into "frameCount" equal spans, each resampled to "frameSize" points, freed
// of DC and normalised to peak 1. The source is synthesised at creation (32
// cycles of 32 harmonics whose tilt, even weight and phase spread move from
// cycle to cycle), the same for every instance and so made once and shared;
// no outside sample is taken.
//
// The frame store holds "frameCount" x "frameSize" points, taken while the
// graph is built (sized_buffer.h). On the audio thread it is kept: a count
// and size it holds are cut into it at the next block; a pair that needs
// more leaves the frames in it playing as they are (the count and size last
// cut into it) and asks for a build that holds the pair. The two values
// reach the op one by one, so what they miss is asked for at the next block,
// for the pair then in place: whether memory is asked, and what plays, never
// depend on the order they came in.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "ops/common/shared_results.h"
#include "ops/common/sized_buffer.h"
#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class UserSampleWavetableOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"freqMod", "framePosMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<3> kSelectorParams{{{"interp", {0, 1}},
                                                                {"frameCount", tshost::WholeNumbers{1, 256}},
                                                                {"frameSize", {64, 128, 256, 512, 1024, 2048}}}};
    static constexpr tshost::SizingParams<2> kSizingParams{{{"frameCount", 16}, {"frameSize", 1024}}};

    static constexpr int kSourceLength = 32768;
    static constexpr int kCycleLength = 1024;

    explicit UserSampleWavetableOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)), source_(sharedSource()) {
        fitStore();
        cutFrames();
    }

    // `count` frames of `size` points cut from `source` into `frames`
    // (count x size floats), each with zero mean and peak 1.
    static void buildTables(const float* source, int length, int count, int size, float* frames) {
        const double span = static_cast<double>(length) / count;
        for (int k = 0; k < count; ++k) {
            float* frame = frames + static_cast<std::size_t>(k) * size;
            double sum = 0.0;
            for (int j = 0; j < size; ++j) {
                const double o = std::clamp(k * span + j * span / size, 0.0, length - 1.0);
                const int64_t n = dsp::floorToInt(o, 0, length - 1, 0);
                const int64_t next = n + 1 < length ? n + 1 : n;
                frame[j] = static_cast<float>(source[n] + (o - n) * (static_cast<double>(source[next]) - source[n]));
                sum += frame[j];
            }
            const double mean = sum / size;
            double peak = 0.0;
            for (int j = 0; j < size; ++j) {
                frame[j] = static_cast<float>(frame[j] - mean);
                peak = std::max(peak, std::fabs(static_cast<double>(frame[j])));
            }
            if (peak > 1e-12)
                for (int j = 0; j < size; ++j) frame[j] = static_cast<float>(frame[j] * (1.0 / peak));
        }
    }

    void setParam(const char* name, double value) {
        const auto finiteOr = [](double v, double fallback) { return std::isfinite(v) ? v : fallback; };
        if (std::strcmp(name, "freq") == 0) {
            freq_ = std::min(std::max(finiteOr(value, 440.0), 0.01), 0.5 * sampleRate_ - 1.0);
        } else if (std::strcmp(name, "framePos") == 0) {
            framePos_ = std::clamp(finiteOr(value, 0.0), 0.0, 1.0);
        } else if (std::strcmp(name, "frameCount") == 0) {
            const int count = static_cast<int>(dsp::floorToInt(finiteOr(value, 16.0) + 0.5, 1, 256, 16));
            if (count == asked_.count) return;
            asked_.count = count;
            fitStore();
        } else if (std::strcmp(name, "frameSize") == 0) {
            const int size = nearestPowerOfTwo(std::clamp(finiteOr(value, 1024.0), 64.0, 2048.0));
            if (size == asked_.size) return;
            asked_.size = size;
            fitStore();
        } else if (std::strcmp(name, "interp") == 0) {
            cubic_ = dsp::switchOn(std::clamp(finiteOr(value, 1.0), 0.0, 1.0));
        } else if (std::strcmp(name, "smoothMs") == 0) {
            smoothMs_ = std::clamp(finiteOr(value, 0.0), 0.0, 100.0);
        } else if (std::strcmp(name, "amp") == 0) {
            amp_ = std::clamp(finiteOr(value, 1.0), 0.0, 4.0);
        }
    }

    void reset() {
        phase_ = 0.0;
        posSmoothed_ = framePos_;
    }

    void process(const float* freqMod, const float* framePosMod, float* out, int n) {
        storeFit_.askIfShort();
        if (!out) return;
        if (!storeCut_ || playing() != stored_) cutFrames();
        const bool smoothing = smoothMs_ > 0.0;
        const double c = smoothing ? 1.0 / (0.001 * smoothMs_ * sampleRate_ + 1.0) : 1.0;
        const double top = 0.5 * sampleRate_ - 1.0;
        double phase = phase_, smoothed = posSmoothed_;
        for (int i = 0; i < n; ++i) {
            double f = freq_;
            if (freqMod && std::isfinite(freqMod[i])) f += freqMod[i];
            if (!std::isfinite(f)) f = 440.0;
            f = std::max(f, 0.01);
            double h = framePos_;
            if (framePosMod && std::isfinite(framePosMod[i])) h += framePosMod[i];
            const double target = std::clamp(h, 0.0, 1.0);
            smoothed = smoothing ? smoothed + (target - smoothed) * c : target;
            const double y = lookupBank(smoothed, phase, cubic_);
            out[i] = static_cast<float>(std::clamp(y, -1.0, 1.0) * amp_);
            phase = tables::stepPhase(phase, std::min(top, f) / sampleRate_);
        }
        phase_ = tables::flushTiny(phase);
        posSmoothed_ = tables::flushTiny(smoothed);
    }

    // One value of the stored frames at a frame position (0 .. 1) and a phase (cycles).
    double lookupBank(double position, double phase, bool cubic) const {
        const int count = stored_.count;
        if (count == 1) return cubic ? frameLookupCubic(frame(0), phase) : frameLookupLinear(frame(0), phase);
        const double x = (count - 1) * std::clamp(position, 0.0, 1.0);
        const int l = static_cast<int>(dsp::floorToInt(x, 0, count - 1, 0));
        const double w = x - l;
        const int last = count - 1;
        if (cubic) {
            return dsp::catmullRom(frameLookupCubic(frame(std::max(l - 1, 0)), phase),
                                   frameLookupCubic(frame(l), phase),
                                   frameLookupCubic(frame(std::min(l + 1, last)), phase),
                                   frameLookupCubic(frame(std::min(l + 2, last)), phase), w);
        }
        const double a = frameLookupLinear(frame(l), phase);
        const double b = frameLookupLinear(frame(std::min(l + 1, last)), phase);
        return a + (b - a) * w;
    }

    double frameLookupCubic(const float* frame, double phase) const {
        return tables::readCubic(frame, stored_.size, phase);
    }

private:
    // `count` frames of `size` points.
    struct Slicing {
        int count;
        int size;
        std::size_t points() const { return static_cast<std::size_t>(count) * size; }
        bool operator==(const Slicing&) const = default;
    };

    // The source is the same for every instance, whatever its rate: made once
    // and shared.
    static std::shared_ptr<const std::vector<float>> sharedSource() {
        static dsp::SharedResults<std::monostate, std::vector<float>> sources;
        return sources.obtain({}, synthesiseSource);
    }

    static void synthesiseSource(std::vector<float>& source) {
        source.resize(kSourceLength);
        for (int i = 0; i < kSourceLength; ++i) {
            const int b = i / kCycleLength;
            const double t = static_cast<double>(i - kCycleLength * b) / kCycleLength;
            const double g = b / 31.0;
            const double power = 1.75 - 0.9 * g;
            const double evenWeight = 0.15 + 0.85 * g;
            double sum = 0.0, weights = 0.0;
            for (int j = 1; j <= 32; ++j) {
                const double w = (j % 2 == 1 ? 1.0 : evenWeight) / std::pow(j, power);
                weights += w;
                sum += w * std::sin(0.07 * j * g + dsp::kTwoPi * j * t);
            }
            source[i] = static_cast<float>(weights > 0.0 ? 0.85 * sum / weights : 0.0);
        }
    }

    const float* frame(int k) const { return frames_.data() + static_cast<std::size_t>(k) * stored_.size; }

    double frameLookupLinear(const float* frame, double phase) const {
        const int size = stored_.size;
        const double x = size * phase;
        const int64_t m = dsp::floorToInt(x, 0, size - 1, 0);
        const double w = x - static_cast<double>(m);
        const double a = frame[m];
        return a + w * (frame[(m + 1) & (size - 1)] - a);
    }

    // 64 .. 2048; a tie goes to the larger power.
    static int nearestPowerOfTwo(double v) {
        int best = 64;
        for (int p = 64; p <= 2048; p *= 2)
            if (std::fabs(v - p) <= std::fabs(v - best)) best = p;
        return best;
    }

    // The store fitted to the count and size asked. Where it holds them, they
    // play from the next block; where it cannot grow now (the audio thread, a
    // measure of room ahead), the count and size of the store play on. A
    // store taken anew holds no frames yet: they are cut at the next block.
    void fitStore() {
        storeFit_.begin();
        const std::size_t held = frames_.size();
        if (storeFit_.fit(frames_, asked_.points()) >= asked_.points() && frames_.size() != held) {
            stored_ = asked_;
            storeCut_ = false;
        }
    }

    // The count and size the next block plays: those asked where the store
    // holds them, else those it holds.
    Slicing playing() const { return frames_.size() >= asked_.points() ? asked_ : stored_; }

    void cutFrames() {
        stored_ = playing();
        buildTables(source_->data(), kSourceLength, stored_.count, stored_.size, frames_.data());
        storeCut_ = true;
    }

    const double sampleRate_;
    const std::shared_ptr<const std::vector<float>> source_;
    // The count and size as written, and those the store holds, or was taken
    // anew for (then cut at the next block).
    Slicing asked_{16, 1024}, stored_ = asked_;
    bool storeCut_ = false;
    dsp::DeferredRequest storeFit_;  // what the count and size asked miss, asked at the next block
    std::vector<float> frames_;
    double freq_ = 440.0;
    double framePos_ = 0.0;
    bool cubic_ = true;
    double smoothMs_ = 0.0;
    double amp_ = 1.0;
    double phase_ = 0.0;
    double posSmoothed_ = 0.0;
};

}  // namespace kelm::ops
