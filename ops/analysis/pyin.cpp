// Probabilistic YIN (pYIN) pitch tracker. Every H samples the last W + tauMax
// samples go through the YIN cumulative mean normalised difference d'; each
// trough of d' collects the prior weight of every threshold above it, the
// troughs' periods are mapped to 345 pitch bins 20 cents apart, and a
// 690-state hidden Markov model (a voiced and an unvoiced state per bin) is
// decoded by Viterbi with a fixed lag of "lagFrames" hops. The decoded pitch is
// moved up by a whole factor where the newest d' shows a clear trough at a
// divisor of its period. Outputs f0 (0 when unvoiced), the newest voiced
// probability and the decoded voicing flag, held between analyses.
//
// The difference function comes from one correlation by transform a hop
// (yin_difference.h). It rounds otherwise than the direct sum, so every pick
// among values of d' (a trough's start and bottom, its count of thresholds,
// the deepest trough, its pitch bin, the octave check) that lies within the
// direct sum's own rounding of its boundary is made on the directly summed
// values of the lags it reads: the picks are those of the direct sum.
//
// Memory is taken while the graph is built, sized for the settings: the ring
// and analysis buffers for the window and lags, the transform, the
// transition tables, and a ring of lagFrames + 1 model states. On the audio thread larger
// settings are limited to what is held (see fitAnalysis); what the window and
// lags miss is asked for at the next analysis, for the values then in place.
// A new value of any of them restarts the tracker as a reset does.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/analysis/pyin_tables.h"
#include "ops/analysis/yin_difference.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PyinOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<3> kOutputs{"f0", "voicedProb", "voicedFlag"};

    static constexpr int N_BIN = 345;
    static constexpr int N_STATE = 2 * N_BIN;
    static constexpr float kLowestBinHz = 61.735f;
    static constexpr float kMaxWindowMs = 200.0f;
    static constexpr float kLowestF0Max = 200.0f;
    static constexpr int kMaxLagFrames = 64;
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"prior", {0, 1, 2, 3, 4}}, {"lagFrames", tshost::WholeNumbers{1, kMaxLagFrames}}}};
    static constexpr int kMinWindow = 32;
    static constexpr float kSilentEnergy = 1e-10f;
    // Transitions reach kReach bins either side.
    static constexpr int kReach = 5;
    static constexpr int kOffsets = 2 * kReach + 1;
    // Every state's initial probability.
    static constexpr float kInitial = 1.0f / N_STATE;
    static constexpr float kDefaultF0Min = 80.0f, kDefaultF0Max = 880.0f, kDefaultWindowMs = 46.4f;
    static constexpr int kDefaultLagFrames = 8;
    // Every value the memory follows: the window and the pitch limits (the
    // frame and the lags, as for "yin"), and the decoding lag (the history).
    static constexpr tshost::SizingParams<4> kSizingParams{{{"windowMs", kDefaultWindowMs},
                                                            {"f0Min", kDefaultF0Min},
                                                            {"f0Max", kDefaultF0Max},
                                                            {"lagFrames", kDefaultLagFrames}}};

    explicit PyinOp_Rt(double sampleRate)
        : fs_(static_cast<float>(dsp::validRate(sampleRate))),
          distTable_(pyin_tables_Rt::distTable()),
          history_(static_cast<std::size_t>((lagFrames_ + 1) * N_STATE), 0.0f) {
        for (int u = 0; u < pyin_tables_Rt::kThresholds; ++u)
            thresholds_[static_cast<std::size_t>(u)] = static_cast<float>(u) * 0.01f + 0.01f;
        recompute();
        buildHMM();
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        const float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "f0Min") == 0) {
            f0Min_ = std::clamp(v, 20.0f, 500.0f);
            restartSized();
        } else if (std::strcmp(name, "f0Max") == 0) {
            f0Max_ = std::clamp(v, kLowestF0Max, std::max(kLowestF0Max, fs_ / 4.0f));
            restartSized();
        } else if (std::strcmp(name, "windowMs") == 0) {
            windowMs_ = std::clamp(v, 10.0f, kMaxWindowMs);
            restartSized();
        } else if (std::strcmp(name, "hopMs") == 0) {
            hopMs_ = std::clamp(v, 1.0f, 50.0f);
            recompute();
            clearSignal();
        } else if (std::strcmp(name, "prior") == 0) {
            prior_ = static_cast<int>(dsp::truncToInt(v, 0, pyin_tables_Rt::kPriors - 1, prior_));
            return;
        } else if (std::strcmp(name, "yinTrust") == 0) {
            yinTrust_ = std::clamp(v, 0.0f, 1.0f);
            return;
        } else if (std::strcmp(name, "selfTrans") == 0) {
            selfTrans_ = std::clamp(v, 0.0f, 1.0f);
            buildHMM();
            return;
        } else if (std::strcmp(name, "lagFrames") == 0) {
            setLagFrames(static_cast<int>(dsp::truncToInt(v, 1, kMaxLagFrames, lagFrames_)));
            reset();
        }
    }

    void recompute() {
        window_ = samplesFor(windowMs_, kMinWindow);
        hop_ = samplesFor(hopMs_, 1);
        tauMin_ = tauMinFor(f0Max_);
        const int tauHigh = static_cast<int>(dsp::roundToInt(std::ceil(fs_ / f0Min_), 0, window_ - 1, window_ - 1));
        tauMax_ = tauHigh > tauMin_ ? tauHigh : tauMin_ + 1;
        const int askedFrame = window_ + tauMax_;
        dsp::fitAnalysis(window_, tauMin_, tauMax_, ring_, frame_, {&d_, &dPrime_, &running_, &troughProb_, &summed_, &toldFalls_, &toldBelowTop_},
                         held_);
        // The transform serves at least the frame those buffers hold: both
        // follow the same values.
        window_ = std::min(window_, transform_.fit(askedFrame, held_) - tauMax_);
        deepMargin_ = 0x1p-24f * static_cast<float>(window_ + tauMax_) + kTransformRounding;
        margin_ = kRoundingUlps * 0x1p-24f * (std::sqrt(static_cast<float>(window_)) + std::sqrt(static_cast<float>(tauMax_))) +
                  kTransformRounding;
    }

    void buildHMM() {
        for (int k = 0; k < N_BIN; ++k) {
            const float f = kLowestBinHz * std::exp2(static_cast<float>(k) / 60.0f);
            stateHz_[static_cast<std::size_t>(k)] = f;
            stateHz_[static_cast<std::size_t>(k + N_BIN)] = -f;
        }
        const float stay = selfTrans_, change = 1.0f - selfTrans_;
        for (auto* table : {&stayProbability_, &changeProbability_})
            for (auto& row : *table) row.fill(0.0f);
        // Source bin i reaches the target bins j within kReach of it with the
        // weights 1..6..1, renormalised where the range is cut at the ends.
        for (int i = 0; i < N_BIN; ++i) {
            const int lo = std::max(0, i - kReach), hi = std::min(N_BIN - 1, i + kReach);
            float weightSum = 0.0f;
            for (int j = lo; j <= hi; ++j) weightSum += static_cast<float>(6 - std::abs(i - j));
            for (int j = lo; j <= hi; ++j) {
                const float w = static_cast<float>(6 - std::abs(i - j)) / weightSum;
                const auto offset = static_cast<std::size_t>(i - j + kReach);
                stayProbability_[offset][static_cast<std::size_t>(j)] = stay * w;
                changeProbability_[offset][static_cast<std::size_t>(j)] = change * w;
            }
        }
        restartModel();
    }

    void reset() {
        clearSignal();
        f0_ = voicedProb_ = voicedFlag_ = 0.0f;
        restartModel();
    }

    int latency() const { return hop_ * lagFrames_ + window_; }

    void process(const float* in, float* f0, float* voicedProb, float* voicedFlag, int n) {
        for (int i = 0; i < n; ++i) {
            ring_.push(dsp::inputAt(in, i));
            if (++count_ >= hop_) {
                count_ = 0;
                computeFrame();
            }
            if (f0) f0[i] = f0_;
            if (voicedProb) voicedProb[i] = voicedProb_;
            if (voicedFlag) voicedFlag[i] = voicedFlag_;
        }
    }

    void computeFrame() {
        held_.askIfShort();
        float* x = frame_.data();
        ring_.copyNewest(x, window_ + tauMax_);
        const double energy = dsp::sumOfSquares(x, window_);
        if (dsp::energyBelow(energy, x, window_, kSilentEnergy)) {
            framesFollow_ = false;
            f0_ = voicedProb_ = voicedFlag_ = 0.0f;
            return;
        }
        transform_.difference(x, window_, tauMax_, energy, d_.data(), hop_, framesFollow_);
        framesFollow_ = true;
        std::fill_n(summed_.data(), tauMax_ + 1, 0.0f);
        exactThrough_ = 0;
        dsp::cumulativeMeanNormalised(d_.data(), tauMax_, dPrime_.data(), running_.data());
        findTroughs();
        const float pv = observe();
        if (!started_) {
            for (int s = 0; s < N_STATE; ++s) delta_[static_cast<std::size_t>(s)] = kInitial * observation_[static_cast<std::size_t>(s)];
            normaliseOrUniform(delta_);
            pushHistory();
            started_ = true;
            return;
        }
        const int decoded = viterbiStep();
        const bool voiced = decoded < N_BIN;
        voicedFlag_ = voiced ? 1.0f : 0.0f;
        f0_ = voiced ? resolveOctave(stateHz_[static_cast<std::size_t>(decoded)]) : 0.0f;
        voicedProb_ = std::clamp(pv, 0.0f, 1.0f);
    }

    // Raises f by the largest factor 2..16 whose lag shows a clear trough in the
    // newest d' (a sub-harmonic choice corrected), refined by a parabola.
    float resolveOctave(float freq) {
        const float lag = fs_ / freq;
        const int first = static_cast<int>(dsp::roundToInt(lag, tauMin_, tauMax_, tauMin_));
        int best = first;
        if (!(dPrime_[static_cast<std::size_t>(first)] > 0.0f)) return freq;
        const int multiples = static_cast<int>(dsp::floorToInt(lag / static_cast<float>(tauMin_), 0, 16, 0));
        for (int i = 2; i <= multiples; ++i) {
            const int k = static_cast<int>(dsp::roundToInt(lag / static_cast<float>(i), 0, dsp::kIntMax, 0));
            if (k <= tauMin_ || k >= tauMax_) break;
            if (clearTroughAt(k, first)) best = k;
        }
        best = troughBottom(best);
        if (!(best > 0 && best < tauMax_)) return fs_ / static_cast<float>(best);
        for (int tau = best - 1; tau <= best + 1; ++tau) sumDirectly(tau);
        return fs_ / dsp::parabolicMinimum(dPrime_.data(), best);
    }

