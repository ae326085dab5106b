#pragma once
// Publication and retirement of a processor's running engine: a new engine is
// built off the audio thread, published with a 2048-sample fade, and the one it
// replaced is deleted by the timer once the audio thread has provably left it.
//
// Threads. publish(), timerTick() and running() run under the caller's build
// mutex; the audio thread only calls beginBlock() and endBlock(). publish()
// stores the fading engine, the fade counter and then the current engine
// (release); a block reads all three once at its start (acquire), so it never
// mixes the graph of one swap with the fade of another, and it stores the
// counter back only when no swap replaced it meanwhile.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tshost {

template <class Engine>
class EngineSwap {
public:
    static constexpr int kFadeSamples = 2048;
    static constexpr int kRetireTicks = 2;

    // What one block works with, read once at its start.
    struct Block {
        Engine* current = nullptr;
        Engine* fading = nullptr;  // never the current engine
        int32_t fadeStart = 0;
    };

    ~EngineSwap() {
        while (!retired_.empty()) retired_.pop_back();
    }

    // ------------------------------------------------------------ audio thread
    Block beginBlock() const {
        Block b;
        b.current = current_.load(std::memory_order_acquire);
        b.fadeStart = fadeRemaining_.load(std::memory_order_acquire);
        b.fading = fading_.load(std::memory_order_acquire);
        if (b.fading == b.current) b.fading = nullptr;
        return b;
    }

    // Ends a block (rendered or not) with fadeLeft samples of fade remaining.
    void endBlock(const Block& b, int32_t fadeLeft) {
        if (fadeLeft != b.fadeStart) {
            int32_t expected = b.fadeStart;
            if (fadeRemaining_.compare_exchange_strong(expected, fadeLeft, std::memory_order_acq_rel) &&
                fadeLeft == 0 && b.fading) {
                Engine* fading = b.fading;
                fading_.compare_exchange_strong(fading, nullptr, std::memory_order_acq_rel);
            }
        }
        blocks_.fetch_add(1, std::memory_order_acq_rel);
    }

    // ------------------------------------------------------------ build mutex held
    void publish(std::unique_ptr<Engine> fresh) {
        fading_.store(owned_.get(), std::memory_order_release);
        fadeRemaining_.store(kFadeSamples, std::memory_order_release);
        current_.store(fresh.get(), std::memory_order_release);
        lastPublishBlock_ = blocks_.load(std::memory_order_acquire);
        if (owned_) retired_.push_back(std::move(owned_));
        owned_ = std::move(fresh);
        retireCountdown_ = kRetireTicks;
    }

    // Every 500 ms: the replaced engines go on the second tick after the latest
    // publish, once a block has ended since it and no fade reads one of them.
    void timerTick() {
        if (retireCountdown_ > 0) --retireCountdown_;
        const bool audioLeft = blocks_.load(std::memory_order_acquire) > lastPublishBlock_ &&
                               fading_.load(std::memory_order_acquire) == nullptr;
        if (retireCountdown_ == 0 && audioLeft)
            while (!retired_.empty()) retired_.pop_back();
    }

    Engine* running() const { return owned_.get(); }
    int retiredCount() const { return static_cast<int>(retired_.size()); }

    // ------------------------------------------------------------ any thread
    const Engine* current() const { return current_.load(std::memory_order_acquire); }
    int fadeSamplesLeft() const { return fadeRemaining_.load(std::memory_order_acquire); }
    uint64_t blocksEnded() const { return blocks_.load(std::memory_order_acquire); }

private:
    std::unique_ptr<Engine> owned_;
    std::vector<std::unique_ptr<Engine>> retired_;
    std::atomic<Engine*> current_{nullptr};
    std::atomic<Engine*> fading_{nullptr};
    std::atomic<int32_t> fadeRemaining_{0};
    std::atomic<uint64_t> blocks_{0};
    uint64_t lastPublishBlock_ = 0;
    int retireCountdown_ = 0;
};

}  // namespace tshost
