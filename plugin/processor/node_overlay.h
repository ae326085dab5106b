#pragma once
// The page's parameter moves since the last document: remembered per node,
// parameter and channel, applied to every later build from state and saved
// with the host state.
//
// A build applies the entries in key order, so where two entries reach the
// same value the later key plays. Entries of one parameter that an op keeps
// once for both channels all reach the whole op: the overlay keeps the
// latest move of such a parameter alone, so a build plays what played live.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace tshost {

struct OverlayEntry {
    std::string node;
    std::string param;
    int ch = -1;
    double value = 0.0;
    // When the move was made, counted within its node and parameter; 0 for an
    // entry whose order is unknown (read from a saved state, which does not
    // keep it). Only in memory.
    std::uint64_t order = 0;
};

// Orders by node, then parameter, then channel text: 0x1F sorts below every printable byte.
inline std::string overlayKey(const std::string& node, const std::string& param, int ch) {
    return node + '\x1F' + param + '\x1F' + std::to_string(ch);
}

using NodeOverlay = std::map<std::string, OverlayEntry>;

// Records a move. A move on every channel reaches each channel, and a move
// of a parameter the op keeps once (keptOnce(node, param), asked only when
// the parameter has entries on other channels; false where nothing can tell)
// reaches the whole op: either replaces the moves of the same parameter that
// it covers, so a build plays what the move left. The entry stays under the
// channel the move named.
template <class KeptOnce>
void recordMove(NodeOverlay& overlay, OverlayEntry move, KeptOnce&& keptOnce) {
    const auto sameParam = [&move](const OverlayEntry& e) { return e.node == move.node && e.param == move.param; };
    std::uint64_t latest = 0;
    bool otherChannels = false;
    for (const auto& [key, e] : overlay) {
        if (!sameParam(e)) continue;
        latest = std::max(latest, e.order);
        otherChannels = otherChannels || e.ch != move.ch;
    }
    const bool wholeOp = otherChannels && keptOnce(move.node, move.param);
    std::erase_if(overlay, [&](const auto& entry) {
        const OverlayEntry& e = entry.second;
        return sameParam(e) && e.ch != move.ch && (wholeOp || (move.ch < 0 && e.ch >= 0));
    });
    move.order = latest + 1;
    std::string key = overlayKey(move.node, move.param, move.ch);
    overlay[std::move(key)] = std::move(move);
}

// Before a build applies the overlay: of each parameter with entries on
// several channels that keptOnce names, only the latest move stays. Entries
// of unknown order come before every recorded move and, among themselves,
// rank by key order, which is what applying them all plays.
template <class KeptOnce>
void keepLatestOfWholeOpMoves(NodeOverlay& overlay, KeptOnce&& keptOnce) {
    struct Moves {
        const OverlayEntry* latest = nullptr;
        int count = 0;
    };
    std::map<std::pair<std::string, std::string>, Moves> params;
    for (const auto& [key, e] : overlay) {
        Moves& moves = params[{e.node, e.param}];
        ++moves.count;
        if (!moves.latest || e.order >= moves.latest->order) moves.latest = &e;
    }
    for (auto& [name, moves] : params)
        if (moves.count < 2 || !keptOnce(name.first, name.second)) moves.latest = nullptr;
    std::erase_if(overlay, [&](const auto& entry) {
        const OverlayEntry* latest = params.at({entry.second.node, entry.second.param}).latest;
        return latest && latest != &entry.second;
    });
}

}  // namespace tshost
