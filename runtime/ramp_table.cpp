/*
 * Stores ramps in fixed segments and finds them through a chained hash index over node, name and
 * channel. An append fills the place after the last ramp, then publish links it into the current
 * index and raises the count. When room runs out, reserve adds segments and builds a larger index
 * beside the old one, which stays alive for lookups still walking it. A growing mutex orders
 * clear, reset and reserve; release stores paired with acquire loads let readers go without a
 * lock.
 */
#include "runtime/ramp_table.h"

#include <cstring>

namespace tshost {

// The mask works only if size is a power of two, which each segment end is: 64, 128, 256 and so
// on.
RampTable::Index::Index(int size)
    : mask(std::max(size, 1) - 1),
      last(std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(mask) + 1)),
      previous(std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(mask) + 1)) {
    for (int b = 0; b <= mask; ++b) last[static_cast<std::size_t>(b)].store(-1, std::memory_order_relaxed);
}

void RampTable::Index::link(const ParamRamp& ramp, int index) const {
    std::atomic<int>& bucket = last[hashOf(ramp.node, ramp.name, ramp.channel) & static_cast<std::uint64_t>(mask)];
    // The older ramp is chained before the bucket points here; the other way round, a lookup could
    // follow an unset link.
    previous[static_cast<std::size_t>(index)].store(bucket.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bucket.store(index, std::memory_order_release);
}

// FNV-1a over the name, seeded with the node and the channel.
std::uint64_t RampTable::hashOf(int node, const char* param, int channel) {
    // Adding 1 maps channels -1, 0 and 1 to 0, 1 and 2, which fit in the two bits the node's shift
    // leaves free.
    std::uint64_t h = 14695981039346656037ull ^ (static_cast<std::uint64_t>(node) << 2) ^
                      static_cast<std::uint64_t>(channel + 1);
    h *= 1099511628211ull;
    for (const char* c = param; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    return h ^ (h >> 32);
}

void RampTable::clear() {
    const std::lock_guard<std::mutex> grow(growing_);
    count_.store(0, std::memory_order_release);
    indexes_.clear();
    index_.store(nullptr, std::memory_order_release);
}

void RampTable::reset(int room) {
    clear();
    {
        // What an earlier graph wrote is not this one's: only the room asked is kept.
        const std::lock_guard<std::mutex> grow(growing_);
        // A room of 100 ends in segment 1, so two segments stay, with 128 places.
        const int keep = room > 0 ? segmentOf(room - 1) + 1 : 1;
        for (int segment = keep; segment < segmentCount_; ++segment)
            segments_[static_cast<std::size_t>(segment)].reset();
        segmentCount_ = std::min(segmentCount_, keep);
        capacity_.store(segmentCount_ > 0 ? segmentEnd(segmentCount_ - 1) : 0, std::memory_order_release);
    }
    reserve(std::max(room, 1));
}

int RampTable::find(int node, const char* param, int channel) const {
    const Index* index = index_.load(std::memory_order_acquire);
    if (!index) return -1;
    const std::uint64_t bucket = hashOf(node, param, channel) & static_cast<std::uint64_t>(index->mask);
    for (int i = index->last[bucket].load(std::memory_order_acquire); i >= 0;
         i = index->previous[static_cast<std::size_t>(i)].load(std::memory_order_acquire)) {
        const ParamRamp& r = *at(i);
        if (r.node == node && r.channel == channel && std::strcmp(r.name, param) == 0) return i;
    }
    return -1;
}

void RampTable::reserve(int more) {
    const std::lock_guard<std::mutex> grow(growing_);
    const int wanted = size() + std::max(more, 0);
    const Index* current = index_.load(std::memory_order_acquire);
    if (capacity() >= wanted && current) return;
    // With 60 ramps and 10 more wanted, 70 exceeds the first segment's 64, so a second brings the
    // room to 128.
    int grown = std::max(segmentCount_, 1);
    while (segmentEnd(grown - 1) < wanted && grown < kSegments) ++grown;
    for (int segment = segmentCount_; segment < grown; ++segment)
        segments_[static_cast<std::size_t>(segment)] =
            std::make_unique<ParamRamp[]>(static_cast<std::size_t>(segmentEnd(segment) - segmentStart(segment)));
    segmentCount_ = grown;
    const int room = segmentEnd(grown - 1);

    // A bucket for every ramp there is room for. The ramps there are now are
    // linked here, and those appended meanwhile under the lock, before the
    // room and the index are published together.
    auto index = std::make_unique<Index>(room);
    int linked = size();
    for (int i = 0; i < linked; ++i) index->link(*at(i), i);
    const std::lock_guard<SpinLock> appending(appendLock_);
    for (; linked < size(); ++linked) index->link(*at(linked), linked);
    index_.store(index.get(), std::memory_order_release);
    indexes_.push_back(std::move(index));
    // Raised last, so next() gives no place the new index has no link for.
    capacity_.store(room, std::memory_order_release);
}

void RampTable::publish() {
    const int index = size();
    // Needs a reserve since the last clear, which leaves no index to link into.
    index_.load(std::memory_order_relaxed)->link(*at(index), index);
    count_.store(index + 1, std::memory_order_release);
}

}  // namespace tshost
