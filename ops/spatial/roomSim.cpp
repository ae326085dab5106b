// A directional source and one microphone in a shoebox room: the direct sound
// plus the image sources up to the second order (25 paths), each with its own
// fractional delay at 343 m/s, gain (distance, wall reflections, polar pattern,
// source directivity) and one-pole low-pass (wall material, off-axis colour).
// The direct path adds the microphone's proximity bass boost; the sum passes
// the microphone family's equaliser and is crossfaded with the dry direct
// signal. Mono in, the same result on both outputs. A changed parameter
// rebuilds the paths at the next block; delays and gains glide over 20 ms.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
// Simulates a microphone in a room by reading one shared mono history at 25 gliding delays.
// setParam() only stores a value and raises rebuildNeeded_; process() then calls rebuild() once at
// the start of the next block, which turns the parameters into a target delay, target gain and
// low-pass coefficient per path. The sample loop pushes the input, moves each path towards its
// targets, sums the filtered reads and runs three equaliser sections in series. reset() drops the
// signal state but keeps the parameters, and makes the next block jump to its targets instead of
// gliding.
void ts_register_roomSim(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

// Only the delays, gains and mix glide. Low-pass coefficients, equaliser, proximity boost and trim
// take their new values at once when rebuild() runs.
class RoomSimOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    // Each value is a row number in kFam, kPat or kMat, so a new row there needs an entry here and
    // a higher limit in the matching tableIndex() call.
    static constexpr tshost::SelectorParams<3> kSelectorParams{{
        {"micType", {0, 1, 2, 3}}, {"micPattern", {0, 1, 2, 3, 4, 5}}, {"material", {0, 1, 2, 3}}}};

    // Slot 12 follows from the loop order in rebuild(): one path with i = -2, five with i = -1 and
    // six with i = 0 come before the all-zero index. Reordering the loops or changing the order
    // limit moves the direct path.
    static constexpr int kPaths = 25, kDirect = 12;
    static constexpr double kSpeedOfSound = 343.0;
    // Microphone families: off-axis exponent, proximity limit dB, low shelf Hz and dB,
    // peak Hz, dB and Q, high shelf Hz and dB.
    static constexpr std::array<std::array<double, 9>, 4> kFam{{{0.38, 8, 150, 2.5, 3000, -1.5, 0.9, 12000, 2.5},
                                                                 {0.01, 8, 100, -1.5, 8500, 3, 1.0, 15000, 1.0},
                                                                 {1.0, 8, 150, -6, 5500, 6, 0.8, 12000, -12},
                                                                 {0.02, 12, 350, 3, 3500, 1, 0.8, 8000, -7.5}}};
    // Polar patterns a + b cos(theta), omni to figure of eight.
    static constexpr std::array<std::array<double, 2>, 6> kPat{
        {{1, 0}, {0.75, 0.25}, {0.5, 0.5}, {0.37, 0.63}, {0.25, 0.75}, {0, 1}}};
    // Wall materials: absorption, high-frequency retention per reflection.
    static constexpr std::array<std::array<double, 2>, 4> kMat{{{0.45, 0.45}, {0.12, 0.62}, {0.035, 0.8}, {0.02, 0.9}}};

    // The history holds 16384 samples at 48 kHz and scales with the rate; the
    // room is held to sides whose longest second-order path still fits.
    explicit RoomSimOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          history_(nextPowerOfTwo(ceilSamples(16384.0 * fs_ / 48000.0))),
          // Second-order paths stay within sqrt(3^2 + 1 + 1) of the longest side.
          maxSide_((history_.length() - 4) * kSpeedOfSound / fs_ / std::sqrt(11.0)),
          glideKeep_(std::exp(-1.0 / (0.02 * fs_))) {}

    // A name's position in kNames is also its position in params_. Values are stored as given, and
    // the range limits are applied in rebuild(). Null or unknown names and non-finite values
    // change nothing.
    void setParam(const char* name, double value) {
        if (name == nullptr || !std::isfinite(value)) return;
        static constexpr std::array<const char*, 17> kNames{"roomW", "roomL",   "roomH",      "srcX",     "srcY",
                                                             "srcYaw", "srcDir", "micX",       "micY",     "micYaw",
                                                             "micType", "micPattern", "material", "damp", "erGain",
                                                             "mix",   "trimDb"};
        for (std::size_t k = 0; k < kNames.size(); ++k) {
            if (std::strcmp(name, kNames[k]) != 0) continue;
            if (params_[k] != value) {
                params_[k] = value;
                rebuildNeeded_ = true;
            }
            return;
        }
    }

    void reset() {
        history_.clear();
        for (Path& path : paths_) path.lowPass = 0.0;
        proximityState_ = 0.0;
        for (auto& section : eq_) section.reset();
        // A negative value marks the mix as unset, so the next block starts on the target mix.
        smoothedMix_ = -1.0;
        rebuildNeeded_ = true;
        builtOnce_ = false;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL) return;
        if (rebuildNeeded_) rebuild();
        if (smoothedMix_ < 0.0) smoothedMix_ = param(kMix);
        const double mixTarget = param(kMix);
        for (int i = 0; i < n; ++i) {
            // The tiny offset keeps the recursive filters from decaying into subnormal numbers,
            // which are slow to compute, during digital silence.
            history_.push(0.5 * (inputAt(inL, i) + inputAt(inR, i)) + 1e-30);
            double sum = 0.0, dry = 0.0;
            for (int j = 0; j < kPaths; ++j) {
                Path& path = paths_[j];
                // At 48 kHz glideKeep_ is exp(-1/960), about 0.99896, so 63 % of a change is done
                // after 20 ms. A jump in the delay would click.
                path.delay = path.targetDelay + (path.delay - path.targetDelay) * glideKeep_;
                path.gain = path.targetGain + (path.gain - path.targetGain) * glideKeep_;
                // The newest sample is already in the history.
                const double s = history_.readLinear(path.delay + 1.0);
                path.lowPass += (s - path.lowPass) * path.coeff;
                double y = path.lowPass;
                if (j == kDirect) {
                    proximityState_ += (y - proximityState_) * proximityCoeff_;
                    // Adding the low-passed copy times (boost - 1) gives the full boost at the
                    // lowest frequencies and a gain near 1 well above the corner.
                    y += proximityState_ * boostLessOne_;
                    // The dry signal is the direct read before its filter and gain, so it has the
                    // same delay as the direct sound in the wet sum.
                    dry = s;
                }
                sum += y * path.gain;
            }
            for (int k = 0; k < 3; ++k) sum = eq_[k].step(eqCoeffs_[k], sum);
            smoothedMix_ += (mixTarget - smoothedMix_) * (1.0 - glideKeep_);
            const float out = static_cast<float>(trim_ * ((1.0 - smoothedMix_) * dry + smoothedMix_ * sum));
            outL[i] = out;
            if (outR) outR[i] = out;
        }
        // The filters recurse: a non-finite state starts again from silence.
        if (!statesFinite()) {
            // The history has to go too: a bad sample left in it would be read again later by the
            // longer paths. Gliding delays, gains and mix are kept, unlike in reset().
            history_.clear();
            for (Path& path : paths_) path.lowPass = 0.0;
            proximityState_ = 0.0;
            for (auto& section : eq_) section.reset();
        }
    }

