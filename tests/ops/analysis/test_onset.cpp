// "onset": strength and pulse timing on spectrum streams built here frame by
// frame, its lag and maximum filter, the refractory wait, settings that
// restart framing, "fft" in front of it, and libaubio's spectral-flux onsets
// as the oracle on a drum-like click track.

#include <gtest/gtest.h>

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;

// A spectrum stream of `frames` frames of `size` bins, all 0 until set.
struct Stream {
    int size;
    Signal real, imag;

    Stream(int frames, int n) : size(n), real(static_cast<std::size_t>(frames * n), 0.0f), imag(real) {}
    int samples() const { return static_cast<int>(real.size()); }
    void setBin(int frame, int bin, float value) { real[static_cast<std::size_t>(frame * size + bin)] = value; }
    void setAllBins(int frame, float re, float im = 0.0f) {
        for (int k = 0; k < size; ++k) {
            setBin(frame, k, re);
            imag[static_cast<std::size_t>(frame * size + k)] = im;
        }
    }
};

struct OnsetRun {
    Signal strength, onset;
    // The strength reported after frame `f` was evaluated (held over frame f + 1).
    float strengthOf(int f, int size) const { return strength[static_cast<std::size_t>((f + 1) * size)]; }
};

OnsetRun runOnset(OpDriver& op, const Stream& s) {
    auto outs = op.renderAll(s.samples(), {s.real.data(), s.imag.data()}, 64);
    return {outs[0], outs[1]};
}

OnsetRun runOnset(const Stream& s, ParamList params = {}) {
    params.insert(params.begin(), {"size", s.size});
    OpDriver op = preparedOp("onset", kFs, params);
    return runOnset(op, s);
}

TEST(Onset, BurstAfterSilencePulsesOnTheNextFrameOnly) {
    Stream s(20, 64);
    s.setAllBins(12, 1.0f);
    const OnsetRun run = runOnset(s);
    // A new maximum, decayed once by 1 - 1/(8 (10 + 1)).
    EXPECT_EQ(run.strengthOf(12, 64), static_cast<float>(1.0 / (1.0 - 1.0 / 88.0)));
    EXPECT_EQ(run.strengthOf(11, 64), 0.0f);
    EXPECT_EQ(run.strengthOf(13, 64), 0.0f);
    EXPECT_EQ(samplesAbove(run.onset, 0.5f), std::vector<int>{13 * 64});
    EXPECT_EQ(run.onset[13 * 64], 1.0f);
}

TEST(Onset, NothingIsReportedBeforeTheAverageHasItsFrames) {
    // Frames 0..9 lack the 10 earlier strengths of the average; frame 10 has them.
    for (int frame : {0, 5, 9, 10}) {
        SCOPED_TRACE(frame);
        Stream s(14, 32);
        s.setAllBins(frame, 1.0f);
        const OnsetRun run = runOnset(s);
        EXPECT_EQ(samplesAbove(run.onset, 0.5f).size(), frame >= 10 ? 1u : 0u);
        EXPECT_GT(run.strengthOf(frame, 32), 1.0f);
    }
}

TEST(Onset, WaitBlocksABurstInTheNextFrame) {
    struct Case {
        double wait;
        std::vector<int> pulses;
    };
    for (const Case& c : {Case{3.0, {13 * 32}}, Case{0.0, {13 * 32, 14 * 32}}, Case{-4.0, {13 * 32, 14 * 32}}}) {
        SCOPED_TRACE(c.wait);
        Stream s(20, 32);
        // Power 1, then 5: growth 4, so both strengths are exactly 1/(1 - 1/88).
        s.setAllBins(12, 1.0f);
        s.setAllBins(13, 2.0f, 1.0f);
        EXPECT_EQ(samplesAbove(runOnset(s, {{"wait", c.wait}}).onset, 0.5f), c.pulses);
    }
}

