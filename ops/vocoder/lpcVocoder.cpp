// Linear-prediction vocoder: frame by frame an all-pole model (order up to 64)
// of the normalised modulator gives its spectral envelope and residual level;
// sample by sample an excitation from the carrier, noise, or a per-band mix
// of the two (band voicing strengths) drives the all-pole filter, followed by
// a formant postfilter, tilt correction, de-emphasis, an optional consonant
// path and a soft clip, blended linearly with the dry modulator. With
// "smoothMs" the filter glides from the previous model to the new one from
// the analysis sample on (reflection coefficients interpolated every 5 ms).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "ops/common/helpers.h"
#include "ops/common/levinson.h"
#include "ops/vocoder/band_voicing.h"
#include "ops/vocoder/vocoder_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Drives an all-pole filter, fitted to the modulator, with an excitation made from the carrier and
// noise. process collects normalised, pre-emphasised samples in ring_; each full frame calls
// computeCoefs, which sets a_, the postfilter and gain_, and synthesise uses that model until the
// next frame. With smoothing on, rebuildAt replaces the model in steps between frames. valid_
// guards the path: the wet signal is zero until a frame with enough energy has been analysed. Both
// channels share one model but keep separate filter histories.
class LpcVocoderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<2> kInputs{"in", "carrier"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kMaxOrder = 64, kMaxFrame = 4800, kMinFrame = 64;
    // These sets mirror the limits in setParam and must change with them.
    static constexpr tshost::SelectorParams<6> kSelectorParams{{
        {"voiceMode", {0, 1, 2}}, {"consonantMode", {0, 1, 2, 3}}, {"perBand", {0, 1}}, {"pinkFilter", {0, 1}},
        {"stereoMode", {0, 1}}, {"order", tshost::WholeNumbers{1, kMaxOrder}}}};
    // Weights applied per coefficient index: the expansion draws the poles towards the origin, and
    // the two postfilter factors shape its numerator and denominator.
    static constexpr double kBandwidthExpansion = 0.98, kPostNum = 0.5, kPostDen = 0.8;
    static constexpr double kNoiseLevel = 7.76, kExcitationScale = 0.11;

    // No design here; redesign_ starts true, so the first block computes the coefficients.
    explicit LpcVocoderOp_Rt(double sampleRate) : fs_(dsp::validRate(sampleRate)) { reset(); }

    void setParam(const char* name, double value) {
        if (!name) return;
        const std::string_view n(name);
        auto number = [&](double& dst, double lo, double hi) {
            if (std::isnan(value)) return false;
            dst = std::clamp(value, lo, hi);
            return true;
        };
        if (n == "order") {
            const int order = std::isfinite(value) ? static_cast<int>(dsp::roundToInt(value, 1, kMaxOrder, 1)) : 1;
            // A changed order makes the coefficients and histories meaningless, so the model is
            // dropped and the wet signal is silent until the next analysis. Setting the same order
            // again leaves the sound alone.
            if (order != order_) {
                order_ = order;
                clearModel();
            }
        } else if (n == "frameMs") { if (number(frameMs_, 5, 50)) redesign_ = true; }
        else if (n == "formantWarp") number(formantWarp_, -12, 12);
        else if (n == "voiceMode") voiceMode_ = vocoder::roundedParam(value, 0, 2);
        else if (n == "unvoicedSense") number(unvoicedSense_, 0, 1);
        else if (n == "consonantMode") consonantMode_ = vocoder::roundedParam(value, 0, 3);
        else if (n == "consonantFreq") { if (number(consonantFreq_, 2000, 12000)) redesign_ = true; }
        else if (n == "consonantGain") number(consonantGain_, 0, 2);
        else if (n == "preEmphasis") number(preEmphasis_, 0, 0.98);
        else if (n == "noiseMix") number(noiseMix_, 0, 1);
        else if (n == "perBand") perBand_ = dsp::switchOn(value);
        else if (n == "smoothMs") { if (number(smoothMs_, 0, 40)) redesign_ = true; }
        else if (n == "noiseColor") { if (number(noiseColor_, 500, 20000)) redesign_ = true; }
        else if (n == "pinkFilter") pinkFilter_ = dsp::switchOn(value);
        else if (n == "stereoMode") stereoMode_ = dsp::switchOn(value);
        else if (n == "mix") number(mix_, 0, 1);
    }

