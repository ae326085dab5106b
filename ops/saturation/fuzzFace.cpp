#include "ops/saturation/fuzzFace.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"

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

double limitedExp(double a) { return std::exp(std::clamp(a, -40.0, 40.0)); }

}  // namespace

FuzzFaceOp_Rt::FuzzFaceOp_Rt(double sampleRate)
    : fs_(sampleRate),
      smoothCoeff_(dsp::onePoleCoeff(0.032, sampleRate)),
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

void FuzzFaceOp_Rt::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const float* in[2] = {inL, inR};
    float* out[2] = {outL, outR};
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
        for (int c = 0; c < 2; ++c) {
            Chan& ch = channels_[static_cast<std::size_t>(c)];
            double x = dsp::inputAt(in[c], i);
            double v3 = solveSample(ch, 0.3 * x, fuzz_);
            ch.highpass = (ch.highpass + v3 - ch.highpassPrevIn) * highpassCoeff_;
            ch.highpassPrevIn = v3;
            double y = std::clamp(x * mix.dry + ch.highpass * wet * mix.wet, -2.0, 2.0);
            if (out[c]) out[c][i] = static_cast<float>(dsp::flushDenormal(y));
        }
    }
    for (Chan& ch : channels_) {
        ch.inputHistory = dsp::flushDenormal(ch.inputHistory);
        ch.capacitorHistory = dsp::flushDenormal(ch.capacitorHistory);
        ch.highpass = dsp::flushDenormal(ch.highpass);
        ch.highpassPrevIn = dsp::flushDenormal(ch.highpassPrevIn);
        bool finite = std::isfinite(ch.inputHistory) && std::isfinite(ch.capacitorHistory) &&
                      std::isfinite(ch.highpass) && std::isfinite(ch.highpassPrevIn);
        for (double v : ch.v) finite = finite && std::isfinite(v);
        if (!finite) ch = Chan{};
    }
}

// Kirchhoff's current law at the five nodes (currents leaving each node),
// solved by damped Newton from the previous sample's voltages; each step in
// the network's fixed sparsity (sat::solveFuzzNetwork).
double FuzzFaceOp_Rt::solveSample(Chan& ch, double vin, double fuzz) {
    const double p = std::clamp(fuzz, 0.005, 0.995);
    const double gUpper = 1.0 / ((1.0 - p) * kPotR), gLower = 1.0 / (p * kPotR);
    const double inputDen = 1.0 + kSourceR * g1_;
    const double gInput = g1_ / inputDen;
    // i1 = gInput V1 + i1Rest: the source and the history are fixed for the solve.
    const double i1Rest = (ch.inputHistory - g1_ * vin) / inputDen;
    auto& v = ch.v;
    int iterations = 0;
    bool converged = false;
    while (iterations < kMaxIterations && !converged) {
        ++iterations;
        const double v1 = v[0], v2 = v[1], v3 = v[2], v4 = v[3], v5 = v[4];
        // Q1: emitter at ground, base V1, collector V2.
        const double eF1 = limitedExp(-v1 * kInvVt), eR1 = limitedExp((v2 - v1) * kInvVt);
        const double iF1 = kIs1 * (eF1 - 1.0), iR1 = kIs1 * (eR1 - 1.0);
        const double gF1 = kIs1PerVt * eF1, gR1 = kIs1PerVt * eR1;  // |d i / d V|
        const double early1Raw = 1.0 - v2 * kInvEarlyV;
        const double early1 = std::max(0.1, early1Raw), dEarly1dV2 = early1Raw > 0.1 ? -kInvEarlyV : 0.0;
        // Q2: emitter V4, base V2, collector V3.
        const double eF2 = limitedExp((v4 - v2) * kInvVt), eR2 = limitedExp((v3 - v2) * kInvVt);
        const double iF2 = kIs2 * (eF2 - 1.0), iR2 = kIs2 * (eR2 - 1.0);
        const double gF2 = kIs2PerVt * eF2, gR2 = kIs2PerVt * eR2;
        const double early2Raw = 1.0 + (v4 - v3) * kInvEarlyV;
        const double early2 = std::max(0.1, early2Raw), dEarly2 = early2Raw > 0.1 ? kInvEarlyV : 0.0;
        // Capacitor branches.
        const double i1 = gInput * v1 + i1Rest;
        const double i2 = g2_ * v5 - ch.capacitorHistory;

        // Residuals f (currents leaving each node) and the Jacobian.
        constexpr double kBase1 = 1.0 / 86.0, kBase2 = 1.0 / 121.0, kReverseBase = 1.0 / 21.0;
        constexpr double kAlpha1 = 85.0 / 86.0, kAlpha2 = 120.0 / 121.0, kReverseAlpha = 20.0 / 21.0;
        std::array<double, 5> step{
            -((v1 - v4) * kFeedbackG + i1 - iF1 * kBase1 - iR1 * kReverseBase),
            -((v2 + 9.0) * kLoad1G - kAlpha1 * iF1 * early1 + iR1 - iF2 * kBase2 - iR2 * kReverseBase),
            -((v3 + 9.0) * kLoad2G - kAlpha2 * iF2 * early2 + iR2),
            -((v4 - v1) * kFeedbackG + (v4 - v5) * gUpper + iF2 * early2 - kReverseAlpha * iR2),
            -(i2 + (v5 - v4) * gUpper + v5 * gLower),
        };
        std::array<std::array<double, 5>, 5> j{};
        j[0] = {kFeedbackG + gInput + gF1 * kBase1 + gR1 * kReverseBase, -gR1 * kReverseBase, 0.0, -kFeedbackG, 0.0};
        j[1] = {kAlpha1 * gF1 * early1 - gR1,
                kLoad1G - kAlpha1 * iF1 * dEarly1dV2 + gR1 + gF2 * kBase2 + gR2 * kReverseBase, -gR2 * kReverseBase,
                -gF2 * kBase2, 0.0};
        j[2] = {0.0, kAlpha2 * gF2 * early2 - gR2, kLoad2G + kAlpha2 * iF2 * dEarly2 + gR2,
                -kAlpha2 * (gF2 * early2 + iF2 * dEarly2), 0.0};
        j[3] = {-kFeedbackG, -gF2 * early2 + kReverseAlpha * gR2, -iF2 * dEarly2 - kReverseAlpha * gR2,
                kFeedbackG + gUpper + gF2 * early2 + iF2 * dEarly2, -gUpper};
        j[4] = {0.0, 0.0, 0.0, -gUpper, g2_ + gUpper + gLower};
        if (!sat::solveFuzzNetwork(j, step)) break;
        double largest = 0.0;
        for (double d : step) largest = std::max(largest, std::fabs(d));
        if (!std::isfinite(largest)) break;
        const double scale = largest > 0.2 ? 0.2 / largest : 1.0;
        for (std::size_t k = 0; k < 5; ++k) v[k] = std::clamp(v[k] + scale * step[k], -9.3, 0.5);
        converged = scale * largest < 1e-6;
    }
    iterationStats_.add(iterations);
    if (converged) ++convergedSolves_;
    ch.inputHistory = ((kSourceR * g1_ - 1.0) * ch.inputHistory + 2.0 * g1_ * (vin - v[0])) / inputDen;
    ch.capacitorHistory = 2.0 * g2_ * v[4] - ch.capacitorHistory;
    return v[2];
}

}  // namespace kelm::ops

namespace tshost {
void ts_register_fuzzFace(Registry& r) { registerOp<kelm::ops::FuzzFaceOp_Rt>(r, "fuzzFace"); }
}  // namespace tshost
