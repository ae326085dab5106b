#pragma once
// The audio thread's blocks as the threads that replace what it reads see
// them: one counter that every block steps at its start and at its end, odd
// while a block runs. What a block reaches through a pointer (an engine, a
// sample) can be freed once the pointer is unlinked and every block that may
// have loaded it has ended.
//
// Why that holds, with one audio thread. A block steps the counter (a
// sequentially consistent read-modify-write) before it loads any such
// pointer (sequentially consistent loads), and steps it again after its last
// use of what they point at. The owner unlinks a pointer (a sequentially
// consistent store), then reads the counter: the stamp. A block that stepped
// the counter after the stamp was read comes after the unlink in the single
// order of those operations, so its loads never see what was unlinked. An
// even stamp therefore leaves no block that can still use it; an odd one
// leaves the block then running, until the counter passes the stamp (its end,
// which the owner's read acquires).

#include <atomic>
#include <cstdint>

namespace tshost {

class BlockClock {
public:
    // ------------------------------------------------------------ audio thread
    // Before the block loads any pointer another thread may unlink.
    void blockBegins() { phase_.fetch_add(1, std::memory_order_seq_cst); }
    // After the block's last use of what it loaded.
    void blockEnds() { phase_.fetch_add(1, std::memory_order_seq_cst); }

    // ------------------------------------------------------------ the owner's threads
    // Read right after an unlink (or before a store, for untouchedSince).
    uint64_t stamp() const { return phase_.load(std::memory_order_seq_cst); }
    // Whether every block that may have loaded a pointer unlinked before
    // `stamp` was read has ended.
    bool left(uint64_t stamp) const { return stamp % 2 == 0 || phase_.load(std::memory_order_seq_cst) > stamp; }
    // Whether no block was running when `stamp` was read and none has begun
    // since: nothing stored after that read has been loaded by a block.
    bool untouchedSince(uint64_t stamp) const {
        return stamp % 2 == 0 && phase_.load(std::memory_order_seq_cst) == stamp;
    }
    uint64_t blocksEnded() const { return phase_.load(std::memory_order_acquire) / 2; }

private:
    std::atomic<uint64_t> phase_{0};
};

}  // namespace tshost
