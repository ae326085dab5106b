// The dynamics ops beside JUCE's juce::dsp classes doing the same job, in one
// program so the figures read as ratios: ns per sample in 128-sample blocks of
// noise at 48 kHz. A "sample" is one channel for the per-channel ops and the
// mono JUCE peers, a left/right pair for the stereo ops and their stereo peers.

#include <benchmark/benchmark.h>

#include <juce_dsp/juce_dsp.h>

#include <string>
#include <vector>

#include "op_bench.h"
#include "support/pcof_builder.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

// BENCHMARK_CAPTURE needs a function taking the state plus its bound argument. Where a row gives
// OpSetup a third value, it equals the amplitude its section's JUCE peer gets; change both
// together.
void Op(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// Runs a juce::dsp processor over a block of noise of `channels` channels.
template <class Processor, class Setup>
void JucePeer(benchmark::State& state, int channels, float amplitude, Setup setup) {
    Processor processor;
    processor.prepare({kRate, static_cast<juce::uint32>(kBlock), static_cast<juce::uint32>(channels)});
    // Applied after prepare, so the attack and release times are set on a processor that already
    // knows the sample rate.
    setup(processor);
    juce::AudioBuffer<float> noise(channels, kBlock), buffer(channels, kBlock);
    for (int c = 0; c < channels; ++c) {
        // The last argument differs per channel (1 for the first, 2 for the second), so a stereo
        // peer is not asked to run on two identical signals.
        const auto values = tsbench::benchNoise(kBlock, amplitude, static_cast<unsigned>(c + 1));
        noise.copyFrom(c, 0, values.data(), kBlock);
    }
    for (auto _ : state) {
        // The processor works in place, so each pass needs fresh noise; otherwise it would
        // compress or limit its own earlier output. The copy is inside the timed loop and counts
        // toward the row.
        for (int c = 0; c < channels; ++c) buffer.copyFrom(c, 0, noise, c, 0, kBlock);
        juce::dsp::AudioBlock<float> block(buffer);
        processor.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    // Not multiplied by the channel count: two channels of 128 samples count as 128 items, so a
    // stereo row's time is per pair.
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// ------------------------------------------------------------------ follower

BENCHMARK_CAPTURE(Op, envelopeFollower, OpSetup{"envelopeFollower", {}});
void Juce_BallisticsFilter(benchmark::State& state) {
    JucePeer<juce::dsp::BallisticsFilter<float>>(state, 1, 1.0f, [](auto& f) {
        f.setAttackTime(5.0f);
        f.setReleaseTime(120.0f);
        // Peak mode follows the absolute value; RMS mode would add a square and a square root per
        // sample.
        f.setLevelCalculationType(juce::dsp::BallisticsFilterLevelCalculationType::peak);
    });
}
BENCHMARK(Juce_BallisticsFilter);

// ------------------------------------------------------------- gate, expander

BENCHMARK_CAPTURE(Op, gate, OpSetup{"gate", {}, 0.2f});
BENCHMARK_CAPTURE(Op, expander, OpSetup{"expander", {}, 0.2f});
void Juce_NoiseGate(benchmark::State& state) {
    JucePeer<juce::dsp::NoiseGate<float>>(state, 1, 0.2f, [](auto& g) {
        // -20 dB is 0.1 linear, half the 0.2 amplitude requested above, so the detector works near
        // the threshold instead of far over it.
        g.setThreshold(-20.0f);
        g.setRatio(10.0f);
        g.setAttack(1.0f);
        g.setRelease(100.0f);
    });
}
BENCHMARK(Juce_NoiseGate);

// ------------------------------------------------------------------ compressors

BENCHMARK_CAPTURE(Op, companderCell, OpSetup{"companderCell", {}});
BENCHMARK_CAPTURE(Op, tg12345CompLim, OpSetup{"tg12345CompLim", {}});
BENCHMARK_CAPTURE(Op, staLevelGR, OpSetup{"staLevelGR", {}});
// Hard knee, threshold -24 dB, ratio 3, attack 5 ms, release 50 ms.
void setUpCompressor(juce::dsp::Compressor<float>& c) {
    c.setThreshold(-24.0f);
    // Above the threshold the excess is divided by the ratio: a steady level of -12 dB is 12 dB
    // over, leaves 4 dB over at -20 dB, and so is reduced by 8 dB.
    c.setRatio(3.0f);
    c.setAttack(5.0f);
    c.setRelease(50.0f);
}
void Juce_Compressor(benchmark::State& state) { JucePeer<juce::dsp::Compressor<float>>(state, 1, 1.0f, setUpCompressor); }
BENCHMARK(Juce_Compressor);

// The in-graph compressor (envelope -> tessaro -> gain) at the JUCE
// compressor's settings, beside it on the same stereo noise.
void Op_compressorGraph(benchmark::State& state) {
    // The values -24, 3, 5 and 50 repeat those in setUpCompressor, and 1.0f repeats the peer's
    // amplitude. Change them together or the two rows stop being comparable.
    tsbench::runStereoGraph(state, tstest::pcof::compressorGraph({-24.0, 3.0, 0.0, 5.0, 50.0}), 1.0f);
}
BENCHMARK(Op_compressorGraph);
void Juce_Compressor_stereo(benchmark::State& state) {
    // JUCE's compressor keeps a separate envelope per channel, so the two sides are compressed
    // independently, not linked.
    JucePeer<juce::dsp::Compressor<float>>(state, 2, 1.0f, setUpCompressor);
}
BENCHMARK(Juce_Compressor_stereo);

// ------------------------------------------------------------------ limiters

BENCHMARK_CAPTURE(Op, programLimiter, OpSetup{"programLimiter", {}, 2.0f});
BENCHMARK_CAPTURE(Op, adaptiveLimiter, OpSetup{"adaptiveLimiter", {}, 2.0f});
void Juce_Limiter_mono(benchmark::State& state) {
    JucePeer<juce::dsp::Limiter<float>>(state, 1, 2.0f, [](auto& l) {
        // Amplitude 2.0 is about +6 dB, some 7 dB above this threshold, so the limiter has real
        // reduction to do.
        l.setThreshold(-1.0f);
        l.setRelease(80.0f);
    });
}
BENCHMARK(Juce_Limiter_mono);
void Juce_Limiter_stereo(benchmark::State& state) {
    JucePeer<juce::dsp::Limiter<float>>(state, 2, 2.0f, [](auto& l) {
        // Same settings as the mono row, so the two rows differ only in channel count.
        l.setThreshold(-1.0f);
        l.setRelease(80.0f);
    });
}
BENCHMARK(Juce_Limiter_stereo);

// "lookahead" (5 ms) feeding "programLimiter" through the graph runtime, stereo.
void Op_lookaheadChain(benchmark::State& state) {
    // Audio runs through buffers 0, 1 and 3, and the peak signal goes from "lookahead" to the
    // limiter through buffer 2; "gr" lands in 4, which nothing here reads. "buffers" has one entry
    // per index, so a new connection needs a new entry. At 48 kHz, 5 ms is 240 samples, longer
    // than one block.
    const std::string doc =
        R"({"buffers":[0,0,0,0,0],"nodes":[)"
        R"({"id":"la","op":"lookahead","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],)"
        R"("outputs":[{"port":"out","bufferIdx":1},{"port":"peak","bufferIdx":2}],"params":{"lookaheadMs":5}},)"
        R"({"id":"lim","op":"programLimiter","inputs":[{"port":"in","sources":[{"bufferIdx":1}]},)"
        R"({"port":"peak","sources":[{"bufferIdx":2}]}],"outputs":[{"port":"out","bufferIdx":3},{"port":"gr","bufferIdx":4}]}],)"
        R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":3}]}]}})";
    tsbench::runStereoGraph(state, doc, 2.0f);
}
BENCHMARK(Op_lookaheadChain);

// ------------------------------------------------------------ oversampled clipper

BENCHMARK_CAPTURE(Op, masterClip_2x, OpSetup{"masterClip", {{"oversampling", 2}, {"mode", 0}}, 2.0f});
BENCHMARK_CAPTURE(Op, masterClip_4x, OpSetup{"masterClip", {{"oversampling", 4}, {"mode", 0}}, 2.0f});
BENCHMARK_CAPTURE(Op, masterClip_8x, OpSetup{"masterClip", {{"oversampling", 8}, {"mode", 0}}, 2.0f});

// Half-band polyphase IIR oversampling (2^stages) around a hard-clip wave shaper, mono.
void Juce_OversampledClip(benchmark::State& state, int stages) {
    // The second argument is an exponent, not a factor: 3 stages give 2^3 = 8 times the rate. The
    // final true selects the higher-quality filters.
    juce::dsp::Oversampling<float> oversampling(1, static_cast<size_t>(stages),
                                                juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true);
    // Must precede processSamplesUp, since it sizes the internal buffers for the largest block
    // that will be passed in.
    oversampling.initProcessing(static_cast<size_t>(kBlock));
    juce::dsp::WaveShaper<float, float (*)(float)> clip{[](float x) { return juce::jlimit(-1.0f, 1.0f, x); }};
    const auto values = tsbench::benchNoise(kBlock, 2.0f);
    juce::AudioBuffer<float> buffer(1, kBlock);
    for (auto _ : state) {
        buffer.copyFrom(0, 0, values.data(), kBlock);
        juce::dsp::AudioBlock<float> block(buffer);
        // The returned block points into the oversampler's own storage. Clipping it in place is
        // what passes the result on, as processSamplesDown reads that storage and writes the
        // base-rate result to block.
        auto up = oversampling.processSamplesUp(block);
        clip.process(juce::dsp::ProcessContextReplacing<float>(up));
        oversampling.processSamplesDown(block);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    // Counted at the base rate: the x8 row shapes 1024 samples per block but reports 128.
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK_CAPTURE(Juce_OversampledClip, x2, 1);
BENCHMARK_CAPTURE(Juce_OversampledClip, x4, 2);
BENCHMARK_CAPTURE(Juce_OversampledClip, x8, 3);

// ------------------------------------------------------------------- de-esser

BENCHMARK_CAPTURE(Op, deEsser, OpSetup{"deEsser", {}});
// Linkwitz-Riley split at 6 kHz, the high band compressed, the bands summed, mono.
void Juce_SplitBandCompressor(benchmark::State& state) {
    juce::dsp::LinkwitzRileyFilter<float> crossover;
    juce::dsp::Compressor<float> compressor;
    // Prepared for one channel, so 0 is the only valid channel index in the processSample calls
    // below.
    const juce::dsp::ProcessSpec processSetup{kRate, static_cast<juce::uint32>(kBlock), 1};
    crossover.prepare(processSetup);
    crossover.setCutoffFrequency(6000.0f);
    compressor.prepare(processSetup);
    compressor.setThreshold(-30.0f);
    compressor.setRatio(6.0f);
    compressor.setAttack(0.5f);
    compressor.setRelease(60.0f);
    const auto values = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> low(kBlock), high(kBlock), out(kBlock);
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            float l = 0.0f, h = 0.0f;
            crossover.processSample(0, values[static_cast<std::size_t>(i)], l, h);
            low[static_cast<std::size_t>(i)] = l;
            // Only the high band passes the compressor. A steady -18 dB there is 12 dB over the
            // threshold, leaves 2 dB over at ratio 6, and comes out at -28 dB.
            high[static_cast<std::size_t>(i)] = compressor.processSample(0, h);
            out[static_cast<std::size_t>(i)] = low[static_cast<std::size_t>(i)] + high[static_cast<std::size_t>(i)];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(Juce_SplitBandCompressor);

// --------------------------------------------------------------- spectral suppressor

BENCHMARK_CAPTURE(Op, spectralSuppressor, OpSetup{"spectralSuppressor", {}});
BENCHMARK_CAPTURE(Op, spectralSuppressor_quality, OpSetup{"spectralSuppressor", {{"quality", 1}}});

// A bare STFT round trip per channel, stereo: Hann window, real forward and
// inverse transform of size N every N/4 samples, overlap-add. No analysis.
void Juce_StftRoundTrip(benchmark::State& state, int order) {
    const int n = 1 << order, hop = n / 4;
    juce::dsp::FFT fft(order);
    std::vector<float> window(static_cast<std::size_t>(n));
    // Dividing by n, not n - 1, makes the window periodic. It is applied before and after the
    // transform, and its square at a hop of n/4 sums to a constant 1.5, so the overlapped frames
    // add without ripple.
    for (int i = 0; i < n; ++i) window[static_cast<std::size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * juce::MathConstants<float>::pi * i / n);
    struct Channel {
        std::vector<float> ring, overlap, work;
    };
    Channel channels[2];
    for (auto& c : channels) {
        c.ring.assign(static_cast<std::size_t>(n), 0.0f);
        c.overlap.assign(static_cast<std::size_t>(n), 0.0f);
        // JUCE's real-only transforms work in place and need 2n floats to hold the complex
        // spectrum, though only the first n carry samples in and out.
        c.work.assign(static_cast<std::size_t>(2 * n), 0.0f);
    }
    const auto values = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> out(kBlock);
    int pos = 0, sinceHop = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            // The count runs on across blocks. With n = 1024 the hop is 256, so a transform falls
            // in every second 128-sample block; with n = 4096, in every eighth. Single iterations
            // therefore differ in cost and only the average is meaningful.
            if (++sinceHop == hop) {
                sinceHop = 0;
                for (auto& c : channels) {
                    // pos is the next slot to be written, hence the oldest sample, so reading from
                    // it with wraparound yields the last n samples in time order.
                    for (int k = 0; k < n; ++k)
                        c.work[static_cast<std::size_t>(k)] = c.ring[static_cast<std::size_t>((pos + k) % n)] * window[static_cast<std::size_t>(k)];
                    fft.performRealOnlyForwardTransform(c.work.data());
                    fft.performRealOnlyInverseTransform(c.work.data());
                    // The finished hop is dropped by moving the rest forward, which std::copy
                    // allows because the destination starts before the source. The freed tail must
                    // be zeroed before the new frame is added.
                    std::copy(c.overlap.begin() + hop, c.overlap.end(), c.overlap.begin());
                    std::fill(c.overlap.end() - hop, c.overlap.end(), 0.0f);
                    for (int k = 0; k < n; ++k)
                        c.overlap[static_cast<std::size_t>(k)] += c.work[static_cast<std::size_t>(k)] * window[static_cast<std::size_t>(k)];
                }
            }
            for (auto& c : channels) {
                // After a frame is added, the first hop entries have all their contributions, and
                // sinceHop walks through exactly those before the next shift. The output lags the
                // input by n samples.
                out[static_cast<std::size_t>(i)] = c.overlap[static_cast<std::size_t>(sinceHop)];
                c.ring[static_cast<std::size_t>(pos)] = values[static_cast<std::size_t>(i)];
            }
            pos = (pos + 1) % n;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
// The last argument is the order: 10 gives n = 1024, 12 gives 4096.
BENCHMARK_CAPTURE(Juce_StftRoundTrip, n1024, 10);
BENCHMARK_CAPTURE(Juce_StftRoundTrip, n4096, 12);

}  // namespace
