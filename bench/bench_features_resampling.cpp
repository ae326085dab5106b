// Cost of the spectral feature ops and the varispeed reader, ns per output
// sample in 128-sample blocks at 48 kHz, each beside a peer doing the same
// job: "mfcc" beside libaubio's MFCC fed from the same stream (magnitudes of
// the gathered bins, then aubio_mfcc_do once a frame), "chromagram" beside a
// hand-written loop of its arithmetic (power, n dot products over N/2 + 1
// bins, normalise, emit), "srcResampler" beside libsamplerate and libsoxr
// streaming at the same ratio 1/speed, each at the cheapest setting whose
// passband and image rejection are at least the op's (16-tap Kaiser sinc:
// flat within 0.004 dB to 15 kHz, -0.46 dB at 20 kHz, images -96 dB at 1 kHz
// and -72 dB at 15 kHz): libsamplerate's fastest sinc (its passband ends
// lower: -6.3 dB at 20 kHz), and libsoxr at 16 bits with its passband to 0.83
// of Nyquist, both as a variable-rate converter (the op's work: a read head
// whose speed may move every sample) and at a fixed ratio (a cheaper job: one
// polyphase filter for a rational ratio, 2/1 or 5/4 here). libsoxr's quick
// setting, a cubic with images at -17 dB at 15 kHz, is no peer.
// Every resampler row prints what it measured on 0.5-amplitude tones:
// passband level at 15 and 20 kHz, image rejection at 1 and 15 kHz (dB).

#include <aubio/aubio.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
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

// A converter run once over a whole input: `outputs` samples at the ratio 1/speed.
using Conversion = std::function<std::vector<float>(const std::vector<float>& x, int outputs)>;

// Amplitude of the component at `hz` (output rate, kRate reference) over
// y[from, to), from a Blackman-Harris-windowed DFT.
double amplitudeAt(const std::vector<float>& y, int from, int to, double hz) {
    constexpr double kTwoPi = 6.283185307179586;
    std::complex<double> acc = 0.0;
    double windowSum = 0.0;
    const int n = to - from;
    for (int i = 0; i < n; ++i) {
        const double phase = kTwoPi * i / (n - 1);
        const double w = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) - 0.01168 * std::cos(3 * phase);
        acc += w * y[static_cast<std::size_t>(from + i)] * std::polar(1.0, -kTwoPi * hz * i / kRate);
        windowSum += w;
    }
    return 2.0 * std::abs(acc) / windowSum;
}

// Passband levels and image rejection of a converter, printed as counters.
void reportQuality(benchmark::State& state, const Conversion& convert, double speed) {
    constexpr double kAmplitude = 0.5;
    // While the op's read delay moves (from 8 to 4087 samples) it stretches.
    const int outputs = static_cast<int>(4000.0 / (1.0 - speed));
    const int from = 256, to = outputs - 256;
    auto read = [&](double hz, double& levelDb, double& imageDb) {
        std::vector<float> x(static_cast<std::size_t>(outputs + 1024));
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(kAmplitude * std::sin(6.283185307179586 * hz * static_cast<double>(i) / kRate + 0.3));
        const std::vector<float> y = convert(x, outputs);
        const double kept = amplitudeAt(y, from, to, hz * speed);
        levelDb = 20.0 * std::log10(kept / kAmplitude);
        imageDb = 20.0 * std::log10(amplitudeAt(y, from, to, (kRate - hz) * speed) / kept);
    };
    double unused = 0.0;
    read(1000.0, unused, state.counters["image1k_dB"].value);
    read(15000.0, state.counters["pass15k_dB"].value, state.counters["image15k_dB"].value);
    read(20000.0, state.counters["pass20k_dB"].value, unused);
}

