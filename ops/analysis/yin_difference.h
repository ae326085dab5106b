#pragma once
// The YIN core shared by "yin" and "pyin": the input ring the analyses read
// their frames from, the difference function and its cumulative mean
// normalisation (single precision, as both trackers keep their state).

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/sized_buffer.h"

namespace kelm::dsp {

// A power-of-two ring of the newest input, sized for its frame while the
// graph is built. A restart (a new frame size, a reset) clears nothing: a
// frame copied before the ring has been written that far back reads zeros
// for the samples from before the restart.
class AnalysisRing {
public:
    // Smallest power of two holding `frame` samples.
    static std::size_t ringSizeFor(int frame) { return std::bit_ceil(static_cast<std::size_t>(std::max(frame, 1))); }

    // Room for `asked` samples (limited to what is held where memory cannot
    // be taken now, noted in `held`), then restart(frame) for the frame the
    // room serves now.
    void fit(int asked, int frame, DeferredRequest& held) {
        held.fit(samples_, ringSizeFor(asked));
        restart(frame);
    }

    // Uses the first ringSizeFor(frame) entries; the position restarts.
    void restart(int frame) {
        mask_ = static_cast<int>(std::min(ringSizeFor(frame), samples_.size())) - 1;
        position_ = 0;
        written_ = 0;
    }

    void push(float x) {
        samples_[static_cast<std::size_t>(position_)] = x;
        position_ = (position_ + 1) & mask_;
        ++written_;
    }

