// Lorenz or Chua attractor integrated by one classical fourth-order
// Runge-Kutta step per sample, its three variables soft-limited by tanh and
// shaped into eight control outputs: the raw x, y, z, a glided bipolar and
// unipolar pair, slow and fast smoothings, and an orbit phase. With "bpmSync"
// on, the system moves "rate" time units per cycle of the 0 .. 1 ramp at
// "syncTo" instead of per second.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns a block of optional sync ramp into control signals from a chaotic system whose state
// carries over between blocks. setParam only records raw numbers; process cleans them all into
// settings_ before anything reads them, so a parameter change takes effect at the next block. It
// then picks the loop for the chosen system, restarting the state first if the system differs from
// the last one run. In that loop each sample goes from step size to integration, escape check,
// tanh, and then the smoothers and outputs.
class ChaosModulatorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"syncTo"};
    static constexpr tshost::PortNames<8> kOutputs{"x", "y", "z", "bi", "uni", "slow", "fast", "phase"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{{"mode", {0, 1}}, {"bpmSync", {0, 1}}}};

    enum class System { Lorenz, Chua };

    // A variable that leaves +-kEscape (or turns non-finite) restarts at once.
    static constexpr double kEscape = 100.0;
    // Most of a driving cycle taken in one sample.
    static constexpr double kMaxSyncStep = 0.05;

    explicit ChaosModulatorOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    // Stored raw, any value; cleaned at the start of each block.
    void setParam(const char* name, double value) {
        // A name that matches no entry changes nothing.
        for (Param& p : params_)
            if (std::strcmp(name, p.name) == 0) p.raw = value;
    }

    void reset() {
        // The parameters survive a reset. Setting activeSystem_ to -1 matches neither system, so
        // the next block restarts once more, harmlessly.
        restart();
        activeSystem_ = -1;
        prevSync_ = 0.0;
    }

    void process(const float* const* in, float* const* out, int n) {
        clean();
        const bool chua = settings_.mode == System::Chua;
        if (activeSystem_ != static_cast<int>(chua)) {
            restart();
            activeSystem_ = static_cast<int>(chua);
        }
        if (chua) run<System::Chua>(in[0], out, n);
        else run<System::Lorenz>(in[0], out, n);
    }

