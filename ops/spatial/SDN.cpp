// Scattering delay network room reverb: a fixed shoebox room (8 x 6 x 3 m,
// scaled by "size") with one source and two microphones. Each wall carries a
// scattering node where the source's first-order reflection heads for the
// microphones; lines at 343 m/s join the nodes, the source and the
// microphones. Each node scatters its five incoming waves isotropically and
// sends them on through a wall low-pass and gain. Fully wet; float arithmetic.
// Every line takes its memory at creation, for the largest room and spacing:
// "rt60" and "damping" only change the wall gain and low-pass, so the tail
// carries on; "size" and "width" move the delays and empty the network.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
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

    explicit SDNOp_Rt(double sampleRate)
        : fs_(static_cast<float>(validRate(static_cast<float>(sampleRate)))),
          // Every path lies within the largest room's diagonal plus the widest spacing.
          lineLength_(static_cast<int>(
              truncToInt(std::ceil((kMaxSize * std::sqrt(8.0f * 8.0f + 6.0f * 6.0f + 3.0f * 3.0f) + kMaxSpacing) * fs_ /
                                   kSpeedOfSound),
                         0, kIntMax - 2, 0)) +
                      2) {
        for (auto& row : between_)
            for (auto& line : row) line.allocate(lineLength_);
        for (auto& line : fromSource_) line.allocate(lineLength_);
        for (auto& line : toLeft_) line.allocate(lineLength_);
        for (auto& line : toRight_) line.allocate(lineLength_);
        for (auto& line : direct_) line.allocate(lineLength_);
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
            if (changed(size_, std::clamp(v, 0.3f, kMaxSize))) {
                placeNodes();
                setWallGain();
            }
        } else if (std::strcmp(name, "width") == 0) {
            if (changed(width_, std::clamp(v, 0.0f, 1.0f))) placeNodes();
        }
    }

    void reset() {
        clearLines();
        incoming_ = {};
        lowPass_ = {};
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        uint32_t clock = clock_;
        for (int i = 0; i < n; ++i, ++clock) {
            const float x = 0.5f * (inputAt(inL, i) + inputAt(inR, i));
            for (Line& line : fromSource_) line.write(clock, x);
            for (Line& line : direct_) line.write(clock, x);
            float left = direct_[0].read(clock) * directGains_[0];
            float right = direct_[1].read(clock) * directGains_[1];
            for (int k = 0; k < kNodes; ++k) {
                auto& in = incoming_[k];
                for (int m = 0; m < kDirections; ++m) in[m] = between_[neighbours_[k][m]][k].read(clock);
                const float ps = 0.5f * sourceGains_[k] * fromSource_[k].read(clock);
                float p = 0.0f;
                for (int m = 0; m < kDirections; ++m) p += in[m] + ps;
                p *= 0.4f;
                std::array<float, kDirections> outgoing;
                float q = 0.0f;
                for (int m = 0; m < kDirections; ++m) {
                    float& y = lowPass_[k][m];
                    y = wallLowPass_ * y + (1.0f - wallLowPass_) * (p - (in[m] + ps));
                    outgoing[m] = wallGain_ * y;
                    q += outgoing[m];
                }
                q *= 0.4f;
                toLeft_[k].write(clock, q * leftGains_[k]);
                toRight_[k].write(clock, q * rightGains_[k]);
                left += toLeft_[k].read(clock);
                right += toRight_[k].read(clock);
                for (int m = 0; m < kDirections; ++m) between_[k][neighbours_[k][m]].write(clock, outgoing[m]);
            }
            if (outL) outL[i] = left;
            if (outR) outR[i] = right;
        }
        clock_ = clock;
        // The network feeds back: a non-finite state starts again from silence.
        if (!allFinite(outL, n) || !allFinite(outR, n) || !statesFinite()) reset();
    }

