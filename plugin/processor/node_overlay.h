#pragma once
// The page's parameter moves since the last document: remembered per node,
// parameter and channel, applied to every later build from state and saved
// with the host state.

#include <map>
#include <string>

namespace tshost {

struct OverlayEntry {
    std::string node;
    std::string param;
    int ch = -1;
    double value = 0.0;
};

// Orders by node, then parameter, then channel text: 0x1F sorts below every printable byte.
inline std::string overlayKey(const std::string& node, const std::string& param, int ch) {
    return node + '\x1F' + param + '\x1F' + std::to_string(ch);
}

using NodeOverlay = std::map<std::string, OverlayEntry>;

// Records a move. A move on every channel reaches each channel, so it
// replaces the moves of single channels of the same parameter: a rebuild,
// which applies every channel's entry first, plays what the move left.
inline void recordMove(NodeOverlay& overlay, OverlayEntry move) {
    if (move.ch < 0)
        std::erase_if(overlay, [&](const auto& entry) {
            return entry.second.node == move.node && entry.second.param == move.param && entry.second.ch >= 0;
        });
    std::string key = overlayKey(move.node, move.param, move.ch);
    overlay[std::move(key)] = std::move(move);
}

}  // namespace tshost
