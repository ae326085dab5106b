// Granular engine: a cloud of short windowed grains read from a live ring of
// the input ("bufSec", up to 10 s) or from a sample the runtime binds, with two
// pre-decimated levels for fast grains. A clock (or a gate burst) spawns grains
// with a start position (position, scan, spray), direction, pitch (four pitch
// voices), length and equal-power pan; the sum is normalised by the expected
// overlap and mixed with the dry input. A 520-float snapshot shows the grains.
//
// The normalisation level / sqrt(overlap) takes the current expected overlap,
// but no grain plays louder than the normalisation it was spawned at: a grain
// spawned at a larger overlap than the current one is weighted by
// sqrt(current / its own) inside the sum. Otherwise a drop of the rate (or of
// the size) raised the gain some tenfold at once on the hundred grains still
// sounding from before; a rise turns every grain down at once, as it should.
// While the overlap holds every weight is exactly 1 and the sum is the plain one.
//
// Threads: process, reset and setParam run on the audio thread; setSample,
// setSampleMip and telemetry come from the message thread while process may
// run. Samples are handed over through three slots (a triple buffer: the audio
// thread holds one for a whole block, the message side fills one it owns and
// publishes it with one atomic exchange), and the telemetry is published
// through a sequence lock, so neither side ever waits or sees half a write.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/common/sized_buffer.h"
#include "runtime/op_adapter.h"
#include "runtime/seqlock.h"

namespace tshost {
void ts_register_grainEngine(Registry& registry);
}

namespace kelm::ops {

using namespace kelm::dsp;

class GrainEngineOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<7> kInputs{"in",     "gate",    "pitchMod", "posMod",
                                                  "sizeMod", "rateMod", "sprayMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<8> kSelectorParams{{
        {"freeze", {0, 1}}, {"scanMode", {0, 1, 2}}, {"localPitch", {0, 1}}, {"keyTrigger", {0, 1}},
        {"spawnMode", {0, 1, 2}}, {"antiAlias", {0, 1}}, {"source", {0, 1, 2}},
        {"voices", tshost::WholeNumbers{1, 4}}}};

    static constexpr int kPoolSize = 128;
    static constexpr int kWindowPoints = 2048;  // the table holds kWindowPoints + 1 values
    static constexpr int kTelemetryFloats = 8 + 4 * kPoolSize;
    static constexpr int kTelemetryPeriod = 1024;
    static constexpr int kMaxFastBlock = 2048;
    // Live grains never start in the newest 256 samples, so a grain played at up
    // to speed 1 does not run into the write head at once.
    static constexpr int64_t kLiveGuard = 256;
    static constexpr uint32_t kSeed = 2654435769u;
    // Pitch above this many octaves is beyond any source length (2^40 samples),
    // and 2^x overflows a double from 1024 on.
    static constexpr double kMaxPitchOctaves = 40.0;
    static constexpr double kDefaultBufSec = 4.0;
    static constexpr tshost::SizingParams<1> kSizingParams{{{"bufSec", kDefaultBufSec}}};

    // Every parameter the op reads, in engine units (switches and choices as
    // stored numbers: switches on at 0.5, choices already rounded).
    struct Params {
        double bufSec = kDefaultBufSec, freeze = 0.0, position = 0.5, rate = 20.0, sizeMs = 100.0, spray = 0.1;
        double pan = 0.0, panSpray = 0.5, direction = 1.0, scan = 0.0, scanMode = 1.0;
        double pitchSemis = 0.0, localPitch = 0.0, keyTrigger = 0.0, spawnMode = 1.0, stealing = 0.55;
        double winSides = 0.85, winTilt = 0.0, winCurve = 0.5, antiAlias = 1.0, level = 1.0, mix = 1.0;
        double source = 0.0, density = 0.0, keyTrack = 1.0, rootNote = 60.0, noteHz = 261.6255653005986;
        double voices = 1.0, v2Semi = 12.0, v3Semi = 7.0, v4Semi = -12.0, v2Fine = 0.0, v3Fine = 0.0, v4Fine = 0.0;
    };

    explicit GrainEngineOp_Rt(double sampleRate);
    void setParam(const char* name, double value);
    void reset();
    void process(const float* const* in, float* const* out, int n);
    void setSample(const float* left, const float* right, int64_t frames);
    void setSampleMip(int level, const float* left, const float* right, int64_t frames);
    int telemetry(float* dst, int n);

