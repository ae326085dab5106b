// Cost of the listening ops: ns per sample in 128-sample blocks at 48 kHz,
// called through their registry entries with noise on every input, each beside
// a peer doing the same measurement. The loudness ops run behind "kWeighting"
// against libebur128 (which K-filters itself) in the matching mode; the level
// meters, "goertzel" and "srcResampler" against hand-written loops of the same
// arithmetic; "pyin" against libaubio's YIN and "onset" behind "fft" against
// libaubio's spectral-flux onset detector.

#include <aubio/aubio.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "op_bench.h"
#include "peer_ratios.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;
using tsbench::RegisteredOp;

void AnalysisOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// A loudness op fed by "kWeighting", as a graph measures loudness.
void KWeightedOp(benchmark::State& state, const char* key) { tsbench::runChain(state, OpSetup{"kWeighting", {}}, OpSetup{key, {}}); }

void Ebur128Peer(benchmark::State& state, int mode) {
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(ebur128_init(1, static_cast<unsigned long>(kRate), mode),
                                                                [](ebur128_state* s) { ebur128_destroy(&s); });
    const std::vector<float> x = tsbench::benchNoise(kBlock, 0.5f);
    double reading = 0.0;
    for (auto _ : state) {
        ebur128_add_frames_float(st.get(), x.data(), kBlock);
        if (mode & EBUR128_MODE_LRA) ebur128_loudness_range(st.get(), &reading);
        else if (mode & EBUR128_MODE_TRUE_PEAK) ebur128_true_peak(st.get(), 0, &reading);
        else if (mode & EBUR128_MODE_I) ebur128_loudness_global(st.get(), &reading);
        else ebur128_loudness_momentary(st.get(), &reading);
        benchmark::DoNotOptimize(reading);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

BENCHMARK_CAPTURE(KWeightedOp, loudnessGate, "loudnessGate");
BENCHMARK_CAPTURE(Ebur128Peer, global, EBUR128_MODE_I);
BENCHMARK_CAPTURE(KWeightedOp, lufsIntegrator, "lufsIntegrator");
BENCHMARK_CAPTURE(Ebur128Peer, momentary, EBUR128_MODE_M);
BENCHMARK_CAPTURE(KWeightedOp, lra, "lra");
BENCHMARK_CAPTURE(Ebur128Peer, range, EBUR128_MODE_LRA);
BENCHMARK_CAPTURE(AnalysisOp, truePeak, OpSetup{"truePeak", {}});
BENCHMARK_CAPTURE(Ebur128Peer, truePeak, EBUR128_MODE_TRUE_PEAK);

// Hand-written peak hold and RMS smoother: the limit for "meters".
void MetersHandLoop(benchmark::State& state) {
    const std::vector<float> x = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> peak(kBlock), rms(kBlock);
    const double p = std::exp(std::log(0.001) / (1.7 * kRate)), a = std::exp(-1.0 / (0.3 * kRate));
    double h = 0.0, m = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            const double v = x[static_cast<std::size_t>(i)];
            m = a * m + (1.0 - a) * v * v;
            m = std::fabs(m) < 1e-30 ? 0.0 : m;
            h = std::fabs(v) > h ? std::fabs(v) : h * p;
            h = h < 1e-30 ? 0.0 : h;
            peak[static_cast<std::size_t>(i)] = static_cast<float>(h);
            rms[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(m));
        }
        benchmark::DoNotOptimize(peak.data());
        benchmark::DoNotOptimize(rms.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK_CAPTURE(AnalysisOp, meters, OpSetup{"meters", {}});
BENCHMARK(MetersHandLoop);
BENCHMARK_CAPTURE(AnalysisOp, peak, OpSetup{"peak", {}});
BENCHMARK_CAPTURE(AnalysisOp, rms, OpSetup{"rms", {}});

// Hand-written correlation smoother, with the flushes and the clamp.
void CorrelationHandLoop(benchmark::State& state) {
    const std::vector<float> l = tsbench::benchNoise(kBlock, 1.0f, 1), r = tsbench::benchNoise(kBlock, 1.0f, 2);
    std::vector<float> out(kBlock);
    const double a = std::exp(-1.0 / (0.3 * kRate)), b = 1.0 - a;
    double sl = 0.0, sr = 0.0, slr = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = l[static_cast<std::size_t>(i)], y = r[static_cast<std::size_t>(i)];
            sl = a * sl + b * x * x;
            sr = a * sr + b * y * y;
            slr = a * slr + b * x * y;
            sl = std::fabs(sl) < 1e-30 ? 0.0 : sl;
            sr = std::fabs(sr) < 1e-30 ? 0.0 : sr;
            slr = std::fabs(slr) < 1e-30 ? 0.0 : slr;
            const double pr = sl * sr;
            out[static_cast<std::size_t>(i)] =
                pr < 1e-20 ? 0.0f : static_cast<float>(std::clamp(slr / std::sqrt(pr), -1.0, 1.0));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK_CAPTURE(AnalysisOp, correlation, OpSetup{"correlation", {}});
BENCHMARK(CorrelationHandLoop);
BENCHMARK_CAPTURE(AnalysisOp, stereoWidth, OpSetup{"stereoWidth", {}});

// Hand-written Goertzel recursion over 512-sample blocks.
void GoertzelHandLoop(benchmark::State& state) {
    const std::vector<float> x = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> out(kBlock);
    const double c = 2.0 * std::cos(2.0 * 3.141592653589793 * 1000.0 / kRate);
    double s1 = 0.0, s2 = 0.0, mag = 0.0;
    int count = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            double s = c * s1 + x[static_cast<std::size_t>(i)] - s2;
            if (++count == 512) {
                const double p = s * s + s1 * s1 - c * s * s1;
                mag = p > 0.0 ? std::sqrt(p) * (2.0 / 512) : 0.0;
                s = s1 = 0.0;
                count = 0;
            }
            s2 = s1;
            s1 = s;
            out[static_cast<std::size_t>(i)] = static_cast<float>(mag);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK_CAPTURE(AnalysisOp, goertzel, OpSetup{"goertzel", {}});
BENCHMARK(GoertzelHandLoop);

BENCHMARK_CAPTURE(AnalysisOp, yin, OpSetup{"yin", {}});

// A libaubio detector fed one fixed hop of noise per call; cost per sample.
template <class Detect>
void runAubioHop(benchmark::State& state, uint_t hop, Detect&& detect) {
    std::unique_ptr<fvec_t, void (*)(fvec_t*)> in(new_fvec(hop), del_fvec), out(new_fvec(1), del_fvec);
    const std::vector<float> x = tsbench::benchNoise(static_cast<int>(hop), 0.5f);
    std::copy(x.begin(), x.end(), in->data);
    for (auto _ : state) {
        detect(in.get(), out.get());
        benchmark::DoNotOptimize(out->data[0]);
    }
    state.SetItemsProcessed(state.iterations() * hop);
}

// libaubio's YIN pitch trackers every 278 samples (pyin's hop at 48 kHz).
// "pyin" correlates its window of 2227 samples with its frame of 2827 (lags to
// 600) in double precision: on this noise four hops in five carry the last
// frame's correlation on by the products that enter and leave the window
// (four 1024-point transforms and one back), the others take the whole
// frame's by 3072-point transforms (three); then it decodes its 690-state
// model. libaubio's "yinfast" correlates 2048 samples at lags to 2048 by
// 4096-point transforms (single precision) and has no model: more lags, no
// model. Its "yin" sums the difference function directly, 1024 x 1024
// products a frame.
void AubioYinPeer(benchmark::State& state, const char* method, uint_t window) {
    constexpr uint_t kHop = 278;
    std::unique_ptr<aubio_pitch_t, void (*)(aubio_pitch_t*)> pitch(
        new_aubio_pitch(method, window, kHop, static_cast<uint_t>(kRate)), del_aubio_pitch);
    runAubioHop(state, kHop, [&](fvec_t* in, fvec_t* out) { aubio_pitch_do(pitch.get(), in, out); });
}
BENCHMARK_CAPTURE(AnalysisOp, pyin, OpSetup{"pyin", {}});
BENCHMARK_CAPTURE(AubioYinPeer, yinfast, "yinfast", 4096u);
BENCHMARK_CAPTURE(AubioYinPeer, yin, "yin", 2048u);
const bool kPyinRatios =
    tsbench::printRatios({{"AnalysisOp/pyin", "AubioYinPeer/yinfast"}, {"AnalysisOp/pyin", "AubioYinPeer/yin"}});

// libaubio's spectral-flux onsets on 1024-sample frames every 1024 samples:
// one transform per 1024 samples, as "fft" feeding "onset" at size 1024.
void AubioOnsetPeer(benchmark::State& state) {
    constexpr uint_t kFrame = 1024;
    std::unique_ptr<aubio_onset_t, void (*)(aubio_onset_t*)> onset(
        new_aubio_onset("specflux", kFrame, kFrame, static_cast<uint_t>(kRate)), del_aubio_onset);
    runAubioHop(state, kFrame, [&](fvec_t* in, fvec_t* out) { aubio_onset_do(onset.get(), in, out); });
}
void FftThenOnset(benchmark::State& state) { tsbench::runChain(state, OpSetup{"fft", {}}, OpSetup{"onset", {}}); }
BENCHMARK(FftThenOnset);
BENCHMARK(AubioOnsetPeer);
BENCHMARK_CAPTURE(AnalysisOp, onset, OpSetup{"onset", {}});
BENCHMARK_CAPTURE(AnalysisOp, oversample2x, OpSetup{"oversample2x", {}});
BENCHMARK_CAPTURE(AnalysisOp, srcResamplerHalfSpeed, OpSetup{"srcResampler", {{"speed", 0.5}}});
BENCHMARK_CAPTURE(AnalysisOp, deClick, OpSetup{"deClick", {}});
BENCHMARK_CAPTURE(AnalysisOp, deClip, OpSetup{"deClip", {}});

}  // namespace