    // Parameters and design coefficients survive. startReflection_ and startGain_ need no
    // clearing, because with valid_ false the next analysis seeds them before a glide reads them.
    void reset() {
        ring_.fill(0.0f);
        framePos_ = frameCount_ = 0;
        clearModel();
        interpStepCounter_ = interpPos_ = 0;
        latestReflection_.fill(0.0);
        normaliser_.reset();
        detector_.reset();
        unvoicedSmooth_ = carrierLevel_ = 0.0;
        carrierLevelCh_.fill(0.0);
        noise_.reset();
        preEmphasisMemory_ = 0.0;
        consonant1_ = consonant2_ = 0.0;
        for (auto& s : carrierSplit_) s.fill(0.0);
        noiseSplit_.fill(0.0);
        voicing_.reset();
        mixRamp_.reset();
    }

    void process(const float* inL, const float* inR, const float* carL, const float* carR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        if (redesign_) design();
        const vocoder::BlockPorts ports(inL, inR, carL, carR, outL, outR);
        const bool separateCarrier = ports.separateCarrier;
        const bool stereoWet = stereoMode_ && outL && outR;
        mixRamp_.start(mix_, n);
        const vocoder::UnvoicedDetector::Coeffs dc{a4k_, a5_, a800_, a10_};
        for (int i = 0; i < n; ++i) {
            const double mix = mixRamp_.next();
            const auto [mL, mR, H, cL, cR] = ports.at(i);

            const double K = normaliser_.step(H, a300_);
            // First-order pre-emphasis against the previous normalised sample; synthesise undoes
            // it with the matching recursion.
            ring_[static_cast<std::size_t>(framePos_)] = static_cast<float>(K - preEmphasis_ * preEmphasisMemory_);
            preEmphasisMemory_ = K;
            framePos_ = (framePos_ + 1) % frameLength_;
            // Frames do not overlap. The whole analysis falls on this one sample, and its result
            // already applies to the same sample's output.
            if (++frameCount_ >= frameLength_) {
                frameCount_ = 0;
                computeCoefs();
            }
            // The glide advances in 5 ms steps. At 48 kHz with smoothMs 40, interpLength_ is 1920
            // and each 240-sample step adds 0.125. A smoothMs below 5 reaches the new model after
            // a single step.
            if (smoothMs_ > 0.0 && valid_ && ++interpStepCounter_ >= interpStep_) {
                interpStepCounter_ = 0;
                interpPos_ += interpStep_;
                rebuildAt(interpPos_ >= interpLength_ ? 1.0 : static_cast<double>(interpPos_) / interpLength_);
            }
            detector_.step(K, dc);
            voicing_.step(K);

            const double U = voiceMode_ == 2 ? 1.0 : (detector_.unvoiced(unvoicedSense_) ? 1.0 : 0.0);
            // Rises within about 5 ms so that consonant onsets are caught, and falls over 60 ms to
            // avoid an abrupt return to the carrier.
            const double c = U > unvoicedSmooth_ ? a5_ : a60_;
            unvoicedSmooth_ = c * unvoicedSmooth_ + (1.0 - c) * U;
            // The fixed modes override the detector here, while unvoicedSmooth_ keeps running
            // because the consonant path uses it in mode 1 as well.
            const double u = voiceMode_ == 1 ? 0.0 : voiceMode_ == 2 ? 1.0 : unvoicedSmooth_;

            carrierLevel_ = a100_ * carrierLevel_ + (1.0 - a100_) * (separateCarrier ? 0.5 * (std::fabs(cL) + std::fabs(cR)) : std::fabs(cL));
            // Per-channel levels let the noise follow each side of a stereo carrier. Both are
            // tracked in mono mode too, so switching modes finds them settled.
            carrierLevelCh_[0] = a100_ * carrierLevelCh_[0] + (1.0 - a100_) * std::fabs(cL);
            carrierLevelCh_[1] = a100_ * carrierLevelCh_[1] + (1.0 - a100_) * std::fabs(cR);

            const double nz = noise_.next(pinkFilter_, colourCoeff_);
            // Modes 1 and 3 put noise into the excitation; modes 2 and 3 add the high-passed
            // modulator further down.
            const bool consonantNoise = consonantMode_ == 1 || consonantMode_ == 3;
            // Share of noise in the excitation. noiseMix is a lower limit: with noiseMix 0.2 and u
            // 0.7 the share is 0.7, and it falls back to 0.2 once u decays.
            const double na = voiceMode_ == 2 ? 1.0 : consonantNoise ? std::max(u, noiseMix_) : noiseMix_;

            const double cM = separateCarrier ? 0.5 * (cL + cR) : cL;
            const std::array<double, 2> carrier = stereoMode_ ? std::array<double, 2>{cL, cR} : std::array<double, 2>{cM, cM};
            const std::array<double, 2> level = stereoMode_ ? carrierLevelCh_ : std::array<double, 2>{carrierLevel_, carrierLevel_};

            const auto noiseBands = split(noiseSplit_, nz);
            // Two one-pole low-passes in a row; subtracting the second from H leaves the high
            // frequencies. The input is H itself, not the normalised K.
            consonant1_ = consonantCoeff_ * consonant1_ + (1.0 - consonantCoeff_) * H;
            consonant2_ = consonantCoeff_ * consonant2_ + (1.0 - consonantCoeff_) * consonant1_;
            const bool consonantOn = (consonantMode_ == 2 || consonantMode_ == 3) && voiceMode_ != 2;
            const double cons = consonantOn ? (H - consonant2_) * unvoicedSmooth_ * consonantGain_ : 0.0;

            std::array<double, 2> wet{0.0, 0.0};
            for (int ch = 0; ch < 2; ++ch) {
                // The split runs before the stereo check so that the right channel's split states
                // stay current while its synthesis is skipped.
                const auto bands = split(carrierSplit_[static_cast<std::size_t>(ch)], carrier[static_cast<std::size_t>(ch)]);
                if (ch == 1 && !stereoWet) continue;
                double excitation;
                if (perBand_) {
                    const bool noiseBandsOn = voiceMode_ == 2 || consonantNoise;
                    excitation = 0.0;
                    for (int b = 0; b < 4; ++b) {
                        double v = voiceMode_ == 1 ? 1.0 : voiceMode_ == 2 ? 0.0 : voicing_.strengths()[static_cast<std::size_t>(b)];
                        // noiseMix caps the carrier share of each band. With noise bands on, a
                        // strength of 0.9 and noiseMix 0.3 give 0.7 carrier and 0.3 noise.
                        v = std::min(v, 1.0 - noiseMix_);
                        const double nb = noiseBandsOn ? 1.0 - v : 0.0;
                        excitation += v * bands[static_cast<std::size_t>(b)] + nb * noiseBands[static_cast<std::size_t>(b)] * kNoiseLevel * level[static_cast<std::size_t>(ch)];
                    }
                } else {
                    excitation = carrier[static_cast<std::size_t>(ch)] * (1.0 - na) + nz * kNoiseLevel * level[static_cast<std::size_t>(ch)] * na;
                }
                // Without a valid model the filter is not run and its histories stay as they are.
                if (valid_) wet[static_cast<std::size_t>(ch)] = synthesise(synth_[static_cast<std::size_t>(ch)], excitation, cons);
            }
            if (!stereoWet) wet[1] = wet[0];
            const double dryL = stereoMode_ ? mL : H, dryR = stereoMode_ ? mR : H;
            ports.write(i, dryL, dryR, wet[0], wet[1], mix);
        }
        endOfBlock();
    }

