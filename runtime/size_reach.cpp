// Room ahead for what host automation can reach: the sizing parameters of a
// built runtime's ops are written at the ends of their automation ranges
// (every corner where one instance has several, since one buffer may follow
// two of them) inside a GrowOnlyScope, so their memory grows to the largest
// any reachable value asks, and then back to the values in place. A later
// move within the ranges plays at once, on the audio thread, within that
// memory. What a node's room costs is measured first, with nothing taken,
// and a node whose room would pass the budget is never grown, or only as far
// ahead of its values as doubles what they hold: a value that keeps moving
// past the room then needs a new engine each time it doubles its memory, not
// at every block. Its values are those in place and those the slots driving
// it hold now: where two slots move one size in turns, each plays again at
// its next move, and a room for only the one in place would be outgrown by
// the other at once.
//
// Each op instance is sized on its own, from its own values: a node with one
// instance per channel may be moved on one channel alone, and holds room
// there for that channel's ranges and for the ranges of every channel. A node
// with one instance for both channels takes a channel's value as a value of
// the whole op (no sizing op tells its channels apart), so every range of it
// sizes that instance.

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"

namespace tshost {

namespace {

// One sizing parameter of an instance, its range, the value in place, and
// the span of that value and those the slots driving it hold now.
struct SizedRange {
    const char* name;
    double lo, hi, now;
    double presentLo, presentHi;
};

// The sizing ranges of one op instance: `channel` is the channel its writes
// name (-1 for a node's only instance).
struct InstanceRanges {
    int channel;
    std::vector<SizedRange> ranges;
};

// Up to this many parameters of one instance every corner is visited; past
// it, each parameter's two ends with the others in place.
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

double GraphRuntime::valueInPlace(int node, const char* param, int channel, double byDefault) const {
    int carrier = channel >= 0 ? findRamp(node, param, channel) : -1;
    if (carrier < 0) carrier = findRamp(node, param, -1);
    return carrier >= 0 ? ramps_[carrier].current : byDefault;
}

std::size_t GraphRuntime::holdReach(const std::vector<ParamReach>& reach, std::size_t budgetBytes,
                                    PastBudget pastBudget) {
    if (!ready || reach.empty()) return 0;

    // Room ahead is bounded by what it doubles, not by the budget, and leaves
    // the budget to the nodes after it.
    std::size_t added = 0, addedAhead = 0;
    bool moved = false;
    std::vector<InstanceRanges> instances;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        NodeRT& node = prepared[i];
        const bool perChannel = node.info->channelMode == static_cast<int>(ChannelMode::PerChannel);
        instances.clear();
        for (const int channel : perChannel ? std::vector<int>{0, 1} : std::vector<int>{-1}) {
            InstanceRanges instance{channel, {}};
            for (const ParamReach& r : reach) {
                if (r.node != node.id || (channel >= 0 && r.channel >= 0 && r.channel != channel)) continue;
                const SizingParam* sizing = node.info->sizingParam(r.param.c_str());
                if (!sizing) continue;
                auto same = std::find_if(instance.ranges.begin(), instance.ranges.end(),
                                         [&](const SizedRange& s) { return std::strcmp(s.name, sizing->name) == 0; });
                if (same == instance.ranges.end()) {
                    const double now = valueInPlace(static_cast<int>(i), sizing->name, channel, sizing->byDefault);
                    same = instance.ranges.insert(instance.ranges.end(), {sizing->name, r.lo, r.hi, now, now, now});
                }
                same->lo = std::min(same->lo, r.lo);
                same->hi = std::max(same->hi, r.hi);
                for (const double v : r.present) {
                    same->presentLo = std::min(same->presentLo, v);
                    same->presentHi = std::max(same->presentHi, v);
                }
            }
            if (!instance.ranges.empty()) instances.push_back(std::move(instance));
        }
        if (instances.empty()) continue;
        moved = true;

        // The values in place are written last: on the way back to them one
        // may meet another's end of its range. They end within what is held,
        // as the build sized it for them.
        const auto room = [&](const std::vector<InstanceRanges>& spans, GrowOnlyScope::Mode mode) {
            const GrowOnlyScope scope(mode);
            for (const InstanceRanges& instance : spans) {
                const std::vector<SizedRange>& ranges = instance.ranges;
                const auto write = [&](const SizedRange& r, double value) {
                    applyParam(node, r.name, value, instance.channel);
                };
                const int count = static_cast<int>(ranges.size());
                if (count <= kMaxCornerParams) {
                    for (int corner = 0; corner < (1 << count); ++corner)
                        for (int k = 0; k < count; ++k) {
                            const SizedRange& r = ranges[static_cast<std::size_t>(k)];
                            write(r, (corner >> k) & 1 ? r.hi : r.lo);
                        }
                } else {
                    for (const SizedRange& r : ranges) {
                        write(r, r.lo);
                        write(r, r.hi);
                        write(r, r.now);
                    }
                }
                for (const SizedRange& r : ranges) write(r, r.now);
            }
            return Room{scope.bytesAdded(), scope.bytesHeld()};
        };
        const Room whole = room(instances, GrowOnlyScope::Mode::measure);
        if (added + whole.added <= budgetBytes) {
            added += room(instances, GrowOnlyScope::Mode::grow).added;
            continue;
        }
        if (pastBudget == PastBudget::keep) continue;

        // Room ahead: from each value in place toward the end of its range
        // that asks more, `share` of the way, adding at most what is held.
        std::vector<std::vector<double>> hungryEnd;
        for (const InstanceRanges& instance : instances) {
            std::vector<double>& ends = hungryEnd.emplace_back();
            for (const SizedRange& r : instance.ranges) {
                const auto askedAt = [&](double end) {
                    return room({{instance.channel, {{r.name, end, end, r.now, r.now, r.now}}}},
                                GrowOnlyScope::Mode::measure)
                        .added;
                };
                ends.push_back(askedAt(r.hi) >= askedAt(r.lo) ? r.hi : r.lo);
            }
        }
        const auto ahead = [&](double share) {
            std::vector<InstanceRanges> spans = instances;
            for (std::size_t n = 0; n < spans.size(); ++n)
                for (std::size_t k = 0; k < spans[n].ranges.size(); ++k) {
                    SizedRange& r = spans[n].ranges[k];
                    const double end = hungryEnd[n][k];
                    r.lo = std::min(r.presentLo, r.presentLo + share * (end - r.presentLo));
                    r.hi = std::max(r.presentHi, r.presentHi + share * (end - r.presentHi));
                }
            return spans;
        };
        // The values the slots hold now may play again at their next moves,
        // in any order: the room covers them all, and adds ahead of them at
        // most what the values in place and they hold.
        const std::size_t present = room(ahead(0.0), GrowOnlyScope::Mode::measure).added;
        const auto fits = [&](double share) {
            return room(ahead(share), GrowOnlyScope::Mode::measure).added <= whole.held + 2 * present;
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
        if (fitting > 0.0 || present > 0) addedAhead += room(ahead(fitting), GrowOnlyScope::Mode::grow).added;
    }
    if (!moved) return 0;
    // Nothing rendered yet: the reset only puts the ops' glides on the values in place.
    reset();
    computeLatency();
    return added + addedAhead;
}

}  // namespace tshost