private:
    // A new window or pitch limit: the analysis is fitted to it and the
    // tracker starts again as a reset starts it.
    void restartSized() {
        recompute();
        reset();
    }

    int samplesFor(float ms, int least) const {
        return static_cast<int>(dsp::roundToInt(fs_ * ms * 0.001f, least, dsp::kIntMax / 4, least));
    }

    // A 5 % margin above the highest pitch.
    int tauMinFor(float f0Max) const {
        return static_cast<int>(dsp::floorToInt(static_cast<double>(fs_) / (static_cast<double>(f0Max) * 1.05), 2, dsp::kIntMax / 4, 2));
    }

    // The lag at the bottom of the trough of d' that `lag` lies in. A bin's
    // centre is up to 10 cents from the tone, several samples at long lags,
    // where a parabola through its neighbours no longer reaches the minimum.
    int troughBottom(int lag) {
        while (lag < tauMax_ && lowerAsSummed(lag + 1, lag)) ++lag;
        while (lag > tauMin_ && lowerAsSummed(lag - 1, lag)) --lag;
        return lag;
    }

    // The octave check's test at lag k against the first lag's c0:
    // 0 < c < 0.5 and (c < 1.5 c0 or c < 0.1), with c = d'[k].
    bool clearTroughAt(int k, int first) {
        const auto close = [this, k, first](auto&& nearTo) {
            const float c = dPrime_[static_cast<std::size_t>(k)];
            return nearTo(c, 0.5f) || nearTo(c, 0.1f) || nearTo(c, 1.5f * dPrime_[static_cast<std::size_t>(first)]);
        };
        if (close([this](float a, float b) { return near(a, b); })) {
            sumDirectly(k);
            sumDirectly(first);
            if (close(nearAfterSumming)) sumAllDirectlyThrough(std::max(k, first));
        }
        const float ck = dPrime_[static_cast<std::size_t>(k)], c0 = dPrime_[static_cast<std::size_t>(first)];
        return ck > 0.0f && ck < 0.5f && (ck < 1.5f * c0 || ck < 0.1f);
    }

    // Whether a and b may lie either way of each other in the direct sum's
    // rounding (a pick between them is then made on directly summed values).
    bool near(float a, float b) const {
        const float larger = std::max(std::fabs(a), std::fabs(b));
        return std::fabs(a - b) <= marginAt(larger) * larger;
    }

    float marginAt(float value) const { return value < kDeep ? deepMargin_ : margin_; }

    // Whether a and b, both summed directly, may still lie either way of
    // each other in the direct sum: their running sums R differ from its by
    // a few ulps.
    static bool nearAfterSumming(float a, float b) {
        return std::fabs(a - b) <= kSummedUlps * 0x1p-24f * std::max(std::fabs(a), std::fabs(b));
    }

    // d[tau] summed directly, and d'[tau] from it (the running sum R_tau
    // stays the transform's: one lag's rounding moves it by far less). A sum
    // waits on each addition in turn, so kDirectLanes lags around tau are
    // summed side by side in the same time, for the picks near it.
    void sumDirectly(int tau) {
        if (tau < 1 || summed_[static_cast<std::size_t>(tau)] != 0.0f) return;
        const int lanes = tauMax_ >= kDirectLanes ? kDirectLanes : 1;
        const int first = lanes == 1 ? tau : std::clamp(tau - kDirectLanes / 2, 1, tauMax_ - kDirectLanes + 1);
        float sums[kDirectLanes];
        if (lanes == 1)
            dsp::yinDifferenceBlock<1>(frame_.data(), window_, first, sums);
        else
            dsp::yinDifferenceBlock<kDirectLanes>(frame_.data(), window_, first, sums);
        for (int k = 0; k < lanes; ++k) {
            const auto t = static_cast<std::size_t>(first + k);
            d_[t] = sums[k];
            dPrime_[t] = dsp::normalisedDifference(d_[t], first + k, running_[t]);
            summed_[t] = 1.0f;
        }
        tellNeighbours(first - 1, first + lanes);
    }

    // d'[a] < d'[b], as the direct sum tells it.
    bool lower(int a, int b) {
        if (near(dPrime_[static_cast<std::size_t>(a)], dPrime_[static_cast<std::size_t>(b)])) {
            sumDirectly(a);
            sumDirectly(b);
        }
        return dPrime_[static_cast<std::size_t>(a)] < dPrime_[static_cast<std::size_t>(b)];
    }

    // lower(a, b), and where d'[a] and d'[b] still lie within the margin,
    // as the direct sum alone gives them (its running sum R too): the
    // decoded pitch's trough is picked as the direct sum picks it.
    bool lowerAsSummed(int a, int b) {
        const bool isLower = lower(a, b);
        if (!nearAfterSumming(dPrime_[static_cast<std::size_t>(a)], dPrime_[static_cast<std::size_t>(b)])) return isLower;
        sumAllDirectlyThrough(std::max(a, b));
        return dPrime_[static_cast<std::size_t>(a)] < dPrime_[static_cast<std::size_t>(b)];
    }

    // d and d' of lags 1..tau summed directly, R_tau from them, as the direct
    // sum gives them all (the lags above keep theirs, on the new R). It comes
    // only where two values of d' are closer than kSummedUlps even summed
    // directly, a tie within the running sum's rounding, and an analysis
    // sums each lag once at most: no more than every analysis summed
    // before the transform.
    void sumAllDirectlyThrough(int tau) {
        if (tau <= exactThrough_) return;
        dsp::yinDifferenceFrom(frame_.data(), window_, exactThrough_ + 1, tau, d_.data());
        dsp::cumulativeMeanNormalised(d_.data(), tauMax_, dPrime_.data(), running_.data());
        std::fill(summed_.data() + exactThrough_ + 1, summed_.data() + tau + 1, 1.0f);
        exactThrough_ = tau;
        tellNeighbours(tauMin_, tauMax_);
    }

    // A comparison of values of d' as far as their rounding lets it be
    // told: where they lie within the margin of each other and are not both
    // summed directly, Unsure.
    enum class Told : std::uint8_t { No, Unsure, Yes };

    static Told both(Told a, Told b) {
        if (a == Told::No || b == Told::No) return Told::No;
        return a == Told::Yes && b == Told::Yes ? Told::Yes : Told::Unsure;
    }

    static Told negation(Told a) { return a == Told::Unsure ? a : (a == Told::Yes ? Told::No : Told::Yes); }

    // Ordered so that "not No" and "not Yes" are each one comparison.
    static constexpr float kToldNo = 0.0f, kToldUnsure = 1.0f, kToldYes = 2.0f;

    // a < b as a Told held in a float (its value); `summed` is 1 where both are
    // summed directly.
    float toldCode(float a, float b, float summed) const {
        const float larger = std::max(std::fabs(a), std::fabs(b));
        const bool open = std::fabs(a - b) <= marginAt(larger) * larger && summed == 0.0f;
        return open ? kToldUnsure : (a < b ? kToldYes : kToldNo);
    }

    static Told told(float code) { return static_cast<Told>(static_cast<int>(code)); }

    // For tau in [from, to) within tauMin..tauMax - 2: whether d' falls from
    // tau to tau + 1, and whether d'[tau] is below the top threshold, as
    // far as they can be told (kept up to date where lags are summed).
    void tellNeighbours(int from, int to) {
        const float* dp = dPrime_.data();
        const float* summed = summed_.data();
        float* falls = toldFalls_.data();
        float* belowTop = toldBelowTop_.data();
        const float top = thresholds_.back();
        ++toldChanges_;
        for (int tau = std::max(from, tauMin_); tau < std::min(to, tauMax_ - 1); ++tau) {
            falls[tau] = toldCode(dp[tau + 1], dp[tau], summed[tau + 1] * summed[tau]);
            belowTop[tau] = toldCode(dp[tau], top, summed[tau]);
        }
    }

    // Bit m - first for each m in [first, end) (64 at most, within
    // tauMin + 1..tauMax - 1) where a trough at m is not told No: d' may fall
    // to m from below the top threshold and may not fall after it.
    std::uint64_t maybeTroughs(int first, int end) const {
        const float* falls = toldFalls_.data();
        const float* belowTop = toldBelowTop_.data();
        const int inner = std::min(end, tauMax_ - 1);  // the last lag has no fall after it to tell
        std::uint64_t bits = bitsWhere(first, inner, [falls, belowTop](int m) {
            return (falls[m - 1] > kToldNo) & (belowTop[m - 1] > kToldNo) & (falls[m] < kToldYes);
        });
        if (inner < end) {
            const bool maybe = (falls[inner - 1] > kToldNo) & (belowTop[inner - 1] > kToldNo);
            bits |= static_cast<std::uint64_t>(maybe) << (inner - first);
        }
        return bits;
    }

    // Bit tau - first for each tau in [first, end) (64 at most) where
    // test(tau) holds, tested without a branch: a branch a lag on noise's
    // troughs would be mispredicted about as often as taken.
    template <class Test>
    static std::uint64_t bitsWhere(int first, int end, Test test) {
        std::uint64_t bits = 0;
        for (int tau = first; tau < end; ++tau) bits |= static_cast<std::uint64_t>(test(tau)) << (tau - first);
        return bits;
    }

    // A ring of lagFrames + 1 arrays; where it cannot grow now the lag is
    // limited to it. The arrays held are kept (a new ring starts empty).
    void setLagFrames(int frames) {
        const std::size_t held = history_.size();
        const std::size_t slots = dsp::resizeForParam(history_, static_cast<std::size_t>((frames + 1) * N_STATE)) / N_STATE;
        lagFrames_ = static_cast<int>(slots) - 1;
        if (history_.size() != held) {
            historyNewest_ = 0;
            historyCount_ = 0;
        }
    }

    int historySlots() const { return static_cast<int>(history_.size() / N_STATE); }

    // The analysis restarts. The frame, d, d' and the trough probabilities
    // are written whole by each analysis before it reads them, and the ring
    // reads zeros from before its restart: nothing to clear.
    void clearSignal() {
        ring_.restart(window_ + tauMax_ + 4);
        count_ = 0;
        framesFollow_ = false;
    }

    // The model starts afresh from the uniform initial probabilities.
    void restartModel() {
        delta_.fill(0.0f);
        historyCount_ = 0;
        started_ = false;
    }

    // Each trough of d' collects the prior weight of every threshold above its
    // value; then all troughs are scaled to share the deepest one's probability.
    //
    // Scanned from tauMin, a trough starts where d' is below the top threshold
    // and falls, and lies where the fall ends: a trough lies at m exactly
    // where d'[m] < d'[m - 1] < t_99, d'[m + 1] does not fall below d'[m] (or
    // m = tauMax - 1), and tauMin < m. Each m is told so from its
    // neighbours; where the margin leaves it open, the lags are summed
    // directly, unless the trough could only hold thresholds of no weight
    // (its value at or above the top weighted one): then only whether it is
    // the deepest may depend on it, which is looked at last.
    void findTroughs() {
        const auto& prior = distTable_[static_cast<std::size_t>(prior_)];
        int topWeighted = pyin_tables_Rt::kThresholds - 1;
        while (topWeighted > 0 && !(prior[static_cast<std::size_t>(topWeighted)] > 0.0f)) --topWeighted;
        for (bool settleAll : {false, true})
            if (scanTroughs(settleAll, thresholds_[static_cast<std::size_t>(topWeighted)])) return;
    }

    // One scan; false where a trough left open could be the deepest (the
    // scan is then to be made again settling every trough).
    bool scanTroughs(bool settleAll, float topWeighted) {
        float* p = troughProb_.data();
        std::fill_n(p, tauMax_ + 1, 0.0f);
        const auto& prior = distTable_[static_cast<std::size_t>(prior_)];
        int best = 0;
        float total = 0.0f;
        bool found = false;
        float lowestOpen = INFINITY;  // the lowest value of a trough left open
        tellNeighbours(tauMin_, tauMax_);
        const float* falls = toldFalls_.data();
        const float* belowTop = toldBelowTop_.data();
        const auto trough = [&](int m) {
            const Told ends = m + 1 < tauMax_ ? negation(told(falls[m])) : Told::Yes;
            return both(both(told(falls[m - 1]), ends), told(belowTop[m - 1]));
        };
        const auto visit = [&](int m) {
            Told is = trough(m);
            const float v = dPrime_[static_cast<std::size_t>(m)];
            if (is == Told::Unsure && !settleAll && !(v < topWeighted) && !near(v, topWeighted)) {
                lowestOpen = std::min(lowestOpen, v);
                return;
            }
            if (is == Told::Unsure) {
                for (int tau = m - 1; tau <= m + 1; ++tau) sumDirectly(tau);
                is = trough(m);
            }
            if (is == Told::No) return;
            settleThresholds(m);
            if (m >= 3 && (found ? lower(m, best) : dPrime_[static_cast<std::size_t>(m)] < INFINITY)) {
                best = m;
                found = true;
            }
            const float value = dPrime_[static_cast<std::size_t>(m)];
            for (int u = pyin_tables_Rt::kThresholds - 1; u >= 0 && thresholds_[static_cast<std::size_t>(u)] > value; --u)
                p[m] += prior[static_cast<std::size_t>(u)];
            total += p[m];
        };
        // Most lags cannot hold a trough as told: they are passed over 64 at
        // a time, and the rest of a run told again where a visit changed
        // what is told (the lags it summed and their neighbours).
        for (int first = tauMin_ + 1; first < tauMax_; first += 64) {
            const int end = std::min(first + 64, tauMax_);
            std::uint64_t open = maybeTroughs(first, end);
            while (open != 0) {
                const int m = first + std::countr_zero(open);
                const unsigned toldBefore = toldChanges_;
                visit(m);
                // Bit m - first and those below it cleared (2 << 63 is 0: all cleared).
                const std::uint64_t after = ~((std::uint64_t{2} << (m - first)) - 1);
                open = (toldChanges_ == toldBefore ? open : maybeTroughs(first, end)) & after;
            }
        }
        // A trough left open lies at or above the top weighted threshold: it
        // is not the deepest where a trough found lies clearly below it.
        const float deepest = dPrime_[static_cast<std::size_t>(best)];
        if (lowestOpen < INFINITY && !(found && deepest < lowestOpen && !near(deepest, lowestOpen))) return false;
        if (total > 0.0f && p[best] > 0.0f) {
            const float share = p[best] / total;
            for (int tau = tauMin_; tau < tauMax_; ++tau) p[tau] *= share;
        }
        return true;
    }

    // A trough's value is summed directly where it lies within the direct
    // sum's rounding of a threshold of some weight (the count of thresholds
    // above it; one of no weight adds nothing).
    void settleThresholds(int m) {
        const auto& prior = distTable_[static_cast<std::size_t>(prior_)];
        const float v = dPrime_[static_cast<std::size_t>(m)];
        // The nearest threshold's index; a margin is far less than their spacing.
        const float scaled = v * 100.0f;
        const int nearest = static_cast<int>((scaled >= 1.0f ? std::min(scaled, 100.0f) : 1.0f) + 0.5f) - 1;
        for (int u = std::max(0, nearest - 1); u <= std::min(pyin_tables_Rt::kThresholds - 1, nearest + 1); ++u)
            if (prior[static_cast<std::size_t>(u)] > 0.0f && near(v, thresholds_[static_cast<std::size_t>(u)])) sumDirectly(m);
    }

    // Observation probabilities from the troughs; returns the voiced probability.
    float observe() {
        const float* p = troughProb_.data();
        observation_.fill(0.0f);
        float total = 0.0f;
        for (int first = tauMin_; first < tauMax_; first += 64) {
            for (std::uint64_t bits = bitsWhere(first, std::min(first + 64, tauMax_), [p](int tau) { return p[tau] > 0.0f; });
                 bits != 0; bits &= bits - 1) {
                const int tau = first + std::countr_zero(bits);
                const int bin = binOfTrough(tau);
                if (bin < 0) continue;
                observation_[static_cast<std::size_t>(bin)] += p[tau];
                total += p[tau];
            }
        }
        const float pv = yinTrust_ * total;
        if (total > 0.0f) {
            const float scale = pv / total;
            for (int k = 0; k < N_BIN; ++k) observation_[static_cast<std::size_t>(k)] *= scale;
        }
        std::fill(observation_.begin() + N_BIN, observation_.end(), (1.0f - pv) / N_BIN);
        return pv;
    }

    // The pitch bin of the trough at tau from the parabola through its
    // neighbours in d', or -1 where it adds nothing (at or below the lowest
    // bin, or nearest the top one). Where the direct sum's rounding could
    // move the parabola's lag into another bin, the three lags are summed
    // directly.
    int binOfTrough(int tau) {
        const float* dp = dPrime_.data();
        const float a = dp[tau - 1], b = dp[tau], c = dp[tau + 1];
        const float delta = dsp::parabolicOffset(dp, tau);
        const float lag = dsp::parabolicMinimum(dp, tau);
        // How far the offset may move when each of a, b, c moves by its margin.
        const float den = std::fabs(2.0f * (a - 2.0f * b + c));
        const float moved = 2.0f * marginAt(std::max({a, b, c})) * (a + 2.0f * b + c);
        const float reach = moved * (1.0f + std::fabs(delta)) / (den - moved);
        // binAt rises with f: where both ends of the reach agree, so does every lag between.
        int bin = -2;
        if (moved < den && reach < lag && std::fabs(std::fabs(delta) - 1.0f) > reach) {
            bin = binAt(fs_ / (lag - reach));
            if (!isBinAt(fs_ / (lag + reach), bin)) bin = -2;
        }
        if (bin == -2) {
            for (int t = tau - 1; t <= tau + 1; ++t) sumDirectly(t);
            bin = binAt(fs_ / dsp::parabolicMinimum(dp, tau));
        }
        return bin < N_BIN - 1 ? bin : -1;
    }

    // -1 at or below the lowest bin, else nearestBin (N_BIN - 1 nearest the top bin).
    int binAt(float f) const { return f > kLowestBinHz ? nearestBin(f) : -1; }

    // binAt(f) == bin, told from the bins either side: nearestBin(f) is the
    // bin where closer turns true (or the top one).
    bool isBinAt(float f, int bin) const {
        if (!(f > kLowestBinHz)) return bin == -1;
        return bin >= 0 && (bin == 0 || !closer(f, bin - 1)) && (bin == N_BIN - 1 || closer(f, bin));
    }

    // The first bin strictly closer to f than the bin above it (N_BIN - 1 when
    // none up to N_BIN - 2 is). The test turns true once and stays true, so a
    // walk from any bin finds the bin the upward walk from bin 0 would.
    int nearestBin(float f) const {
        int k = binGuess(f);
        while (k > 0 && closer(f, k - 1)) --k;
        while (k < N_BIN - 1 && !closer(f, k)) ++k;
        return k;
    }

    // Bin k is strictly closer to f than bin k + 1.
    bool closer(float f, int k) const {
        return std::fabs(f - stateHz_[static_cast<std::size_t>(k)]) < std::fabs(f - stateHz_[static_cast<std::size_t>(k + 1)]);
    }

    // The bin of f to within half a bin (a guess for nearestBin's walk,
    // which decides): 60 log2(f / kLowestBinHz) from the exponent of the
    // ratio and a parabola through its mantissa (log2(1 + m) to within 0.008),
    // the ratio taken by a product rather than a division.
    static int binGuess(float f) {
        const auto bits = std::bit_cast<std::uint32_t>(f * (1.0f / kLowestBinHz));
        const auto exponent = static_cast<float>(static_cast<int>(bits >> 23) - 127);
        const float m = std::bit_cast<float>((bits & 0x7fffffu) | 0x3f800000u) - 1.0f;
        const float bins = 60.0f * (exponent + m * (1.3466f - 0.3466f * m));
        return bins < 0.0f ? 0 : static_cast<int>(std::min(bins + 0.5f, static_cast<float>(N_BIN - 1)));
    }

    static void normaliseOrUniform(std::array<float, N_STATE>& v) {
        float sum = 0.0f;
        for (float x : v) sum += x;
        if (sum > 0.0f)
            for (float& x : v) x /= sum;
        else
            v.fill(1.0f / N_STATE);
    }

    // The history is a ring of the model's states before each step (the
    // sources of its transitions); the newest is at historyNewest_, and
    // historyCount_ of them are held. A step's backpointers follow from its
    // sources, so only the few the decoding follows are worked out.
    float* historyAt(int age) {
        const int slot = (historyNewest_ - age + historySlots()) % historySlots();
        return history_.data() + static_cast<std::ptrdiff_t>(slot) * N_STATE;
    }

    // Appends a slot (the oldest goes once more than lagFrames + 1 are held).
    float* pushHistory() {
        historyNewest_ = (historyNewest_ + 1) % historySlots();
        historyCount_ = std::min(historyCount_ + 1, lagFrames_ + 1);
        return historyAt(0);
    }

    // One Viterbi step on the newest observations; returns the state decoded
    // lagFrames analyses back (the oldest held until the history is full).
    int viterbiStep() {
        std::copy(delta_.begin(), delta_.end(), pushHistory());
        // The sources' delta with kReach zeros either side, voiced then unvoiced.
        std::copy_n(delta_.begin(), N_BIN, padded_[0].begin() + kReach);
        std::copy_n(delta_.begin() + N_BIN, N_BIN, padded_[1].begin() + kReach);
        int j = 0;
        for (; j + 4 <= N_BIN; j += 4) stepTargets<dsp::FloatQuad>(j);
        for (; j < N_BIN; ++j) stepTargets<float>(j);
        normaliseOrUniform(delta_);
        int state = static_cast<int>(std::max_element(delta_.begin(), delta_.end()) - delta_.begin());
        for (int age = 0; age + 1 < historyCount_; ++age) state = bestSource(historyAt(age), state);
        return state;
    }

    // delta_ of the targets j.. (both voicings; one or four, as V holds)
    // from the padded sources: every target takes the largest product over
    // its sources (0 where none is positive), times its observation. Out of
    // range, the probability and the padding are 0, a product that never wins.
    template <class V>
    void stepTargets(int j) {
        V voiced{}, unvoiced{};
        for (int row = 0; row < kOffsets; ++row) {
            const V stay = dsp::loadLanes<V>(stayProbability_[static_cast<std::size_t>(row)].data() + j);
            const V change = dsp::loadLanes<V>(changeProbability_[static_cast<std::size_t>(row)].data() + j);
            const V fromVoiced = dsp::loadLanes<V>(padded_[0].data() + j + row);
            const V fromUnvoiced = dsp::loadLanes<V>(padded_[1].data() + j + row);
            voiced = dsp::largerOf(voiced, dsp::largerOf(fromVoiced * stay, fromUnvoiced * change));
            unvoiced = dsp::largerOf(unvoiced, dsp::largerOf(fromVoiced * change, fromUnvoiced * stay));
        }
        dsp::storeLanes(delta_.data() + j, voiced * dsp::loadLanes<V>(observation_.data() + j));
        dsp::storeLanes(delta_.data() + j + N_BIN, unvoiced * dsp::loadLanes<V>(observation_.data() + j + N_BIN));
    }

    // The backpointer of `target` in the step from the states `from`: its
    // source of the largest product, the first in the order of the
    // transition list (source bin ascending, its voiced state before its
    // unvoiced one); 0 where no product is positive.
    int bestSource(const float* from, int target) const {
        const bool voicedTarget = target < N_BIN;
        const int bin = voicedTarget ? target : target - N_BIN;
        float best = 0.0f;
        int source = 0;
        for (int offset = -kReach; offset <= kReach; ++offset) {
            const int sourceBin = bin + offset;
            if (sourceBin < 0 || sourceBin >= N_BIN) continue;
            const auto row = static_cast<std::size_t>(offset + kReach);
            const float stay = stayProbability_[row][static_cast<std::size_t>(bin)];
            const float change = changeProbability_[row][static_cast<std::size_t>(bin)];
            const float fromVoiced = from[sourceBin], fromUnvoiced = from[sourceBin + N_BIN];
            takeLarger(fromVoiced * (voicedTarget ? stay : change), sourceBin, best, source);
            takeLarger(fromUnvoiced * (voicedTarget ? change : stay), sourceBin + N_BIN, best, source);
        }
        return source;
    }

    static void takeLarger(float p, int source, float& best, int& back) {
        if (p > best) {
            best = p;
            back = source;
        }
    }

    const float fs_;
    float f0Min_ = kDefaultF0Min, f0Max_ = kDefaultF0Max, windowMs_ = kDefaultWindowMs, hopMs_ = 5.8f;
    int prior_ = 2;
    float yinTrust_ = 0.5f, selfTrans_ = 0.99f;
    int lagFrames_ = kDefaultLagFrames;
    int window_ = 0, hop_ = 0, tauMin_ = 0, tauMax_ = 0;
    dsp::DeferredRequest held_;  // what the analysis in use misses, asked at the next analysis
    dsp::AnalysisRing ring_;
    int count_ = 0;
    std::vector<float> frame_, d_, dPrime_, running_, troughProb_;
    std::vector<float> summed_;  // 1 where this analysis summed d directly
    std::vector<float> toldFalls_, toldBelowTop_;  // see tellNeighbours
    unsigned toldChanges_ = 0;                     // counts the calls of tellNeighbours
    int exactThrough_ = 0;       // d, R and d' of lags 1..exactThrough_ are the direct sum's
    dsp::YinTransform transform_;
    bool framesFollow_ = false;  // this analysis's frame is the last one's moved on by a hop
    // The share of d' within which the direct sum's rounding may fall, plus
    // the transform's own. Where its terms round at random it grows with the
    // square roots of the window and of the lag: on noise it stays within
    // 0.9 ulp times their sum (a spread of about 0.2), so kRoundingUlps holds
    // it with room. Near a tone's trough the terms are alike and may round
    // the same way each time: below kDeep the margin is the bound, an ulp
    // for every term of the sum and of R (1.4e-4 seen at a 19200-sample
    // window, against 2.4e-3 allowed). Summed directly, d' still differs
    // from the direct sum's by its running sum's rounding: kSummedUlps.
    static constexpr float kRoundingUlps = 2.0f, kTransformRounding = 2e-7f, kDeep = 0.5f, kSummedUlps = 16.0f;
    static constexpr int kDirectLanes = 8;
    float margin_ = 0.0f, deepMargin_ = 0.0f;
    const std::array<pyin_tables_Rt::Prior, pyin_tables_Rt::kPriors> distTable_;
    std::array<float, pyin_tables_Rt::kThresholds> thresholds_{};
    std::array<float, N_STATE> stateHz_{};
    // Transition probabilities by offset (source - target + kReach) and target bin:
    // keeping the voicing state (selfTrans) and changing it (1 - selfTrans).
    using ProbabilityTable = std::array<std::array<float, N_BIN>, kOffsets>;
    ProbabilityTable stayProbability_{}, changeProbability_{};
    std::array<float, N_STATE> delta_{}, observation_{};
    std::array<std::array<float, N_BIN + 2 * kReach>, 2> padded_{};
    std::vector<float> history_;
    int historyNewest_ = 0, historyCount_ = 0;
    bool started_ = false;
    float f0_ = 0.0f, voicedProb_ = 0.0f, voicedFlag_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_pyin(Registry& r) { registerOp<kelm::ops::PyinOp_Rt>(r, "pyin"); }
}  // namespace tshost
