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
// Memory is taken while the graph is built, sized for the settings: the ring
// and analysis buffers for the window and lags, the transition list, and a
// ring of lagFrames + 1 backpointer arrays. On the audio thread larger
// settings are limited to what is held (see fitAnalysis); what the window and
// lags miss is asked for at the next analysis, for the values then in place.
// A new value of any of them restarts the tracker as a reset does.

#include <algorithm>
#include <array>
#include <cmath>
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
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"prior", {0, 1, 2, 3, 4}}}};

    static constexpr int N_BIN = 345;
    static constexpr int N_STATE = 2 * N_BIN;
    static constexpr float kLowestBinHz = 61.735f;
    static constexpr float kMaxWindowMs = 200.0f;
    static constexpr float kLowestF0Max = 200.0f;
    static constexpr int kMaxLagFrames = 64;
    static constexpr int kMinWindow = 32;
    static constexpr float kSilentEnergy = 1e-10f;
    // Transitions reach 5 bins either side: 3765 bin pairs, four entries each.
    static constexpr int kTransitionCount = 15060;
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
          backpointers_(static_cast<std::size_t>((lagFrames_ + 1) * N_STATE), 0) {
        for (int u = 0; u < pyin_tables_Rt::kThresholds; ++u)
            thresholds_[static_cast<std::size_t>(u)] = static_cast<float>(u) * 0.01f + 0.01f;
        source_.reserve(kTransitionCount);
        target_.reserve(kTransitionCount);
        probability_.reserve(kTransitionCount);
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
        dsp::fitAnalysis(window_, tauMin_, tauMax_, ring_, frame_, {&d_, &dPrime_, &troughProb_}, held_);
    }

    void buildHMM() {
        for (int k = 0; k < N_BIN; ++k) {
            const float f = kLowestBinHz * std::exp2(static_cast<float>(k) / 60.0f);
            stateHz_[static_cast<std::size_t>(k)] = f;
            stateHz_[static_cast<std::size_t>(k + N_BIN)] = -f;
        }
        source_.clear();
        target_.clear();
        probability_.clear();
        const float stay = selfTrans_, change = 1.0f - selfTrans_;
        for (int i = 0; i < N_BIN; ++i) {
            const int lo = std::max(0, i - 5), hi = std::min(N_BIN - 1, i + 5);
            float weightSum = 0.0f;
            for (int j = lo; j <= hi; ++j) weightSum += static_cast<float>(6 - std::abs(i - j));
            for (int j = lo; j <= hi; ++j) {
                const float w = static_cast<float>(6 - std::abs(i - j)) / weightSum;
                addTransition(i, j, stay * w);
                addTransition(i, j + N_BIN, change * w);
                addTransition(i + N_BIN, j + N_BIN, stay * w);
                addTransition(i + N_BIN, j, change * w);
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
        if (dsp::frameEnergy(x, window_) < kSilentEnergy) {
            f0_ = voicedProb_ = voicedFlag_ = 0.0f;
            return;
        }
        dsp::yinDifference(x, window_, tauMax_, d_.data());
        dsp::cumulativeMeanNormalised(d_.data(), tauMax_, dPrime_.data());
        findTroughs();
        const float pv = observe();
        if (!started_) {
            for (int s = 0; s < N_STATE; ++s) delta_[static_cast<std::size_t>(s)] = kInitial * observation_[static_cast<std::size_t>(s)];
            normaliseOrUniform(delta_);
            std::fill_n(pushBackpointers(), N_STATE, 0);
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
    float resolveOctave(float freq) const {
        const float* dp = dPrime_.data();
        const float lag = fs_ / freq;
        int best = static_cast<int>(dsp::roundToInt(lag, tauMin_, tauMax_, tauMin_));
        const float c0 = dp[best];
        if (!(c0 > 0.0f)) return freq;
        const int multiples = static_cast<int>(dsp::floorToInt(lag / static_cast<float>(tauMin_), 0, 16, 0));
        for (int i = 2; i <= multiples; ++i) {
            const int k = static_cast<int>(dsp::roundToInt(lag / static_cast<float>(i), 0, dsp::kIntMax, 0));
            if (k <= tauMin_ || k >= tauMax_) break;
            const float c = dp[k];
            if (c > 0.0f && c < 0.5f && (c < 1.5f * c0 || c < 0.1f)) best = k;
        }
        best = troughBottom(best);
        const float refined = (best > 0 && best < tauMax_) ? dsp::parabolicMinimum(dp, best) : static_cast<float>(best);
        return fs_ / refined;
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
    int troughBottom(int lag) const {
        const float* dp = dPrime_.data();
        while (lag < tauMax_ && dp[lag + 1] < dp[lag]) ++lag;
        while (lag > tauMin_ && dp[lag - 1] < dp[lag]) --lag;
        return lag;
    }

    void addTransition(int from, int to, float p) {
        source_.push_back(from);
        target_.push_back(to);
        probability_.push_back(p);
    }

    // A ring of lagFrames + 1 arrays; where it cannot grow now the lag is
    // limited to it. The arrays held are kept (a new ring starts empty).
    void setLagFrames(int frames) {
        const std::size_t held = backpointers_.size();
        const std::size_t slots = dsp::resizeForParam(backpointers_, static_cast<std::size_t>((frames + 1) * N_STATE)) / N_STATE;
        lagFrames_ = static_cast<int>(slots) - 1;
        if (backpointers_.size() != held) {
            historyNewest_ = 0;
            historyCount_ = 0;
        }
    }

    int historySlots() const { return static_cast<int>(backpointers_.size() / N_STATE); }

    // The analysis restarts. The frame, d, d' and the trough probabilities
    // are written whole by each analysis before it reads them, and the ring
    // reads zeros from before its restart: nothing to clear.
    void clearSignal() {
        ring_.restart(window_ + tauMax_ + 4);
        count_ = 0;
    }

    // The model starts afresh from the uniform initial probabilities.
    void restartModel() {
        scratch_.fill(0.0f);
        delta_.fill(0.0f);
        historyCount_ = 0;
        started_ = false;
    }

    // Each trough of d' collects the prior weight of every threshold above its
    // value; then all troughs are scaled to share the deepest one's probability.
    void findTroughs() {
        const float* dp = dPrime_.data();
        float* p = troughProb_.data();
        std::fill_n(p, tauMax_ + 1, 0.0f);
        const auto& prior = distTable_[static_cast<std::size_t>(prior_)];
        const float topThreshold = thresholds_.back();
        int best = 0;
        float bestValue = INFINITY, total = 0.0f;
        if (tauMin_ + 1 < tauMax_) {
            for (int tau = tauMin_; tau + 1 < tauMax_;) {
                if (!(dp[tau] < topThreshold && dp[tau] > dp[tau + 1])) {
                    ++tau;
                    continue;
                }
                int m = tau;
                while (m + 1 < tauMax_ && dp[m + 1] < dp[m]) ++m;
                const float v = dp[m];
                if (m >= 3 && v < bestValue) {
                    best = m;
                    bestValue = v;
                }
                for (int u = pyin_tables_Rt::kThresholds - 1; u >= 0 && thresholds_[static_cast<std::size_t>(u)] > v; --u)
                    p[m] += prior[static_cast<std::size_t>(u)];
                total += p[m];
                tau = m + 1;
            }
        }
        if (total > 0.0f && p[best] > 0.0f) {
            const float share = p[best] / total;
            for (int tau = tauMin_; tau < tauMax_; ++tau) p[tau] *= share;
        }
    }

    // Observation probabilities from the troughs; returns the voiced probability.
    float observe() {
        const float* dp = dPrime_.data();
        const float* p = troughProb_.data();
        observation_.fill(0.0f);
        float total = 0.0f;
        for (int tau = tauMin_; tau < tauMax_; ++tau) {
            if (!(p[tau] > 0.0f)) continue;
            const float f = fs_ / dsp::parabolicMinimum(dp, tau);
            if (!(f > kLowestBinHz)) continue;
            const int bin = nearestBin(f);
            if (bin >= N_BIN - 1) continue;
            observation_[static_cast<std::size_t>(bin)] += p[tau];
            total += p[tau];
        }
        const float pv = yinTrust_ * total;
        if (total > 0.0f) {
            const float scale = pv / total;
            for (int k = 0; k < N_BIN; ++k) observation_[static_cast<std::size_t>(k)] *= scale;
        }
        std::fill(observation_.begin() + N_BIN, observation_.end(), (1.0f - pv) / N_BIN);
        return pv;
    }

    // The first bin strictly closer to f than the bin above it (N_BIN - 1 when
    // none up to N_BIN - 2 is). The test turns true once and stays true, so a
    // binary search finds the bin the upward walk would.
    int nearestBin(float f) const {
        const auto first = stateHz_.begin(), last = stateHz_.begin() + (N_BIN - 1);
        const auto it = std::partition_point(first, last, [f](const float& fk) {
            const float above = *(&fk + 1);
            return !(std::fabs(f - fk) < std::fabs(f - above));
        });
        return static_cast<int>(it - first);
    }

    static void normaliseOrUniform(std::array<float, N_STATE>& v) {
        float sum = 0.0f;
        for (float x : v) sum += x;
        if (sum > 0.0f)
            for (float& x : v) x /= sum;
        else
            v.fill(1.0f / N_STATE);
    }

    // The history is a ring of backpointer arrays; the newest is at
    // historyNewest_, and historyCount_ of them are held.
    int* backpointersAt(int age) {
        const int slot = (historyNewest_ - age + historySlots()) % historySlots();
        return backpointers_.data() + static_cast<std::ptrdiff_t>(slot) * N_STATE;
    }

    // Appends an array (the oldest goes once more than lagFrames + 1 are held).
    int* pushBackpointers() {
        historyNewest_ = (historyNewest_ + 1) % historySlots();
        historyCount_ = std::min(historyCount_ + 1, lagFrames_ + 1);
        return backpointersAt(0);
    }

    // One Viterbi step on the newest observations; returns the state decoded
    // lagFrames analyses back (the oldest held until the history is full).
    int viterbiStep() {
        int* back = pushBackpointers();
        std::fill_n(back, N_STATE, 0);
        scratch_.fill(0.0f);
        const std::size_t count = source_.size();
        for (std::size_t t = 0; t < count; ++t) {
            const int from = source_[t], to = target_[t];
            const float p = delta_[static_cast<std::size_t>(from)] * probability_[t];
            if (p > scratch_[static_cast<std::size_t>(to)]) {
                scratch_[static_cast<std::size_t>(to)] = p;
                back[to] = from;
            }
        }
        for (int s = 0; s < N_STATE; ++s) scratch_[static_cast<std::size_t>(s)] *= observation_[static_cast<std::size_t>(s)];
        delta_ = scratch_;
        normaliseOrUniform(delta_);
        scratch_.fill(0.0f);
        int state = static_cast<int>(std::max_element(delta_.begin(), delta_.end()) - delta_.begin());
        for (int age = 0; age + 1 < historyCount_; ++age) state = backpointersAt(age)[state];
        return state;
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
    std::vector<float> frame_, d_, dPrime_, troughProb_;
    const std::array<pyin_tables_Rt::Prior, pyin_tables_Rt::kPriors> distTable_;
    std::array<float, pyin_tables_Rt::kThresholds> thresholds_{};
    std::array<float, N_STATE> stateHz_{};
    std::vector<int> source_, target_;
    std::vector<float> probability_;
    std::array<float, N_STATE> scratch_{}, delta_{}, observation_{};
    std::vector<int> backpointers_;
    int historyNewest_ = 0, historyCount_ = 0;
    bool started_ = false;
    float f0_ = 0.0f, voicedProb_ = 0.0f, voicedFlag_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_pyin(Registry& r) { registerOp<kelm::ops::PyinOp_Rt>(r, "pyin"); }
}  // namespace tshost
