// Room ahead for what host automation can reach: the sizing parameters of a
// built runtime's ops are written at the ends of their automation ranges
// (every corner where one node has several, since one buffer may follow two
// of them) inside a GrowOnlyScope, so their memory grows to the largest any
// reachable value asks, and then back to the values in place. A later move
// within the ranges plays at once, on the audio thread, within that memory.
// What a node's room costs is measured first, with nothing taken, and a node
// whose room would pass the budget is never grown.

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

}  // namespace

bool GraphRuntime::sizesMemory(const std::string& nodeId, const std::string& param) const {
    const int index = findPrepared(nodeId);
    return index >= 0 && prepared[static_cast<std::size_t>(index)].info->sizesMemory(param.c_str());
}

std::size_t GraphRuntime::holdReach(const std::vector<ParamReach>& reach, std::size_t budgetBytes) {
    if (!ready || reach.empty()) return 0;
    // Every write since prepare has its ramp while the table has room; once
    // it is full a value in place may be unknown, and nothing is moved.
    if (rampCount_.load(std::memory_order_acquire) >= rampCapacity_) return 0;

    std::size_t added = 0;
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

        const auto writeAll = [&](auto valueOf) {
            for (std::size_t k = 0; k < ranges.size(); ++k) applyParam(node, ranges[k].name, valueOf(k), -1);
        };
        const auto writeCorners = [&] {
            const int count = static_cast<int>(ranges.size());
            if (count <= kMaxCornerParams) {
                for (int corner = 0; corner < (1 << count); ++corner)
                    writeAll([&](std::size_t k) { return (corner >> k) & 1 ? ranges[k].hi : ranges[k].lo; });
            } else {
                for (const SizedRange& r : ranges) {
                    applyParam(node, r.name, r.lo, -1);
                    applyParam(node, r.name, r.hi, -1);
                    applyParam(node, r.name, r.now, -1);
                }
            }
        };
        const auto inPlace = [&](std::size_t k) { return ranges[k].now; };
        // The values in place are measured too: on the way back to them one
        // may meet another's end of its range. Nothing is taken, and they end
        // within what is held, as the build sized it for them.
        std::size_t needed = 0;
        {
            const GrowOnlyScope measure(GrowOnlyScope::Mode::measure);
            writeCorners();
            writeAll(inPlace);
            needed = measure.bytesAdded();
        }
        if (added + needed > budgetBytes) continue;
        const GrowOnlyScope grow;
        writeCorners();
        writeAll(inPlace);
        added += grow.bytesAdded();
    }
    if (!moved) return 0;
    // Nothing rendered yet: the reset only puts the ops' glides on the values in place.
    reset();
    computeLatency();
    return added;
}

}  // namespace tshost