    // The newest `length` samples, oldest first (zeros before the restart).
    void copyNewest(float* frame, int length) const {
        const int unwritten = static_cast<int>(std::max<int64_t>(0, length - written_));
        std::fill_n(frame, unwritten, 0.0f);
        // Two runs: up to the ring's end, then from its start.
        const int start = (position_ - length + unwritten) & mask_, count = length - unwritten;
        const int first = std::min(count, mask_ + 1 - start);
        std::copy_n(samples_.data() + start, first, frame + unwritten);
        std::copy_n(samples_.data(), count - first, frame + unwritten + first);
    }

private:
    std::vector<float> samples_;
    int mask_ = 0;
    int position_ = 0;
    int64_t written_ = 0;  // samples pushed since the restart
};

// An analysis of `window` samples at lags up to tauMax needs a frame of
// window + tauMax + 2 samples and lag arrays of tauMax + 1 entries. They are
// sized so while the graph is built; where they cannot grow now, the analysis
// is limited to them: the longest lag first (the shortest kept below it),
// then the window, and `held` notes what they miss, for the op to ask for
// where it next analyses. The ring is fitted to the frame it feeds.
inline void fitAnalysis(int& window, int& tauMin, int& tauMax, AnalysisRing& ring, std::vector<float>& frame,
                        std::initializer_list<std::vector<float>*> lagArrays, DeferredRequest& held) {
    held.begin();
    // Each buffer is asked for what the values need, not for what another holds.
    const int askedFrame = window + tauMax + 2;
    const auto askedLags = static_cast<std::size_t>(tauMax + 1);
    std::size_t lags = askedLags;
    for (std::vector<float>* array : lagArrays) lags = std::min(lags, held.fit(*array, askedLags));
    tauMax = static_cast<int>(lags) - 1;
    tauMin = std::min(tauMin, tauMax - 1);
    window = std::min(window, static_cast<int>(held.fit(frame, static_cast<std::size_t>(askedFrame))) - tauMax - 2);
    ring.fit(askedFrame + 2, window + tauMax + 4, held);
}

// Four floats as one value; each operation is the same IEEE operation on
// each lane, so a lane gives bit for bit what the scalar expression gives.
using FloatQuad = float __attribute__((vector_size(16)));

// A float or FloatQuad from p[0..] (any alignment), and stored to it.
template <class V>
V loadLanes(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
void storeLanes(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// std::max(a, b) lane by lane.
template <class V>
V largerOf(V a, V b) {
    return a < b ? b : a;
}

// d[tau .. tau + Lanes - 1], written to d[0 .. Lanes - 1]: Lanes sums side by
// side, each taken in j order, so every block size gives the same bits. Four
// lanes are one value: x[j] broadcast against four lagged samples (left to
// itself, the compiler vectorises along j and spends the time transposing).
template <int Lanes>
void yinDifferenceBlock(const float* x, int window, int tau, float* d) {
    if constexpr (Lanes % 4 == 0) {
        FloatQuad sums[Lanes / 4] = {};
        for (int j = 0; j < window; ++j) {
            const FloatQuad xj = {x[j], x[j], x[j], x[j]};
            const float* lagged = x + j + tau;
            for (int q = 0; q < Lanes / 4; ++q) {
                const FloatQuad diff = xj - loadLanes<FloatQuad>(lagged + 4 * q);
                sums[q] += diff * diff;
            }
        }
        for (int q = 0; q < Lanes / 4; ++q) storeLanes(d + 4 * q, sums[q]);
        return;
    }
    float sums[Lanes] = {};
    for (int j = 0; j < window; ++j) {
        const float xj = x[j];
        const float* lagged = x + j + tau;
        for (int k = 0; k < Lanes; ++k) {
            const float diff = xj - lagged[k];
            sums[k] += diff * diff;
        }
    }
    std::copy_n(sums, Lanes, d);
}

// d[tau] for tau = from, from + 1, ... in blocks of Lanes lags while a whole
// block fits below tauMax; returns the first lag not done.
template <int Lanes>
int yinDifferenceLanes(const float* x, int window, int from, int tauMax, float* d) {
    int tau = from;
    for (; tau + Lanes - 1 <= tauMax; tau += Lanes) yinDifferenceBlock<Lanes>(x, window, tau, d + tau);
    return tau;
}

// d[tau] = sum over j < window of (x[j] - x[j + tau])^2 for tau = from..tauMax:
// 32 lags at a time (independent sums that vectorise), the rest 8 and then 1 at a time.
inline void yinDifferenceFrom(const float* x, int window, int from, int tauMax, float* d) {
    int tau = yinDifferenceLanes<32>(x, window, from, tauMax, d);
    tau = yinDifferenceLanes<8>(x, window, tau, tauMax, d);
    yinDifferenceLanes<1>(x, window, tau, tauMax, d);
}

// d[0] = 0 and d[1..tauMax].
inline void yinDifference(const float* x, int window, int tauMax, float* d) {
    d[0] = 0.0f;
    yinDifferenceFrom(x, window, 1, tauMax, d);
}

// Energy of the oldest `window` samples of a frame.
inline float frameEnergy(const float* x, int window) {
    float energy = 0.0f;
    for (int j = 0; j < window; ++j) energy += x[j] * x[j];
    return energy;
}

// Sum of x^2 over x[0..n-1] in double precision, four interleaved partial
// sums (so the additions need not wait on each other).
inline double sumOfSquares(const float* x, int n) {
    double sums[4] = {};
    int j = 0;
    for (; j + 4 <= n; j += 4)
        for (int k = 0; k < 4; ++k) sums[k] += static_cast<double>(x[j + k]) * x[j + k];
    for (; j < n; ++j) sums[0] += static_cast<double>(x[j]) * x[j];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// frameEnergy(x, window) < floor. The single-precision sum, one addition
// after the other, is within window x 2^-24 of the exact sum, which is far
// less than a factor 2 for any window held: the double sum decides, and the
// single-precision one only between floor / 2 and 2 floor.
// `energy` is sumOfSquares(x, window), where the caller has it.
inline bool energyBelow(double energy, const float* x, int window, float floor) {
    if (energy < 0.5 * floor) return true;
    if (energy > 2.0 * floor) return false;
    return frameEnergy(x, window) < floor;
}

inline bool energyBelow(const float* x, int window, float floor) { return energyBelow(sumOfSquares(x, window), x, window, floor); }

// The difference d[tau] of one lag, summed as yinDifference sums it.
inline float yinDifferenceAt(const float* x, int window, int tau) {
    float d = 0.0f;
    yinDifferenceBlock<1>(x, window, tau, &d);
    return d;
}

// The difference function through one correlation by transform instead of
// window x tauMax products: d[tau] = E0 + E_tau - 2 r[tau], with r[tau] the
// correlation of the window x[0..W-1] with the frame x[tau..tau+W-1] (double
// precision, so its rounding is far below the direct sum's own) and the
// energies E0 and E_tau of the window and the lagged window as a running sum
// of x^2. Where d is within kFloor of those energies, the transform's
// rounding may be a sizeable part of it (a period of a whole number of
// samples, a constant input): such lags are summed directly, as yinDifference
// sums them.
//
// Where frames follow each other by a hop much shorter than the frame, r is
// carried from one frame to the next: the products of the hop that enters
// the window are added and those of the hop that left it taken away, two
// correlations of hop + tauMax samples instead of one of the whole frame.
// Each correlation by transform is credited with a rounding of
// u log2(n) sqrt(Ea Eb) (u the unit roundoff, n the size, Ea and Eb the
// energies of the two runs; twice the most seen on noise, tones and clicks),
// each addition with u |sum|; r is worked out anew from the whole frame
// before what it carries could exceed kRounding E0, the rounding the floor
// allows. A loud passage that has left the window, or a non-finite sample,
// thus brings the whole correlation back at once.
class YinTransform {
public:
    // Relative to E0 + E_tau: the transform and the running sums round d by
    // about kRounding of it, so above kFloor d keeps 1e-7 of its own value.
    static constexpr double kFloor = 1e-7;
    static constexpr double kRounding = 1e-14;

    // The buffers and plans for a frame of window + tauMax samples, through
    // `held` (sized_buffer.h); returns the longest frame they serve now.
    int fit(int frame, DeferredRequest& held) {
        carried_ = false;
        const std::size_t asked = sizeAt(indexFor(frame));
        const std::size_t wave = std::min({held.fit(frameWave_, asked), held.fit(windowWave_, asked),
                                           held.fit(twiceCorrelation_, asked), held.fit(earlier_, asked)});
        const std::size_t bins = std::min({held.fit(frameBins_, asked / 2 + 1), held.fit(windowBins_, asked / 2 + 1),
                                           held.fit(stepBins_, asked / 2 + 1)});
        const std::size_t usable = std::min(wave, 2 * std::max<std::size_t>(bins, 1) - 2);
        std::size_t served = 0;  // sizes 0..served-1 fit in what is held
        while (sizeAt(served) <= usable) ++served;
        // Plans are made only where memory may be taken; the audio thread uses those made.
        if (mayResize())
            while (plans_.size() < served) plans_.emplace_back(static_cast<int>(sizeAt(plans_.size())));
        served = std::min(served, plans_.size());
        return served == 0 ? 0 : static_cast<int>(sizeAt(served - 1));
    }

    // d[0..tauMax] of the frame x[0..window+tauMax-1] (a frame fit() serves).
    void difference(const float* x, int window, int tauMax, float* d) {
        difference(x, window, tauMax, sumOfSquares(x, window), d, 0, false);
    }

    // The same where the caller has energy0 = sumOfSquares(x, window).
    // `hop`: how far the next frame moves on; `follows`: this frame is the
    // last call's moved on by the hop it was given.
    void difference(const float* x, int window, int tauMax, double energy0, float* d, int hop, bool follows) {
        const double frameEnergy = energy0 + sumOfSquares(x + window, tauMax);
        const bool carries = follows && carried_ && window == window_ && tauMax == tauMax_ && hop == hop_ &&
                             carry(x, energy0, frameEnergy);
        if (!carries) correlate(x, window, tauMax, energy0, frameEnergy);
        window_ = window;
        tauMax_ = tauMax;
        hop_ = hop;
        // The hop that leaves the window before the next frame.
        carried_ = hop > 0 && hop <= window && 2 * sizeAt(indexFor(hop + tauMax)) <= sizeAt(indexFor(window + tauMax));
        if (carried_)
            for (int j = 0; j < hop; ++j) earlier_[static_cast<std::size_t>(j)] = x[j];
        // E_tau slides along the frame: one sample's energy in, one out.
        const double* twiceCorrelation = twiceCorrelation_.data();
        double energyTau = energy0;
        d[0] = 0.0f;
        for (int tau = 1; tau <= tauMax; ++tau) {
            const double in = x[tau + window - 1], out = x[tau - 1];
            energyTau += in * in - out * out;
            const double energies = energy0 + energyTau;
            const double difference = energies - twiceCorrelation[tau];
            const bool roundedAway = !(difference > kFloor * energies) && std::isfinite(energies);
            d[tau] = roundedAway ? yinDifferenceAt(x, window, tau) : static_cast<float>(difference);
        }
    }

private:
    static constexpr double kUnitRoundoff = 0x1p-53;

    // 2 r[0..tauMax] of the whole frame.
    void correlate(const float* x, int window, int tauMax, double energy0, double frameEnergy) {
        const int frame = window + tauMax;
        const std::size_t index = indexFor(frame);
        const int size = static_cast<int>(sizeAt(index));
        double* wave = frameWave_.data();
        double* windowed = windowWave_.data();
        for (int j = 0; j < frame; ++j) wave[j] = x[j];
        std::copy_n(wave, window, windowed);
        std::fill(windowed + window, windowed + size, 0.0);
        std::fill(wave + frame, wave + size, 0.0);
        const RealFftPlan<double>& plan = plans_[index];
        plan.forward(wave, frameBins_.data());
        plan.forward(windowed, windowBins_.data());
        multiplyConjugate(windowBins_.data(), frameBins_.data(), size / 2 + 1, frameBins_.data());
        plan.inverse(frameBins_.data(), windowed);
        const double scale = 2.0 / size;
        double largest = 0.0;
        for (int tau = 0; tau <= tauMax; ++tau) {
            twiceCorrelation_[static_cast<std::size_t>(tau)] = scale * windowed[tau];
            largest = std::max(largest, std::fabs(twiceCorrelation_[static_cast<std::size_t>(tau)]));
        }
        largestCorrelation_ = largest;
        carriedRounding_ = kUnitRoundoff * (std::log2(static_cast<double>(size)) * 2.0 * std::sqrt(energy0 * frameEnergy) + largest);
        carriedRounding_ = std::isfinite(carriedRounding_) ? carriedRounding_ : INFINITY;
    }

    // 2 r of this frame from the last one's, where what it carries stays
    // within kRounding E0; false where it would not (r is then left alone).
    bool carry(const float* x, double energy0, double frameEnergy) {
        const int window = window_, tauMax = tauMax_, hop = hop_;
        const std::size_t index = indexFor(hop + tauMax);
        const int size = static_cast<int>(sizeAt(index));
        // Entering: x[window-hop..window) against x[window-hop..window+tauMax).
        // Leaving: the last frame's first hop samples against that frame from
        // there on, which this frame continues.
        const double enteringEnergy = sumOfSquares(x + window - hop, hop);
        const double enteringRun = enteringEnergy + (frameEnergy - energy0);
        double leavingEnergy = 0.0;
        for (int j = 0; j < hop; ++j) leavingEnergy += earlier_[static_cast<std::size_t>(j)] * earlier_[static_cast<std::size_t>(j)];
        const double leavingRun = leavingEnergy + sumOfSquares(x, tauMax);
        // |2 r| of each correlation is at most 2 sqrt(Ea Eb) (Cauchy-Schwarz).
        const double reach = 2.0 * (std::sqrt(enteringEnergy * enteringRun) + std::sqrt(leavingEnergy * leavingRun));
        // The two transforms, their difference and scaling (3 reach at most), and the sum.
        const double rounding = kUnitRoundoff * ((std::log2(static_cast<double>(size)) + 3.0) * reach + largestCorrelation_);
        if (!(carriedRounding_ + rounding <= kRounding * energy0)) return false;
        double* wave = frameWave_.data();
        double* block = windowWave_.data();
        const RealFftPlan<double>& plan = plans_[index];
        // The entering products, conj(block) x run, to stepBins_.
        for (int j = 0; j < hop + tauMax; ++j) wave[j] = x[window - hop + j];
        std::fill(wave + hop + tauMax, wave + size, 0.0);
        std::copy_n(wave, hop, block);
        std::fill(block + hop, block + size, 0.0);
        plan.forward(wave, frameBins_.data());
        plan.forward(block, windowBins_.data());
        multiplyConjugate(windowBins_.data(), frameBins_.data(), size / 2 + 1, stepBins_.data());
        // The leaving products, taken away.
        std::copy_n(earlier_.data(), hop, wave);
        for (int j = 0; j < tauMax; ++j) wave[hop + j] = x[j];
        std::copy_n(wave, hop, block);
        plan.forward(wave, frameBins_.data());
        plan.forward(block, windowBins_.data());
        multiplyConjugate(windowBins_.data(), frameBins_.data(), size / 2 + 1, frameBins_.data());
        std::complex<double>* step = stepBins_.data();
        const std::complex<double>* leaving = frameBins_.data();
        for (int k = 0; k <= size / 2; ++k) step[k] = {step[k].real() - leaving[k].real(), step[k].imag() - leaving[k].imag()};
        plan.inverse(step, block);
        const double scale = 2.0 / size;
        double largest = 0.0;
        for (int tau = 0; tau <= tauMax; ++tau) {
            double& r = twiceCorrelation_[static_cast<std::size_t>(tau)];
            r += scale * block[tau];
            largest = std::max(largest, std::fabs(r));
        }
        largestCorrelation_ = largest;
        carriedRounding_ += rounding;
        return true;
    }

    // out[k] = conj(a[k]) x b[k], written out: std::complex's product checks for infinities.
    static void multiplyConjugate(const std::complex<double>* a, const std::complex<double>* b, int count,
                                  std::complex<double>* out) {
        for (int k = 0; k < count; ++k) {
            const double ar = a[k].real(), ai = a[k].imag();
            const double yr = b[k].real(), yi = b[k].imag();
            out[k] = {ar * yr + ai * yi, ar * yi - ai * yr};
        }
    }

    // Transform sizes 32, 40, 48, 64, 80, 96, ..: powers of two and five and
    // three times them, so a frame pads by a quarter at most (FFTW's plans
    // for three times a power of two are the slowest per point of them from
    // 6144 on, by up to twice).
    static std::size_t sizeAt(std::size_t index) {
        constexpr std::size_t kFirst[] = {32, 40, 48};
        return kFirst[index % 3] << (index / 3);
    }
    // The smallest size that holds `frame` points.
    static std::size_t indexFor(int frame) {
        std::size_t index = 0;
        while (sizeAt(index) < static_cast<std::size_t>(std::max(frame, 0))) ++index;
        return index;
    }

    std::vector<RealFftPlan<double>> plans_;  // one for each size, from the smallest
    AlignedBuffer<double> frameWave_, windowWave_;
    AlignedBuffer<std::complex<double>> frameBins_, windowBins_, stepBins_;
    // 2 r of the last frame, what its rounding may be, its largest |2 r|, and
    // the first hop samples of that frame (which leave the next one's window).
    AlignedBuffer<double> twiceCorrelation_, earlier_;
    double carriedRounding_ = 0.0, largestCorrelation_ = 0.0;
    int window_ = 0, tauMax_ = 0, hop_ = 0;
    bool carried_ = false;  // the next frame may carry r on
};

// d'[tau] = d[tau] tau / R_tau, 1 while R_tau = d[1] + ... + d[tau] is 0.
inline float normalisedDifference(float d, int tau, float running) {
    return running > 0.0f ? d * static_cast<float>(tau) / running : 1.0f;
}

// d'[0] = 1 and d'[1..tauMax]; R_tau also to running[tau] where running is not null.
inline void cumulativeMeanNormalised(const float* d, int tauMax, float* dPrime, float* running = nullptr) {
    dPrime[0] = 1.0f;
    float sum = 0.0f;
    for (int tau = 1; tau <= tauMax; ++tau) {
        sum += d[tau];
        if (running) running[tau] = sum;
        dPrime[tau] = normalisedDifference(d[tau], tau, sum);
    }
}

// The offset of the minimum of the parabola through v[t-1], v[t], v[t+1]
// from t (0 < t, t + 1 in range): (v[t-1] - v[t+1]) / (2 (v[t-1] - 2 v[t] + v[t+1])),
// or 0 when the curvature is 0.
inline float parabolicOffset(const float* v, int t) {
    const float den = 2.0f * (v[t - 1] - 2.0f * v[t] + v[t + 1]);
    return den == 0.0f ? 0.0f : (v[t - 1] - v[t + 1]) / den;
}

// t + parabolicOffset, or t when the offset is 1 or more.
inline float parabolicMinimum(const float* v, int t) {
    const float delta = parabolicOffset(v, t);
    return std::fabs(delta) < 1.0f ? static_cast<float>(t) + delta : static_cast<float>(t);
}

}  // namespace kelm::dsp
