#include "ops/saturation/fuzzFace.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/log2_exp2.h"

namespace kelm::ops {

namespace {

constexpr double kVt = 0.02585;        // thermal voltage
constexpr double kEarlyV = 102.0;      // Early voltage, both transistors
constexpr double kIs1 = 8.58e-8;       // Q1 saturation current
constexpr double kIs2 = 1.208e-7;      // Q2 saturation current
constexpr double kSourceR = 10000.0;   // in series with C1
constexpr double kFeedbackR = 100000.0;
constexpr double kLoad1R = 33000.0;
constexpr double kLoad2R = 8670.0;
constexpr double kPotR = 1000.0;
constexpr double kInvVt = 1.0 / kVt, kInvEarlyV = 1.0 / kEarlyV;
constexpr double kIs1PerVt = kIs1 / kVt, kIs2PerVt = kIs2 / kVt;
constexpr double kFeedbackG = 1.0 / kFeedbackR, kLoad1G = 1.0 / kLoad1R, kLoad2G = 1.0 / kLoad2R;
// Critical voltages of the junctions, Vt ln(Vt / (sqrt(2) Is)) for each
// transistor's Is (written out: a library log here could be folded by one
// compiler and called by another).
constexpr double kCritical1 = 0.3171595583314437, kCritical2 = 0.30831582666911794;

// The junction limit of circuit simulators (SPICE's pnjlim) for a junction
// voltage u past the critical voltage and more than 2 Vt from `previous`, the
// voltage its device was last evaluated at: from forward bias, u goes to where
// the junction's exponential carries the current its tangent at `previous`
// predicted for u (a fall the tangent takes below zero current lands on the
// critical voltage); from reverse bias, to Vt ln(u / Vt).
double limitedStep(double u, double previous, double critical) {
    if (previous > 0.0) {
        const double arg = 1.0 + (u - previous) * kInvVt;
        return arg > 0.0 ? previous + kVt * std::log(arg) : critical;
    }
    return kVt * std::log(u * kInvVt);
}

}  // namespace

FuzzFaceOp_Rt::FuzzFaceOp_Rt(double sampleRate)
    : smoothCoeff_(dsp::onePoleCoeff(0.032, sampleRate)),
      g1_(4.4e-6 * sampleRate),
      g2_(4e-5 * sampleRate),
      highpassCoeff_(0.005 / (1.0 / sampleRate + 0.005)) {}

void FuzzFaceOp_Rt::setParam(const char* name, double value) {
    if (!name || !std::isfinite(value)) return;
    if (std::strcmp(name, "fuzz") == 0)
        fuzzTarget_ = std::clamp(value, 0.0, 1.0);
    else if (std::strcmp(name, "volume") == 0)
        volumeTarget_ = std::clamp(value, 0.0, 1.0);
    else if (std::strcmp(name, "mix") == 0)
        mixTarget_ = std::clamp(value, 0.0, 1.0);
    else if (std::strcmp(name, "output") == 0)
        outputTarget_ = std::clamp(value, -12.0, 12.0);
}

void FuzzFaceOp_Rt::reset() { channels_ = {}; }

inline FuzzFaceOp_Rt::Pair FuzzFaceOp_Rt::clamped(Pair x, double lo, double hi) {
    return x < lo ? broadcast(lo) : (hi < x ? broadcast(hi) : x);
}

inline std::array<FuzzFaceOp_Rt::Pair, 4> FuzzFaceOp_Rt::limitedExps(const std::array<Pair, 4>& x) {
    constexpr double kLog2e = 1.4426950408889634;
    std::array<Pair, 4> e;
    for (std::size_t k = 0; k < 4; ++k) e[k] = dsp::exp2Estrin(clamped(x[k], -40.0, 40.0) * kLog2e);
    return e;
}

inline FuzzFaceOp_Rt::Pair FuzzFaceOp_Rt::limitedJunction(Pair u, Pair previous, double critical, PairMask solving,
                                                             PairMask& limited) {
    const PairMask limit = solving & (u > critical) & (sat::magnitude(u - previous) > 2.0 * kVt);
    if (!(limit[0] | limit[1])) return u;
    limited |= limit;
    for (int lane = 0; lane < 2; ++lane)
        if (limit[lane]) u[lane] = limitedStep(u[lane], previous[lane], critical);
    return u;
}

void FuzzFaceOp_Rt::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    // The two channels run as the two lanes of each vector, their state held
    // in lanes for the block.
    Chan& left = channels_[0];
    Chan& right = channels_[1];
    PairState s;
    for (std::size_t k = 0; k < 5; ++k) s.v[k] = Pair{left.v[k], right.v[k]};
    s.inputHistory = Pair{left.inputHistory, right.inputHistory};
    s.capacitorHistory = Pair{left.capacitorHistory, right.capacitorHistory};
    Pair highpass{left.highpass, right.highpass}, highpassPrevIn{left.highpassPrevIn, right.highpassPrevIn};
    for (int i = 0; i < n; ++i) {
        mix_ += (mixTarget_ - mix_) * smoothCoeff_;
        output_ += (outputTarget_ - output_) * smoothCoeff_;
        fuzz_ += (fuzzTarget_ - fuzz_) * smoothCoeff_;
        volume_ += (volumeTarget_ - volume_) * smoothCoeff_;
        // The gain and the mix curve are recomputed only while their values glide.
        if (output_ != gainFor_.value) gainFor_ = {output_, dsp::dbToGain(output_)};
        if (mix_ != mixFor_) {
            mixFor_ = mix_;
            mixGains_ = dsp::equalPowerMix(mix_);
        }
        const double wet = volume_ * 0.125 * gainFor_.gain;
        const dsp::MixGains mix = mixGains_;
        const Pair x{dsp::inputAt(inL, i), dsp::inputAt(inR, i)};
        const Pair v3 = solveSamples(s, 0.3 * x, fuzz_);
        highpass = (highpass + v3 - highpassPrevIn) * highpassCoeff_;
        highpassPrevIn = v3;
        const Pair y = x * mix.dry + highpass * wet * mix.wet;
        const Pair bounded = clamped(y, -2.0, 2.0);
        if (outL) outL[i] = static_cast<float>(dsp::flushDenormal(bounded[0]));
        if (outR) outR[i] = static_cast<float>(dsp::flushDenormal(bounded[1]));
    }
    for (std::size_t c = 0; c < 2; ++c) {
        Chan& ch = channels_[c];
        for (std::size_t k = 0; k < 5; ++k) ch.v[k] = s.v[k][c];
        ch.inputHistory = dsp::flushDenormal(s.inputHistory[c]);
        ch.capacitorHistory = dsp::flushDenormal(s.capacitorHistory[c]);
        ch.highpass = dsp::flushDenormal(highpass[c]);
        ch.highpassPrevIn = dsp::flushDenormal(highpassPrevIn[c]);
        bool finite = std::isfinite(ch.inputHistory) && std::isfinite(ch.capacitorHistory) &&
                      std::isfinite(ch.highpass) && std::isfinite(ch.highpassPrevIn);
        for (double v : ch.v) finite = finite && std::isfinite(v);
        if (!finite) ch = Chan{};
    }
}