    // Coefficients from the parameters; filter states are kept.
    void design() {
        // The limits protect ring_ and warped_, which hold kMaxFrame samples. 50 ms reaches 4800
        // at 96 kHz; above that rate long frames become shorter in time.
        const int frame = static_cast<int>(dsp::truncToInt(frameMs_ * fs_ * 0.001 + 0.5, kMinFrame, kMaxFrame, kMinFrame));
        // Position and count restart together, so framePos_ stays inside the new length and the
        // next analysis waits for a full frame of new samples.
        if (frame != frameLength_) {
            frameLength_ = frame;
            framePos_ = frameCount_ = 0;
        }
        interpStep_ = std::max(1, static_cast<int>(dsp::truncToInt(0.005 * fs_ + 0.5, 1, dsp::kIntMax, 1)));
        interpLength_ = std::max(1, static_cast<int>(dsp::truncToInt(smoothMs_ * fs_ * 0.001 + 0.5, 1, dsp::kIntMax, 1)));
        colourCoeff_ = vocoder::cutoffCoeff(std::min(noiseColor_, 0.45 * fs_), fs_);
        consonantCoeff_ = vocoder::cutoffCoeff(std::min(consonantFreq_, 0.45 * fs_), fs_);
        a1000_ = vocoder::cutoffCoeff(1000, fs_);
        a2000_ = vocoder::cutoffCoeff(2000, fs_);
        a4000_ = vocoder::cutoffCoeff(4000, fs_);
        voicing_.design(fs_);
        a800_ = vocoder::cutoffCoeff(800, fs_);
        a4k_ = a4000_;
        a10_ = vocoder::timeCoeff(0.01, fs_);
        a5_ = vocoder::timeCoeff(0.005, fs_);
        a60_ = vocoder::timeCoeff(0.06, fs_);
        a300_ = vocoder::timeCoeff(0.3, fs_);
        a100_ = vocoder::timeCoeff(0.1, fs_);
        redesign_ = false;
    }

