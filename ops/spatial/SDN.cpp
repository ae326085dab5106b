// Scattering delay network room reverb: a fixed shoebox room (8 x 6 x 3 m,
// scaled by "size") with one source and two microphones. Each wall carries a
// scattering node where the source's first-order reflection heads for the
// microphones; lines at 343 m/s join the nodes, the source and the
// microphones. Each node scatters its five incoming waves isotropically and
// sends them on through a wall low-pass and gain. Fully wet; float arithmetic.
// The lines take their memory while the graph is built, room for the room
// "size" asks at the widest spacing (on the audio thread a larger size is
// limited to that room), and each uses the power-of-two span its delay
// needs, packed side by side, so a small room touches little memory. "rt60"
// and "damping" only change the wall gain and low-pass, so the tail carries
// on; "width" moves the delays and empties the network, and a new "size"
// starts the room again as a reset does (the walls' low-passes too). Emptying
// it clears nothing at once: what was written before is zeroed just before a
// read reaches it, a chunk's worth per read, so a size moved every block
// costs little more than a settled one.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/common/sized_buffer.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_SDN(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class SDNOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kNodes = 6, kDirections = 5;
    static constexpr float kSpeedOfSound = 343.0f;
    static constexpr float kMaxSize = 3.0f;
    static constexpr float kMaxSpacing = 0.58f;
    static constexpr float kDefaultSize = 1.0f;
    static constexpr tshost::SizingParams<1> kSizingParams{{{"size", kDefaultSize}}};

    explicit SDNOp_Rt(double sampleRate) : fs_(static_cast<float>(validRate(static_cast<float>(sampleRate)))) {
        fitLines(size_);
        for (int k = 0; k < kNodes; ++k)
            for (int m = 0; m < kDirections; ++m) neighbours_[k][m] = m < k ? m : m + 1;
        placeNodes();
        setWallGain();
    }

    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        if (name == nullptr || !std::isfinite(v)) return;
        if (std::strcmp(name, "rt60") == 0) {
            if (changed(rt60_, std::clamp(v, 0.2f, 8.0f))) setWallGain();
        } else if (std::strcmp(name, "damping") == 0) {
            if (changed(damping_, std::clamp(v, 0.0f, 1.0f))) setWallGain();
        } else if (std::strcmp(name, "size") == 0) {
            const float asked = std::clamp(v, 0.3f, kMaxSize);
            if (changed(size_, std::min(asked, fitLines(asked)))) {
                placeNodes();
                setWallGain();
                reset();
            }
        } else if (std::strcmp(name, "width") == 0) {
            if (changed(width_, std::clamp(v, 0.0f, 1.0f))) placeNodes();
        }
    }

    void reset() {
        clearLines();
        lowPass_ = {};
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        for (int done = 0; done < n;) {
            const int count = std::min(n - done, chunk_);
            zeroStaleReads(count);
            processChunk(inL ? inL + done : nullptr, inR ? inR + done : nullptr, outL ? outL + done : nullptr,
                         outR ? outR + done : nullptr, count);
            done += count;
        }
        // The network feeds back: a non-finite state starts again from silence.
        if (!allFinite(outL, n) || !allFinite(outR, n) || !statesFinite()) reset();
    }