TEST(Onset, MaximumFilterHidesGrowthWithinItsWidth) {
    // Bin 5 sounds, then bin 5 + shift: the growth counts only when the widened
    // reference does not reach that far.
    struct Case {
        double maxSize;
        int shift;
        bool heard;
    };
    for (const Case& c : {Case{1.0, 1, true}, Case{0.0, 1, true}, Case{2.0, 1, false}, Case{3.0, 2, true},
                          Case{4.0, 2, false}, Case{200.0, 49, false}, Case{200.0, 50, true}}) {
        SCOPED_TRACE(testing::Message() << c.maxSize << " shift " << c.shift);
        Stream s(16, 256);
        s.setBin(12, 5, 1.0f);
        s.setBin(13, 5 + c.shift, 1.0f);
        EXPECT_EQ(runOnset(s, {{"maxSize", c.maxSize}}).strengthOf(13, 256) > 0.0f, c.heard);
    }
}

TEST(Onset, LagSetsTheReferenceFrame) {
    // A constant stream has growth only while no frame lag back exists.
    struct Case {
        double lag;
        int frames;  // frames with a reference-free strength
    };
    for (const Case& c : {Case{0.0, 1}, Case{1.5, 2}, Case{2.4, 2}, Case{500.0, 128}}) {
        SCOPED_TRACE(c.lag);
        Stream s(c.frames + 3, 16);
        for (int f = 0; f < c.frames + 3; ++f) s.setAllBins(f, 1.0f);
        const OnsetRun run = runOnset(s, {{"lag", c.lag}});
        EXPECT_GT(run.strengthOf(c.frames - 1, 16), 0.0f);
        EXPECT_EQ(run.strengthOf(c.frames, 16), 0.0f);
        EXPECT_EQ(run.strengthOf(c.frames + 1, 16), 0.0f);
    }
    // Alternating spectra repeat every second frame: lag 2 sees no growth, lag 1 does.
    Stream s(16, 16);
    for (int f = 0; f < 16; ++f) s.setBin(f, f % 2 ? 3 : 6, 1.0f);
    EXPECT_EQ(runOnset(s, {{"lag", 2.0}}).strengthOf(14, 16), 0.0f);
    EXPECT_GT(runOnset(s, {{"lag", 1.0}}).strengthOf(14, 16), 0.0f);
}

TEST(Onset, SizeFollowsTheStreamRuleAndSetsTheLatency) {
    struct Case {
        double size;
        int latency;
    };
    for (const Case& c : {Case{1000.0, 512}, Case{0.0, 16}, Case{-5.0, 16}, Case{1e6, 32768}, Case{NAN, 1024},
                          Case{2048.9, 2048}}) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(preparedOp("onset", kFs, {{"size", c.size}}).latency(), c.latency);
    }
    // The stored size again changes nothing: framing goes on.
    Stream s(20, 32);
    s.setAllBins(12, 1.0f);
    OpDriver op = preparedOp("onset", kFs, {{"size", 32.0}});
    const Signal head = op.render(100, {s.real.data(), s.imag.data()});
    op.setParam("size", 32.9);
    const auto tail = op.renderAll(s.samples() - 100, {s.real.data() + 100, s.imag.data() + 100});
    EXPECT_EQ(samplesAbove(tail[1], 0.5f), std::vector<int>{13 * 32 - 100});
}

// Playing on at a smaller size keeps the buffers of the larger one: only the
// bins of the new size go into the spectral history, so the detector hears
// what an op built at that size hears.
TEST(Onset, ASmallerSizeDuringPlaybackDetectsAsAnOpBuiltAtThatSize) {
    Stream s(60, 64);
    const Signal level = noise(s.samples(), 1.0f, 7);
    for (int t = 0; t < s.samples(); ++t) s.real[static_cast<std::size_t>(t)] = level[static_cast<std::size_t>(t)] * (1 + (t / 64) % 5);
    const ParamList settings{{"lag", 3.0}, {"preAvg", 4.0}};
    OpDriver playing = preparedOp("onset", kFs, settings);
    {
        tshost::AudioThreadScope audioThread;
        playing.setParam("size", 64.0);
    }
    ParamList built = settings;
    built.push_back({"size", 64.0});
    OpDriver fresh = preparedOp("onset", kFs, built);
    const OnsetRun got = runOnset(playing, s), want = runOnset(fresh, s);
    EXPECT_EQ(got.strength, want.strength);
    EXPECT_EQ(got.onset, want.onset);
    EXPECT_FALSE(samplesAbove(want.onset, 0.5f).empty());
}