    const vocoder::BandVoicingAnalyser& voicing() const { return voicing_; }

private:
    struct Synthesis {
        // Only the first order_ entries are in use. An order change clears them all, so no old
        // samples reappear when the order grows.
        std::array<double, kMaxOrder> y{}, postIn{}, postOut{};  // newest first
        double tilt = 0.0, deEmphasis = 0.0;
        void clear() { *this = Synthesis{}; }
    };

    // Complementary one-pole splits at 1, 2 and 4 kHz: four bands that add up to x.
    std::array<double, 4> split(std::array<double, 3>& s, double x) const {
        s[0] = a1000_ * s[0] + (1.0 - a1000_) * x;
        s[1] = a2000_ * s[1] + (1.0 - a2000_) * x;
        s[2] = a4000_ * s[2] + (1.0 - a4000_) * x;
        // The terms cancel in pairs, so the sum is x for any coefficients. With all strengths at 1
        // and no noise, the per-band excitation therefore equals the plain carrier.
        return {s[0], s[1] - s[0], s[2] - s[1], x - s[2]};
    }

    static void push(std::array<double, kMaxOrder>& h, double v, int order) {
        // Runs from the oldest entry down; the other direction would copy h[0] through the whole
        // history.
        for (int k = order - 1; k > 0; --k) h[static_cast<std::size_t>(k)] = h[static_cast<std::size_t>(k - 1)];
        h[0] = v;
    }

    double synthesise(Synthesis& s, double excitation, double cons) {
        const int p = order_;
        // The recursion follows A(z) = 1 + sum of a_[k] z^-k, so past outputs are subtracted.
        // s.y[k - 1] is the output k samples ago.
        double y = excitation * gain_ * kExcitationScale;
        for (int k = 1; k <= p; ++k) y -= a_[k] * s.y[static_cast<std::size_t>(k - 1)];
        // A recursive filter would feed a NaN or infinity back forever, so its history is dropped
        // and it starts again from zero.
        if (!std::isfinite(y)) {
            s.y.fill(0.0);
            y = 0.0;
        }
        // Postfilter as a zero section over past inputs followed by a pole section over past
        // outputs, both weighted copies of the model.
        double q = y;
        for (int k = 1; k <= p; ++k) q += postNum_[k] * s.postIn[static_cast<std::size_t>(k - 1)];
        double r = q;
        for (int k = 1; k <= p; ++k) r -= postDen_[k] * s.postOut[static_cast<std::size_t>(k - 1)];
        push(s.y, y, p);
        push(s.postIn, y, p);
        push(s.postOut, r, p);
        double z = r + tilt_ * s.tilt;
        s.tilt = r;
        if (!std::isfinite(z)) {
            s.postIn.fill(0.0);
            s.postOut.fill(0.0);
            s.tilt = 0.0;
            z = 0.0;
        }
        // Inverse of the pre-emphasis; the parameter's limit of 0.98 keeps this recursion stable.
        s.deEmphasis = preEmphasis_ * s.deEmphasis + z;
        // The consonant signal joins after the model filter and de-emphasis, so neither colours
        // it.
        double o = s.deEmphasis + cons;
        // Soft clip: linear up to 0.75, then bending with matching slope towards a limit of 1.5.
        // An input of 1.5 gives t = 0.75 and an output of 1.125.
        if (std::fabs(o) > 0.75) {
            const double t = std::fabs(o) - 0.75;
            o = std::copysign(0.75 + t / (1.0 + t / 0.75), o);
        }
        return o;
    }

    void clearModel() {
        a_.fill(0.0);
        postNum_.fill(0.0);
        postDen_.fill(0.0);
        tilt_ = 0.0;
        gain_ = 0.0;
        valid_ = false;
        for (auto& s : synth_) s.clear();
    }

