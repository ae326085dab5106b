// Dynamic resonance suppressor in the short-time Fourier domain: every quarter
// frame the last N samples are Hann-windowed and transformed; each bin's
// smoothed log power is compared with the mean of its neighbourhood (a band of
// "widthOct"), the excess over the threshold becomes a per-bin reduction,
// smoothed across neighbouring bins and over time (attack and release scaled
// by frequency), and the frame is resynthesised by windowed overlap-add. The
// wet and the dry path both lag the input by exactly one frame, N samples.
// Runs in double precision: at N = 16384 a single-precision transform errs by
// about N * 1e-7.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Keeps a circular input buffer and an overlap-add output buffer for each of two channels. process
// reads both, writes the outputs and then stores the new sample; once a full frame is stored it
// calls fire every quarter frame. fire transforms the channels, then suppress turns each spectrum
// into gains, applies them and adds the result to the output buffer. design derives the window,
// poles and bin ranges and must have run before a frame is processed, so parameters it depends on
// mark it as due. The buffer positions and counters are shared, which keeps the channels in step.
class SpectralSuppressorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};
    static constexpr tshost::SelectorParams<3> kSelectorParams{{
        {"mode", {0, 1}}, {"delta", {0, 1}}, {"quality", {0, 1}}}};

    static constexpr int kMinFrame = 1024;
    static constexpr int kMaxFrame = 16384;
    static constexpr double kNatToDb = 4.3429448190325175;  // 10 / ln 10: natural-log power to dB

    // Frame size at a rate: 1024 per 48 kHz octave of rate (four times with quality), 1024 .. 16384.
    static int frameSize(double sampleRate, bool quality) {
        const double r = sampleRate > 0.0 ? sampleRate / 48000.0 : 1.0;
        // Rounds to the nearest octave: 44100 and 48000 Hz give 0 and 1024 samples, 96000 Hz gives
        // 1 and 2048. At 32000 Hz the result is -1 and 512, which is raised to the minimum of
        // 1024.
        const double p = std::floor(std::log2(r) + 0.5);
        const double size = std::ldexp((quality ? 4.0 : 1.0) * 1024.0, static_cast<int>(dsp::clampToRange(p, -30, 30, 0)));
        return static_cast<int>(dsp::truncToInt(size, kMinFrame, kMaxFrame, kMinFrame));
    }

    explicit SpectralSuppressorOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)),
          capacity_(frameSize(sampleRate_, true)),
          fftPlain_(frameSize(sampleRate_, false)),
          fftQuality_(capacity_) {
        // Everything is sized for the larger, quality-on frame, so a later switch of quality needs
        // no allocation.
        const std::size_t frame = static_cast<std::size_t>(capacity_), bins = frame / 2 + 1;
        fftIn_.assign(frame, {});
        fftOut_.assign(frame, {});
        for (Chan& c : chans_) {
            for (auto* v : {&c.ring, &c.overlap, &c.re, &c.im}) v->assign(frame, 0.0);
            for (auto* v : {&c.power, &c.logPower, &c.gainDb}) v->assign(bins, 0.0);
        }
        window_.assign(frame, 0.0);
        for (auto* v : {&attack_, &release_, &targets_}) v->assign(bins, 0.0);
        // One entry longer than the bins: entry k holds the sum of all bins below k, and entry 0
        // stays 0.
        for (auto* v : {&prefixLog_, &prefixTarget_}) v->assign(bins + 1, 0.0);
        for (auto* v : {&wideLo_, &wideHi_, &narrowLo_, &narrowHi_}) v->assign(bins, 0);
        design();
        resetFrameState();
    }

    // Values that are not finite are ignored: they would reach the design or the gains.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "widthOct") == 0) {
            widthOct_ = std::clamp(value, 0.05, 3.0);
            // The design waits until process or latency next runs, so several changes in a row
            // cost one recomputation.
            dirty_ = true;
        } else if (std::strcmp(name, "thresholdDb") == 0) {
            thresholdDb_ = std::clamp(value, 0.0, 36.0);
        } else if (std::strcmp(name, "depth") == 0) {
            depth_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "rangeDb") == 0) {
            rangeDb_ = std::clamp(value, 0.0, 36.0);
        } else if (std::strcmp(name, "attackMs") == 0) {
            attackMs_ = std::clamp(value, 1.0, 200.0);
            dirty_ = true;
        } else if (std::strcmp(name, "releaseMs") == 0) {
            releaseMs_ = std::clamp(value, 5.0, 2000.0);
            dirty_ = true;
        } else if (std::strcmp(name, "loHz") == 0) {
            loHz_ = std::clamp(value, 20.0, 4000.0);
            dirty_ = true;
        } else if (std::strcmp(name, "hiHz") == 0) {
            hiHz_ = std::clamp(value, 1000.0, 22000.0);
            dirty_ = true;
        } else if (std::strcmp(name, "stereoLink") == 0) {
            stereoLink_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "mode") == 0) {
            levelGate_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "floorDb") == 0) {
            floorDb_ = std::clamp(value, -90.0, 0.0);
        } else if (std::strcmp(name, "delta") == 0) {
            delta_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "quality") == 0) {
            const bool quality = dsp::switchOn(value);
            // The ring and overlap contents are laid out for the old frame size, so a real change
            // clears them at once. Repeating the current value leaves the running signal alone.
            if (quality != quality_) {
                quality_ = quality;
                design();
                resetFrameState();
            }
        }
    }

    void reset() {
        resetFrameState();
        // A negative value makes the next block start at the current mix instead of gliding from
        // the old one.
        previousMix_ = -1.0;
    }

    int latency() {
        if (dirty_) design();
        return frame_;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, float* grL, float* grR, int n) {
        if (!outL && !outR && !grL && !grR) return;
        if (dirty_) design();
        const bool stereo = inR || outR || grR;
        const int channels = stereo ? 2 : 1;
        const double m0 = previousMix_ < 0.0 ? mix_ : previousMix_;
        const double mixStep = (mix_ - m0) / std::max(n, 1);
        const float* in[2] = {inL, inR};
        float* out[2] = {outL, outR};
        float* gr[2] = {grL, grR};
        for (int i = 0; i < n; ++i) {
            // The first frame waits for N stored samples. Until then hop_ climbs past hopSize_ but
            // is set back to 0 on reaching N, so it stays inside the still silent overlap buffer.
            if (fill_ >= frame_ && hop_ >= hopSize_) {
                hop_ = 0;
                fire(channels);
            }
            const double m = m0 + (i + 1) * mixStep;
            for (int ch = 0; ch < channels; ++ch) {
                Chan& c = chans_[static_cast<std::size_t>(ch)];
                const double wet = c.overlap[static_cast<std::size_t>(hop_)];
                // ringPos_ is the slot about to be overwritten, which holds the sample from N
                // samples ago. overlap[hop_] belongs to the same moment, so wet and dry can be
                // blended or subtracted without a time offset.
                const double dry = c.ring[static_cast<std::size_t>(ringPos_)];
                const double y = delta_ ? dry - wet : dry + (wet - dry) * m;
                if (out[ch]) out[ch][i] = static_cast<float>(dsp::flushDenormal(y));
                // After a reset the output reaches its full set of four overlapping frames only at
                // 1.75 N samples, so the reported reduction stays 0 for 2 N. Later it holds one
                // value for a whole hop.
                if (gr[ch]) gr[ch][i] = static_cast<float>(warmup_ > 0 ? 0.0 : c.frameReduction * m);
                // Taken after the outputs: in place the op hears what it has just written.
                c.ring[static_cast<std::size_t>(ringPos_)] = in[ch] ? in[ch][i] : 0.0;
            }
            ringPos_ = (ringPos_ + 1) % frame_;
            fill_ = std::min(fill_ + 1, frame_);
            warmup_ = std::max(warmup_ - 1, 0);
            ++hop_;
        }
        previousMix_ = mix_;
        // A non-finite input leaves non-finite smoothed powers and gains: that channel starts over.
        for (Chan& c : chans_)
            if (!c.finite) clearChannel(c);
    }

    // Complex FFT of size N in place on split arrays; the inverse is divided by N.
    void fft(double* re, double* im, bool inverse) {
        const dsp::FftPlan<double>& plan = frame_ == fftQuality_.size() ? fftQuality_ : fftPlain_;
        for (int i = 0; i < frame_; ++i) fftIn_[static_cast<std::size_t>(i)] = {re[i], im[i]};
        if (inverse)
            plan.inverse(fftIn_.data(), fftOut_.data());
        else
            plan.forward(fftIn_.data(), fftOut_.data());
        const double scale = inverse ? 1.0 / frame_ : 1.0;
        for (int i = 0; i < frame_; ++i) {
            re[i] = fftOut_[static_cast<std::size_t>(i)].real() * scale;
            im[i] = fftOut_[static_cast<std::size_t>(i)].imag() * scale;
        }
    }

