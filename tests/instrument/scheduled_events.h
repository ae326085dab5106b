#pragma once
// MIDI events placed at absolute samples of a run, handed to the blocks they
// fall in, stamped relative to each block's start.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "instrument/midi_events.h"

namespace tstest {

class ScheduledEvents {
public:
    // Events at the same sample keep their order.
    explicit ScheduledEvents(std::vector<std::pair<long, tshost::MidiEvent>> events) : events_(std::move(events)) {
        std::stable_sort(events_.begin(), events_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The events of [from, from + n) into `into` (emptied first); each block once, in order.
    void take(long from, int n, tshost::MidiEventList& into) {
        into.clear();
        for (; next_ < events_.size() && events_[next_].first < from + n; ++next_) {
            tshost::MidiEvent e = events_[next_].second;
            e.time = static_cast<int>(events_[next_].first - from);
            into.add(e);
        }
    }

private:
    std::vector<std::pair<long, tshost::MidiEvent>> events_;
    std::size_t next_ = 0;
};

}  // namespace tstest