    // Bandwidth expansion, postfilter and tilt from a[] and the first reflection coefficient.
    void finishModel(double k1) {
        // Scales a_ in place, so it must run once on freshly computed coefficients; a second pass
        // would expand the bandwidth again. For k = 2 the model weight is 0.9604, and the
        // postfilter copies take further factors of 0.25 and 0.64.
        double w = 1.0, wn = 1.0, wd = 1.0;
        for (int k = 1; k <= order_; ++k) {
            w *= kBandwidthExpansion;
            wn *= kPostNum;
            wd *= kPostDen;
            a_[k] *= w;
            postNum_[k] = a_[k] * wn;
            postDen_[k] = a_[k] * wd;
        }
        // A k1 of -0.8 gives a tilt of 0.4, while a positive k1 gives 0.
        tilt_ = std::max(0.0, -0.5 * k1);
    }

    void computeCoefs() {
        // Reading the frame faster moves its spectrum up: +12 semitones gives 2, which doubles the
        // formant frequencies in the model.
        const double warp = std::exp2(formantWarp_ / 12.0);
        const int F = frameLength_;
        std::array<double, kMaxFrame>& g = warped_;
        for (int j = 0; j < F; ++j) {
            const double t = j * warp;
            const int i0 = static_cast<int>(dsp::floorToInt(t, 0, dsp::kIntMax, 0));
            // framePos_ is the oldest sample once the frame is full. Warped positions past the end
            // wrap, so at a warp of 2 the frame is read twice.
            const double a = ring_[static_cast<std::size_t>((framePos_ + i0) % F)];
            const double b = ring_[static_cast<std::size_t>((framePos_ + i0 + 1) % F)];
            g[static_cast<std::size_t>(j)] = a + (b - a) * (t - i0);
        }
        std::array<double, kMaxOrder + 1> R{};
        for (int k = 0; k <= order_; ++k) {
            double acc = 0.0;
            // Plain autocorrelation without a window. Order 24 and 960 samples cost about 24000
            // multiply-adds.
            for (int j = 0; j + k < F; ++j) acc += g[static_cast<std::size_t>(j)] * g[static_cast<std::size_t>(j + k)];
            R[static_cast<std::size_t>(k)] = acc;
        }
        const bool wasValid = valid_;
        // The negated comparison also catches a NaN. A silent frame mutes the wet signal at once
        // and skips the voicing analysis.
        if (!(R[0] >= 1e-12) || !std::isfinite(R[0])) {
            a_.fill(0.0);
            gain_ = 0.0;
            valid_ = false;
            return;
        }
        std::array<double, kMaxOrder + 1> reflection{}, scratch{};
        const auto result = dsp::levinsonDurbin(R.data(), order_, a_.data(), reflection.data(), scratch.data());
        finishModel(reflection[1]);
        // The prediction error per sample gives the residual's RMS level; the maximum guards the
        // root against a slightly negative error from rounding.
        const double newGain = std::sqrt(std::max(0.0, result.error / F));
        gain_ = newGain;
        if (smoothMs_ > 0.0) {
            // The glide starts from the previous model on this very sample.
            startReflection_ = wasValid ? latestReflection_ : reflection;
            // Without a previous valid model, start and target are equal and the glide stands
            // still instead of rising from zero.
            startGain_ = wasValid ? targetGain_ : newGain;
            interpPos_ = interpStepCounter_ = 0;
        }
        // Must follow the copy into startReflection_, which needs the previous frame's values.
        latestReflection_ = reflection;
        targetGain_ = newGain;
        valid_ = true;
        // Replaces the coefficients just solved with the start of the glide, so the filter does
        // not jump at the frame boundary.
        if (smoothMs_ > 0.0) rebuildAt(0.0);
        voicing_.analyse();
    }

