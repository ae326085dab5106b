// Room ahead for what host automation can reach: the sizing parameters of a
// built runtime's ops are written at the ends of their automation ranges
// (every corner where one node has several, since one buffer may follow two
// of them) inside a GrowOnlyScope, so their memory grows to the largest any
// reachable value asks, and then back to the values in place. A later move
// within the ranges plays at once, on the audio thread, within that memory.
// What a node's room costs is measured first, with nothing taken, and a node
// whose room would pass the budget is never grown, or only as far ahead of
// its values as doubles what they hold: a value that keeps moving past the
// room then needs a new engine each time it doubles its memory, not at every
// block.

#include <algorithm>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"

namespace tshost {

namespace {

// One sizing parameter of a node, its range and the value in place.
struct SizedRange {
    const char* name;
    double lo, hi, now;
};

// Up to this many parameters of one node every corner is visited; past it,
// each parameter's two ends with the others in place.
constexpr int kMaxCornerParams = 4;

// Halvings of the way ahead when the whole of it would add more than allowed:
// the room found is within 2^-24 of the range of the largest that fits.
constexpr int kAheadSteps = 24;

// What a measured or grown room adds, and what the buffers it asked of held.
struct Room {
    std::size_t added = 0, held = 0;
};

}  // namespace

bool GraphRuntime::sizesMemory(const std::string& nodeId, const std::string& param) const {
    const int index = findPrepared(nodeId);
    return index >= 0 && prepared[static_cast<std::size_t>(index)].info->sizesMemory(param.c_str());
}

std::size_t GraphRuntime::holdReach(const std::vector<ParamReach>& reach, std::size_t budgetBytes,
                                    PastBudget pastBudget) {
    if (!ready || reach.empty()) return 0;
    // Every write since prepare has its ramp while the table has room; once
    // it is full a value in place may be unknown, and nothing is moved.
    if (rampCount_.load(std::memory_order_acquire) >= rampCapacity_) return 0;

    // Room ahead is bounded by what it doubles, not by the budget, and leaves
    // the budget to the nodes after it.
    std::size_t added = 0, addedAhead = 0;
    bool moved = false;
    std::vector<SizedRange> ranges;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        NodeRT& node = prepared[i];
        ranges.clear();
        for (const ParamReach& r : reach) {
            if (r.node != node.id) continue;
            const SizingParam* sizing = node.info->sizingParam(r.param.c_str());
            if (!sizing) continue;
            const int index = static_cast<int>(i);
            // A value written to one channel alone is not the node's: left as it is.
            bool perChannel = false;
            for (int ch = 0; ch < 2; ++ch) perChannel = perChannel || findRamp(index, sizing->name, ch) != nullptr;
            if (perChannel) continue;
            const ParamRamp* ramp = findRamp(index, sizing->name, -1);
            const double now = ramp ? ramp->target.load(std::memory_order_acquire) : sizing->byDefault;
            ranges.push_back({sizing->name, r.lo, r.hi, now});
        }
        if (ranges.empty()) continue;
        moved = true;

        // The values in place are written last: on the way back to them one
        // may meet another's end of its range. They end within what is held,
        // as the build sized it for them.
        const auto room = [&](const std::vector<SizedRange>& spans, GrowOnlyScope::Mode mode) {
            const GrowOnlyScope scope(mode);
            const int count = static_cast<int>(spans.size());
            if (count <= kMaxCornerParams) {
                for (int corner = 0; corner < (1 << count); ++corner)
                    for (int k = 0; k < count; ++k) {
                        const SizedRange& r = spans[static_cast<std::size_t>(k)];
                        applyParam(node, r.name, (corner >> k) & 1 ? r.hi : r.lo, -1);
                    }
            } else {
                for (const SizedRange& r : spans) {
                    applyParam(node, r.name, r.lo, -1);
                    applyParam(node, r.name, r.hi, -1);
                    applyParam(node, r.name, r.now, -1);
                }
            }
            for (const SizedRange& r : spans) applyParam(node, r.name, r.now, -1);
            return Room{scope.bytesAdded(), scope.bytesHeld()};
        };
        const Room whole = room(ranges, GrowOnlyScope::Mode::measure);
        if (added + whole.added <= budgetBytes) {
            added += room(ranges, GrowOnlyScope::Mode::grow).added;
            continue;
        }
        if (pastBudget == PastBudget::keep) continue;

        // Room ahead: from each value in place toward the end of its range
        // that asks more, `share` of the way, adding at most what is held.
        std::vector<double> hungryEnd;
        for (const SizedRange& r : ranges) {
            const auto askedAt = [&](double end) {
                return room({{r.name, end, end, r.now}}, GrowOnlyScope::Mode::measure).added;
            };
            hungryEnd.push_back(askedAt(r.hi) >= askedAt(r.lo) ? r.hi : r.lo);
        }
        const auto ahead = [&](double share) {
            std::vector<SizedRange> spans = ranges;
            for (std::size_t k = 0; k < spans.size(); ++k) {
                const double end = spans[k].now + share * (hungryEnd[k] - spans[k].now);
                spans[k].lo = std::min(spans[k].now, end);
                spans[k].hi = std::max(spans[k].now, end);
            }
            return spans;
        };
        const auto fits = [&](double share) {
            return room(ahead(share), GrowOnlyScope::Mode::measure).added <= whole.held;
        };
        double fitting = 0.0;
        if (fits(1.0)) {
            fitting = 1.0;
        } else {
            double passing = 1.0;
            for (int step = 0; step < kAheadSteps; ++step) {
                const double share = 0.5 * (fitting + passing);
                (fits(share) ? fitting : passing) = share;
            }
        }
        if (fitting > 0.0) addedAhead += room(ahead(fitting), GrowOnlyScope::Mode::grow).added;
    }
    if (!moved) return 0;
    // Nothing rendered yet: the reset only puts the ops' glides on the values in place.
    reset();
    computeLatency();
    return added + addedAhead;
}

}  // namespace tshost