private:
    // What one sample hand-over holds; the data belongs to the runtime's sample.
    struct SampleSlot {
        const float* left = nullptr;
        const float* right = nullptr;
        int64_t frames = 0;
        bool stereo = false;
        const float* mipLeft[2] = {nullptr, nullptr};  // levels 1 and 2
        const float* mipRight[2] = {nullptr, nullptr};
        int64_t mipFrames[2] = {0, 0};
    };
    // The data one block reads.
    struct Source {
        const float* left = nullptr;
        const float* right = nullptr;
        int64_t frames = 1;
        bool sampleMode = false;
        bool stereo = false;
        bool decimated = false;
        const float* mipLeft[2] = {nullptr, nullptr};
        const float* mipRight[2] = {nullptr, nullptr};
        int64_t mipFrames[2] = {0, 0};
    };
    struct Mods {
        const float* pitch;
        const float* pos;
        const float* size;
        const float* rate;
        const float* spray;
    };

    void renderWindow();
    void updVMul();
    void setRingLength();
    void publishSlot();
    const SampleSlot& acquireSlot();
    void setupSource(const SampleSlot& slot);
    double centre(double posMod) const;
    double boundedSpeed(double octaves, double ratio) const;
    void advanceScan();
    void spawn(double centrePos, double pitchOct, double age0, double sizeOct, double sprayAdd);
    void deactivate(int k);
    void setOverlap(double overlap);
    bool anyGrainSpawnedAbove(double overlap) const;
    template <bool Weighted>
    bool grainStep(int k, double globalPitch, bool localPitch, double& left, double& right);
    double readAA(const float* d, int64_t frames, double p, double speed) const;
    double readMip(const float* l0, int64_t f0, const float* const* levels, const int64_t* levelFrames, double p,
                   double speed);
    double readGrain(const float* d, const float* const* levels, double p, double speed);
    void renderPerSample(const float* const* in, float* outL, float* outR, int n);
    void renderBlockwise(const float* inL, const float* inR, float* outL, float* outR, int n);
    void renderSegment(int from, int to, double globalPitch, bool localPitch, bool weighted);
    void snapshot(double playCentre);

    const double sampleRate_;
    Params p_;
    double voiceMul_[4] = {1.0, 2.0, 1.4983070768766815, 0.5};

    // Live ring. Only its first min(written_, ringLength_) samples can be
    // other than 0: what was recorded since the last reset, which is all a
    // reset clears, however much more is held.
    std::vector<float> ring_;
    int64_t ringLength_ = 1;
    int64_t written_ = 0;  // every recorded sample since the last reset, from 0

    // Sample hand-over: slots_[frontSlot_] is the audio thread's; the message side
    // owns slots_[backSlot_]; middle_ holds the third index, kFresh when published.
    static constexpr int kFresh = 4;
    SampleSlot slots_[3];
    SampleSlot staged_;  // message side: what the latest hand-over holds
    int backSlot_ = 1;
    std::atomic<int> middle_{2};
    int frontSlot_ = 0;

    // Per-block values.
    Source src_;
    int64_t span_ = 1;      // block span S
    int64_t liveSpan_ = 1;  // S' of the current sample
    double keyRatio_ = 1.0;
    double blockSizeMs_ = 100.0;
    double blockRate_ = 20.0;
    double fadeStep_ = 0.0;
    double mixStep_ = 0.0;
    // The expected overlap of the current sample, and sqrt(max(1, it)).
    double overlap_ = 2.0;
    double overlapRoot_ = std::sqrt(2.0);

    // Mip-read cache.
    double mipSpeed_ = -1.0;
    int mipLevel_ = 0;
    double mipFrac_ = 0.0;

    // Window, and the sides, tilt and curve it was last rendered for.
    double curSides_, curTilt_, curCurve_;
    std::array<double, kWindowPoints + 1> window_{};
    std::array<double, 3> renderedShape_{};

    // Grain pool, parallel arrays.
    std::array<uint8_t, kPoolSize> active_{};
    std::array<double, kPoolSize> readPos_{}, age_{}, length_{}, step_{}, gainL_{}, gainR_{}, fade_{}, vmul_{};
    std::array<int64_t, kPoolSize> serial_{};
    // The expected overlap each grain was spawned at, and 1 / sqrt(max(1, it)).
    std::array<double, kPoolSize> spawnOverlap_{}, spawnNorm_{};
    int highest_ = -1;
    int64_t spawnCount_ = 0;
    double clockPhase_ = 0.0;
    double scanOffset_ = 0.0;
    double scanDir_ = 1.0;
    double prevGate_ = 0.0;
    double mix_ = -1.0;
    uint32_t rng_ = kSeed;

    // Telemetry.
    tshost::SeqlockFloats<kTelemetryFloats> telemetry_;
    int telemetryCounter_ = 0;
    std::atomic<int> snapshots_{0};

    // Block-wise rendering.
    std::array<double, kMaxFastBlock> accL_{}, accR_{};
};

