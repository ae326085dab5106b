#pragma once
// Renders stored in the source tree, so that work on an op's speed keeps its
// sound: a test compares what the op renders now with what it rendered when
// the file was written.
//
// A file stores a render's first `head` samples and its last `tail`, float32
// exactly as the op wrote them, little-endian, after a header of three int32:
// the samples rendered, head and tail. A test writes its files again (after a
// deliberate change of sound) when its environment variable is set.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "support/signal_measure.h"

namespace tstest {

static_assert(std::endian::native == std::endian::little, "the stored renders are read as the machine writes them");

// What part of a render is stored.
struct StoredLayout {
    int head = 1024;
    int tail = 2048;

    // The samples that are stored of a whole render: its head, then its tail
    // (the whole render when it is no longer than both).
    Signal of(const Signal& render) const {
        if (render.size() <= static_cast<std::size_t>(head + tail)) return render;
        Signal part(render.begin(), render.begin() + head);
        part.insert(part.end(), render.end() - tail, render.end());
        return part;
    }
    Signal headOf(const Signal& part) const { return Signal(part.begin(), part.begin() + head); }
    Signal tailOf(const Signal& part) const { return Signal(part.end() - tail, part.end()); }
};

// The path of a stored render under the test tree: <dir>/<name>.f32, dir
// relative to tests/.
inline std::string storedRenderPath(const std::string& dir, const std::string& name) {
    return std::string(TESSARO_TEST_DIR) + "/" + dir + "/" + name + ".f32";
}

// Whether the test was asked to write its stored renders again.
inline bool writingStoredRenders(const char* environmentVariable) { return std::getenv(environmentVariable) != nullptr; }

// False when the file could not be written whole.
inline bool storeRender(const std::string& path, int rendered, const StoredLayout& layout, const Signal& part) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    const int32_t header[3] = {rendered, layout.head, layout.tail};
    f.write(reinterpret_cast<const char*>(header), sizeof header);
    f.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(part.size() * sizeof(float)));
    return f.good();
}

// False when the file is missing, short, or stores another length or layout.
inline bool loadRender(const std::string& path, int rendered, const StoredLayout& layout, Signal& part) {
    std::ifstream f(path, std::ios::binary);
    int32_t header[3] = {};
    if (!f.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != rendered ||
        header[1] != layout.head || header[2] != layout.tail)
        return false;
    part.assign(static_cast<std::size_t>(std::min(rendered, layout.head + layout.tail)), 0.0f);
    return static_cast<bool>(
        f.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size() * sizeof(float))));
}

// 10 log10 of the difference's energy over the reference's; -inf when the
// two are equal.
inline double differenceDb(const Signal& now, const Signal& ref) {
    double difference = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const double d = static_cast<double>(now[i]) - ref[i];
        difference += d * d;
    }
    if (difference == 0.0) return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(difference / energy(ref));
}

}  // namespace tstest