// Kirchhoff's current law at the five nodes (currents leaving each node),
// solved by Newton's method from the previous sample's voltages, each step in
// the network's fixed sparsity (sat::solveFuzzNetwork). Each junction is
// evaluated at its voltage limited against the one it was last evaluated at
// (limitedJunction), its current carried on along its tangent to the present
// voltage, so the step stays Newton's wherever no limit acts. A solve ends when
// its step is below 1 uV with no junction limited (the stop test), or when the
// voltage limits hold it and it no longer moves. Both channels iterate
// together, each lane stopping by its own test: a lane that has ended, hit the
// iteration limit or failed its step keeps its voltages while the other goes
// on, so each channel's result is that of its own solve.
FuzzFaceOp_Rt::Pair FuzzFaceOp_Rt::solveSamples(PairState& s, Pair vin, double fuzz) {
    const double p = std::clamp(fuzz, 0.005, 0.995);
    const double gUpper = 1.0 / ((1.0 - p) * kPotR), gLower = 1.0 / (p * kPotR);
    const double inputDen = 1.0 + kSourceR * g1_;
    const double gInput = g1_ / inputDen;
    // i1 = gInput V1 + i1Rest: the source and the history are fixed for the solve.
    const Pair i1Rest = (s.inputHistory - g1_ * vin) / inputDen;
    auto& v = s.v;
    // Forward and reverse junctions of Q1 (emitter at ground, base V1,
    // collector V2) and of Q2 (emitter V4, base V2, collector V3), as
    // last evaluated.
    std::array<Pair, 4> evaluated{-v[0], v[1] - v[0], v[3] - v[1], v[2] - v[1]};
    PairMask solving{-1, -1}, converged{0, 0}, iterations{0, 0};
    while (solving[0] | solving[1]) {
        iterations -= solving;  // all bits set (-1) where true
        const Pair v1 = v[0], v2 = v[1], v3 = v[2], v4 = v[3], v5 = v[4];
        const std::array<Pair, 4> junction{-v1, v2 - v1, v4 - v2, v3 - v2};
        PairMask limited{0, 0};
        for (std::size_t k = 0; k < 4; ++k)
            evaluated[k] = limitedJunction(junction[k], evaluated[k], k < 2 ? kCritical1 : kCritical2, solving, limited);
        const auto [eF1, eR1, eF2, eR2] =
            limitedExps({evaluated[0] * kInvVt, evaluated[1] * kInvVt, evaluated[2] * kInvVt, evaluated[3] * kInvVt});
        const Pair iF1 = kIs1 * (eF1 - 1.0), iR1 = kIs1 * (eR1 - 1.0);
        const Pair gF1 = kIs1PerVt * eF1, gR1 = kIs1PerVt * eR1;  // |d i / d V|
        const Pair iF2 = kIs2 * (eF2 - 1.0), iR2 = kIs2 * (eR2 - 1.0);
        const Pair gF2 = kIs2PerVt * eF2, gR2 = kIs2PerVt * eR2;
        // The junction currents at the present voltages, along the tangents
        // (the same currents where no limit acted).
        const Pair cF1 = iF1 + gF1 * (junction[0] - evaluated[0]), cR1 = iR1 + gR1 * (junction[1] - evaluated[1]);
        const Pair cF2 = iF2 + gF2 * (junction[2] - evaluated[2]), cR2 = iR2 + gR2 * (junction[3] - evaluated[3]);
        const Pair early1Raw = 1.0 - v2 * kInvEarlyV;
        const Pair early1 = 0.1 < early1Raw ? early1Raw : broadcast(0.1);
        const Pair dEarly1dV2 = early1Raw > 0.1 ? broadcast(-kInvEarlyV) : broadcast(0.0);
        const Pair early2Raw = 1.0 + (v4 - v3) * kInvEarlyV;
        const Pair early2 = 0.1 < early2Raw ? early2Raw : broadcast(0.1);
        const Pair dEarly2 = early2Raw > 0.1 ? broadcast(kInvEarlyV) : broadcast(0.0);
        // Capacitor branches.
        const Pair i1 = gInput * v1 + i1Rest;
        const Pair i2 = g2_ * v5 - s.capacitorHistory;

        // Residuals f (currents leaving each node) and the Jacobian.
        constexpr double kBase1 = 1.0 / 86.0, kBase2 = 1.0 / 121.0, kReverseBase = 1.0 / 21.0;
        constexpr double kAlpha1 = 85.0 / 86.0, kAlpha2 = 120.0 / 121.0, kReverseAlpha = 20.0 / 21.0;
        std::array<Pair, 5> step{
            -((v1 - v4) * kFeedbackG + i1 - cF1 * kBase1 - cR1 * kReverseBase),
            -((v2 + 9.0) * kLoad1G - kAlpha1 * cF1 * early1 + cR1 - cF2 * kBase2 - cR2 * kReverseBase),
            -((v3 + 9.0) * kLoad2G - kAlpha2 * cF2 * early2 + cR2),
            -((v4 - v1) * kFeedbackG + (v4 - v5) * gUpper + cF2 * early2 - kReverseAlpha * cR2),
            -(i2 + (v5 - v4) * gUpper + v5 * gLower),
        };
        const Pair zero{};
        std::array<std::array<Pair, 5>, 5> j{};
        j[0] = {kFeedbackG + gInput + gF1 * kBase1 + gR1 * kReverseBase, -gR1 * kReverseBase, zero,
                broadcast(-kFeedbackG), zero};
        j[1] = {kAlpha1 * gF1 * early1 - gR1,
                kLoad1G - kAlpha1 * iF1 * dEarly1dV2 + gR1 + gF2 * kBase2 + gR2 * kReverseBase, -gR2 * kReverseBase,
                -gF2 * kBase2, zero};
        j[2] = {zero, kAlpha2 * gF2 * early2 - gR2, kLoad2G + kAlpha2 * iF2 * dEarly2 + gR2,
                -kAlpha2 * (gF2 * early2 + iF2 * dEarly2), zero};
        j[3] = {broadcast(-kFeedbackG), -gF2 * early2 + kReverseAlpha * gR2, -iF2 * dEarly2 - kReverseAlpha * gR2,
                kFeedbackG + gUpper + gF2 * early2 + iF2 * dEarly2, broadcast(-gUpper)};
        j[4] = {zero, zero, zero, broadcast(-gUpper), broadcast(g2_ + gUpper + gLower)};
        PairMask moving = solving & sat::solveFuzzNetwork(j, step);
        // std::max(largest, |d|) lane by lane: a NaN component is passed over.
        Pair largest{};
        for (const Pair& d : step) {
            const Pair m = sat::magnitude(d);
            largest = largest < m ? m : largest;
        }
        moving &= largest <= std::numeric_limits<double>::max();
        PairMask held{0, 0};
        Pair moved{};
        for (std::size_t k = 0; k < 5; ++k) {
            const Pair next = v[k] + step[k], bounded = clamped(next, -9.3, 0.5);
            held |= bounded != next;
            const Pair m = sat::magnitude(bounded - v[k]);
            moved = moved < m ? m : moved;
            v[k] = moving ? bounded : v[k];
        }
        const PairMask settled = moving & ~limited & (largest < 1e-6);  // the stop test
        const PairMask stuck = moving & ~limited & held & (moved < 1e-6);
        converged |= settled;
        solving = moving & ~settled & ~stuck & (iterations < kMaxIterations);
    }
    iterationStats_.add(static_cast<int>(iterations[0]));
    iterationStats_.add(static_cast<int>(iterations[1]));
    convergedSolves_ += static_cast<uint64_t>(-converged[0] - converged[1]);
    s.inputHistory = ((kSourceR * g1_ - 1.0) * s.inputHistory + 2.0 * g1_ * (vin - v[0])) / inputDen;
    s.capacitorHistory = 2.0 * g2_ * v[4] - s.capacitorHistory;
    return v[2];
}

}  // namespace kelm::ops

namespace tshost {
void ts_register_fuzzFace(Registry& r) { registerOp<kelm::ops::FuzzFaceOp_Rt>(r, "fuzzFace"); }
}  // namespace tshost
