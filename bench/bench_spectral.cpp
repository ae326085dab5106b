// Cost of the spectrum-stream, pitch-shifting and vocoder ops: ns per sample
// in 128-sample blocks at 48 kHz through their registry entries, each beside
// its peer: a hand-written framing loop on the same FFTW transforms (stream
// ops), a hand-written loop of the same arithmetic (phase vocoder, LPC),
// Faust's transposer and vocoder, librubberband's real-time shifter (the
// spectral pitch shifters) and SoundTouch (the WSOLA shifter). "maxBlockNs" is
// the slowest block seen, the one that holds a frame's transforms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <vector>

#include <SoundTouch.h>
#include <rubberband/RubberBandStretcher.h>

#include "faust/pitch_transpose.h"
#include "faust/vocoder16.h"
#include "faust_peer.h"
#include "op_bench.h"
#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "ops/common/levinson.h"
#include "peer_ratios.h"

namespace {

using tsbench::kBlock;
using tsbench::OpSetup;
using Clock = std::chrono::steady_clock;

// Runs `block` once per iteration and records the slowest call.
template <class Block>
void timedBlocks(benchmark::State& state, Block&& block) {
    double worst = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        block();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        worst = std::max(worst, ns);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["maxBlockNs"] = worst;
}

void SpectralOp(benchmark::State& state, OpSetup setup) {
    tsbench::RegisteredOp op(setup);
    timedBlocks(state, [&] {
        op.process();
        benchmark::DoNotOptimize(op.output());
    });
}

// --------------------------------------------------------------- peers
// The limit for "fft": gather N samples, one real transform, emit N bins one per sample.
void FramingLoopPeer(benchmark::State& state) {
    constexpr int N = 1024;
    kelm::dsp::RealFftPlan<double> plan(N);
    kelm::dsp::AlignedBuffer<double> gathered(N);
    kelm::dsp::AlignedBuffer<std::complex<double>> bins(N / 2 + 1);
    std::vector<std::complex<double>> emitted(N);
    auto in = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> re(kBlock), im(kBlock);
    int pos = 0;
    timedBlocks(state, [&] {
        for (int i = 0; i < kBlock; ++i) {
            if (pos == N) {
                pos = 0;
                plan.forward(gathered.data(), bins.data());
                for (int k = 0; k <= N / 2; ++k) emitted[k] = bins[k];
                for (int k = N / 2 + 1; k < N; ++k) emitted[k] = std::conj(bins[N - k]);
            }
            re[i] = static_cast<float>(emitted[pos].real());
            im[i] = static_cast<float>(emitted[pos].imag());
            gathered[pos++] = in[i];
        }
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(im.data());
    });
}

// The same arithmetic as "phaseVocoder" per frame, on bins 0..N/2, in one plain loop.
void PhaseVocoderLoopPeer(benchmark::State& state) {
    constexpr int N = 1024, H = N / 2;
    std::vector<std::complex<double>> in(N), out(N);
    std::vector<double> prev(H + 1), acc(H + 1), mag(H + 1), freq(H + 1), smag(H + 1), sfreq(H + 1);
    auto noise = tsbench::benchNoise(2 * N, 1.0f);
    for (int k = 0; k < N; ++k) in[k] = {noise[k], noise[N + k]};
    std::vector<float> re(kBlock), im(kBlock);
    int pos = 0;
    const double pitch = 1.5;
    timedBlocks(state, [&] {
        for (int i = 0; i < kBlock; ++i) {
            if (pos == N) {
                pos = 0;
                std::fill(smag.begin(), smag.end(), 0.0);
                std::fill(sfreq.begin(), sfreq.end(), 0.0);
                for (int k = 0; k <= H; ++k) {
                    const double ph = std::arg(in[k]);
                    double d = ph - prev[k] - kelm::dsp::kTwoPi * k;
                    prev[k] = ph;
                    d -= kelm::dsp::kTwoPi * std::round(d / kelm::dsp::kTwoPi);
                    mag[k] = 2.0 * std::abs(in[k]);
                    freq[k] = k + d / kelm::dsp::kTwoPi;
                }
                for (int j = 0; j <= H; ++j) {
                    const int b = static_cast<int>(std::lround(j * pitch));
                    if (b > H) break;
                    smag[b] += mag[j];
                    sfreq[b] = freq[j] * pitch;
                }
                for (int k = 0; k <= H; ++k) {
                    acc[k] = std::remainder(acc[k] + kelm::dsp::kTwoPi * sfreq[k], kelm::dsp::kTwoPi);
                    out[k] = {smag[k] * std::cos(acc[k]), smag[k] * std::sin(acc[k])};
                }
                for (int k = H + 1; k < N; ++k) out[k] = std::conj(out[N - k]);
            }
            re[i] = static_cast<float>(out[pos].real());
            im[i] = static_cast<float>(out[pos].imag());
            in[pos] = {re[i] * 0.5, im[i] * 0.5};
            ++pos;
        }
        benchmark::DoNotOptimize(re.data());
    });
}

// "lpc"'s arithmetic in a plain loop: order-12 FIR residual per sample,
// autocorrelation and Levinson-Durbin every 1024 samples.
void LpcLoopPeer(benchmark::State& state) {
    constexpr int N = 1024, P = 12;
    std::vector<float> ring(N);
    double a[P + 1] = {1.0}, R[P + 1], refl[P + 1], scratch[P + 1];
    auto in = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> out(kBlock);
    int pos = 0;
    timedBlocks(state, [&] {
        for (int i = 0; i < kBlock; ++i) {
            ring[pos] = in[i];
            double e = in[i];
            for (int k = 1; k <= P; ++k) e += a[k] * ring[(pos - k + N) & (N - 1)];
            out[i] = static_cast<float>(e);
            if (++pos == N) {
                pos = 0;
                for (int k = 0; k <= P; ++k) {
                    double s = 0;
                    for (int m = 0; m + k < N; ++m) s += double(ring[m]) * ring[m + k];
                    R[k] = s;
                }
                kelm::dsp::levinsonDurbin(R, P, a, refl, scratch);
            }
        }
        benchmark::DoNotOptimize(out.data());
    });
}

// librubberband shifting noise in real time, block by block, with `channels`
// channels. The engine option is the one of the op's quality, named in the
// row's label: OptionEngineFaster (librubberband's R2 engine, a single
// phase vocoder) beside "pitchShift", OptionEngineFiner (its R3 engine, of
// higher quality) beside the clean pitch shifters.
void RubberbandPeer(benchmark::State& state) {
    using RubberBand::RubberBandStretcher;
    const auto channels = static_cast<std::size_t>(state.range(0));
    const bool finer = state.range(1) != 0;
    const int engine = finer ? RubberBandStretcher::OptionEngineFiner : RubberBandStretcher::OptionEngineFaster;
    state.SetLabel(finer ? "OptionEngineFiner" : "OptionEngineFaster");
    RubberBandStretcher stretcher(static_cast<std::size_t>(tsbench::kRate), channels,
                                  RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever | engine,
                                  1.0, std::exp2(7.0 / 12.0));
    stretcher.setMaxProcessSize(kBlock);
    std::vector<std::vector<float>> in, out;
    std::vector<const float*> inPtr;
    std::vector<float*> outPtr;
    for (std::size_t c = 0; c < channels; ++c) {
        in.push_back(tsbench::benchNoise(kBlock, 1.0f, static_cast<unsigned>(c + 1)));
        out.emplace_back(kBlock, 0.0f);
        inPtr.push_back(in.back().data());
        outPtr.push_back(out.back().data());
    }
    timedBlocks(state, [&] {
        stretcher.process(inPtr.data(), kBlock, false);
        while (stretcher.available() >= kBlock) stretcher.retrieve(outPtr.data(), kBlock);
        benchmark::DoNotOptimize(out[0].data());
    });
}

// The WSOLA shifter and its peer are fed stereo noise that repeats only after
// this many samples, so the search meets no window it has met before (noise
// repeating every block would hand it windows that tie exactly).
constexpr int kLongNoise = 1 << 16;

// "wsolaPitchShift" at `pitch` semitones, on the long stereo noise.
void WsolaStereo(benchmark::State& state) {
    tsbench::RegisteredOp op(OpSetup{"wsolaPitchShift", {{"pitch", static_cast<double>(state.range(0))}}});
    const std::vector<float> left = tsbench::benchNoise(kLongNoise, 1.0f, 1), right = tsbench::benchNoise(kLongNoise, 1.0f, 2);
    int at = 0;
    timedBlocks(state, [&] {
        op.connect(0, left.data() + at);
        op.connect(1, right.data() + at);
        op.process();
        benchmark::DoNotOptimize(op.output());
        at = (at + kBlock) % kLongNoise;
    });
}

// SoundTouch shifting the same stereo noise by `pitch` semitones at 48 kHz,
// block by block, as close to the op's work as its settings reach. Its
// sequence (21 ms, 1008 samples) is near the op's 1024-sample grain, and its
// seek window (13 ms, 624 offsets) near the op's 601 offsets, every offset
// tried (quick seek off); its resampler runs without its anti-alias filter,
// as the op's cubic reader does. The work differs: SoundTouch correlates over
// its 10 ms crossfade (480 samples of both channels, 960 products per offset;
// the op over 1024 samples of the mid signal) and crossfades two sequences
// linearly, so it cuts one sequence per 528 stretched samples where the op
// overlap-adds four squared-Hann grains and cuts one per 256; it works in
// single precision, the op in double; and it searches directly, where the op
// estimates all offsets by one FFT correlation and sums only the near-best
// directly.
void SoundTouchPeer(benchmark::State& state) {
    soundtouch::SoundTouch stretcher;
    stretcher.setSampleRate(static_cast<unsigned>(tsbench::kRate));
    stretcher.setChannels(2);
    stretcher.setPitchSemiTones(static_cast<double>(state.range(0)));
    stretcher.setSetting(SETTING_USE_QUICKSEEK, 0);
    stretcher.setSetting(SETTING_USE_AA_FILTER, 0);
    stretcher.setSetting(SETTING_SEQUENCE_MS, 21);
    stretcher.setSetting(SETTING_SEEKWINDOW_MS, 13);
    stretcher.setSetting(SETTING_OVERLAP_MS, 10);
    const std::vector<float> left = tsbench::benchNoise(kLongNoise, 1.0f, 1), right = tsbench::benchNoise(kLongNoise, 1.0f, 2);
    std::vector<float> interleaved(2 * kBlock), out(2 * 4 * kBlock);
    int at = 0;
    timedBlocks(state, [&] {
        for (int i = 0; i < kBlock; ++i) {
            interleaved[static_cast<std::size_t>(2 * i)] = left[static_cast<std::size_t>(at + i)];
            interleaved[static_cast<std::size_t>(2 * i + 1)] = right[static_cast<std::size_t>(at + i)];
        }
        stretcher.putSamples(interleaved.data(), kBlock);
        while (stretcher.receiveSamples(out.data(), 4 * kBlock) > 0) {}
        benchmark::DoNotOptimize(out.data());
        at = (at + kBlock) % kLongNoise;
    });
}

void FaustTranspose(benchmark::State& state) { runFaustPeer<Faust_pitch_transpose>(state, {{"shift", 7.f}}); }
void FaustVocoder16(benchmark::State& state) { runFaustPeer<Faust_vocoder16>(state, {}); }

// Interleaved: each op beside its peer.
BENCHMARK_CAPTURE(SpectralOp, fft, OpSetup{"fft", {{"size", 1024}}});
BENCHMARK(FramingLoopPeer);
BENCHMARK_CAPTURE(SpectralOp, ifft, OpSetup{"ifft", {{"size", 1024}}});
BENCHMARK_CAPTURE(SpectralOp, stft_hop1024, OpSetup{"stft", {{"size", 1024}, {"hop", 1024}}});
BENCHMARK_CAPTURE(SpectralOp, istft_hop1024, OpSetup{"istft", {{"size", 1024}, {"hop", 1024}}});
BENCHMARK_CAPTURE(SpectralOp, stft_hop256, OpSetup{"stft", {{"size", 1024}, {"hop", 256}}});
BENCHMARK_CAPTURE(SpectralOp, phaseVocoder, OpSetup{"phaseVocoder", {{"size", 1024}, {"pitchShift", 1.5}}});
BENCHMARK(PhaseVocoderLoopPeer);
BENCHMARK_CAPTURE(SpectralOp, lpc, OpSetup{"lpc", {{"order", 12}, {"blockN", 1024}}});
BENCHMARK(LpcLoopPeer);
BENCHMARK_CAPTURE(SpectralOp, warpedLPC, OpSetup{"warpedLPC", {{"order", 12}, {"blockN", 1024}}});
BENCHMARK_CAPTURE(SpectralOp, microDetune, OpSetup{"microDetune", {{"cents", 700}}});
BENCHMARK(FaustTranspose);
BENCHMARK_CAPTURE(SpectralOp, granularPitchShifter, OpSetup{"granularPitchShifter", {{"pitch", 7}}});
BENCHMARK_CAPTURE(SpectralOp, channelVocoder, OpSetup{"channelVocoder", {{"voiceMode", 1}}});
BENCHMARK(FaustVocoder16);
BENCHMARK_CAPTURE(SpectralOp, lpcVocoder, OpSetup{"lpcVocoder", {}});
BENCHMARK_CAPTURE(SpectralOp, pitchShift, OpSetup{"pitchShift", {{"pitch", 1.5}}});
BENCHMARK(RubberbandPeer)->ArgNames({"channels", "finer"})->Args({1, 0});
BENCHMARK_CAPTURE(SpectralOp, cleanPitchShiftMono, OpSetup{"cleanPitchShiftMono", {{"pitch", 7}}});
BENCHMARK(RubberbandPeer)->ArgNames({"channels", "finer"})->Args({1, 1});
BENCHMARK_CAPTURE(SpectralOp, cleanPitchShiftStereo, OpSetup{"cleanPitchShiftStereo", {{"pitch", 7}}});
BENCHMARK(RubberbandPeer)->ArgNames({"channels", "finer"})->Args({2, 1});
BENCHMARK_CAPTURE(SpectralOp, pitchFormant, OpSetup{"pitchFormant", {{"pitch", 7}}});
BENCHMARK_CAPTURE(SpectralOp, wsolaPitchShift, OpSetup{"wsolaPitchShift", {{"pitch", 7}}});
BENCHMARK(WsolaStereo)->ArgName("pitch")->Arg(7)->Arg(24);
BENCHMARK(SoundTouchPeer)->ArgName("pitch")->Arg(7)->Arg(24);

const bool kWsolaRatios = tsbench::printRatios({
    {"WsolaStereo/pitch:7", "SoundTouchPeer/pitch:7"},
    {"WsolaStereo/pitch:24", "SoundTouchPeer/pitch:24"},
});

}  // namespace
