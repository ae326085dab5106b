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
        const double wet = volume_ * 0.125 * dsp::dbToGain(output_);
        const auto mix = dsp::equalPowerMix(mix_);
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
// solved by damped Newton from the previous sample's voltages.
double FuzzFaceOp_Rt::solveSample(Chan& ch, double vin, double fuzz) {
    const double p = std::clamp(fuzz, 0.005, 0.995);
    const double gUpper = 1.0 / ((1.0 - p) * kPotR), gLower = 1.0 / (p * kPotR);
    const double inputDen = 1.0 + kSourceR * g1_;
    const double gInput = g1_ / inputDen;
    auto& v = ch.v;
    int iterations = 0;
    bool converged = false;
    while (iterations < kMaxIterations && !converged) {
        ++iterations;
        const double v1 = v[0], v2 = v[1], v3 = v[2], v4 = v[3], v5 = v[4];
        // Q1: emitter at ground, base V1, collector V2.
        const double eF1 = limitedExp(-v1 / kVt), eR1 = limitedExp((v2 - v1) / kVt);
        const double iF1 = kIs1 * (eF1 - 1.0), iR1 = kIs1 * (eR1 - 1.0);
        const double gF1 = kIs1 * eF1 / kVt, gR1 = kIs1 * eR1 / kVt;  // |d i / d V|
        const double early1Raw = 1.0 - v2 / kEarlyV;
        const double early1 = std::max(0.1, early1Raw), dEarly1dV2 = early1Raw > 0.1 ? -1.0 / kEarlyV : 0.0;
        // Q2: emitter V4, base V2, collector V3.
        const double eF2 = limitedExp((v4 - v2) / kVt), eR2 = limitedExp((v3 - v2) / kVt);
        const double iF2 = kIs2 * (eF2 - 1.0), iR2 = kIs2 * (eR2 - 1.0);
        const double gF2 = kIs2 * eF2 / kVt, gR2 = kIs2 * eR2 / kVt;
        const double early2Raw = 1.0 + (v4 - v3) / kEarlyV;
        const double early2 = std::max(0.1, early2Raw), dEarly2 = early2Raw > 0.1 ? 1.0 / kEarlyV : 0.0;
        // Capacitor branches.
        const double i1 = (g1_ * (v1 - vin) + ch.inputHistory) / inputDen;
        const double i2 = g2_ * v5 - ch.capacitorHistory;

        std::array<double, 5> f{
            (v1 - v4) / kFeedbackR + i1 - iF1 / 86.0 - iR1 / 21.0,
            (v2 + 9.0) / kLoad1R - (85.0 / 86.0) * iF1 * early1 + iR1 - iF2 / 121.0 - iR2 / 21.0,
            (v3 + 9.0) / kLoad2R - (120.0 / 121.0) * iF2 * early2 + iR2,
            (v4 - v1) / kFeedbackR + (v4 - v5) * gUpper + iF2 * early2 - (20.0 / 21.0) * iR2,
            i2 + (v5 - v4) * gUpper + v5 * gLower,
        };
        std::array<std::array<double, 5>, 5> j{};
        j[0] = {1.0 / kFeedbackR + gInput + gF1 / 86.0 + gR1 / 21.0, -gR1 / 21.0, 0.0, -1.0 / kFeedbackR, 0.0};
        j[1] = {(85.0 / 86.0) * gF1 * early1 - gR1,
                1.0 / kLoad1R - (85.0 / 86.0) * iF1 * dEarly1dV2 + gR1 + gF2 / 121.0 + gR2 / 21.0, -gR2 / 21.0,
                -gF2 / 121.0, 0.0};
        j[2] = {0.0, (120.0 / 121.0) * gF2 * early2 - gR2, 1.0 / kLoad2R + (120.0 / 121.0) * iF2 * dEarly2 + gR2,
                -(120.0 / 121.0) * (gF2 * early2 + iF2 * dEarly2), 0.0};
        j[3] = {-1.0 / kFeedbackR, -gF2 * early2 + (20.0 / 21.0) * gR2, -iF2 * dEarly2 - (20.0 / 21.0) * gR2,
                1.0 / kFeedbackR + gUpper + gF2 * early2 + iF2 * dEarly2, -gUpper};
        j[4] = {0.0, 0.0, 0.0, -gUpper, g2_ + gUpper + gLower};
        for (double& r : f) r = -r;
        if (!sat::solveLinear(j, f)) break;
        double largest = 0.0;
        for (double d : f) largest = std::max(largest, std::fabs(d));
        if (!std::isfinite(largest)) break;
        const double scale = largest > 0.2 ? 0.2 / largest : 1.0;
        for (std::size_t k = 0; k < 5; ++k) v[k] = std::clamp(v[k] + scale * f[k], -9.3, 0.5);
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
