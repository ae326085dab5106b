#pragma once
// Publication and retirement of a processor's running engine, and the mix of
// a fade between two engines.
//
// A new engine is built off the audio thread and either published with a
// 2048-sample fade from the engine that played last, or started at once in
// place of it (a host re-prepare: nothing sounds across it, and the old
// engine was prepared for another rate or block size, so it is never
// rendered again).
//
// Retirement. A replaced engine is deleted as soon as no block can render it
// any more (see BlockClock): at once when no block was running as it was
// unlinked, else once that block has ended, at the next publish, collect or
// timer tick. An engine replaced before any block rendered it goes at once,
// and the fade runs from the engine that did play. Before a build, settle()
// also waits out a block still running a replaced engine (one block at most),
// so at any rate of swaps at most three engines are alive: the running one,
// the one fading out and the one being built.
//
// Threads. publish(), restart(), collect(), settle() and running() run under
// the caller's build mutex; the audio thread only calls beginBlock() and
// endBlock(), lock-free. A swap stores the fading engine, the fade and then
// the current engine; a block reads all three once at its start, so it never
// mixes the engine of one swap with the fade of another, and it stores the
// fade back only when no swap replaced it meanwhile. The stores that unlink
// an engine (a swap's, and the block's own when its fade ends) and the
// block's loads of the two engines are sequentially consistent, as the
// BlockClock's proof asks.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "ops/common/helpers.h"
#include "plugin/processor/block_clock.h"

namespace tshost {

// How a fade weighs the two engines.
enum class FadeLaw : uint16_t {
    // sin/cos: keeps the power of two unrelated signals (different documents).
    EqualPower,
    // Gains that sum to 1: keeps the level of one signal that both engines
    // output (a rebuild of the same document).
    Linear,
};

// A fade's remaining samples, its law and the swap that set it, swapped as
// one value with no padding. Aligned to its size: clang reads and writes a
// less aligned atomic (libstdc++'s std::atomic aligns only its own member)
// through libatomic's calls.
struct alignas(8) Fade {
    int32_t left = 0;
    FadeLaw law = FadeLaw::EqualPower;
    // Counts the swaps (wrapping): a block that stores its fade back never
    // takes the fade of a swap made while it ran, equal as they may look.
    uint16_t swap = 0;
};

// The audio thread reads and writes it: never through a lock. A compare and
// exchange compares every byte of it: it has no padding.
static_assert(std::atomic<Fade>::is_always_lock_free);
static_assert(std::has_unique_object_representations_v<Fade>);

// A fade's length in samples, at every rate.
constexpr int kEngineFadeSamples = 2048;

template <class Engine>
class EngineSwap {
public:
    static constexpr int kFadeSamples = kEngineFadeSamples;

    // What one block works with, read once at its start.
    struct Block {
        Engine* current = nullptr;
        Engine* fading = nullptr;  // never the current engine
        Fade fade;
    };

    // The newest replaced engine is deleted first.
    ~EngineSwap() {
        while (!retired_.empty()) retired_.pop_back();
    }

    // ------------------------------------------------------------ audio thread
    Block beginBlock() {
        blocks_.blockBegins();
        Block b;
        b.current = current_.load(std::memory_order_seq_cst);
        b.fade = fade_.load(std::memory_order_acquire);
        b.fading = fading_.load(std::memory_order_seq_cst);
        if (b.fading == b.current) b.fading = nullptr;
        return b;
    }

    // Ends a block (rendered or not) with fadeLeft samples of its fade
    // remaining; after it the block uses neither engine.
    void endBlock(const Block& b, int32_t fadeLeft) {
        if (fadeLeft != b.fade.left) {
            Fade expected = b.fade;
            if (fade_.compare_exchange_strong(expected, Fade{fadeLeft, b.fade.law, b.fade.swap},
                                              std::memory_order_acq_rel) &&
                fadeLeft == 0 && b.fading) {
                Engine* fading = b.fading;
                fading_.compare_exchange_strong(fading, nullptr, std::memory_order_seq_cst);
            }
        }
        blocks_.blockEnds();
    }

    // ------------------------------------------------------------ build mutex held
    // Fades to `fresh` from the running engine by `fromRunning`; when the
    // running engine never played, from the engine it was fading in from (or
    // silence) by `fromFading`, and the running one goes at once. True when
    // the fade is from the running engine. (A block that begins in the very
    // instant of the swap may still render the skipped engine once; it then
    // goes when that block has ended.)
    bool publish(std::unique_ptr<Engine> fresh, FadeLaw fromRunning, FadeLaw fromFading) {
        const uint64_t before = blocks_.stamp();
        const bool runningPlayed = owned_ && !blocks_.untouchedSince(ownedSince_);
        Engine* from = runningPlayed ? owned_.get() : fading_.load(std::memory_order_seq_cst);
        swapTo(std::move(fresh), from, Fade{kFadeSamples, runningPlayed ? fromRunning : fromFading}, before);
        return runningPlayed;
    }

    // Puts `fresh` (or nothing) in place of the running engine at once, with
    // no fade: the running and any fading engine are never rendered again.
    void restart(std::unique_ptr<Engine> fresh) { swapTo(std::move(fresh), nullptr, Fade{}, blocks_.stamp()); }

    // Deletes every replaced engine no block can render any more.
    void collect() {
        const Engine* fading = fading_.load(std::memory_order_seq_cst);
        const uint64_t now = blocks_.stamp();
        std::erase_if(retired_, [&](Retired& r) {
            if (r.engine.get() == fading) return false;
            if (!r.unlinkedBy) r.unlinkedBy = now;
            return blocks_.left(*r.unlinkedBy);
        });
    }