namespace {

enum class Rule { Range, Switch, Choice };
struct ParamSpec {
    const char* name;
    double GrainEngineOp_Rt::Params::*field;
    double lo, hi;
    Rule rule;
};
using P = GrainEngineOp_Rt::Params;
constexpr ParamSpec kParamSpecs[] = {
    {"bufSec", &P::bufSec, 1, 10, Rule::Range},          {"freeze", &P::freeze, 0, 0, Rule::Switch},
    {"position", &P::position, 0, 1, Rule::Range},       {"rate", &P::rate, 0.1, 1000, Rule::Range},
    {"sizeMs", &P::sizeMs, 5, 5000, Rule::Range},        {"spray", &P::spray, 0, 1, Rule::Range},
    {"pan", &P::pan, -1, 1, Rule::Range},                {"panSpray", &P::panSpray, 0, 1, Rule::Range},
    {"direction", &P::direction, -1, 1, Rule::Range},    {"scan", &P::scan, -4, 4, Rule::Range},
    {"scanMode", &P::scanMode, 0, 2, Rule::Choice},      {"pitchSemis", &P::pitchSemis, -24, 24, Rule::Range},
    {"localPitch", &P::localPitch, 0, 0, Rule::Switch},  {"keyTrigger", &P::keyTrigger, 0, 0, Rule::Switch},
    {"spawnMode", &P::spawnMode, 0, 2, Rule::Choice},    {"stealing", &P::stealing, 0, 1, Rule::Range},
    {"winSides", &P::winSides, 0, 1, Rule::Range},       {"winTilt", &P::winTilt, -1, 1, Rule::Range},
    {"winCurve", &P::winCurve, -1, 1, Rule::Range},      {"antiAlias", &P::antiAlias, 0, 0, Rule::Switch},
    {"level", &P::level, 0, 2, Rule::Range},             {"mix", &P::mix, 0, 1, Rule::Range},
    {"source", &P::source, 0, 2, Rule::Choice},          {"density", &P::density, 0, 128, Rule::Range},
    {"keyTrack", &P::keyTrack, 0, 1, Rule::Range},       {"rootNote", &P::rootNote, 0, 127, Rule::Range},
    {"noteHz", &P::noteHz, 1, 20000, Rule::Range},       {"voices", &P::voices, 1, 4, Rule::Choice},
    {"v2Semi", &P::v2Semi, -24, 24, Rule::Range},        {"v3Semi", &P::v3Semi, -24, 24, Rule::Range},
    {"v4Semi", &P::v4Semi, -24, 24, Rule::Range},        {"v2Fine", &P::v2Fine, -50, 50, Rule::Range},
    {"v3Fine", &P::v3Fine, -50, 50, Rule::Range},        {"v4Fine", &P::v4Fine, -50, 50, Rule::Range},
};

constexpr double kTwoPow32 = 4294967296.0;

// Uniform value of an LCG word.
double unit(uint32_t word) { return word * (1.0 / kTwoPow32); }

// Catmull-Rom read at position p of a looped signal d of `frames` samples.
double cubicAt(const float* d, int64_t frames, double p) {
    const double whole = std::floor(p);
    const int64_t index = floorToInt(whole, -(int64_t{1} << 62), int64_t{1} << 62, 0);
    const int64_t i1 = (index >= 0 && index < frames) ? index : positiveMod(index, frames);
    const int64_t i0 = i1 == 0 ? frames - 1 : i1 - 1;
    const int64_t i2 = i1 + 1 == frames ? 0 : i1 + 1;
    const int64_t i3 = i2 + 1 == frames ? 0 : i2 + 1;
    return catmullRom(d[i0], d[i1], d[i2], d[i3], p - whole);
}

double wrapInto(double x, double size) {
    double w = std::fmod(x, size);
    return w < 0.0 ? w + size : w;
}

double finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace

GrainEngineOp_Rt::GrainEngineOp_Rt(double sampleRate)
    : sampleRate_(validRate(sampleRate)),
      curSides_(p_.winSides),
      curTilt_(p_.winTilt),
      curCurve_(p_.winCurve) {
    setRingLength();
    renderWindow();
}

// ---------------------------------------------------------------- parameters

void GrainEngineOp_Rt::setParam(const char* name, double value) {
    if (!std::isfinite(value)) return;  // a NaN would pass every clamp below
    for (const ParamSpec& entry : kParamSpecs) {
        if (std::strcmp(name, entry.name) != 0) continue;
        double& field = p_.*entry.field;
        const double before = field;
        switch (entry.rule) {
            case Rule::Range: field = std::clamp(value, entry.lo, entry.hi); break;
            case Rule::Switch: field = switchOn(value) ? 1.0 : 0.0; break;
            case Rule::Choice:
                field = static_cast<double>(floorToInt(value + 0.5, static_cast<int64_t>(entry.lo),
                                                       static_cast<int64_t>(entry.hi), static_cast<int64_t>(entry.lo)));
                break;
        }
        if (entry.field == &P::bufSec && field != before) {
            // The engine starts again as a reset starts it, the ring emptied
            // at the length it was recorded at.
            reset();
            setRingLength();
        }
        if (entry.field == &P::scanMode && p_.scanMode != 2.0) scanDir_ = 1.0;
        if (std::strcmp(name, "voices") == 0 || (name[0] == 'v' && name[1] >= '2' && name[1] <= '4')) updVMul();
        return;
    }
}

void GrainEngineOp_Rt::updVMul() {
    voiceMul_[0] = 1.0;
    voiceMul_[1] = std::exp2((p_.v2Semi + p_.v2Fine / 100.0) / 12.0);
    voiceMul_[2] = std::exp2((p_.v3Semi + p_.v3Fine / 100.0) / 12.0);
    voiceMul_[3] = std::exp2((p_.v4Semi + p_.v4Fine / 100.0) / 12.0);
}

// The ring is taken for "bufSec" while the graph is built; on the audio thread
// a longer one is limited to the ring held. Only an empty ring changes length.
void GrainEngineOp_Rt::setRingLength() {
    const int64_t length = roundToInt(sampleRate_ * p_.bufSec, 1, int64_t{1} << 31, 1);
    ringLength_ = static_cast<int64_t>(resizeForParam(ring_, static_cast<std::size_t>(length)));
}

void GrainEngineOp_Rt::renderWindow() {
    const double attack = std::min(1.0, (curTilt_ + 1.0) * curSides_ / 2.0);
    const double release = std::min(1.0 - attack, (1.0 - curTilt_) * curSides_ / 2.0);
    const double exponent = curCurve_ >= 0.0 ? 1.0 / (2.0 * curCurve_ + 1.0) : 1.0 - 2.0 * curCurve_;
    for (int i = 0; i <= kWindowPoints; ++i) {
        const double x = static_cast<double>(i) / kWindowPoints;
        double w = 1.0;
        if (attack > 1e-6 && x < attack)
            w = std::pow(x / attack, exponent);
        else if (release > 1e-6 && x > 1.0 - release)
            w = std::pow((1.0 - x) / release, exponent);
        window_[i] = w;
    }
    window_[0] = window_[kWindowPoints] = 0.0;
    renderedShape_ = {curSides_, curTilt_, curCurve_};
}

void GrainEngineOp_Rt::reset() {
    std::fill_n(ring_.begin(), std::min(written_, ringLength_), 0.0f);
    written_ = 0;
    active_.fill(0);
    vmul_.fill(1.0);
    clockPhase_ = 0.0;
    scanOffset_ = 0.0;
    scanDir_ = 1.0;
    spawnCount_ = 0;
    highest_ = -1;
    rng_ = kSeed;
    prevGate_ = 0.0;
    mix_ = -1.0;
    curSides_ = p_.winSides;
    curTilt_ = p_.winTilt;
    curCurve_ = p_.winCurve;
    // A reset comes with every note and every new ring length; the window
    // (some 2000 powers) is rendered again only for a shape it does not hold.
    if (renderedShape_ != std::array<double, 3>{curSides_, curTilt_, curCurve_}) renderWindow();
}

// ---------------------------------------------------------------- sample hand-over

void GrainEngineOp_Rt::publishSlot() {
    slots_[backSlot_] = staged_;
    backSlot_ = middle_.exchange(backSlot_ | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

const GrainEngineOp_Rt::SampleSlot& GrainEngineOp_Rt::acquireSlot() {
    if (middle_.load(std::memory_order_relaxed) & kFresh)
        frontSlot_ = middle_.exchange(frontSlot_, std::memory_order_acq_rel) & ~kFresh;
    return slots_[frontSlot_];
}

void GrainEngineOp_Rt::setSample(const float* left, const float* right, int64_t frames) {
    staged_ = SampleSlot{};
    if (left && frames > 0) {
        staged_.left = left;
        staged_.right = right;
        staged_.frames = frames;
        staged_.stereo = right && right != left;
    }
    publishSlot();
}

void GrainEngineOp_Rt::setSampleMip(int level, const float* left, const float* right, int64_t frames) {
    if (level != 1 && level != 2) return;
    const int i = level - 1;
    const bool present = left && frames > 0;
    staged_.mipLeft[i] = present ? left : nullptr;
    staged_.mipRight[i] = present ? (right ? right : left) : nullptr;
    staged_.mipFrames[i] = present ? frames : 0;
    publishSlot();
}

// ---------------------------------------------------------------- reading

double GrainEngineOp_Rt::readAA(const float* d, int64_t frames, double p, double speed) const {
    if (!(speed > 1.05 && switchOn(p_.antiAlias))) return cubicAt(d, frames, p);
    // Triangular FIR over the taps the grain skips, at most 9 taps wide.
    const int k = static_cast<int>(std::min<int64_t>(4, floorToInt(speed + 0.5, 0, 4, 0)));
    double sum = 0.0;
    double weights = 0.0;
    for (int m = -k; m <= k; ++m) {
        const double w = k + 1 - std::abs(m);
        sum += w * cubicAt(d, frames, p + m);
        weights += w;
    }
    return sum / weights;
}

double GrainEngineOp_Rt::readMip(const float* l0, int64_t f0, const float* const* levels, const int64_t* levelFrames,
                                 double p, double speed) {
    if (speed != mipSpeed_) {
        const double l = std::min(std::log2(speed), 2.0);
        mipLevel_ = static_cast<int>(truncToInt(l, 0, 2, 0));
        mipFrac_ = l - mipLevel_;
        mipSpeed_ = speed;
    }
    const bool blend = mipFrac_ >= 1e-6;
    double a = 0.0;
    switch (mipLevel_) {
        case 0:
            a = cubicAt(l0, f0, p);
            if (blend) a += (cubicAt(levels[0], levelFrames[0], p / 2.0) - a) * mipFrac_;
            break;
        case 1:
            a = cubicAt(levels[0], levelFrames[0], p / 2.0);
            if (blend) a += (cubicAt(levels[1], levelFrames[1], p / 4.0) - a) * mipFrac_;
            break;
        default: a = cubicAt(levels[1], levelFrames[1], p / 4.0); break;
    }
    return a;
}

double GrainEngineOp_Rt::readGrain(const float* d, const float* const* levels, double p, double speed) {
    if (src_.decimated && speed > 1.05) return readMip(d, src_.frames, levels, src_.mipFrames, p, speed);
    return readAA(d, src_.frames, p, speed);
}

// ---------------------------------------------------------------- grains

void GrainEngineOp_Rt::deactivate(int k) {
    active_[k] = 0;
    if (k == highest_) {
        int h = k - 1;
        while (h >= 0 && !active_[h]) --h;
        highest_ = h;
    }
}

void GrainEngineOp_Rt::spawn(double centrePos, double pitchOct, double age0, double sizeOct, double sprayAdd) {
    int slot = 0;
    while (slot < kPoolSize && active_[slot]) ++slot;
    if (slot == kPoolSize) {
        if (p_.stealing > 0.0) {
            int oldest = -1;
            for (int k = 0; k < kPoolSize; ++k)
                if (fade_[k] == 1.0 && (oldest < 0 || serial_[k] < serial_[oldest])) oldest = k;
            if (oldest >= 0) fade_[oldest] = 0.999999;
        }
        return;
    }
    const uint32_t x = rng_;
    const double u1 = unit(x * 1664525u + 1013904223u);
    const double u2 = unit(x * 389569705u + 1196435762u);
    rng_ = x * 2940799637u - 775096599u;
    const double u3 = unit(rng_);

    const double length = std::max(8.0, p_.sizeMs * std::exp2(sizeOct) * sampleRate_ / 1000.0);
    const double spray = std::clamp(p_.spray + sprayAdd, 0.0, 1.0);
    const double start = centrePos + static_cast<double>(liveSpan_) * (2.0 * u1 - 1.0) * spray / 2.0;
    const int voices = static_cast<int>(p_.voices);
    const double vm = voiceMul_[spawnCount_ % voices];
    double step = boundedSpeed(p_.pitchSemis / 12.0 + pitchOct, keyRatio_ * vm);
    if (!(u2 < (p_.direction + 1.0) / 2.0)) step = -step;
    const double pan = std::clamp(p_.pan + p_.panSpray * (2.0 * u3 - 1.0), -1.0, 1.0);
    const double angle = (pan + 1.0) * kPi / 4.0;

    active_[slot] = 1;
    readPos_[slot] = start + age0 * step;
    age_[slot] = age0;
    length_[slot] = length;
    step_[slot] = step;
    gainL_[slot] = std::cos(angle);
    gainR_[slot] = std::sin(angle);
    fade_[slot] = 1.0;
    spawnOverlap_[slot] = overlap_;
    spawnNorm_[slot] = 1.0 / overlapRoot_;
    serial_[slot] = spawnCount_++;
    vmul_[slot] = vm;
    highest_ = std::max(highest_, slot);
}

void GrainEngineOp_Rt::setOverlap(double overlap) {
    overlap_ = overlap;
    overlapRoot_ = std::sqrt(std::max(1.0, overlap));
}

// Whether a sounding grain was spawned at a larger overlap than `overlap`:
// only then does any grain take a weight other than 1.
bool GrainEngineOp_Rt::anyGrainSpawnedAbove(double overlap) const {
    for (int k = 0; k <= highest_; ++k)
        if (active_[k] && spawnOverlap_[k] > overlap) return true;
    return false;
}

// One output sample of grain k, added to left and right; false once it has
// ended. Unweighted, no grain sounds that was spawned above the current overlap.
template <bool Weighted>
bool GrainEngineOp_Rt::grainStep(int k, double globalPitch, bool localPitch, double& left, double& right) {
    const double age = age_[k];
    const double length = length_[k];
    if (age >= length) {
        deactivate(k);
        return false;
    }
    const double step = step_[k];
    const double q = localPitch ? step : (step < 0.0 ? -vmul_[k] * globalPitch : vmul_[k] * globalPitch);
    const double speed = std::fabs(q);
    const double pos = readPos_[k];
    const double s = readGrain(src_.left, src_.mipLeft, pos, speed);
    const double x = age / length * kWindowPoints;
    const int i = static_cast<int>(truncToInt(x, 0, kWindowPoints - 1, 0));
    const double w = window_[i] + (window_[i + 1] - window_[i]) * (x - i);
    double fade = fade_[k];
    if (fade < 1.0) {
        fade -= fadeStep_;
        fade_[k] = fade;
        if (fade <= 0.0) {
            deactivate(k);
            return false;
        }
    }
    const double sR = src_.stereo ? readGrain(src_.right, src_.mipRight, pos, speed) : s;
    if constexpr (Weighted) {
        // The sum is scaled by level / sqrt(max(1, overlap)) of this sample.
        const double weight = spawnOverlap_[k] > overlap_ ? overlapRoot_ * spawnNorm_[k] : 1.0;
        left += gainL_[k] * s * w * fade * weight;
        right += gainR_[k] * sR * w * fade * weight;
    } else {
        left += gainL_[k] * s * w * fade;
        right += gainR_[k] * sR * w * fade;
    }
    readPos_[k] = pos + q;
    age_[k] = age + 1.0;
    return true;
}

// ---------------------------------------------------------------- block

void GrainEngineOp_Rt::setupSource(const SampleSlot& slot) {
    src_ = Source{};
    if (p_.source != 1.0 && slot.left && slot.frames >= 1) {
        src_.sampleMode = true;
        src_.left = slot.left;
        src_.right = slot.right;
        src_.frames = slot.frames;
        src_.stereo = slot.stereo;
        for (int i = 0; i < 2; ++i) {
            src_.mipLeft[i] = slot.mipLeft[i];
            src_.mipRight[i] = slot.mipRight[i];
            src_.mipFrames[i] = slot.mipFrames[i];
        }
        // A level is read only when both levels have data and a length.
        src_.decimated = switchOn(p_.antiAlias) && slot.mipLeft[0] && slot.mipLeft[1] && slot.mipFrames[0] > 0 &&
                         slot.mipFrames[1] > 0;
        span_ = slot.frames < 3 ? 1 : slot.frames - 1;
        keyRatio_ = p_.keyTrack > 0.0
                        ? std::pow(p_.noteHz / midiNoteToHz(p_.rootNote), p_.keyTrack)
                        : 1.0;
    } else {
        src_.left = ring_.data();
        src_.frames = ringLength_;
        span_ = ringLength_ < 259 ? 1 : ringLength_ - 257;
        keyRatio_ = 1.0;
    }
    liveSpan_ = src_.sampleMode ? span_ : std::clamp<int64_t>(written_ - kLiveGuard, 1, span_);
}

// Playback speed 2^octaves x ratio, at most the source's length per sample:
// what the ring or sample can serve (a faster grain would only skip whole
// passes of it), so a huge pitch modulation never reaches infinity.
double GrainEngineOp_Rt::boundedSpeed(double octaves, double ratio) const {
    return std::min(std::exp2(std::min(octaves, kMaxPitchOctaves)) * ratio, static_cast<double>(src_.frames));
}

double GrainEngineOp_Rt::centre(double posMod) const {
    const double share = std::clamp(p_.position + posMod, 0.0, 1.0);
    if (src_.sampleMode) return share * static_cast<double>(span_);
    return static_cast<double>(written_ - kLiveGuard) - share * static_cast<double>(liveSpan_);
}

void GrainEngineOp_Rt::advanceScan() {
    if (p_.scan == 0.0) return;
    const double span = static_cast<double>(span_);
    double e = scanOffset_ + p_.scan * scanDir_;
    if (p_.scanMode == 2.0) {
        if (e >= span) {
            e = 2.0 * span - e;
            scanDir_ = -scanDir_;
        } else if (e < 0.0) {
            e = -e;
            scanDir_ = -scanDir_;
        }
    } else if (p_.scanMode == 1.0) {
        if (e >= span)
            e -= span;
        else if (e < 0.0)
            e += span;
    } else {
        e = std::clamp(e, 0.0, span);
    }
    scanOffset_ = e;
}

void GrainEngineOp_Rt::process(const float* const* in, float* const* out, int n) {
    float* outL = out[0];
    float* outR = out[1];
    if (!outL || !outR || n <= 0) return;
    const SampleSlot& slot = acquireSlot();

    // Window: glide 20 % per block toward the parameters.
    const double oldSides = curSides_, oldTilt = curTilt_, oldCurve = curCurve_;
    curSides_ += 0.2 * (p_.winSides - curSides_);
    curTilt_ += 0.2 * (p_.winTilt - curTilt_);
    curCurve_ += 0.2 * (p_.winCurve - curCurve_);
    if (std::fabs(curSides_ - oldSides) > 1e-4 || std::fabs(curTilt_ - oldTilt) > 1e-4 ||
        std::fabs(curCurve_ - oldCurve) > 1e-4)
        renderWindow();

    blockRate_ = p_.density > 0.0 ? std::clamp(p_.density * 1000.0 / p_.sizeMs, 0.1, 1000.0) : p_.rate;
    blockSizeMs_ = p_.sizeMs;
    setupSource(slot);
    fadeStep_ = (p_.stealing * 4.0 + 0.5) / (0.002 * sampleRate_);
    if (mix_ < 0.0) mix_ = p_.mix;
    mixStep_ = (p_.mix - mix_) / n;

    const bool modsConnected = in[2] || in[4] || in[6] || in[8] || in[10] || in[12];
    if (src_.sampleMode && !modsConnected && n <= kMaxFastBlock)
        renderBlockwise(in[0], in[1] ? in[1] : in[0], outL, outR, n);
    else
        renderPerSample(in, outL, outR, n);

    telemetryCounter_ += n;
    if (telemetryCounter_ >= kTelemetryPeriod) {
        telemetryCounter_ = 0;
        const float* posMod = in[6];
        snapshot(scanOffset_ + centre(posMod ? finiteOrZero(posMod[n - 1]) : 0.0));
    }
}

void GrainEngineOp_Rt::renderPerSample(const float* const* in, float* outL, float* outR, int n) {
    const float* inL = in[0];
    const float* inR = in[1] ? in[1] : in[0];
    const float* gate = in[2];
    const Mods mods{in[4], in[6], in[8], in[10], in[12]};
    const bool freeze = switchOn(p_.freeze);
    const bool localPitch = switchOn(p_.localPitch);
    const bool keyTrigger = switchOn(p_.keyTrigger);
    const double overlap = blockSizeMs_ * blockRate_ / 1000.0;
    setOverlap(overlap);
    // A modulated overlap moves every sample.
    const bool weighted = mods.size || mods.rate || anyGrainSpawnedAbove(overlap);
    const double blockGain = p_.level / overlapRoot_;
    const double period = sampleRate_ / blockRate_;
    const int burst = static_cast<int>(floorToInt(overlap + 0.5, 1, kPoolSize, 1));
    const double mixStep = mixStep_;
    double mix = mix_;

    for (int j = 0; j < n; ++j) {
        const double dl = inL ? inL[j] : 0.0;
        const double dr = inR ? inR[j] : 0.0;
        if (!freeze) ring_[positiveMod(written_++, ringLength_)] = static_cast<float>((dl + dr) / 2.0);

        const double pitchMod = mods.pitch ? finiteOrZero(mods.pitch[j]) : 0.0;
        const double posMod = mods.pos ? finiteOrZero(mods.pos[j]) : 0.0;
        const double sizeMod = mods.size ? finiteOrZero(mods.size[j]) : 0.0;
        const double rateMod = mods.rate ? finiteOrZero(mods.rate[j]) : 0.0;
        const double sprayMod = mods.spray ? finiteOrZero(mods.spray[j]) : 0.0;
        double gain = blockGain;
        if (mods.size || mods.rate) {
            setOverlap(std::exp2(sizeMod) * blockSizeMs_ * std::exp2(rateMod) * blockRate_ / 1000.0);
            gain = p_.level / overlapRoot_;
        }

        if (!src_.sampleMode) liveSpan_ = std::clamp<int64_t>(written_ - kLiveGuard, 1, span_);
        advanceScan();

        if (gate) {
            const double g = gate[j];
            if (keyTrigger && g >= 0.5 && prevGate_ < 0.5) {
                scanOffset_ = 0.0;
                const double c = centre(posMod);
                if (p_.spawnMode == 1.0) {
                    const double span = std::max(8.0, blockSizeMs_ * std::exp2(sizeMod) * sampleRate_ / 1000.0);
                    for (int b = 0; b < burst; ++b) {
                        rng_ = rng_ * 1664525u + 1013904223u;
                        spawn(c, pitchMod, unit(rng_) * span, sizeMod, sprayMod);
                    }
                    clockPhase_ = 0.0;
                } else if (p_.spawnMode == 2.0) {
                    for (int b = 0; b < burst; ++b) spawn(c, pitchMod, 0.0, sizeMod, sprayMod);
                    clockPhase_ = 0.0;
                }
            }
            prevGate_ = std::isnan(g) ? 0.0 : g;
        } else {
            prevGate_ = 0.0;
        }

        clockPhase_ += 1.0;
        if (clockPhase_ >= period) {
            clockPhase_ -= period;
            spawn(scanOffset_ + centre(posMod), pitchMod, 0.0, sizeMod, sprayMod);
        }

        const double globalPitch = boundedSpeed(p_.pitchSemis / 12.0 + pitchMod, keyRatio_);
        double left = 0.0;
        double right = 0.0;
        for (int k = 0; k <= highest_; ++k)
            if (active_[k])
                weighted ? grainStep<true>(k, globalPitch, localPitch, left, right)
                         : grainStep<false>(k, globalPitch, localPitch, left, right);

        mix += mixStep;
        outL[j] = static_cast<float>(flushDenormal(dl + mix * (gain * left - dl)));
        outR[j] = static_cast<float>(flushDenormal(dr + mix * (gain * right - dr)));
    }
    mix_ = p_.mix;
}

// Grains rendered one after another between spawn instants into the two
// accumulators. Each accumulator sample receives the grains in slot order,
// as in the per-sample loop, so the result is the same to the last bit.
void GrainEngineOp_Rt::renderSegment(int from, int to, double globalPitch, bool localPitch, bool weighted) {
    if (from >= to) return;
    const int top = highest_;
    for (int k = 0; k <= top; ++k) {
        if (!active_[k]) continue;
        for (int j = from; j < to; ++j)
            if (!(weighted ? grainStep<true>(k, globalPitch, localPitch, accL_[j], accR_[j])
                           : grainStep<false>(k, globalPitch, localPitch, accL_[j], accR_[j])))
                break;
    }
}

void GrainEngineOp_Rt::renderBlockwise(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const bool freeze = switchOn(p_.freeze);
    const bool localPitch = switchOn(p_.localPitch);
    setOverlap(blockSizeMs_ * blockRate_ / 1000.0);
    const bool weighted = anyGrainSpawnedAbove(overlap_);
    const double gain = p_.level / overlapRoot_;
    const double period = sampleRate_ / blockRate_;
    const double globalPitch = std::exp2(p_.pitchSemis / 12.0 + 0.0) * keyRatio_;
    if (!freeze) {
        for (int j = 0; j < n; ++j) {
            const double dl = inL ? inL[j] : 0.0;
            const double dr = inR ? inR[j] : 0.0;
            ring_[positiveMod(written_++, ringLength_)] = static_cast<float>((dl + dr) / 2.0);
        }
    }
    std::fill_n(accL_.begin(), n, 0.0);
    std::fill_n(accR_.begin(), n, 0.0);
    prevGate_ = 0.0;

    int segmentStart = 0;
    for (int j = 0; j < n; ++j) {
        advanceScan();
        clockPhase_ += 1.0;
        if (clockPhase_ >= period) {
            clockPhase_ -= period;
            renderSegment(segmentStart, j, globalPitch, localPitch, weighted);
            segmentStart = j;
            spawn(scanOffset_ + centre(0.0), 0.0, 0.0, 0.0, 0.0);
        }
    }
    renderSegment(segmentStart, n, globalPitch, localPitch, weighted);

    double mix = mix_;
    for (int j = 0; j < n; ++j) {
        const double dl = inL ? inL[j] : 0.0;
        const double dr = inR ? inR[j] : 0.0;
        mix += mixStep_;
        outL[j] = static_cast<float>(flushDenormal(dl + mix * (gain * accL_[j] - dl)));
        outR[j] = static_cast<float>(flushDenormal(dr + mix * (gain * accR_[j] - dr)));
    }
    mix_ = p_.mix;
}

// ---------------------------------------------------------------- telemetry

void GrainEngineOp_Rt::snapshot(double playCentre) {
    const double extent = static_cast<double>(src_.frames);
    telemetry_.beginWrite();
    int listed = 0;
    for (int k = 0; k < kPoolSize; ++k) {
        if (!active_[k]) continue;
        const int base = 8 + 4 * listed;
        const int64_t w = truncToInt(age_[k] / length_[k] * kWindowPoints, 0, kWindowPoints, kWindowPoints);
        const double amplitude = w < kWindowPoints ? window_[w] : 0.0;
        telemetry_.set(base, static_cast<float>(wrapInto(readPos_[k], extent) / extent));
        telemetry_.set(base + 1, static_cast<float>(gainR_[k] - gainL_[k]));
        telemetry_.set(base + 2, static_cast<float>(amplitude * fade_[k]));
        telemetry_.set(base + 3, static_cast<float>(length_[k] * std::fabs(step_[k]) / extent));
        ++listed;
    }
    telemetry_.set(0, static_cast<float>(listed));
    telemetry_.set(1, static_cast<float>(blockSizeMs_ * blockRate_ / 1000.0));
    telemetry_.set(2, static_cast<float>(wrapInto(playCentre, extent) / extent));
    telemetry_.set(3, static_cast<float>(static_cast<double>(span_) / extent * p_.spray * 0.5));
    telemetry_.set(4, src_.sampleMode ? static_cast<float>(extent) : 0.0f);
    telemetry_.set(5, src_.sampleMode ? 1.0f : 0.0f);
    telemetry_.set(6, static_cast<float>(p_.scan * scanDir_));
    telemetry_.set(7, static_cast<float>(blockRate_));
    telemetry_.endWrite();
    snapshots_.fetch_add(1, std::memory_order_release);
}

int GrainEngineOp_Rt::telemetry(float* dst, int n) {
    if (!dst || n <= 0 || snapshots_.load(std::memory_order_acquire) == 0) return 0;
    const int count = std::min(n, kTelemetryFloats);
    telemetry_.read(dst, static_cast<std::size_t>(count));
    return count;
}

}  // namespace kelm::ops

void tshost::ts_register_grainEngine(Registry& registry) {
    registerOp<kelm::ops::GrainEngineOp_Rt>(registry, "grainEngine");
}