private:
    struct Vec {
        float x, y, z;
        float operator[](int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
        float& operator[](int axis) { return axis == 0 ? x : axis == 1 ? y : z; }
    };
    static float distance(Vec a, Vec b) {
        return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
    }

    // A line on the network's shared write clock. Within a sample it is read
    // either before its write (the value written `delay` samples earlier) or
    // after it (the value written delay - 1 samples earlier): its read
    // distance from the sample's write slot is set with the delay.
    class Line {
    public:
        void allocate(int length) { samples_.allocate(length); }
        void setDelay(int delay, bool readAfterWrite) { distance_ = readAfterWrite ? delay - 1 : delay; }
        void write(uint32_t clock, float v) { samples_.write(clock, v); }
        float read(uint32_t clock) const { return samples_.read(clock, distance_); }
        void clear() { samples_.clear(); }

    private:
        RingBuffer samples_;
        int distance_ = 1;
    };

    static bool changed(float& stored, float value) {
        if (stored == value) return false;
        stored = value;
        return true;
    }

    // floor(d fs / 343) samples, 1 below 2, within the line.
    int delayFor(float metres) const {
        const int64_t n = floorToInt(metres * fs_ / kSpeedOfSound, 0, lineLength_ - 2, 0);
        return static_cast<int>(n < 2 ? 1 : n);
    }

    // Places the nodes for the current size and spacing, sets every delay and
    // path gain, and empties the network.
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
        for (int i = 0; i < kNodes; ++i)
            for (int j = 0; j < kNodes; ++j)
                if (i != j) between_[i][j].setDelay(delayFor(distance(nodes[i], nodes[j])), i < j);
        for (int k = 0; k < kNodes; ++k) {
            const float fromSource = std::max(distance(source, nodes[k]), 0.1f);
            const float toLeft = std::max(distance(nodes[k], left), 0.1f);
            const float toRight = std::max(distance(nodes[k], right), 0.1f);
            fromSource_[k].setDelay(delayFor(fromSource), true);
            toLeft_[k].setDelay(delayFor(toLeft), true);
            toRight_[k].setDelay(delayFor(toRight), true);
            sourceGains_[k] = 1.0f / fromSource;
            leftGains_[k] = 1.0f / (1.0f + toLeft / fromSource);
            rightGains_[k] = 1.0f / (1.0f + toRight / fromSource);
        }
        const std::array<float, 2> directDistances{std::max(distance(source, left), 0.1f),
                                                   std::max(distance(source, right), 0.1f)};
        for (int c = 0; c < 2; ++c) {
            direct_[c].setDelay(delayFor(directDistances[c]), true);
            directGains_[c] = 1.0f / directDistances[c];
        }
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

    void clearLines() {
        for (auto& row : between_)
            for (auto& line : row) line.clear();
        for (auto& line : fromSource_) line.clear();
        for (auto& line : toLeft_) line.clear();
        for (auto& line : toRight_) line.clear();
        for (auto& line : direct_) line.clear();
    }

    bool statesFinite() const {
        for (const auto& node : lowPass_)
            for (float y : node)
                if (!std::isfinite(y)) return false;
        return true;
    }

    const float fs_;
    const int lineLength_;
    std::array<std::array<Line, kNodes>, kNodes> between_;
    std::array<Line, kNodes> fromSource_, toLeft_, toRight_;
    std::array<Line, 2> direct_;
    std::array<std::array<int, kDirections>, kNodes> neighbours_{};
    std::array<std::array<float, kDirections>, kNodes> incoming_{}, lowPass_{};
    std::array<float, kNodes> sourceGains_{}, leftGains_{}, rightGains_{};
    std::array<float, 2> directGains_{};
    float rt60_ = 1.2f, size_ = 1.0f, damping_ = 0.3f, width_ = 0.3f;
    float wallGain_ = 0.0f, wallLowPass_ = 0.0f;
    uint32_t clock_ = 0;
};

}  // namespace kelm::ops

void tshost::ts_register_SDN(Registry& r) { registerOp<kelm::ops::SDNOp_Rt>(r, "SDN"); }