TEST(Onset, ALagOrSizeChangeForgetsTheLastOnset) {
    // An onset late in a long run, then the frame count restarts: the next
    // burst is heard as soon as the average has its frames again.
    struct Case {
        const char* name;
        double value;
        int size;  // after the change
    };
    for (const Case& c : {Case{"lag", 2.0, 32}, Case{"size", 64.0, 64}}) {
        SCOPED_TRACE(c.name);
        Stream before(114, 32);
        before.setAllBins(112, 1.0f);
        OpDriver op = preparedOp("onset", kFs, {{"size", 32.0}});
        EXPECT_EQ(samplesAbove(runOnset(op, before).onset, 0.5f), std::vector<int>{113 * 32});
        op.setParam(c.name, c.value);
        Stream after(14, c.size);
        after.setAllBins(11, 4.0f);
        EXPECT_EQ(samplesAbove(runOnset(op, after).onset, 0.5f), std::vector<int>{12 * c.size});
    }
}

TEST(Onset, ConstantThroughFftNeverReportsAnOnset) {
    // Only the first frame holding the constant grows against the zeros before it.
    const int n = 32 * 1024;
    const Signal x = filled(n, 0.5f);
    const auto spectrum = preparedOp("fft", kFs).renderAll(n, {x.data()}, 128);
    const auto outs = preparedOp("onset", kFs).renderAll(n, {spectrum[0].data(), spectrum[1].data()}, 128);
    EXPECT_EQ(samplesAbove(outs[0], 0.0f).size(), 1024u);
    EXPECT_EQ(peakAbs(outs[1]), 0.0);
}

TEST(Onset, NonFiniteBinsCountAsNoGrowth) {
    Stream s(40, 32);
    s.setBin(12, 3, NAN);
    s.setBin(14, 5, INFINITY);
    s.setAllBins(30, 1.0f);
    const OnsetRun run = runOnset(s);
    EXPECT_TRUE(allFinite(run.strength));
    EXPECT_EQ(run.strengthOf(12, 32), 0.0f);
    EXPECT_EQ(samplesAbove(run.onset, 0.5f), std::vector<int>{31 * 32});
    EXPECT_EQ(run.strengthOf(30, 32), static_cast<float>(1.0 / (1.0 - 1.0 / 88.0)));
}

TEST(Onset, ProcessTakesNoMemory) {
    Stream s(40, 256);
    for (int f = 12; f < 40; f += 5) s.setAllBins(f, 1.0f);
    OpDriver op = preparedOp("onset", kFs, {{"size", 256.0}, {"maxSize", 9.0}, {"lag", 3.0}});
    std::vector<float> strength(64), onset(64);
    std::vector<const float*> in(2);
    const std::vector<float*> out{strength.data(), onset.data()};
    resetCountedAllocations();
    {
        CountAllocations scope;
        op.setParam("preMax", 255.0);
        op.setParam("wait", 200.0);
        for (int at = 0; at < s.samples(); at += 64) {
            in = {s.real.data() + at, s.imag.data() + at};
            op.call(in, out, 64);
        }
    }
    EXPECT_EQ(countedAllocations(), 0);
}

