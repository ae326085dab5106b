// Cost of the spectral feature ops and the varispeed reader, ns per output
// sample in 128-sample blocks at 48 kHz, each beside a peer doing the same
// job: "mfcc" beside libaubio's MFCC fed from the same stream (magnitudes of
// the gathered bins, then aubio_mfcc_do once a frame), "chromagram" beside a
// hand-written loop of its arithmetic (power, n dot products over N/2 + 1
// bins, normalise, emit), "srcResampler" beside libsamplerate's fastest sinc
// and libsoxr's quick setting streaming at the same ratio 1/speed.

#include <aubio/aubio.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "op_bench.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

constexpr int kFrame = 1024;
constexpr int kBins = kFrame / 2 + 1;

void FeatureOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// The stream plumbing both peers share: bins gathered per sample, a frame
// evaluated on the sample that completes it, its vector emitted one value per
// sample.
template <class EvaluateFrame>
void runStreamPeer(benchmark::State& state, EvaluateFrame&& evaluate) {
    const std::vector<float> re = tsbench::benchNoise(kBlock, 1.0f, 1), im = tsbench::benchNoise(kBlock, 1.0f, 2);
    std::vector<float> out(kBlock);
    std::vector<double> gatheredRe(kFrame), gatheredIm(kFrame), emitted(kFrame);
    int pos = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            if (pos == kFrame) {
                evaluate(gatheredRe.data(), gatheredIm.data(), emitted.data());
                pos = 0;
            }
            out[static_cast<std::size_t>(i)] = static_cast<float>(emitted[static_cast<std::size_t>(pos)]);
            gatheredRe[static_cast<std::size_t>(pos)] = re[static_cast<std::size_t>(i)];
            gatheredIm[static_cast<std::size_t>(pos)] = im[static_cast<std::size_t>(i)];
            ++pos;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// libaubio's MFCC (26 filters, 13 coefficients, HTK mel bank to fs/2, on power).
void AubioMfccPeer(benchmark::State& state) {
    std::unique_ptr<aubio_mfcc_t, void (*)(aubio_mfcc_t*)> mfcc(new_aubio_mfcc(kFrame, 26, 13, static_cast<uint_t>(kRate)),
                                                              del_aubio_mfcc);
    aubio_mfcc_set_mel_coeffs_htk(mfcc.get(), 0.0f, static_cast<smpl_t>(kRate / 2));
    aubio_mfcc_set_power(mfcc.get(), 2.0f);
    std::unique_ptr<cvec_t, void (*)(cvec_t*)> spectrum(new_cvec(kFrame), del_cvec);
    std::unique_ptr<fvec_t, void (*)(fvec_t*)> coefs(new_fvec(13), del_fvec);
    runStreamPeer(state, [&](const double* re, const double* im, double* emitted) {
        for (int k = 0; k < kBins; ++k) spectrum->norm[k] = static_cast<smpl_t>(std::sqrt(re[k] * re[k] + im[k] * im[k]));
        aubio_mfcc_do(mfcc.get(), spectrum.get(), coefs.get());
        std::fill(emitted, emitted + kFrame, 0.0);
        for (int i = 0; i < 13; ++i) emitted[i] = coefs->data[i];
    });
}

// Power, 12 dot products with a dense bank, normalised to the peak.
void ChromaHandLoop(benchmark::State& state) {
    constexpr int kClasses = 12;
    std::vector<double> bank(kClasses * kBins), power(kBins);
    for (std::size_t i = 0; i < bank.size(); ++i) bank[i] = 0.5 + 0.5 * std::sin(0.01 * static_cast<double>(i));
    runStreamPeer(state, [&](const double* re, const double* im, double* emitted) {
        for (int k = 0; k < kBins; ++k) power[static_cast<std::size_t>(k)] = re[k] * re[k] + im[k] * im[k];
        double peak = 0.0;
        for (int c = 0; c < kClasses; ++c) {
            double sum = 0.0;
            for (int k = 0; k < kBins; ++k) sum += power[static_cast<std::size_t>(k)] * bank[static_cast<std::size_t>(c * kBins + k)];
            emitted[c] = sum;
            peak = std::max(peak, sum);
        }
        for (int c = 0; c < kClasses; ++c) emitted[c] /= peak;
        std::fill(emitted + kClasses, emitted + kFrame, 0.0);
    });
}

BENCHMARK_CAPTURE(FeatureOp, mfcc, OpSetup{"mfcc", {}});
BENCHMARK(AubioMfccPeer);
BENCHMARK_CAPTURE(FeatureOp, chromagram, OpSetup{"chromagram", {}});
BENCHMARK(ChromaHandLoop);

// A peer resampler streaming 128 output samples per call from a long noise
// input, consuming what it needs at the ratio 1/speed.
constexpr int kSource = 1 << 16;

template <class Convert>
void runResamplerPeer(benchmark::State& state, Convert&& convert) {
    const std::vector<float> x = tsbench::benchNoise(kSource, 0.5f);
    std::vector<float> out(kBlock);
    std::size_t pos = 0;
    for (auto _ : state) {
        if (pos + 2 * kBlock > x.size()) pos = 0;
        pos += convert(x.data() + pos, 2 * kBlock, out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void LibsamplerateFastest(benchmark::State& state, double speed) {
    int error = 0;
    std::unique_ptr<SRC_STATE, SRC_STATE* (*)(SRC_STATE*)> src(src_new(SRC_SINC_FASTEST, 1, &error), src_delete);
    runResamplerPeer(state, [&](const float* in, int available, float* out, int wanted) {
        SRC_DATA data{};
        data.data_in = in;
        data.input_frames = available;
        data.data_out = out;
        data.output_frames = wanted;
        data.src_ratio = 1.0 / speed;
        src_process(src.get(), &data);
        return static_cast<std::size_t>(data.input_frames_used);
    });
}

void SoxrQuick(benchmark::State& state, double speed) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
    soxr_error_t error = nullptr;
    std::unique_ptr<std::remove_pointer_t<soxr_t>, void (*)(soxr_t)> resampler(soxr_create(1.0, 1.0 / speed, 1, &error, &io, &quality, nullptr), soxr_delete);
    runResamplerPeer(state, [&](const float* in, int available, float* out, int wanted) {
        // soxr takes as much input as it is given, so give what `wanted` outputs need.
        const auto needed = static_cast<std::size_t>(std::min<double>(available, std::ceil(wanted * speed)));
        std::size_t used = 0, made = 0;
        soxr_process(resampler.get(), in, needed, &used, out, static_cast<std::size_t>(wanted), &made);
        return used;
    });
}

BENCHMARK_CAPTURE(FeatureOp, srcResamplerSpeed05, OpSetup{"srcResampler", {{"speed", 0.5}}});
BENCHMARK_CAPTURE(LibsamplerateFastest, speed05, 0.5);
BENCHMARK_CAPTURE(SoxrQuick, speed05, 0.5);
BENCHMARK_CAPTURE(FeatureOp, srcResamplerSpeed08, OpSetup{"srcResampler", {{"speed", 0.8}}});
BENCHMARK_CAPTURE(LibsamplerateFastest, speed08, 0.8);
BENCHMARK_CAPTURE(SoxrQuick, speed08, 0.8);

}  // namespace