void SrcResamplerOp(benchmark::State& state, double speed) {
    const OpSetup setup{"srcResampler", {{"speed", speed}}};
    tsbench::runOp(state, setup);
    reportQuality(state, [&](const std::vector<float>& x, int outputs) {
        tsbench::RegisteredOp op(setup);
        std::vector<float> y(static_cast<std::size_t>(outputs));
        for (int at = 0; at + kBlock <= outputs; at += kBlock) {
            op.connect(0, x.data() + at);
            op.process();
            std::copy(op.output(), op.output() + kBlock, y.begin() + at);
        }
        return y;
    }, speed);
}

void Libsamplerate(benchmark::State& state, double speed) {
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
    reportQuality(state, [&](const std::vector<float>& x, int outputs) {
        std::vector<float> y(static_cast<std::size_t>(outputs), 0.0f);
        SRC_DATA data{};
        data.data_in = x.data();
        data.input_frames = static_cast<long>(x.size());
        data.data_out = y.data();
        data.output_frames = outputs;
        data.src_ratio = 1.0 / speed;
        data.end_of_input = 1;
        src_simple(&data, SRC_SINC_FASTEST, 1);
        return y;
    }, speed);
}

// 16 bits (96 dB), passband to 0.83 of Nyquist (20 kHz at 48 kHz), stop band
// from Nyquist; with `variableRate`, soxr's variable-rate engine (the op's
// kind of work: its ratio may move every sample) instead of its fixed ratio.
using SoxrHandle = std::unique_ptr<std::remove_pointer_t<soxr_t>, void (*)(soxr_t)>;

SoxrHandle makeSoxr(double speed, bool variableRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, variableRate ? SOXR_VR : 0);
    quality.passband_end = 0.83;
    quality.stopband_begin = 1.0;
    soxr_error_t error = nullptr;
    // A variable-rate converter is created for its largest input/output ratio, then set.
    SoxrHandle resampler(soxr_create(variableRate ? 4.0 : 1.0, variableRate ? 1.0 : 1.0 / speed, 1, &error, &io,
                                     &quality, nullptr),
                         soxr_delete);
    if (resampler && variableRate) error = soxr_set_io_ratio(resampler.get(), speed, 0);
    if (error) resampler.reset();
    return resampler;
}

void Soxr(benchmark::State& state, double speed, bool variableRate) {
    SoxrHandle resampler = makeSoxr(speed, variableRate);
    if (!resampler) {
        state.SkipWithError("soxr_create failed");
        return;
    }
    runResamplerPeer(state, [&](const float* in, int available, float* out, int wanted) {
        // soxr takes as much input as it is given, so give what `wanted` outputs need.
        const auto needed = static_cast<std::size_t>(std::min<double>(available, std::ceil(wanted * speed)));
        std::size_t used = 0, made = 0;
        soxr_process(resampler.get(), in, needed, &used, out, static_cast<std::size_t>(wanted), &made);
        return used;
    });
    reportQuality(state, [&](const std::vector<float>& x, int outputs) {
        SoxrHandle once = makeSoxr(speed, variableRate);
        std::vector<float> y(static_cast<std::size_t>(outputs), 0.0f);
        std::size_t used = 0, made = 0, flushed = 0;
        soxr_process(once.get(), x.data(), x.size(), &used, y.data(), y.size(), &made);
        soxr_process(once.get(), nullptr, 0, nullptr, y.data() + made, y.size() - made, &flushed);
        return y;
    }, speed);
}

BENCHMARK_CAPTURE(SrcResamplerOp, speed05, 0.5);
BENCHMARK_CAPTURE(Libsamplerate, fastestSinc_speed05, 0.5);
BENCHMARK_CAPTURE(Soxr, matched16bit_speed05, 0.5, false);
BENCHMARK_CAPTURE(Soxr, matched16bitVariableRate_speed05, 0.5, true);
BENCHMARK_CAPTURE(SrcResamplerOp, speed08, 0.8);
BENCHMARK_CAPTURE(Libsamplerate, fastestSinc_speed08, 0.8);
BENCHMARK_CAPTURE(Soxr, matched16bit_speed08, 0.8, false);
BENCHMARK_CAPTURE(Soxr, matched16bitVariableRate_speed08, 0.8, true);

}  // namespace
