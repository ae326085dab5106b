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

}  // namespace tshost
