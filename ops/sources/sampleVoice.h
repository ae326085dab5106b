/*
 * Plays short precomputed waveforms as notes. A rising edge on the trigger input, or a call to
 * trigger(), runs startNote(), which picks the region, sets the velocity gain and rewinds the
 * position. While a note plays, process() takes one interpolated value per sample through read()
 * and advances the position by a step derived from frequency, root key and output rate. The
 * waveform tables are read-only and common to the instances, while the position, the alternation
 * and the random state belong to one voice.
 */
#pragma once
// Triggered player over four built-in 0.1 s regions (vowel A, vowel EH, a
// bell, an FM tone; 440 Hz content, 44 periods, so each loops seamlessly):
// two velocity layers of two regions each, alternating or chosen at random,
// replayed at "freq" relative to "rootKey", looped or once.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <variant>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "ops/common/shared_results.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SampleVoiceOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<3> kInputs{"trigger", "velocity", "freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<4> kSelectorParams{{{"loopMode", {0, 1}},
                                                                {"rrMode", {0, 1}},
                                                                {"rootKey", tshost::WholeNumbers{0, 127}},
                                                                dsp::kPositiveSeedSelector}};

    static constexpr int kRegionLength = 4800;
    static constexpr double kRegionRate = 48000.0;
    static constexpr double kRootHz = 440.0;
    using Region = std::array<double, kRegionLength>;
    using Regions = std::array<Region, 4>;

    // Three formants: F1, B1, F2, B2, F3, B3 in Hz.
    struct KlattVowel {
        double f1, b1, f2, b2, f3, b3;
    };
    static constexpr KlattVowel KLATT_VOWEL_A{700, 130, 1220, 70, 2600, 160};
    static constexpr KlattVowel KLATT_VOWEL_EH{530, 60, 1680, 90, 2500, 200};

    explicit SampleVoiceOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)), regions_(sharedRegions()) {}

    // The four regions: vowel A, vowel EH, the bell and the FM tone.
    static void buildRegions(Regions& regions) {
        buildKlattVowelRegion(regions, 0, KLATT_VOWEL_A);
        buildKlattVowelRegion(regions, 1, KLATT_VOWEL_EH);
        buildRissetBellRegion(regions, 2);
        for (int j = 0; j < kRegionLength; ++j) {
            const double w = dsp::kTwoPi * kRootHz * j / kRegionRate;
            regions[3][j] = std::sin(w + 5.0 * std::sin(w));
        }
        scaleToPeak(regions[3]);
    }

    // Amplitude of harmonic k (440k Hz) of a vowel: 1/k times the three formant responses.
    static double vowelHarmonic(const KlattVowel& v, int k) {
        const double f = kRootHz * k;
        // Second-order resonance with a gain near 1 far below F, F / B at f = F, and a fall of
        // about 1 / x^2 far above. The first formant of vowel A gives 700 / 130, about 5.4, at its
        // centre.
        const auto response = [f](double F, double B) {
            const double x = f / F;
            return 1.0 / std::sqrt((1.0 - x * x) * (1.0 - x * x) + (B * f / (F * F)) * (B * f / (F * F)));
        };
        return response(v.f1, v.b1) * response(v.f2, v.b2) * response(v.f3, v.b3) / k;
    }

    static void buildKlattVowelRegion(Regions& regions, int index, const KlattVowel& vowel) {
        Region& region = regions[index];
        region.fill(0.0);
        // Harmonic 54 lies at 23760 Hz, the last below the 24000 Hz Nyquist limit of the region
        // rate; harmonic 55 at 24200 Hz would fold back.
        for (int k = 1; k <= 54; ++k) {
            const double a = vowelHarmonic(vowel, k);
            for (int j = 0; j < kRegionLength; ++j) region[j] += a * std::sin(dsp::kTwoPi * kRootHz * k * j / kRegionRate);
        }
        scaleToPeak(region);
    }

    static void buildRissetBellRegion(Regions& regions, int index) {
        struct Partial {
            double ratio, amp, tau;
        };
        static constexpr Partial partials[] = {{0.56, 1, 1},      {0.56, 0.67, 0.9}, {0.92, 1, 0.65},  {0.92, 1.8, 0.55},
                                               {1.19, 2.67, 0.325}, {1.7, 1.67, 0.35}, {2, 1.46, 0.25},  {2.74, 1.33, 0.2},
                                               {3, 1.33, 0.15},   {3.76, 1, 0.1},    {4.07, 1.33, 0.075}};
        Region& region = regions[index];
        for (int j = 0; j < kRegionLength; ++j) {
            const double t = j / kRegionRate;
            double sum = 0.0;
            for (const Partial& p : partials) sum += p.amp * std::exp(-t / p.tau) * std::sin(dsp::kTwoPi * kRootHz * p.ratio * t);
            region[j] = sum;
        }
        scaleToPeak(region);
    }

    // Non-finite values and unknown names are ignored.
    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0) {
            freq_ = std::clamp(value, 1.0, 20000.0);
        } else if (std::strcmp(name, "rootKey") == 0) {
            rootKey_ = static_cast<int>(dsp::floorToInt(std::clamp(value, 0.0, 127.0) + 0.5, 0, 127, 69));
        } else if (std::strcmp(name, "loopMode") == 0) {
            loop_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "velSplit") == 0) {
            velSplit_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "rrMode") == 0) {
            randomRobin_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "seed") == 0) {
            seed_ = static_cast<int>(dsp::floorToInt(value, 1, 2147483647, 1));
            // Writing the seed restarts the random sequence at once, without touching a note that
            // is sounding.
            rngState_ = static_cast<uint32_t>(seed_);
        } else if (std::strcmp(name, "level") == 0) {
            level_ = std::clamp(value, 0.0, 2.0);
        }
    }

    // Returns the note state to its start and leaves the parameters alone. Restarting the
    // generator from the seed and the toggle from 0 makes the same notes pick the same regions
    // again.
    void reset() {
        rngState_ = static_cast<uint32_t>(seed_);
        playing_ = false;
        position_ = 0.0;
        region_ = 0;
        toggle_ = 0;
        velocityGain_ = 1.0;
        previousTrigger_ = 0.0;
    }

    // A note start at full velocity: the upper layer, by design.
    void trigger() {
        startNote(1.0);
        // With the edge memory cleared, a trigger input that is positive at the next processed
        // sample starts the note again.
        previousTrigger_ = 0.0;
    }

    void process(const float* trigger, const float* velocity, const float* freqMod, float* out, int n) {
        if (!out) return;
        const double rootHz = kRootHz * std::exp2((rootKey_ - 69) / 12.0);
        // Region samples to advance per output sample and per Hz of "freq". At a 48000 Hz output
        // rate and root key 69, 440 Hz gives a step of 1 and 880 Hz a step of 2; root key 81
        // halves both.
        const double regionStepPerHz = kRegionRate / sampleRate_ / rootHz;
        const double fixedStep = freq_ * regionStepPerHz;
        const double gainNow = level_ * velocityGain_;
        double gain = gainNow;
        for (int i = 0; i < n; ++i) {
            if (trigger) {
                double t = trigger[i];
                if (!std::isfinite(t)) t = 0.0;
                // Only a move from zero or below to above zero starts a note, so a held trigger
                // does not repeat it. A non-finite sample counts as 0 and therefore re-arms the
                // edge.
                if (previousTrigger_ <= 0.0 && t > 0.0) {
                    double v = velocity ? velocity[i] : 1.0;
                    if (!std::isfinite(v)) v = 1.0;
                    startNote(std::clamp(v, 0.0, 1.0));
                    gain = level_ * velocityGain_;
                }
                previousTrigger_ = t;
            } else {
                previousTrigger_ = 0.0;
            }
            if (!playing_) {
                out[i] = 0.0f;
                continue;
            }
            // Reading before the advance makes the sample with the trigger edge play position 0.
            const double value = read();
            double step = fixedStep;
            if (freqMod) {
                double f = freq_ + (std::isfinite(freqMod[i]) ? freqMod[i] : 0.0);
                if (!std::isfinite(f)) f = freq_;
                step = std::clamp(f, 0.0, 20000.0) * regionStepPerHz;
            }
            position_ += step;
            if (position_ >= kRegionLength) {
                if (loop_) {
                    // fmod handles a step longer than the region: with a rate of 8000 Hz, root key
                    // 0 and 20000 Hz the step is about 14677 samples, more than three regions.
                    position_ = std::fmod(position_, kRegionLength);
                } else {
                    // The value read above is still written; silence begins with the next sample
                    // and lasts until startNote().
                    playing_ = false;
                    position_ = kRegionLength;
                }
            }
            out[i] = static_cast<float>(value * gain);
        }
    }

    int currentRegion() const { return region_; }