    // Model at fraction t of the way from the start to the latest reflection coefficients (step-up recursion).
    void rebuildAt(double t) {
        std::array<double, kMaxOrder + 1> scratch{};
        a_.fill(0.0);
        a_[0] = 1.0;
        for (int i = 1; i <= order_; ++i) {
            // Interpolated reflection coefficients stay below 1 in magnitude when both ends do,
            // which keeps the all-pole filter stable at each step. Blending a_ directly would not
            // ensure that.
            const double k = startReflection_[static_cast<std::size_t>(i)] + (latestReflection_[static_cast<std::size_t>(i)] - startReflection_[static_cast<std::size_t>(i)]) * t;
            std::copy_n(a_.begin(), i, scratch.begin());
            // scratch holds the previous order because entries j and i - j are both rewritten.
            // With coefficients -0.8 and 0.5, a_[1] goes from -0.8 to -1.2 and a_[2] is 0.5.
            for (int j = 1; j < i; ++j) a_[j] = scratch[j] + k * scratch[i - j];
            a_[i] = k;
        }
        finishModel(startReflection_[1] + (latestReflection_[1] - startReflection_[1]) * t);
        gain_ = startGain_ + (targetGain_ - startGain_) * t;
    }

    void endOfBlock() {
        double check = normaliser_.level + normaliser_.gain + preEmphasisMemory_ + consonant1_ + consonant2_;
        for (auto& s : synth_) {
            for (auto* h : {&s.y, &s.postIn, &s.postOut})
                for (double& v : *h) check += v = dsp::flushDenormal(v);
            check += s.tilt = dsp::flushDenormal(s.tilt);
            check += s.deEmphasis = dsp::flushDenormal(s.deEmphasis);
        }
        for (auto& sp : carrierSplit_) for (double& v : sp) check += v = dsp::flushDenormal(v);
        // Flushed but left out of the check, since this state is fed by the internal noise and not
        // by the inputs.
        for (double& v : noiseSplit_) v = dsp::flushDenormal(v);
        consonant1_ = dsp::flushDenormal(consonant1_);
        consonant2_ = dsp::flushDenormal(consonant2_);
        voicing_.flush();
        if (!std::isfinite(check)) {  // a non-finite input: start again from silence
            // The reset also empties ring_, so the wet signal returns after a full new frame,
            // while the saved ramp keeps the mix from jumping.
            const auto mixRamp = mixRamp_;
            reset();
            mixRamp_ = mixRamp;
        }
    }

    const double fs_;
    // parameters
    int order_ = 24, voiceMode_ = 1, consonantMode_ = 1;
    double frameMs_ = 20, formantWarp_ = 0, unvoicedSense_ = 0.5, noiseColor_ = 20000, consonantFreq_ = 6000;
    double consonantGain_ = 1, preEmphasis_ = 0, noiseMix_ = 0, smoothMs_ = 0, mix_ = 1;
    bool perBand_ = false, pinkFilter_ = false, stereoMode_ = true;
    // coefficients
    bool redesign_ = true;
    // Lengths in samples; design recomputes them before the first sample is processed.
    int frameLength_ = 960, interpStep_ = 240, interpLength_ = 1;
    double colourCoeff_ = 0, consonantCoeff_ = 0, a1000_ = 0, a2000_ = 0, a4000_ = 0;
    double a800_ = 0, a4k_ = 0, a10_ = 0, a5_ = 0, a60_ = 0, a300_ = 0, a100_ = 0;
    // model
    std::array<double, kMaxOrder + 1> a_{}, postNum_{}, postDen_{};
    double tilt_ = 0, gain_ = 0;
    bool valid_ = false;
    // Ends of the glide, stored before bandwidth expansion because rebuildAt expands the result
    // itself.
    std::array<double, kMaxOrder + 1> startReflection_{}, latestReflection_{};
    double startGain_ = 0, targetGain_ = 0;
    int interpStepCounter_ = 0, interpPos_ = 0;
    // state
    std::array<float, kMaxFrame> ring_{};
    // Scratch for computeCoefs, kept as a member because 4800 doubles would take 38400 bytes of
    // stack.
    std::array<double, kMaxFrame> warped_{};
    int framePos_ = 0, frameCount_ = 0;
    vocoder::LevelNormaliser normaliser_;
    vocoder::UnvoicedDetector detector_;
    vocoder::NoiseSource noise_;
    vocoder::BandVoicingAnalyser voicing_;
    double unvoicedSmooth_ = 0, carrierLevel_ = 0, preEmphasisMemory_ = 0, consonant1_ = 0, consonant2_ = 0;
    std::array<double, 2> carrierLevelCh_{};
    std::array<std::array<double, 3>, 2> carrierSplit_{};
    std::array<double, 3> noiseSplit_{};
    std::array<Synthesis, 2> synth_{};
    vocoder::MixRamp mixRamp_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lpcVocoder(Registry& r) { registerOp<kelm::ops::LpcVocoderOp_Rt>(r, "lpcVocoder"); }
}  // namespace tshost