private:
    // The order must match kNames and the defaults of params_, as all three are used by position.
    enum Param : int {
        kRoomW, kRoomL, kRoomH, kSrcX, kSrcY, kSrcYaw, kSrcDir, kMicX, kMicY, kMicYaw,
        kMicType, kMicPattern, kMaterial, kDamp, kErGain, kMix, kTrimDb
    };

    struct Path {
        double targetDelay = 1.0, targetGain = 0.0, delay = 1.0, gain = 0.0, coeff = 1.0, lowPass = 0.0;
    };

    double param(Param p) const { return params_[p]; }
    int tableIndex(Param p, int last) const { return static_cast<int>(roundToInt(param(p), 0, last, 0)); }

    void rebuild() {
        rebuildNeeded_ = false;
        const double w = std::clamp(param(kRoomW), 2.0, maxSide_);
        const double l = std::clamp(param(kRoomL), 2.0, maxSide_);
        const double h = std::clamp(param(kRoomH), 2.0, maxSide_);
        const std::array<double, 3> room{w, l, h};
        // Positions are fractions of the sides, kept 5 % off the walls. As h is at least 2 m, the
        // heights come out at 1.2 m here and 1.25 m for the microphone.
        const std::array<double, 3> source{std::clamp(param(kSrcX), 0.05, 0.95) * w,
                                           std::clamp(param(kSrcY), 0.05, 0.95) * l, std::min(h - 0.2, 1.2)};
        const std::array<double, 3> mic{std::clamp(param(kMicX), 0.05, 0.95) * w,
                                        std::clamp(param(kMicY), 0.05, 0.95) * l, std::min(h - 0.2, 1.25)};
        const double micYaw = param(kMicYaw) * kPi / 180.0, srcYaw = param(kSrcYaw) * kPi / 180.0;
        const auto& family = kFam[tableIndex(kMicType, 3)];
        const auto& pattern = kPat[tableIndex(kMicPattern, 5)];
        const auto& material = kMat[tableIndex(kMaterial, 3)];
        // Absorption is a share of energy, so the amplitude factor per reflection is a square
        // root: 0.035 with damp 1 gives sqrt(0.965), about 0.982.
        const double beta = std::sqrt(std::max(0.02, 1.0 - std::min(0.95, std::max(param(kDamp), 0.0) * material[0])));
        const double directivity = std::clamp(param(kSrcDir), 0.0, 1.0);
        const double d0 = std::sqrt((source[0] - mic[0]) * (source[0] - mic[0]) +
                                    (source[1] - mic[1]) * (source[1] - mic[1]) +
                                    (source[2] - mic[2]) * (source[2] - mic[2]));
        // These set the level reference: beyond 1 m the direct path has gain 1/d0, and nearer it
        // stays at 1 while the reflections shrink relative to it. At 0.5 m, a reflection
        // travelling 5 m gets 0.1 before its other factors.
        const double dc = std::max(d0, 0.15), dn = std::max(d0, 1.0);
        int j = 0;
        for (int i = -2; i <= 2; ++i) {
            for (int k = -2; k <= 2; ++k) {
                for (int m = -2; m <= 2; ++m) {
                    const int order = std::abs(i) + std::abs(k) + std::abs(m);
                    if (order > 2) continue;
                    const std::array<int, 3> index{i, k, m};
                    std::array<double, 3> v{};
                    for (int a = 0; a < 3; ++a) {
                        // Odd indices mirror the source and even ones shift it by whole room
                        // pairs. With a side of 5 m and the source at 1.5 m, indices -2 to 2 give
                        // -8.5, -1.5, 1.5, 8.5 and 11.5.
                        const double image = index[a] * room[a] + (index[a] % 2 != 0 ? room[a] - source[a] : source[a]);
                        v[a] = image - mic[a];
                    }
                    const double d = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 0.15);
                    // Yaw 0 looks along +y and 90 degrees along +x. Patterns with a rear lobe can
                    // make the response negative, which inverts that path's polarity.
                    const double cosTheta = (v[0] * std::sin(micYaw) + v[1] * std::cos(micYaw)) / d;
                    const double response = pattern[0] + pattern[1] * cosTheta;
                    // v points from microphone to image, hence the minus sign: facing is 1 when
                    // the source points at the microphone and 0 when it points away.
                    const double facing = 0.5 * (1.0 - (v[0] * std::sin(srcYaw) + v[1] * std::cos(srcYaw)) / d);
                    const double dir = (1.0 - directivity) + directivity * facing * facing;
                    const double reflected = order == 0 ? 1.0 : std::max(param(kErGain), 0.0);
                    Path& path = paths_[j++];
                    path.targetGain = std::pow(beta, order) * (dc / d) / dn * response * dir * reflected;
                    // One reflection at retention 0.8 with response 0.5 and exponent 0.38 gives
                    // 20000 * 0.8 * 0.018^0.19, about 7460 Hz. An omni pattern has response 1
                    // everywhere, so it gets no off-axis loss.
                    const double fc = std::min(
                        std::max(40.0, 20000.0 * std::pow(material[1], order) *
                                           std::pow(0.018, (1.0 - std::min(std::fabs(response), 1.0)) * family[0])),
                        0.49 * fs_);
                    path.coeff = 1.0 - std::exp(-kTwoPi * fc / fs_);
                    path.targetDelay = d / kSpeedOfSound * fs_;
                }
            }
        }
        // Proximity boost of the direct path: the pressure-gradient share rises below fp.
        const double share = pattern[1] / std::max(pattern[0] + pattern[1], 1e-6);
        const double fp = std::clamp(kSpeedOfSound / (kTwoPi * dc), 20.0, 500.0);
        // The rise is evaluated at 100 Hz. A cardioid (share 0.5) at 0.15 m has fp near 364 Hz and
        // gets about 7.6 dB; an omni gets 0 dB.
        const double boostDb = std::clamp(20.0 * std::log10(share * std::sqrt((fp / 100.0) * (fp / 100.0) + 1.0) + (1.0 - share)),
                                          0.0, family[1]);
        boostLessOne_ = std::pow(10.0, boostDb / 20.0) - 1.0;
        proximityCoeff_ = 1.0 - std::exp(-kTwoPi * std::min(0.49 * fs_, std::max(fp, 40.0)) / fs_);
        // Keeps the equaliser frequencies below half the rate: at 32 kHz a 15000 Hz shelf is
        // designed at 14400 Hz.
        const double top = 0.45 * fs_;
        const double lowW = cookbookW0(std::min(family[2], top), fs_);
        const double peakW = cookbookW0(std::min(family[4], top), fs_);
        const double highW = cookbookW0(std::min(family[7], top), fs_);
        eqCoeffs_[0] = cookbookLowShelf(lowW, family[3], cookbookShelfAlpha(lowW, std::pow(10.0, family[3] / 40.0), 1.0));
        eqCoeffs_[1] = cookbookPeaking(peakW, family[6], family[5]);
        eqCoeffs_[2] = cookbookHighShelf(highW, family[8], cookbookShelfAlpha(highW, std::pow(10.0, family[8] / 40.0), 1.0));
        trim_ = std::pow(10.0, param(kTrimDb) / 20.0);
        // The first build after construction or reset() starts on its targets; otherwise the paths
        // would sweep in from the old room.
        if (!builtOnce_) {
            for (Path& path : paths_) {
                path.delay = path.targetDelay;
                path.gain = path.targetGain;
            }
            builtOnce_ = true;
        }
    }

    bool statesFinite() const {
        for (const Path& path : paths_)
            if (!std::isfinite(path.lowPass)) return false;
        for (const auto& section : eq_)
            if (!section.finite()) return false;
        return std::isfinite(proximityState_);
    }

    // Declaration order matters: history_ is sized from fs_, and maxSide_ needs the history's
    // length.
    const double fs_;
    DelayLine<double> history_;
    const double maxSide_;
    const double glideKeep_;
    std::array<double, 17> params_{5.0, 4.0, 3.0, 0.3, 0.35, 0.0, 0.6, 0.5, 0.7, 180.0, 0, 2, 2, 1.0, 1.0, 1.0, 0.0};
    std::array<Path, kPaths> paths_{};
    double proximityCoeff_ = 1.0, boostLessOne_ = 0.0, proximityState_ = 0.0;
    std::array<BiquadCoeffs, 3> eqCoeffs_{};
    std::array<BiquadTDF2, 3> eq_{};
    double trim_ = 1.0;
    double smoothedMix_ = -1.0;
    bool rebuildNeeded_ = true;
    bool builtOnce_ = false;
};

}  // namespace kelm::ops

void tshost::ts_register_roomSim(Registry& r) { registerOp<kelm::ops::RoomSimOp_Rt>(r, "roomSim"); }
