#pragma once
// The parameter ramps of one runtime: one for every node, parameter and
// channel written since prepare, however many that is.
//
// The table grows in segments that never move (64 ramps, then 64, 128, 256,
// ... each as large as all before it), so a thread walks or appends to it
// while another grows it, and memory follows what was written: at most
// twice that, plus the room kept for the audio thread. Only threads that may
// allocate grow it (reserve); the audio thread appends within the room they
// left. A lookup hashes its triple into an index with a bucket for every
// ramp the table has room for, made anew each time the table grows, so it
// walks about one ramp however many there are.
//
// Threads: reset while no other thread uses the table. reserve from any
// thread but the audio thread, serialised among those. Appends (next, then
// publish) under the owner's append lock, which reserve also takes for a
// moment. Lookups and walks from any thread: they see a ramp whole or not at
// all; a lookup that raced an append may miss that ramp, so an append looks
// again under the lock.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/spin_lock.h"

namespace tshost {

struct ParamRamp {
    // Parameter names longer than this are neither ramped nor queued; no op
    // knows such a name, so they would be ignored anyway.
    static constexpr int kMaxName = 64;

    int node = -1;
    int channel = -1;
    char name[kMaxName] = {};
    bool jumps = false;               // a sizing value or a selector: never glides
    double current = 0.0;             // audio thread
    std::atomic<double> target{0.0};  // any thread
    // A first value of the triple, not in the op yet: the next step puts the
    // target there at once. A later write before that step replaces it first,
    // so the op never takes memory for it.
    bool unwritten = false;
    // Of an every-channel ramp: the ramps of the same parameter that carry
    // channel 0 and channel 1 (-1: none, the channel is this one's).
    std::array<std::atomic<int>, 2> channelRamps{-1, -1};
};

class RampTable {
public:
    // The first segment's size; each later one is as large as all before it.
    static constexpr int kFirstSegment = 64;

    explicit RampTable(SpinLock& appendLock) : appendLock_(appendLock) {}

    // Empty, with room for `room` ramps.
    void reset(int room);
    // Empty; keeps its memory for the next reset.
    void clear();

    int size() const { return count_.load(std::memory_order_acquire); }
    int capacity() const { return capacity_.load(std::memory_order_acquire); }
    ParamRamp& operator[](int index) { return *at(index); }
    const ParamRamp& operator[](int index) const { return *at(index); }

    // The ramp of `param` of `node` on `channel`, or -1.
    int find(int node, const char* param, int channel) const;
    // Room for `more` appends beyond the ramps there are. Allocates; takes
    // the append lock for a moment.
    void reserve(int more);
    // The place of the next ramp, to be filled and then published; null when
    // no room is left. Append lock held.
    ParamRamp* next() { return size() < capacity() ? at(size()) : nullptr; }
    // Makes the ramp next() gave visible, whole, to every thread. Append lock held.
    void publish();

    // Visits every ramp in the order of their appends.
    template <class Visit>
    void forEach(Visit&& visit) {
        const int count = size();
        for (int segment = 0, start = 0; start < count; start = segmentEnd(segment++)) {
            ParamRamp* ramps = segments_[static_cast<std::size_t>(segment)].get();
            const int end = std::min(count, segmentEnd(segment));
            for (int i = start; i < end; ++i) visit(ramps[i - start]);
        }
    }

private:
    static constexpr int kSegments = 24;

    // Buckets of ramps by their triple, for a table of `size` ramps at most.
    struct Index {
        explicit Index(int size);
        void link(const ParamRamp& ramp, int index) const;
        int mask;
        std::unique_ptr<std::atomic<int>[]> last;      // per bucket: its last ramp, -1 for none
        std::unique_ptr<std::atomic<int>[]> previous;  // per ramp: the one before it in its bucket
    };

    static int segmentOf(int index) { return std::bit_width(static_cast<unsigned>(index) / kFirstSegment); }
    static int segmentStart(int segment) { return segment == 0 ? 0 : kFirstSegment << (segment - 1); }
    static int segmentEnd(int segment) { return kFirstSegment << segment; }
    static std::uint64_t hashOf(int node, const char* param, int channel);
    ParamRamp* at(int index) const {
        const int segment = segmentOf(index);
        return segments_[static_cast<std::size_t>(segment)].get() + (index - segmentStart(segment));
    }

    SpinLock& appendLock_;
    std::array<std::unique_ptr<ParamRamp[]>, kSegments> segments_;
    int segmentCount_ = 0;  // growing threads only
    std::atomic<int> capacity_{0};
    std::atomic<int> count_{0};
    // Every index made since the last reset: a lookup may still walk an
    // older one. The last is the one appends link into.
    std::vector<std::unique_ptr<Index>> indexes_;
    std::atomic<const Index*> index_{nullptr};
    std::mutex growing_;
};

}  // namespace tshost
