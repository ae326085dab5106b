// Filter-bank vocoder: the modulator ("in") is split by a bank of band
// filters (cascades of trapezoidal state-variable stages), an envelope
// follower measures each band, and the carrier, split by an identical bank,
// is weighted band by band and summed. Five banks (four fixed tables and one
// generated from parameters), per-band levels and routing, envelope
// smoothing across bands, floor, feedthrough, hold, alternating polarity,
// fixed random band scatter, noise substitution on unvoiced sounds, silence
// bridge, freeze, and a stereo or mono carrier path. Latency 0.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ops/common/helpers.h"
#include "ops/vocoder/channel_bank.h"
#include "ops/vocoder/vocoder_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Weights the bands of a carrier by the band envelopes of a modulator, sample by sample. setParam
// stores clamped values and marks the design stale; process runs design before its sample loop, so
// coefficients stay fixed within a block. The level-normalised modulator goes through filters_
// into follower_, then envelope_ and spread_, which set the gains of the carrier bands; both
// signals share the coefficients in filters_ but keep separate states. bandOut_ serves both
// passes, so the envelopes must be finished before the carrier is filtered. endOfBlock restarts
// from silence when a state has become non-finite.
class ChannelVocoderOp_Rt {
public:
    using BandType = vocoder::BandType;
    using BankDef = vocoder::BankDef;
    static constexpr int kMaxBands = vocoder::kMaxBands, kMaxStages = vocoder::kMaxStages;

    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<2> kInputs{"in", "carrier"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    // These value sets match the ranges setParam enforces, so a widened range has to change in
    // both places.
    static constexpr tshost::SelectorParams<12> kSelectorParams{{
        {"bank", {0, 1, 2, 3, 4}}, {"genScale", {0, 1, 2, 3}}, {"timeSym", {0, 1, 2}}, {"voiceMode", {0, 1, 2}},
        {"vuMode", {0, 1}}, {"pinkFilter", {0, 1}}, {"freeze", {0, 1}}, {"altPhase", {0, 1}}, {"stereoMode", {0, 1}},
        {"route#", tshost::WholeNumbers{-1, 63}}, {"formantShift", tshost::WholeNumbers{-4, 4}},
        {"genBands", tshost::WholeNumbers{2, kMaxBands}}}};

    // The index is not checked here; setParam keeps bank_ within 0..4.
    static const BankDef& bankDef(int bank) { return vocoder::channelBanks()[static_cast<std::size_t>(bank)]; }

    explicit ChannelVocoderOp_Rt(double sampleRate) : fs_(dsp::validRate(sampleRate)) {
        // Zero would be a valid route to band 0, so -1 marks a band without an explicit route.
        route_.fill(-1);
        bandLevelDb_.fill(0.0);
    }

    void setParam(const char* name, double value) {
        if (!name) return;
        using vocoder::roundedParam;
        using vocoder::roundedUpParam;
        // The band level is folded into bandGain_ by designBand, hence the redesign. Routes are
        // read directly for each sample and need none.
        if (indexed(name, "bandLev", value, [&](int band) {
                if (setIfNumber(bandLevelDb_[band], value, -60.0, 12.0)) redesign_ = true;
            }))
            return;
        if (indexed(name, "route", value, [&](int band) {
                const int r = std::isfinite(value) ? static_cast<int>(dsp::roundToInt(value, -1, kMaxBands, -1)) : -1;
                // Anything outside 0..63, and any non-finite value, turns the explicit route off
                // instead of picking the nearest band.
                route_[band] = (r >= 0 && r < kMaxBands) ? r : -1;
            }))
            return;
        const std::string_view n(name);
        bool design = true;
        if (n == "bank") bank_ = roundedParam(value, 0, 4);
        else if (n == "genBands") genBands_ = roundedUpParam(value, 2, kMaxBands);  // below 3 gives 2
        else if (n == "genScale") genScale_ = roundedUpParam(value, 0, 3);
        else if (n == "genMinHz") setIfNumber(genMinHz_, value, 50.0, 1000.0);
        else if (n == "genMaxHz") setIfNumber(genMaxHz_, value, 2000.0, 16000.0);
        else if (n == "genOverlap") setIfNumber(genOverlap_, value, 0.5, 2.0);
        else if (n == "envBwHz") setIfNumber(envBwHz_, value, 10.0, 1000.0);
        else if (n == "attackMs") setIfNumber(attackMs_, value, 0.5, 100.0);
        else if (n == "releaseMs") setIfNumber(releaseMs_, value, 2.0, 500.0);
        else if (n == "timeSym") timeSym_ = roundedUpParam(value, 0, 2);
        else if (n == "holdMs") setIfNumber(holdMs_, value, 0.0, 50.0);
        else if (n == "gainVarDb") setIfNumber(gainVarDb_, value, 0.0, 3.0);
        else if (n == "freqVarPct") setIfNumber(freqVarPct_, value, 0.0, 5.0);
        else if (n == "noiseColor") setIfNumber(noiseColorHz_, value, 500.0, 15000.0);
        else {
            // These parameters are read directly in process, so a change costs no redesign. An
            // unknown name also ends up here and changes nothing.
            design = false;
            if (n == "ripple") setIfNumber(ripple_, value, 0.0, 1.0);
            else if (n == "envFloor") setIfNumber(envFloor_, value, 0.0, 1.0);
            else if (n == "envSpread") setIfNumber(envSpread_, value, 0.0, 0.5);
            else if (n == "feedthrough") setIfNumber(feedthrough_, value, 0.0, 0.02);
            else if (n == "formantShift") formantShift_ = roundedParam(value, -4, 4);
            else if (n == "voiceMode") voiceMode_ = roundedParam(value, 0, 2);
            else if (n == "vuMode") vuMode_ = dsp::switchOn(value);
            else if (n == "unvoicedSense") setIfNumber(unvoicedSense_, value, 0.0, 1.0);
            else if (n == "pinkFilter") pinkFilter_ = dsp::switchOn(value);
            else if (n == "silenceBridge") setIfNumber(silenceBridge_, value, 0.0, 1.0);
            else if (n == "freeze") {
                const bool on = dsp::switchOn(value);
                // Only the step from off to on starts a new capture; sending "on" again keeps the
                // spectrum already held.
                if (on && !freeze_) frozenCaptured_ = false, freezePeak_ = 0.0;
                freeze_ = on;
            } else if (n == "altPhase") altPhase_ = dsp::switchOn(value);
            else if (n == "stereoMode") stereoMode_ = dsp::switchOn(value);
            else if (n == "mix") setIfNumber(mix_, value, 0.0, 1.0);
        }
        if (design) redesign_ = true;
    }

    // Clears running state but keeps parameters and coefficients. freeze_ stays as set, so a
    // freeze that is on captures afresh after a reset.
    void reset() {
        hold_.fill(0);
        envelope_.fill(0.0);
        spread_.fill(0.0);
        for (auto* bank : {&modState_, &carLState_, &carRState_}) bank->fill(0.0);
        follower_.fill(0.0);
        extraSmoother_.fill(0.0);
        normaliser_.reset();
        detector_.reset();
        hang_ = 0;
        carrierLevel_ = 0.0;
        noise_.reset();
        frozenCaptured_ = false;
        freezePeak_ = 0.0;
        mixRamp_.reset();
    }

    void process(const float* inL, const float* inR, const float* carL, const float* carR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        if (redesign_) design();
        const vocoder::BlockPorts ports(inL, inR, carL, carR, outL, outR);
        const bool separateCarrier = ports.separateCarrier;
        const bool stereoWet = stereoMode_ && outL && outR;
        mixRamp_.start(mix_, n);
        const int bands = bandCount_;
        const vocoder::UnvoicedDetector::Coeffs dc{a4k_, a5_, a800_, a10_};
        for (int i = 0; i < n; ++i) {
            const double mix = mixRamp_.next();
            auto [mL, mR, H, cL, cR] = ports.at(i);
            const double K = normaliser_.step(H, a300_);
            detector_.step(K, dc);
            bool unvoiced = voiceMode_ == 2;
            // Mode 0 decides from the signal, mode 2 is always unvoiced and mode 1 always voiced.
            if (voiceMode_ == 0) {
                double hi = detector_.highEnv, lo = detector_.lowEnv;
                if (vuMode_) {
                    // The followers still hold the previous sample's values here, because they are
                    // updated further down. The low sum takes bands 0, 1, 3, 5, 7 and 9 as far as
                    // they exist, and the high side is the top band.
                    lo = follower_[0];
                    for (int b = 1; b <= 9 && b < bands; b += 2) lo += follower_[b];
                    hi = follower_[bands - 1];
                }
                if (vocoder::UnvoicedDetector::exceeds(hi, lo, unvoicedSense_)) {
                    unvoiced = true;
                    // Each detection reloads the hang counter, so noise continues for 30 ms after
                    // the last one (1440 samples at 48 kHz) and short gaps do not make the source
                    // flutter.
                    hang_ = hangLength_;
                } else {
                    unvoiced = hang_ > 0;
                    if (hang_ > 0) --hang_;
                }
            }
            // Smoothed mean magnitude of the carrier with a 100 ms time constant. It runs during
            // voiced sound too, so the noise has a matching level as soon as it takes over.
            carrierLevel_ = carrierLevel_ * a100_ + (separateCarrier ? 0.5 * (std::fabs(cL) + std::fabs(cR)) : std::fabs(cL)) * (1.0 - a100_);
            if (unvoiced) {
                cL = cR = noise_.next(pinkFilter_, colourCoeff_) * carrierLevel_ * 4.4;
            } else if (!stereoMode_) {
                cL = cR = separateCarrier ? 0.5 * (cL + cR) : cL;
            }
            const double normLevel = normaliser_.level * normaliser_.gain;
            const bool frozen = frozenCaptured_ && freeze_;
            // A captured freeze holds at any input level; the silence bridge acts only when
            // bridging is enabled and the modulator level is below 0.003.
            const bool holdMode = frozen || (silenceBridge_ > 0.0 && normLevel < 0.003);
            const bool fullHold = frozen || silenceBridge_ >= 1.0;
            double largest = 0.0;
            filters_.run(modState_.data(), bands, stages_, K, bandOut_.data());
            for (int j = 0; j < bands; ++j) {
                const double r = std::fabs(bandOut_[j]);
                double P = follower_[j];
                const double att = attack_[j], rel = release_[j];
                if (holdMode) {
                    // In a full hold the followers are left untouched. With a partial bridge they
                    // can still rise at the normal attack.
                    if (!fullHold) {
                        if (r > P) {
                            P = P * att + (1.0 - att) * r;
                        } else {
                            // The bridge slows the fall and lowers its target. With rel 0.99 and
                            // silenceBridge 0.5, relB is 0.995 and the follower heads for half of
                            // r.
                            const double relB = rel + (1.0 - rel) * silenceBridge_;
                            P = P * relB + (1.0 - relB) * r * (1.0 - silenceBridge_);
                        }
                    }
                } else if (r > P) {
                    P = P * att + (1.0 - att) * r;
                    // Each rise reloads the hold, so the release starts holdLength_ samples after
                    // the last rise.
                    hold_[j] = holdLength_;
                } else if (hold_[j] > 0) {
                    --hold_[j];
                } else {
                    P = P * rel + (1.0 - rel) * r;
                }
                follower_[j] = P;
                double env = P;
                // Only the generated bank has this second smoother, set by envBwHz. The stored
                // follower stays unsmoothed, so attack and release decisions do not depend on it.
                if (bank_ == 3) env = extraSmoother_[j] = extraCoeff_ * extraSmoother_[j] + (1.0 - extraCoeff_) * P;
                // ripple blends the smoothed envelope with the rectified band: 0 gives the
                // envelope, 1 gives r itself.
                envelope_[j] = env + ripple_ * (r - env);
                largest = std::max(largest, P);
            }
            // The capture waits until the loudest follower has passed its peak. With a peak of 0.5
            // it triggers once the largest follower is at or below 0.49. Peaks up to 0.001 are
            // ignored, so silence is not frozen, and the hold takes effect from the next sample.
            if (freeze_ && !frozenCaptured_) {
                if (largest > freezePeak_) freezePeak_ = largest;
                else if (freezePeak_ > 0.001 && 0.98 * freezePeak_ >= largest) frozenCaptured_ = true;
            }
            spreadEnvelopes(bands);
            double sumL = 0.0, sumR = 0.0;
            // Overwrites the modulator's band outputs, which are no longer needed once envelope_
            // is filled.
            filters_.run(carLState_.data(), bands, stages_, cL, bandOut_.data());
            if (stereoWet) filters_.run(carRState_.data(), bands, stages_, cR, bandOutR_.data());
            for (int k = 0; k < bands; ++k) {
                // An explicit route overrides the shift. With formantShift 2, band 5 takes the
                // envelope of band 3, which moves the spectral shape up two bands.
                const int source = route_[k] >= 0 ? route_[k] : k - formantShift_;
                const double q = (source >= 0 && source < bands) ? spread_[source] : 0.0;
                // A source outside the bank contributes zero, yet the floor and the feedthrough
                // still apply to that band. The floor scales with the modulator level, so it fades
                // in silence, while feedthrough is constant.
                double level = (std::max(envFloor_ * normLevel, q) + feedthrough_) * bandGain_[k];
                if (altPhase_ && (k & 1)) level = -level;
                sumL += bandOut_[k] * level;
                if (stereoWet) sumR += bandOutR_[k] * level;
            }
            const double wetL = 8.0 * normalisation_ * sumL;
            const double wetR = stereoWet ? 8.0 * normalisation_ * sumR : wetL;
            // In mono mode both dry channels carry H, the same signal the analysis is fed.
            const double dryL = stereoMode_ ? mL : H, dryR = stereoMode_ ? mR : H;
            ports.write(i, dryL, dryR, wetL, wetR, mix);
        }
        endOfBlock();
    }

    // Bank and coefficients from the parameters; filter states are kept, so a redesign does not click.
    void design() {
        const double nyq = 0.45 * fs_;
        const BankDef& def = bankDef(bank_);
        if (bank_ == 3) {
            bandCount_ = genBands_;
            stages_ = 2;
            // Keeps the range at least one octave wide and below 0.45 of the sample rate, even
            // when the requested limits are close together or the rate is low.
            const double lo = std::min(genMinHz_, 0.5 * nyq);
            const double hi = std::min(nyq, std::max(genMaxHz_, 2.0 * lo));
            const double wlo = warp(lo), whi = warp(hi);
            for (int i = 0; i < bandCount_; ++i) {
                // Edges and centre are evenly spaced on the chosen scale. With the log scale, 100
                // to 8000 Hz and 16 bands, the first band spans 100 to 131.5 Hz around 114.7 Hz.
                const double a = unwarp(wlo + (whi - wlo) * i / bandCount_);
                const double b = unwarp(wlo + (whi - wlo) * (i + 1.0) / bandCount_);
                const double c = unwarp(wlo + (whi - wlo) * (i + 0.5) / bandCount_);
                const double fc = std::min(nyq, c);
                // Q is centre over bandwidth, here 114.7 / 31.5, about 3.6. A larger overlap
                // widens the band and so lowers Q.
                const double q = std::clamp(fc / std::max(1.0, (b - a) * genOverlap_), 0.5, 24.0);
                designBand(i, fc, 1.0 / q, BandType::BandPass, nyq, attackMs_, releaseMs_);
            }
            extraCoeff_ = vocoder::cutoffCoeff(std::min(envBwHz_, nyq), fs_);
            // Wider bands overlap and add up louder, so an overlap of 2 scales the sum by about
            // 0.71.
            normalisation_ = 1.0 / std::sqrt(genOverlap_);
        } else {
            bandCount_ = def.bands;
            stages_ = def.stages;
            // timeSym applies to the table banks only: 2 forces a 0.2 ms attack, 1 makes the
            // release as long as the attack.
            const double attack = timeSym_ == 2 ? 0.2 : attackMs_;
            const double release = timeSym_ == 1 ? attackMs_ : releaseMs_;
            for (int i = 0; i < bandCount_; ++i) {
                // A table with a positive first bandQ entry supplies a Q per band; otherwise all
                // its bands share def.q.
                const double q = def.bandQ[0] > 0.0 ? def.bandQ[static_cast<std::size_t>(i)] : def.q;
                designBand(i, std::min(def.centreHz[static_cast<std::size_t>(i)], nyq), 1.0 / q,
                           static_cast<BandType>(def.types[static_cast<std::size_t>(i)]), nyq, attack, release);
            }
            normalisation_ = 1.0;
        }
        colourCoeff_ = vocoder::cutoffCoeff(std::min(noiseColorHz_, nyq), fs_);
        a800_ = vocoder::cutoffCoeff(800.0, fs_);
        a4k_ = vocoder::cutoffCoeff(4000.0, fs_);
        a10_ = vocoder::timeCoeff(0.01, fs_);
        a5_ = vocoder::timeCoeff(0.005, fs_);
        a300_ = vocoder::timeCoeff(0.3, fs_);
        a100_ = vocoder::timeCoeff(0.1, fs_);
        hangLength_ = static_cast<int>(dsp::truncToInt(0.03 * fs_ + 0.5, 0, dsp::kIntMax, 0));
        holdLength_ = static_cast<int>(dsp::truncToInt(fs_ * holdMs_ * 0.001 + 0.5, 0, dsp::kIntMax, 0));
        redesign_ = false;
    }

private:
    template <class F>
    static bool indexed(const char* name, const char* prefix, double, F&& apply) {
        const std::size_t len = std::strlen(prefix);
        // A bare prefix without an index is not consumed and falls through to the plain parameter
        // names.
        if (std::strncmp(name, prefix, len) != 0 || name[len] == '\0') return false;
        char* end = nullptr;
        const long band = std::strtol(name + len, &end, 10);
        // An index outside the bands is ignored but still counts as handled, so the name is not
        // matched again.
        if (band >= 0 && band < kMaxBands) apply(static_cast<int>(band));
        return true;
    }

    // A NaN is dropped; infinities clamp to the bounds.
    static bool setIfNumber(double& dst, double value, double lo, double hi) {
        // std::clamp would let a NaN through to the stored parameter, so it is rejected first.
        if (std::isnan(value)) return false;
        dst = std::clamp(value, lo, hi);
        return true;
    }

    // Maps Hz to the scale on which bands are spaced: linear, logarithmic, mel or Bark. The
    // logarithm needs f above 0, which the lower bound on genMinHz_ provides.
    double warp(double f) const {
        switch (genScale_) {
            case 0: return f;
            case 1: return std::log(f);
            case 2: return 2595.0 * std::log10(1.0 + f / 700.0);
            default: return 26.81 * f / (1960.0 + f) - 0.53;
        }
    }
    // Exact inverse of warp; the two must change together or the band edges drift from the
    // requested range.
    double unwarp(double m) const {
        switch (genScale_) {
            case 0: return m;
            case 1: return std::exp(m);
            case 2: return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
            default: return 1960.0 * (m + 0.53) / (26.81 - (m + 0.53));
        }
    }

    // Fixed random detune and gain of band i from a hash of its index.
    static double scatter(int band, uint32_t salt) {
        // The shifts and xors below map zero to zero, so a nonzero salt is what gives band 0 a
        // useful value. Different salts make detune and gain vary independently.
        uint32_t x = static_cast<uint32_t>(band) * 2654435761u + salt;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Scales the full 32-bit range to -1..1. The result depends only on band and salt, so each
        // redesign gives the same scatter.
        return 2.0 * x / 4294967295.0 - 1.0;
    }

    void designBand(int i, double fc, double damping, BandType type, double nyq, double attackMs, double releaseMs) {
        const double freqFactor = 1.0 + freqVarPct_ * 0.01 * scatter(i, 81007);
        // The constant is ln(10) / 20, which turns decibels into an exponent: a 3 dB variation
        // spans factors from about 0.71 to 1.41.
        const double gainFactor = std::exp(gainVarDb_ * 0.11512925464970229 * scatter(i, 40504));
        // The limit is applied after the detune, since the tangent grows without bound towards
        // half the sample rate. Low- and high-pass bands ignore the Q and use the Butterworth
        // damping.
        filters_.set(i, vocoder::SvfStage(std::tan(dsp::kPi * std::min(nyq, fc * freqFactor) / fs_),
                                                  type == BandType::BandPass ? damping : std::sqrt(2.0), type));
        bandGain_[i] = bandLevelDb_[i] == 0.0 ? gainFactor : gainFactor * std::pow(10.0, bandLevelDb_[i] / 20.0);
        // Times scale inversely with band frequency: at 4000 Hz a 4 ms attack becomes 1 ms, at 100
        // Hz the factor stops at 8 and gives 32 ms.
        const double J = std::clamp(1000.0 / fc, 0.05, 8.0);
        attack_[i] = std::exp(-1.0 / (std::max(0.0001, J * attackMs * 0.001) * fs_));
        release_[i] = std::exp(-1.0 / (std::max(0.001, J * releaseMs * 0.001) * fs_));
    }

    using BankState = std::array<double, kMaxBands * kMaxStages * 2>;

    void spreadEnvelopes(int bands) {
        const double s = envSpread_;
        // With a single band there is no neighbour, and the edge formulas below would index
        // outside it.
        if (s <= 0.0 || bands == 1) {
            std::copy_n(envelope_.begin(), bands, spread_.begin());
            return;
        }
        // Dividing by the sum of the weights keeps a flat envelope flat, also at the edges with
        // their single neighbour. Writing to a separate array keeps the neighbours read here
        // unsmoothed.
        spread_[0] = (envelope_[0] + s * envelope_[1]) / (1.0 + s);
        for (int j = 1; j < bands - 1; ++j) spread_[j] = (envelope_[j] + s * (envelope_[j - 1] + envelope_[j + 1])) / (1.0 + 2.0 * s);
        spread_[bands - 1] = (envelope_[bands - 1] + s * envelope_[bands - 2]) / (1.0 + s);
    }

    // Flushes tiny states; a non-finite state (a NaN input) clears the filters and followers.
    void endOfBlock() {
        // One sum replaces a test per value, because a NaN or infinity in any term leaves the
        // total non-finite.
        double check = normaliser_.level + normaliser_.gain + detector_.highEnv + detector_.lowEnv + carrierLevel_ + noise_.colour;
        for (auto* bank : {&modState_, &carLState_, &carRState_})
            for (double& v : *bank) check += v = dsp::flushDenormal(v);
        // The inner assignment runs first, so the flushed value is both stored and summed. All
        // slots are covered, including those above the current band count.
        for (int j = 0; j < kMaxBands; ++j) check += follower_[j] = dsp::flushDenormal(follower_[j]);
        if (!std::isfinite(check)) {
            // The ramp is saved across the reset so that the dry/wet balance does not jump.
            const auto mixRamp = mixRamp_;
            reset();
            mixRamp_ = mixRamp;
        }
    }

    const double fs_;
    // parameters
    int bank_ = 0, genBands_ = 16, genScale_ = 1, timeSym_ = 0, formantShift_ = 0, voiceMode_ = 0;
    double genMinHz_ = 100, genMaxHz_ = 8000, genOverlap_ = 1, envBwHz_ = 1000;
    double attackMs_ = 4, releaseMs_ = 25, ripple_ = 0, holdMs_ = 0, envFloor_ = 0, envSpread_ = 0;
    double gainVarDb_ = 0, freqVarPct_ = 0, feedthrough_ = 0, unvoicedSense_ = 0.5, noiseColorHz_ = 8000;
    double silenceBridge_ = 0, mix_ = 1;
    bool vuMode_ = false, pinkFilter_ = false, freeze_ = false, altPhase_ = false, stereoMode_ = true;
    std::array<double, kMaxBands> bandLevelDb_{};
    std::array<int, kMaxBands> route_{};
    // coefficients
    bool redesign_ = true;
    // Placeholders until the first process call, which runs design because redesign_ starts true.
    int bandCount_ = 16, stages_ = 5;
    vocoder::SvfBank filters_;
    std::array<double, kMaxBands> bandOut_{}, bandOutR_{};
    std::array<double, kMaxBands> attack_{}, release_{}, bandGain_{};
    double extraCoeff_ = 0, normalisation_ = 1, colourCoeff_ = 0, a800_ = 0, a4k_ = 0, a10_ = 0, a5_ = 0, a300_ = 0, a100_ = 0;
    int hangLength_ = 0, holdLength_ = 0;
    // state
    BankState modState_{}, carLState_{}, carRState_{};
    // Successive stages of the modulator envelope: follower_, then extraSmoother_ for the
    // generated bank, then envelope_ with ripple, then spread_, which the routing reads.
    std::array<double, kMaxBands> follower_{}, extraSmoother_{}, envelope_{}, spread_{};
    std::array<int, kMaxBands> hold_{};
    vocoder::LevelNormaliser normaliser_;
    vocoder::UnvoicedDetector detector_;
    vocoder::NoiseSource noise_;
    int hang_ = 0;
    double carrierLevel_ = 0;
    bool frozenCaptured_ = false;
    double freezePeak_ = 0;
    vocoder::MixRamp mixRamp_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_channelVocoder(Registry& r) { registerOp<kelm::ops::ChannelVocoderOp_Rt>(r, "channelVocoder"); }
}  // namespace tshost