private:
    struct Param {
        const char* name;
        double raw;
    };
    // These values index params_, so a new parameter needs a place here, an entry at the same
    // position in the table, a larger table size and a line in clean().
    enum ParamIndex { kMode, kRate, kDepth, kSmooth, kBias, kSigma, kRho, kBeta, kAlpha, kChuaBeta, kM0, kM1, kOutput, kBpmSync };

    struct Settings {
        System mode;
        double rate, depth, smooth, bias, sigma, rho, beta, alpha, chuaBeta, m0, m1, outputDb;
        bool bpmSync;
    };

    struct Vec3 {
        double x, y, z;
    };

    static double cleaned(double raw, double fallback, double lo, double hi) {
        return std::clamp(std::isfinite(raw) ? raw : fallback, lo, hi);
    }

    void clean() {
        auto raw = [&](ParamIndex i) { return params_[i].raw; };
        // Rounding comes before the test: 0.5 rounds to 1 and selects Chua, while 0.4, negative
        // and non-finite values select Lorenz.
        settings_.mode = std::isfinite(raw(kMode)) && std::round(raw(kMode)) > 0.0 ? System::Chua : System::Lorenz;
        settings_.rate = cleaned(raw(kRate), 1.0, 0.01, 100.0);
        settings_.depth = cleaned(raw(kDepth), 1.0, 0.0, 1.0);
        settings_.smooth = cleaned(raw(kSmooth), 0.0, 0.0, 1.0);
        settings_.bias = cleaned(raw(kBias), 0.0, -1.0, 1.0);
        settings_.sigma = cleaned(raw(kSigma), 10.0, 5.0, 20.0);
        settings_.rho = cleaned(raw(kRho), 28.0, 10.0, 40.0);
        settings_.beta = cleaned(raw(kBeta), 8.0 / 3.0, 1.0, 4.0);
        settings_.alpha = cleaned(raw(kAlpha), 9.0, 5.0, 15.0);
        settings_.chuaBeta = cleaned(raw(kChuaBeta), 14.0, 10.0, 20.0);
        settings_.m0 = cleaned(raw(kM0), -1.143, -2.0, 0.0);
        settings_.m1 = cleaned(raw(kM1), -0.714, -1.5, 0.0);
        settings_.outputDb = cleaned(raw(kOutput), 0.0, -12.0, 6.0);
        settings_.bpmSync = std::isfinite(raw(kBpmSync)) && std::round(raw(kBpmSync)) > 0.0;
    }

    void restart() {
        // x must start off zero: the origin is an equilibrium of both systems, and from there
        // every derivative is 0 and the outputs would never move. prevSync_ is left alone, so a
        // change of system does not disturb the ramp tracking.
        state_ = {0.1, 0.0, 0.0};
        smoothBi_ = smoothSlow_ = smoothFast_ = orbitPhase_ = prevScaledY_ = 0.0;
    }

    template <System S>
    Vec3 derivative(const Vec3& v) const {
        const Settings& p = settings_;
        if constexpr (S == System::Lorenz) {
            return {p.sigma * (v.y - v.x), v.x * (p.rho - v.z) - v.y, v.x * v.y - p.beta * v.z};
        } else {
            // Chua's diode: piecewise-linear with slopes m0 inside |x| < 1 and m1 outside.
            const double g = p.m1 * v.x + 0.5 * (p.m0 - p.m1) * (std::fabs(v.x + 1.0) - std::fabs(v.x - 1.0));
            // With m0 = -1.143 and m1 = -0.714, x = 0.5 gives g = -0.357 - 0.2145 = -0.5715, which
            // is m0 x; x = 2 gives -1.428 - 0.429 = -1.857, so the two slopes join without a jump
            // at |x| = 1.
            return {p.alpha * (v.y - v.x - g), v.x - v.y + v.z, -p.chuaBeta * v.y};
        }
    }

    template <System S>
    Vec3 rk4Step(const Vec3& v, double h) const {
        auto along = [](const Vec3& a, const Vec3& d, double t) { return Vec3{a.x + t * d.x, a.y + t * d.y, a.z + t * d.z}; };
        const Vec3 k1 = derivative<S>(v);
        const Vec3 k2 = derivative<S>(along(v, k1, 0.5 * h));
        const Vec3 k3 = derivative<S>(along(v, k2, 0.5 * h));
        const Vec3 k4 = derivative<S>(along(v, k3, h));
        // The four slopes are weighted 1, 2, 2, 1, which sum to 6.
        const double w = h / 6.0;
        return {v.x + w * (k1.x + 2.0 * k2.x + 2.0 * k3.x + k4.x), v.y + w * (k1.y + 2.0 * k2.y + 2.0 * k3.y + k4.y),
                v.z + w * (k1.z + 2.0 * k2.z + 2.0 * k3.z + k4.z)};
    }

    static double guarded(double v, double start) { return (std::isfinite(v) && std::fabs(v) <= kEscape) ? v : start; }
    static float flushed(double v) { return static_cast<float>(dsp::flushDenormal(v)); }

    template <System S>
    void run(const float* syncTo, float* const* out, int n) {
        const Settings& p = settings_;
        const bool sync = syncTo && p.bpmSync;
        const double gain = std::pow(10.0, p.outputDb / 20.0);
        // Brings both systems to a similar tanh drive: a Lorenz value of 20 and a Chua value of 3
        // both give tanh(1), about 0.76.
        const double scale = S == System::Chua ? 1.0 / 3.0 : 0.05;
        // One-pole coefficient for a time constant of 5 ms at smooth 0, 95 ms at 0.3 and 1005 ms
        // at 1; the square gives finer control at the short end.
        const double a1 = std::exp(-1.0 / (sampleRate_ * (p.smooth * p.smooth * 1000.0 + 5.0) * 0.001));
        const double a2 = std::exp(-1.0 / (sampleRate_ * 500.0 * 0.001));
        const double a3 = std::exp(-1.0 / (sampleRate_ * 10.0 * 0.001));
        const double freeStep = p.rate / sampleRate_;
        const double outScale = p.depth * gain;
        float* const x = out[0];
        float* const y = out[1];
        float* const z = out[2];
        float* const bi = out[3];
        float* const uni = out[4];
        float* const slow = out[5];
        float* const fast = out[6];
        float* const phase = out[7];
        for (int i = 0; i < n; ++i) {
            double h = freeStep;
            if (sync) {
                // A ramp going from 0.98 to 0.01 gives -0.97, corrected to 0.03 of a cycle.
                double d = syncTo[i] - prevSync_;
                if (d < -0.5) d += 1.0;  // the driving ramp wrapped
                // A small backward move holds the system still, and a jump, such as the first
                // sample after sync is turned on, advances it by at most 0.05 of a cycle.
                h = std::clamp(d, 0.0, kMaxSyncStep) * p.rate;
                prevSync_ = syncTo[i];
            }
            const Vec3 next = rk4Step<S>(state_, h);
            // Each variable is checked alone, so one that escapes returns to its start value while
            // the others keep theirs.
            state_ = {guarded(next.x, 0.1), guarded(next.y, 0.0), guarded(next.z, 0.0)};

            const double tx = std::tanh(scale * state_.x);
            const double ty = std::tanh(scale * state_.y);
            const double tz = std::tanh(scale * state_.z);
            // The half-differences add up to ty / 2 since the restart, wrapped into one turn: ty =
            // -0.4 gives a phase of 0.8.
            orbitPhase_ += (ty - prevScaledY_) * 0.5;
            while (orbitPhase_ >= 1.0) orbitPhase_ -= 1.0;
            while (orbitPhase_ < 0.0) orbitPhase_ += 1.0;
            prevScaledY_ = ty;

            if (x) x[i] = flushed(p.depth * tx * gain);
            if (y) y[i] = flushed(p.depth * ty * gain);
            if (z) z[i] = flushed(p.depth * tz * gain);
            // The smoothers run even when their outputs are unconnected, because bi and uni share
            // this one and all of them must keep their history.
            smoothBi_ = smoothBi_ * a1 + tx * (1.0 - a1);
            smoothSlow_ = smoothSlow_ * a2 + tx * (1.0 - a2);
            // The bias is added before depth and gain, so depth 0 removes it too, leaving bi at 0
            // and uni at 0.5. Only this pair is clamped; at +6 dB the other outputs can approach
            // 2.
            const double v = (p.bias + smoothBi_) * outScale;
            const double limited = std::clamp(v, -1.0, 1.0);
            if (bi) bi[i] = std::fabs(v) < dsp::kDenormalFloor ? 0.0f : static_cast<float>(limited);
            if (uni) uni[i] = static_cast<float>(limited * 0.5 + 0.5);
            if (slow) slow[i] = flushed(smoothSlow_ * outScale);
            smoothFast_ = smoothFast_ * a3 + tx * (1.0 - a3);
            if (fast) fast[i] = flushed(p.depth * smoothFast_ * gain);
            // Depth and gain scale the phase as well, so its span is 0 to depth times gain.
            if (phase) phase[i] = static_cast<float>(p.depth * orbitPhase_ * gain);
        }
    }

    const double sampleRate_;
    // parameters, raw, in the order of ParamIndex
    Param params_[14] = {{"mode", 0.0},        {"rate", 1.0},       {"depth", 1.0},      {"smooth", 0.3},
                         {"bias", 0.0},        {"lorenzSigma", 10}, {"lorenzRho", 28},   {"lorenzBeta", 8.0 / 3.0},
                         {"chuaAlpha", 9.0},   {"chuaBeta", 14.0},  {"chuaM0", -1.143},  {"chuaM1", -0.714},
                         {"output", 0.0},      {"bpmSync", 0.0}};
    Settings settings_{};
    // state
    Vec3 state_{0.1, 0.0, 0.0};
    double smoothBi_ = 0.0, smoothSlow_ = 0.0, smoothFast_ = 0.0;
    double orbitPhase_ = 0.0, prevScaledY_ = 0.0;
    int activeSystem_ = -1;
    double prevSync_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_chaosModulator(Registry& r) { registerOp<kelm::ops::ChaosModulatorOp_Rt>(r, "chaosModulator"); }
}  // namespace tshost