// A drum-like track on silence: decaying noise hits with a low body and short
// clicks (noise decaying over 5 ms) at uneven times. Returns the event times.
std::vector<int> clickTrack(Signal& x) {
    kelm::dsp::LcgRng rng{7};
    std::vector<int> events;
    for (int at = 9600; at + 12000 < static_cast<int>(x.size());
         at += 9600 + static_cast<int>(kelm::dsp::truncToInt(rng.unipolar() * 6000.0, 0, 6000, 0))) {
        events.push_back(at);
        const bool click = events.size() % 3 == 0;
        const int length = click ? 480 : 4800;
        const Signal hit = noise(length, click ? 0.9f : 0.5f, static_cast<unsigned>(at));
        for (int i = 0; i < length; ++i) {
            const double env = std::exp(-i / ((click ? 0.005 : 0.03) * kFs));
            const double body = click ? 0.0 : 0.5 * std::sin(2.0 * M_PI * 120.0 * i / kFs);
            x[static_cast<std::size_t>(at + i)] += static_cast<float>(env * (hit[static_cast<std::size_t>(i)] + body));
        }
    }
    return events;
}

std::vector<int> aubioOnsets(const Signal& x, int window, int hop) {
    std::unique_ptr<aubio_onset_t, void (*)(aubio_onset_t*)> onset(
        new_aubio_onset("specflux", static_cast<uint_t>(window), static_cast<uint_t>(hop), static_cast<uint_t>(kFs)),
        del_aubio_onset);
    std::unique_ptr<fvec_t, void (*)(fvec_t*)> in(new_fvec(static_cast<uint_t>(hop)), del_fvec),
        out(new_fvec(1), del_fvec);
    std::vector<int> times;
    for (std::size_t from = 0; from + static_cast<std::size_t>(hop) <= x.size(); from += static_cast<std::size_t>(hop)) {
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(from), hop, in->data);
        aubio_onset_do(onset.get(), in.get(), out.get());
        if (out->data[0] != 0.0f) times.push_back(static_cast<int>(aubio_onset_get_last(onset.get())));
    }
    return times;
}

// Share of `events` with a detection within `tolerance` samples.
double shareFound(const std::vector<int>& events, const std::vector<int>& detections, int tolerance) {
    int found = 0;
    for (int e : events)
        found += std::any_of(detections.begin(), detections.end(), [&](int d) { return std::abs(d - e) <= tolerance; });
    return events.empty() ? 0.0 : static_cast<double>(found) / static_cast<double>(events.size());
}

TEST(Onset, ClickTrackAgreesWithAubioSpectralFlux) {
    const int size = 256;
    Signal x(4 * static_cast<std::size_t>(kFs));
    const std::vector<int> events = clickTrack(x);
    const int n = static_cast<int>(x.size());
    const auto spectrum = preparedOp("fft", kFs, {{"size", size}}).renderAll(n, {x.data()}, 128);
    const auto outs =
        preparedOp("onset", kFs, {{"size", size}}).renderAll(n, {spectrum[0].data(), spectrum[1].data()}, 128);
    // "fft" and "onset" each delay by one frame: a pulse 2N after the frame
    // holding the onset; its centre is the estimate.
    std::vector<int> ours;
    for (int p : samplesAbove(outs[1], 0.5f)) ours.push_back(p - 2 * size + size / 2);
    const std::vector<int> aubio = aubioOnsets(x, 2 * size, size);
    SCOPED_TRACE(testing::Message() << events.size() << " events, " << ours.size() << " ours, " << aubio.size()
                                    << " aubio");
    // Ours: each event within half a frame and a little (3.3 ms), nothing else.
    EXPECT_GE(shareFound(events, ours, size / 2 + 32), 0.9);
    EXPECT_GE(shareFound(ours, events, size / 2 + 32), 0.9);
    // aubio finds the same events; its peak picking reports them about 1.5
    // hops early on this track, so the two agree within two frames.
    EXPECT_GE(shareFound(aubio, ours, 2 * size), 0.9);
    EXPECT_GE(shareFound(ours, aubio, 2 * size), 0.9);
}

}  // namespace