private:
    // The nodes side by side in two four-lane vectors; lanes 6 and 7 idle at zero.
    static constexpr int kLanes = 8, kHalves = 2;
    using Quad = float __attribute__((vector_size(16)));
    using NodeLanes = std::array<float, kLanes>;
    using DirectionLanes = std::array<NodeLanes, kDirections>;
    // Thirty node-to-node lines, twelve to the microphones and the input line.
    static constexpr int kLines = kNodes * (kNodes - 1) + 2 * kNodes + 1;
    // Spans are powers of two and the lines move on one clock, so without a
    // gap their slots of a sample would share a cache set; one cache line
    // between spans spreads them.
    static constexpr int kSkew = 16;
    static constexpr int kChunk = 32;

    struct Vec {
        float x, y, z;
        float operator[](int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
        float& operator[](int axis) { return axis == 0 ? x : axis == 1 ? y : z; }
    };
    static float distance(Vec a, Vec b) {
        return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
    }

    // A line's span in samples_, moving on the network's shared write clock.
    // Within a sample it is read either before its write (the value written
    // `delay` samples earlier) or after it (the value written delay - 1
    // samples earlier): its read distance from the sample's write slot is set
    // with the delay. The input line carries the mono input to the nodes and
    // the microphones, each path reading at its own distance.
    struct Line {
        uint32_t offset = 0, mask = 0, distance = 1;
    };
    static uint32_t readDistance(int delay, bool readAfterWrite) {
        return static_cast<uint32_t>(readAfterWrite ? delay - 1 : delay);
    }

    // A chunk runs in passes over the lines, each line's samples of the
    // chunk read or written in a row: the inputs go in, the nodes scatter,
    // then the microphones are summed. Each sample comes out as it would
    // sample by sample: chunk_ is no longer than the shortest line between
    // two nodes, so the waves a chunk's nodes hear were all sent before it,
    // and every span holds a chunk more than its delay, so the input and
    // microphone lines, written a chunk ahead of their reads, lose nothing a
    // read still needs.
    void processChunk(const float* inL, const float* inR, float* outL, float* outR, int n) {
        forRuns(input_, clock_, n, [&](float* run, int first, int count) {
            for (int i = 0; i < count; ++i) run[i] = 0.5f * (inputAt(inL, first + i) + inputAt(inR, first + i));
        });
        if (sequential_) {
            for (int k = 0; k < kNodes; ++k) scatter(n, k, k + 1);
        } else {
            scatter(n, 0, kNodes);
        }
        std::array<float, kChunk> left, right;
        std::array<float*, 2> sums{left.data(), right.data()};
        for (int c = 0; c < 2; ++c) {
            forRuns(input_, clock_ - directDistance_[c], n, [&](const float* run, int first, int count) {
                for (int i = 0; i < count; ++i) sums[c][first + i] = run[i] * directGains_[c];
            });
        }
        for (int k = 0; k < kNodes; ++k)
            for (int c = 0; c < 2; ++c) {
                const Line& line = c == 0 ? toLeft_[k] : toRight_[k];
                forRuns(line, clock_ - line.distance, n, [&](const float* run, int first, int count) {
                    for (int i = 0; i < count; ++i) sums[c][first + i] += run[i];
                });
            }
        if (outL) std::copy_n(left.begin(), n, outL);
        if (outR) std::copy_n(right.begin(), n, outR);
        clock_ += static_cast<uint32_t>(n);
    }

    // Calls visit(run, first, count) for the pieces a line's span holds
    // samples first .. first + count - 1 of n consecutive slots from `start`
    // in: one piece, or two where the span wraps.
    template <class Visit>
    void forRuns(const Line& line, uint32_t start, int n, Visit&& visit) {
        const uint32_t at = start & line.mask;
        float* span = samples_.data() + line.offset;
        const int first = std::min(n, static_cast<int>(line.mask + 1u - at));
        visit(span + at, 0, first);
        if (first < n) visit(span, first, n - first);
    }

    // n samples of the nodes first..last-1: every node's incoming waves are
    // read and scattered side by side, then those nodes keep their wall
    // low-pass states and send their waves on. Nodes run one at a time, a
    // sample per chunk (each hearing what the lower ones sent this very
    // sample), only where a line between two nodes is that short.
    void scatter(int n, int first, int last) {
        for (int m = 0; m < kDirections; ++m)
            for (int k = 0; k < kNodes; ++k) {
                const Line& line = between_[neighbours_[k][m]][k];
                forRuns(line, clock_ - line.distance, n, [&](const float* run, int from, int count) {
                    for (int i = 0; i < count; ++i) incoming_[from + i][m][k] = run[i];
                });
            }
        for (int k = 0; k < kNodes; ++k)
            forRuns(input_, clock_ - sourceDistance_[k], n, [&](const float* run, int from, int count) {
                for (int i = 0; i < count; ++i) fromSource_[from + i][k] = run[i];
            });
        alignas(16) DirectionLanes lowPass = lowPass_;
        for (int i = 0; i < n; ++i) {
            const DirectionLanes& in = incoming_[i];
            for (int h = 0; h < kHalves; ++h) {
                const Quad ps = quad(halfSourceGains_, h) * quad(fromSource_[i], h);
                Quad p{};
                for (int m = 0; m < kDirections; ++m) p += quad(in[m], h) + ps;
                p *= 0.4f;
                Quad q{};
                for (int m = 0; m < kDirections; ++m) {
                    const Quad y = wallLowPass_ * quad(lowPass[m], h) + (1.0f - wallLowPass_) * (p - (quad(in[m], h) + ps));
                    store(lowPass[m], h, y);
                    const Quad out = wallGain_ * y;
                    store(outgoing_[i][m], h, out);
                    q += out;
                }
                store(toMicrophones_[i], h, q * 0.4f);
            }
        }
        for (int k = first; k < last; ++k) {
            for (int m = 0; m < kDirections; ++m) {
                lowPass_[m][k] = lowPass[m][k];
                forRuns(between_[k][neighbours_[k][m]], clock_, n, [&](float* run, int from, int count) {
                    for (int i = 0; i < count; ++i) run[i] = outgoing_[from + i][m][k];
                });
            }
            forRuns(toLeft_[k], clock_, n, [&](float* run, int from, int count) {
                for (int i = 0; i < count; ++i) run[i] = toMicrophones_[from + i][k] * leftGains_[k];
            });
            forRuns(toRight_[k], clock_, n, [&](float* run, int from, int count) {
                for (int i = 0; i < count; ++i) run[i] = toMicrophones_[from + i][k] * rightGains_[k];
            });
        }
    }

    static Quad quad(const NodeLanes& lanes, int half) {
        Quad v;
        std::memcpy(&v, lanes.data() + 4 * half, sizeof v);
        return v;
    }
    static void store(NodeLanes& lanes, int half, Quad v) { std::memcpy(lanes.data() + 4 * half, &v, sizeof v); }

    static bool changed(float& stored, float value) {
        if (stored == value) return false;
        stored = value;
        return true;
    }

    // Lines for every path of a room of the given size: its diagonal plus the
    // widest spacing. Taken where memory may be taken; otherwise the lines
    // stay and a larger size asks for memory. Returns the largest size the
    // lines serve.
    float fitLines(float size) {
        if (!mayResize()) {
            if (size > linesSize_) tshost::MemoryRequests::raise();
            return linesSize_;
        }
        // Making room ahead: lines that serve a larger size are kept for it.
        if (GrowOnlyScope::active() && size <= linesSize_) return size;
        const float longest = size * std::sqrt(8.0f * 8.0f + 6.0f * 6.0f + 3.0f * 3.0f) + kMaxSpacing;
        const int length = static_cast<int>(truncToInt(std::ceil(longest * fs_ / kSpeedOfSound), 0, kIntMax - 2, 0)) + 2;
        const auto span = static_cast<std::size_t>(nextPowerOfTwo(length + kChunk) + kSkew);
        const auto needed = static_cast<std::size_t>(kLines) * span;
        // Measuring room ahead takes nothing: the lines stay as they are.
        if (resizeForParam(samples_, needed) < needed) return linesSize_;
        lineLength_ = length;
        linesSize_ = size;
        return size;
    }

    // floor(d fs / 343) samples, 1 below 2, within the line.
    int delayFor(float metres) const {
        const int64_t n = floorToInt(metres * fs_ / kSpeedOfSound, 0, lineLength_ - 2, 0);
        return static_cast<int>(n < 2 ? 1 : n);
    }

    // Places the nodes for the current size and spacing, sets every delay and
    // path gain, lays the lines out anew and empties the network.
    void placeNodes() {
        const float s = size_;
        const Vec room{8.0f * s, 6.0f * s, 3.0f * s};
        const Vec source{2.0f * s, 2.0f * s, 1.6f * s};
        const Vec left{5.0f * s, 4.0f * s, 1.6f * s};
        const Vec right{left.x, left.y + 0.18f + 0.4f * width_, left.z};
        const Vec centre{left.x, 0.5f * (left.y + right.y), left.z};
        std::array<Vec, kNodes> nodes;
        for (int k = 0; k < kNodes; ++k) {
            const int axis = k / 2;
            const float wall = k % 2 == 0 ? 0.0f : room[axis];
            Vec image = source;
            image[axis] = 2.0f * wall - source[axis];
            const float t = (wall - image[axis]) / (centre[axis] - image[axis]);
            nodes[k] = {image.x + t * (centre.x - image.x), image.y + t * (centre.y - image.y),
                        image.z + t * (centre.z - image.z)};
        }
        uint32_t used = 0;
        // A span of the smallest power of two not below delay + 2, and a chunk more.
        auto place = [&](Line& line, int delay, bool readAfterWrite) {
            const auto span = static_cast<uint32_t>(nextPowerOfTwo(delay + 2 + kChunk));
            line = {used, span - 1u, readDistance(delay, readAfterWrite)};
            used += span + kSkew;
        };
        uint32_t shortest = kChunk, farthest = 0;
        for (int i = 0; i < kNodes; ++i)
            for (int j = 0; j < kNodes; ++j)
                if (i != j) {
                    place(between_[i][j], delayFor(distance(nodes[i], nodes[j])), i < j);
                    shortest = std::min(shortest, between_[i][j].distance);
                    farthest = std::max(farthest, between_[i][j].distance);
                }
        sequential_ = shortest == 0;
        chunk_ = sequential_ ? 1 : static_cast<int>(shortest);
        int longestInputDelay = 1;
        for (int k = 0; k < kNodes; ++k) {
            const float fromSource = std::max(distance(source, nodes[k]), 0.1f);
            const float toLeft = std::max(distance(nodes[k], left), 0.1f);
            const float toRight = std::max(distance(nodes[k], right), 0.1f);
            const int sourceDelay = delayFor(fromSource);
            sourceDistance_[k] = readDistance(sourceDelay, true);
            longestInputDelay = std::max(longestInputDelay, sourceDelay);
            place(toLeft_[k], delayFor(toLeft), true);
            place(toRight_[k], delayFor(toRight), true);
            halfSourceGains_[k] = 0.5f * (1.0f / fromSource);
            leftGains_[k] = 1.0f / (1.0f + toLeft / fromSource);
            rightGains_[k] = 1.0f / (1.0f + toRight / fromSource);
        }
        const std::array<float, 2> directDistances{std::max(distance(source, left), 0.1f),
                                                   std::max(distance(source, right), 0.1f)};
        for (int c = 0; c < 2; ++c) {
            const int delay = delayFor(directDistances[c]);
            directDistance_[c] = readDistance(delay, true);
            longestInputDelay = std::max(longestInputDelay, delay);
            directGains_[c] = 1.0f / directDistances[c];
        }
        place(input_, longestInputDelay, true);
        for (int k = 0; k < kNodes; ++k) farthest = std::max({farthest, toLeft_[k].distance, toRight_[k].distance});
        farthestRead_ = std::max(farthest, readDistance(longestInputDelay, true));
        clearLines();
    }

    // Wall reflectance from Sabine's formula for the room's volume and
    // surface, and the wall low-pass.
    void setWallGain() {
        const float x = 8.0f * size_, y = 6.0f * size_, z = 3.0f * size_;
        const float volume = x * y * z;
        const float surface = 2.0f * (x * y + x * z + y * z);
        const float absorption = 1.0f - std::exp(-13.82f * volume / (kSpeedOfSound * surface * rt60_));
        const float reflectance = absorption < 0.02f ? 0.98f : 1.0f - std::min(absorption, 0.9f);
        wallGain_ = std::sqrt(reflectance);
        wallLowPass_ = 0.2f + 0.75f * damping_;
    }

    // Empties the network: every sample written so far reads as 0 from now on.
    void clearLines() {
        clearedAt_ = clock_;
        staleReads_ = true;
    }

    // Zeroes what the next n samples' reads would find from before the
    // network was emptied. A read `distance` behind the write clock reaches
    // back before that point for its first distance - (samples since) samples;
    // the slots it reads are not written again within the chunk (every span
    // holds a chunk more than its delay).
    void zeroStaleReads(int n) {
        if (!staleReads_) return;
        const uint32_t since = clock_ - clearedAt_;
        auto zero = [&](const Line& line, uint32_t distance) {
            if (distance <= since) return;
            const int count = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(n), distance - since));
            forRuns(line, clock_ - distance, count, [](float* run, int, int c) { std::fill_n(run, c, 0.0f); });
        };
        for (int i = 0; i < kNodes; ++i)
            for (int j = 0; j < kNodes; ++j)
                if (i != j) zero(between_[i][j], between_[i][j].distance);
        for (int k = 0; k < kNodes; ++k) {
            zero(toLeft_[k], toLeft_[k].distance);
            zero(toRight_[k], toRight_[k].distance);
            zero(input_, sourceDistance_[k]);
        }
        for (uint32_t distance : directDistance_) zero(input_, distance);
        staleReads_ = since + static_cast<uint32_t>(n) < farthestRead_;
    }

    bool statesFinite() const {
        for (const auto& direction : lowPass_)
            for (float y : direction)
                if (!std::isfinite(y)) return false;
        return true;
    }

    const float fs_;
    int lineLength_ = 2;      // longest delay the lines hold, plus 2
    float linesSize_ = kDefaultSize;  // the largest room size they serve
    std::vector<float> samples_;  // every line's span
    std::array<std::array<Line, kNodes>, kNodes> between_;
    std::array<Line, kNodes> toLeft_, toRight_;
    Line input_;
    std::array<uint32_t, kNodes> sourceDistance_{};
    std::array<uint32_t, 2> directDistance_{};
    bool sequential_ = false;  // some line joins two nodes within a sample
    int chunk_ = 1;
    std::array<std::array<int, kDirections>, kNodes> neighbours_{};
    alignas(16) DirectionLanes lowPass_{};
    // A chunk's incoming waves and source inputs (the idle lanes stay 0),
    // outgoing waves and microphone feeds.
    alignas(16) std::array<DirectionLanes, kChunk> incoming_{}, outgoing_{};
    alignas(16) std::array<NodeLanes, kChunk> fromSource_{}, toMicrophones_{};
    alignas(16) NodeLanes halfSourceGains_{};  // 0.5 / source distance
    std::array<float, kNodes> leftGains_{}, rightGains_{};
    std::array<float, 2> directGains_{};
    float rt60_ = 1.2f, size_ = kDefaultSize, damping_ = 0.3f, width_ = 0.3f;
    float wallGain_ = 0.0f, wallLowPass_ = 0.0f;
    uint32_t clock_ = 0;
    // Emptied at clearedAt_; reads may reach back before it until farthestRead_ samples on.
    uint32_t clearedAt_ = 0, farthestRead_ = 0;
    bool staleReads_ = false;
};

}  // namespace kelm::ops

void tshost::ts_register_SDN(Registry& r) { registerOp<kelm::ops::SDNOp_Rt>(r, "SDN"); }