    // Before a build: collects, waiting first for the end of a block that
    // may still render a replaced engine.
    void settle() {
        collect();
        for (const Retired& r : retired_)
            while (r.unlinkedBy && !blocks_.left(*r.unlinkedBy)) std::this_thread::yield();
        collect();
    }

    Engine* running() const { return owned_.get(); }
    int retiredCount() const { return static_cast<int>(retired_.size()); }

    // ------------------------------------------------------------ any thread
    const Engine* current() const { return current_.load(std::memory_order_acquire); }
    int fadeSamplesLeft() const { return fade_.load(std::memory_order_acquire).left; }
    const BlockClock& blocks() const { return blocks_; }

private:
    // A replaced engine and, once a collect found it unlinked (neither current
    // nor fading), the clock's stamp then.
    struct Retired {
        std::unique_ptr<Engine> engine;
        std::optional<uint64_t> unlinkedBy;
    };

    // `before`: the clock read before the stores.
    void swapTo(std::unique_ptr<Engine> fresh, Engine* fading, Fade fade, uint64_t before) {
        fade.swap = ++swaps_;
        fading_.store(fading, std::memory_order_seq_cst);
        fade_.store(fade, std::memory_order_release);
        current_.store(fresh.get(), std::memory_order_seq_cst);
        if (owned_) retired_.push_back(Retired{std::move(owned_), std::nullopt});
        owned_ = std::move(fresh);
        ownedSince_ = before;
        collect();
    }

    std::unique_ptr<Engine> owned_;
    uint64_t ownedSince_ = 0;  // the clock before owned_ was stored for the audio thread
    std::vector<Retired> retired_;
    std::atomic<Engine*> current_{nullptr};
    std::atomic<Engine*> fading_{nullptr};
    std::atomic<Fade> fade_{Fade{}};
    uint16_t swaps_ = 0;
    BlockClock blocks_;
};

// Holds the sum of a fade under full scale: two engines that each limit
// themselves near it would otherwise add up past it. An instant-attack peak
// follower over all channels; while its peak is above the ceiling the gain is
// ceiling / peak, so a sum that stays under the ceiling is left as the law
// made it. Its 50 ms release may outlast the fade: it keeps running after it
// until the gain is back at 1, so the fade's end has no step. It is given
// finite samples only (mixFade silences the others first): an infinite one
// would hold its peak, and every later sample's gain, at infinity and 0.
// The peak it holds is at most twice the ceiling, 6 dB of reduction: a sample
// louder than that (an engine's output is only as limited as the graph that
// makes it) is clipped at the ceiling, and the gain is back at 1 within 35 ms
// of it instead of seconds.
class FadeLimiter {
public:
    static constexpr float kCeiling = 1.0f;
    static constexpr float kMaxPeak = 2.0f * kCeiling;

    // Before the first block, with no block running.
    void prepare(double sampleRate) {
        release_ = static_cast<float>(std::exp(-1.0 / (0.05 * sampleRate)));
        peak_ = 0.0f;
    }
    bool holding() const { return peak_ > kCeiling; }

    // Audio thread: limits sample i of every channel.
    void apply(float* const* out, int channels, int i) {
        float level = 0.0f;
        for (int ch = 0; ch < channels; ++ch) level = std::max(level, std::fabs(out[ch][i]));
        peak_ = std::min(kMaxPeak, std::max(level, peak_ * release_));
        if (peak_ <= kCeiling) return;
        const float gain = kCeiling / peak_;
        // Under kMaxPeak the clamp only catches the rounding of level x ceiling / peak.
        for (int ch = 0; ch < channels; ++ch) out[ch][i] = std::clamp(out[ch][i] * gain, -kCeiling, kCeiling);
    }

private:
    float release_ = 0.0f;
    float peak_ = 0.0f;
};

// One block of output: the current engine's `now` and, while a fade runs, the
// replaced engine's `was` (null when the fade comes in from silence; a null
// channel of it counts as silence). `out` may be `now` itself. `limit`, when
// given, holds the sum under full scale. A sample of the mix that is not
// finite is output as silence: the host never receives one. Returns the fade
// left after the block.
inline int32_t mixFade(const float* const* now, const float* const* was, float* const* out, int channels, int n,
                       Fade fade, FadeLimiter* limit) {
    using kelm::dsp::finiteOrZero;
    constexpr float kStep = 1.0f / static_cast<float>(kEngineFadeSamples);
    int32_t c = fade.left;
    if (c <= 0 && !(limit && limit->holding())) {
        for (int ch = 0; ch < channels; ++ch) {
            if (out[ch] != now[ch]) std::copy_n(now[ch], n, out[ch]);
            kelm::dsp::zeroNonFinite(out[ch], n);
        }
        return c;
    }
    for (int i = 0; i < n; ++i) {
        const bool fading = c > 0;
        // 0 at the fade's first sample, nearly 1 at its last.
        const float x = fading ? 1.0f - static_cast<float>(c) * kStep : 1.0f;
        float gainNow = x, gainWas = 0.0f;
        if (fading && was) {
            if (fade.law == FadeLaw::EqualPower) {
                const float t = x * 1.5707963f;
                gainNow = std::sin(t);
                gainWas = std::cos(t);
            } else {
                gainWas = 1.0f - x;
            }
        }
        // Each engine's non-finite samples are silent, and so is a sum past the float range.
        for (int ch = 0; ch < channels; ++ch) {
            float mixed = finiteOrZero(now[ch][i]) * gainNow;
            if (gainWas != 0.0f && was[ch]) mixed += finiteOrZero(was[ch][i]) * gainWas;
            out[ch][i] = finiteOrZero(mixed);
        }
        if (limit && (fading || limit->holding())) limit->apply(out, channels, i);
        if (c > 0) --c;
    }
    return c;
}

}  // namespace tshost