private:
    // power is the channel's own current spectrum, logPower the smoothed natural log after
    // linking, and gainDb the smoothed reduction, 0 or below. The vectors may be longer than the N
    // in use.
    struct Chan {
        std::vector<double> ring, overlap, re, im;  // N each
        std::vector<double> power, logPower, gainDb;  // N/2 + 1 each
        bool hasPrevious = false;
        bool finite = true;
        double frameReduction = 0.0;
    };

    void design() {
        frame_ = frameSize(sampleRate_, quality_);
        hopSize_ = frame_ / 4;
        const int half = frame_ / 2;
        for (int i = 0; i < frame_; ++i)
            window_[static_cast<std::size_t>(i)] = (1.0 - std::cos(dsp::kTwoPi * i / frame_)) * 0.5;
        // The window is applied before and after the transform, so its squares are what overlap.
        // At the four hop offsets they are 0, 0.25, 1 and 0.25, a sum of 1.5, and the factor 2/3
        // restores unity gain.
        double sum = 0.0;
        for (int j = 0; j < frame_ / hopSize_; ++j) {
            const double w = window_[static_cast<std::size_t>((j * hopSize_) % frame_)];
            sum += w * w;
        }
        overlapNorm_ = 1.0 / sum;
        const double bandwidth = std::exp2(widthOct_ / 2.0);
        const double frameRate = sampleRate_ / hopSize_;
        // A 45 ms time constant counted in frames: at 48 kHz with a hop of 256 there are 187.5
        // frames per second, so it spans 8.44 frames and the pole is 0.888.
        logSmooth_ = std::exp(-1.0 / (frameRate * 45.0 * 0.001));
        const double binHz = sampleRate_ / frame_;
        for (int k = 0; k <= half; ++k) {
            // Times are doubled at 250 Hz, unchanged at 1 kHz and halved at 4 kHz, within the
            // limits. Bin 0 takes the upper limit directly, as its frequency of 0 would divide by
            // zero.
            const double stretch = k == 0 ? 2.5 : std::clamp(std::sqrt(1000.0 / (k * binHz)), 0.35, 2.5);
            attack_[static_cast<std::size_t>(k)] = std::exp(-1.0 / (attackMs_ * frameRate * stretch * 0.001));
            release_[static_cast<std::size_t>(k)] = std::exp(-1.0 / (releaseMs_ * frameRate * stretch * 0.001));
        }
        lowestBin_ = std::max(1, static_cast<int>(dsp::floorToInt(loHz_ / binHz, 0, half, 0)));
        // loHz may be set above hiHz; the range then shrinks to the single bin lowestBin_ instead
        // of turning empty. Bin 0 is excluded in either case.
        highestBin_ = std::max(lowestBin_, static_cast<int>(dsp::clampToRange(std::ceil(hiHz_ / binHz), 0, half, half)));
        // A full-scale sine centred on a bin has a Hann-windowed magnitude of N / 4, so its power
        // is N^2 / 16 and this offset makes it read 0 dB. At N = 1024 the offset is -48.2 dB.
        levelOffsetDb_ = 10.0 * std::log10(16.0 / (double(frame_) * frame_));
        for (int k = 0; k <= half; ++k) {
            // Half the width lies on each side in octaves: 0.5 octave gives a factor of 1.189, so
            // bin 100 is compared with bins 84 .. 119.
            int lo = std::max(0, static_cast<int>(dsp::floorToInt(k / bandwidth + 0.5, 0, half, 0)));
            int hi = std::min(half, static_cast<int>(dsp::floorToInt(k * bandwidth + 0.5, 0, half, half)));
            widen(lo, hi, half);
            wideLo_[static_cast<std::size_t>(k)] = lo;
            wideHi_[static_cast<std::size_t>(k)] = hi;
            lo = hi = k;
            widen(lo, hi, half);
            narrowLo_[static_cast<std::size_t>(k)] = lo;
            narrowHi_[static_cast<std::size_t>(k)] = hi;
        }
        dirty_ = false;
    }

    // A neighbourhood narrower than three bins grows to three, shifted back inside 0 .. half.
    static void widen(int& lo, int& hi, int half) {
        const int d = hi - lo;
        if (d >= 2) return;
        // d is one less than the number of bins. Bin 0 alone becomes -1 .. 1 and then 0 .. 2; with
        // half = 512, bin 512 becomes 511 .. 513 and then 510 .. 512.
        lo -= (3 - d) / 2;
        hi += (2 - d) / 2;
        if (lo < 0) {
            hi -= lo;
            lo = 0;
        }
        if (hi > half) {
            lo = std::max(0, lo - (hi - half));
            hi = half;
        }
    }

    void resetFrameState() {
        for (Chan& c : chans_) clearChannel(c);
        ringPos_ = hop_ = fill_ = 0;
        // Depends on frame_, so after a change of frame size design has to run first.
        warmup_ = 2 * frame_;
    }

    void clearChannel(Chan& c) {
        for (auto* v : {&c.ring, &c.overlap, &c.re, &c.im, &c.power, &c.logPower, &c.gainDb})
            std::fill(v->begin(), v->end(), 0.0);
        c.hasPrevious = false;
        c.finite = true;
        c.frameReduction = 0.0;
    }

    void fire(int channels) {
        const int half = frame_ / 2;
        // Both power spectra are finished before suppress runs, because linking reads the power of
        // the other channel.
        for (int ch = 0; ch < channels; ++ch) {
            Chan& c = chans_[static_cast<std::size_t>(ch)];
            for (int i = 0; i < frame_; ++i) {
                c.re[static_cast<std::size_t>(i)] =
                    c.ring[static_cast<std::size_t>((ringPos_ + i) % frame_)] * window_[static_cast<std::size_t>(i)];
                c.im[static_cast<std::size_t>(i)] = 0.0;
            }
            fft(c.re.data(), c.im.data(), false);
            for (int k = 0; k <= half; ++k) {
                const std::size_t b = static_cast<std::size_t>(k);
                c.power[b] = c.re[b] * c.re[b] + c.im[b] * c.im[b];
            }
        }
        const double link = channels == 2 ? stereoLink_ : 0.0;
        for (int ch = 0; ch < channels; ++ch)
            suppress(chans_[static_cast<std::size_t>(ch)], chans_[static_cast<std::size_t>(1 - ch)], link, half);
    }

    void suppress(Chan& c, const Chan& other, double link, int half) {
        // Smoothed log power, optionally blended toward the two channels' mean.
        for (int k = 0; k <= half; ++k) {
            const std::size_t b = static_cast<std::size_t>(k);
            double p = c.power[b];
            // With powers 4 and 2, a link of 1 gives both channels 3, and a link of 0.5 gives 3.5
            // and 2.5.
            if (link > 0.0) p += ((other.power[b] + p) * 0.5 - p) * link;
            // The small addend keeps the logarithm finite in silence. The first frame after a
            // clear is taken as it is, since smoothing from the stored zeros would start from a
            // false level.
            double l = std::log(p + 1e-20);
            if (c.hasPrevious) l += (c.logPower[b] - l) * logSmooth_;
            c.logPower[b] = l;
            prefixLog_[b + 1] = prefixLog_[b] + l;
        }
        c.hasPrevious = true;

        // Reduction targets from the excess over the wide neighbourhood's mean.
        for (int k = 0; k <= half; ++k) {
            const std::size_t b = static_cast<std::size_t>(k);
            double target = 0.0;
            if (k >= lowestBin_ && k <= highestBin_) {
                const int lo = wideLo_[b], hi = wideHi_[b];
                // The difference of two prefix sums gives the mean at the same cost for any width.
                // The bin itself counts in its own mean.
                const double mean = (prefixLog_[static_cast<std::size_t>(hi + 1)] - prefixLog_[static_cast<std::size_t>(lo)]) /
                                    (hi - lo + 1);
                const double excess = (c.logPower[b] - mean) * kNatToDb - thresholdDb_;
                if (excess > 0.0) {
                    // At the default settings a bin 15 dB above its mean has an excess of 6 dB and
                    // gets -4.2 dB; an excess of 20 dB asks for -14 dB and is held at -12 dB.
                    target = std::max(-rangeDb_, -depth_ * excess);
                    if (levelGate_) {
                        // The gate fades the reduction in over the 12 dB above floorDb_: with a
                        // floor of -50, a bin at -50 dB gets none, one at -44 dB half and one at
                        // -38 dB all of it.
                        const double t =
                            std::clamp((c.logPower[b] * kNatToDb + levelOffsetDb_ - floorDb_) / 12.0, 0.0, 1.0);
                        target *= t * t * (3.0 - 2.0 * t);
                    }
                }
            }
            targets_[b] = target;
            prefixTarget_[b + 1] = prefixTarget_[b] + target;
        }

        // Gains: targets averaged over the narrow neighbourhood, then attack/release in time.
        double sumPower = 0.0, sumGained = 0.0;
        for (int k = 0; k <= half; ++k) {
            const std::size_t b = static_cast<std::size_t>(k);
            const int lo = narrowLo_[b], hi = narrowHi_[b];
            // A lone target of -6 dB becomes -2 dB on its bin and on each neighbour, so a bin just
            // outside the lowest and highest bins can be reduced too.
            const double target =
                (prefixTarget_[static_cast<std::size_t>(hi + 1)] - prefixTarget_[static_cast<std::size_t>(lo)]) / (hi - lo + 1);
            // A target below the present gain means more reduction is due, so the attack pole
            // applies; otherwise the gain recovers with the release pole.
            const double pole = c.gainDb[b] > target ? attack_[b] : release_[b];
            c.gainDb[b] = (c.gainDb[b] - target) * pole + target;
            const double g = c.gainDb[b] == 0.0 ? 1.0 : dsp::dbToGain(c.gainDb[b]);
            c.re[b] *= g;
            c.im[b] *= g;
            // The upper half has to be the conjugate mirror of the lower one for the inverse
            // transform to be real. Bins 0 and N / 2 have no partner.
            if (k > 0 && k < half) {
                c.re[static_cast<std::size_t>(frame_ - k)] = c.re[b];
                c.im[static_cast<std::size_t>(frame_ - k)] = -c.im[b];
            }
            sumPower += c.power[b];
            sumGained += c.power[b] * g * g;
        }
        // The root of the kept share of power is the frame's overall gain: keeping a quarter of
        // the power gives 0.5 - 1 = -0.5.
        c.frameReduction = sumPower > 1e-30 ? std::clamp(std::sqrt(sumGained / sumPower) - 1.0, -1.0, 0.0) : 0.0;
        // A NaN gain would survive the smoothing in every later frame, so the flag tells process
        // to clear the channel at the end of the block.
        c.finite = std::isfinite(sumPower) && std::isfinite(sumGained);

        // Resynthesis: shift the overlap-add buffer by one hop and add the windowed frame.
        fft(c.re.data(), c.im.data(), true);
        // The first quarter has already been output, so the rest moves down and the freed end is
        // zeroed. Once this frame is added, the new first quarter has all its contributions and is
        // ready to be read.
        std::copy(c.overlap.begin() + hopSize_, c.overlap.begin() + frame_, c.overlap.begin());
        std::fill(c.overlap.begin() + (frame_ - hopSize_), c.overlap.begin() + frame_, 0.0);
        for (int i = 0; i < frame_; ++i) {
            const std::size_t s = static_cast<std::size_t>(i);
            c.overlap[s] += c.re[s] * window_[s] * overlapNorm_;
        }
    }

    const double sampleRate_;
    // Has to stay above the plans, because fftQuality_ is built from it and members are
    // initialised in declaration order.
    const int capacity_;  // the quality-on frame size every buffer is sized for
    // Plans for the two frame sizes "quality" selects, made here, off the audio thread.
    const dsp::FftPlan<double> fftPlain_, fftQuality_;
    std::vector<std::complex<double>> fftIn_, fftOut_;
    // parameters
    double widthOct_ = 0.5, thresholdDb_ = 9.0, depth_ = 0.7, rangeDb_ = 12.0;
    double attackMs_ = 20.0, releaseMs_ = 120.0, loHz_ = 120.0, hiHz_ = 18000.0;
    double mix_ = 1.0, stereoLink_ = 1.0, floorDb_ = -50.0;
    bool delta_ = false, quality_ = false, levelGate_ = false;
    // design
    bool dirty_ = true;
    int frame_ = kMinFrame, hopSize_ = kMinFrame / 4;
    int lowestBin_ = 1, highestBin_ = 1;
    double overlapNorm_ = 1.0, logSmooth_ = 0.0, levelOffsetDb_ = 0.0;
    std::vector<double> window_, attack_, release_;
    std::vector<int> wideLo_, wideHi_, narrowLo_, narrowHi_;
    // shared work buffers
    std::vector<double> targets_, prefixLog_, prefixTarget_;
    // state
    Chan chans_[2];
    int ringPos_ = 0, hop_ = 0, fill_ = 0, warmup_ = 0;
    double previousMix_ = -1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_spectralSuppressor(Registry& r) {
    registerOp<kelm::ops::SpectralSuppressorOp_Rt>(r, "spectralSuppressor");
}
}  // namespace tshost