private:
    // The regions do not depend on the rate: made once and shared by every instance.
    static std::shared_ptr<const Regions> sharedRegions() {
        static dsp::SharedResults<std::monostate, Regions> regions;
        return regions.obtain({}, buildRegions);
    }

    static void scaleToPeak(Region& region) {
        double peak = 0.0;
        for (double v : region) peak = std::max(peak, std::fabs(v));
        // A silent region keeps its zeros instead of being divided by a zero peak.
        if (peak > 1e-12)
            for (double& v : region) v *= 0.85 / peak;
    }

    void startNote(double v) {
        int b;
        if (randomRobin_) {
            // Unsigned overflow wraps modulo 2^32 and the sequence relies on it. The threshold 0.5
            // tests the top bit: seed 1 steps to 1015568748, about 0.24, and picks b = 0.
            rngState_ = rngState_ * 1664525u + 1013904223u;
            b = rngState_ * (1.0 / 4294967296.0) >= 0.5 ? 1 : 0;
        } else {
            // One toggle serves both layers: a soft note taking region 0 leaves region 3, not 2,
            // to a hard note that follows.
            b = toggle_;
            toggle_ ^= 1;
        }
        // Regions 0 and 1 form the lower layer, 2 and 3 the upper; a velocity equal to the split
        // goes up.
        region_ = v >= velSplit_ ? b + 2 : b;
        velocityGain_ = v * v;
        position_ = 0.0;
        playing_ = true;
    }

    double read() const {
        const Region& region = (*regions_)[region_];
        double position = position_;
        if (loop_) {
            while (position < 0.0) position += kRegionLength;
            while (position >= kRegionLength) position -= kRegionLength;
        } else if (position < 0.0 || position >= kRegionLength) {
            return 0.0;
        }
        const int i = static_cast<int>(dsp::floorToInt(position, 0, kRegionLength - 1, 0));
        // At the last sample a looping region blends towards its first one, so 4799.25 mixes three
        // quarters of sample 4799 with a quarter of sample 0. Played once, it holds the last
        // value, and the index stays in range.
        const int next = i + 1 < kRegionLength ? i + 1 : (loop_ ? 0 : i);
        return region[i] + (region[next] - region[i]) * (position - i);
    }

    const double sampleRate_;
    double freq_ = 440.0;
    int rootKey_ = 69;
    bool loop_ = true;
    double velSplit_ = 0.5;
    bool randomRobin_ = false;
    int seed_ = 1;
    double level_ = 0.8;
    uint32_t rngState_ = 1;
    int toggle_ = 0;
    bool playing_ = false;
    double position_ = 0.0;
    int region_ = 0;
    double velocityGain_ = 1.0;
    double previousTrigger_ = 0.0;
    const std::shared_ptr<const Regions> regions_;
};

}  // namespace kelm::ops
