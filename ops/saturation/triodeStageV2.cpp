/*
 * Plays a tube stage by table lookup and swaps tables when the tube or cathode resistor changes.
 * setParam passes such a change to requestCurve, which fills a table at once before the first
 * process call and later just records a pending build. process then alternates between advancing
 * that build and rendering, and hands the finished table to startFadeTo. The three tables rotate
 * between the roles of current, previous and spare, and their indices must stay distinct so that a
 * build never writes into a curve being played.
 */
#include "ops/saturation/triodeStageV2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ops/common/helpers.h"
#include "ops/common/shared_results.h"
#include "runtime/audio_thread.h"

namespace kelm::ops {

namespace {

constexpr double kLoad = 100000.0;

// Koren constants per tube type; every stage has a 100 kohm plate load, a
// -1.5 V fixed bias, unity input gain and inverts. The output scale brings
// each tube's swing near unity.
constexpr std::array<TriodeStageV2Op_Rt::TubeEntry, TriodeStageV2Op_Rt::kTubeCount> TUBES{{
    {"12AX7", {100, 1.4, 1060, 600, 300}, 250, kLoad, -1.5, 1, 0.005128, -1},
    {"12AT7", {60, 1.35, 460, 300, 300}, 250, kLoad, -1.5, 1, 0.006954, -1},
    {"12AU7", {17, 1.4, 1100, 300, 300}, 250, kLoad, -1.5, 1, 0.020767, -1},
    {"12AY7", {47.59, 1.135, 565.6, 244.2, 3024}, 250, kLoad, -1.5, 1, 0.009645, -1},
    {"5751", {25.96, 1.79, 557.56, 137.33, 391.918}, 250, kLoad, -1.5, 1, 0.015142, -1},
    {"EF86", {40.8, 1.327, 675.8, 350.7, 1886.8}, 250, kLoad, -1.5, 1, 0.009668, -1},
    {"6SL7", {76.12, 1.169, 587.3, 527.8, 5197}, 250, kLoad, -1.5, 1, 0.006347, -1},
    {"6SN7", {25.48, 1.313, 602.5, 102.2, 350}, 300, kLoad, -1.5, 1, 0.01616, -1},
    {"12BH7", {22.89, 1.333, 530.3, 79.1, 899}, 300, kLoad, -1.5, 1, 0.019636, -1},
    {"EL34", {11, 1.5, 2200, 300, 300}, 350, kLoad, -1.5, 1, 0.03229, -1},
    {"6L6", {8, 1.5, 1500, 300, 300}, 350, kLoad, -1.5, 1, 0.043626, -1},
    {"6V6", {10.56, 1.306, 609.8, 47.9, 2171.5}, 315, kLoad, -1.5, 1, 0.059815, -1},
    {"EL84", {23.36, 1.138, 117.4, 152.4, 4015.8}, 250, kLoad, -1.5, 1, 0.021008, -1},
    {"KT66", {8.9, 1.4, 590.32, 60, 802.7}, 400, kLoad, -1.5, 1, 0.043869, -1},
    {"6550", {7.9, 1.35, 890, 60, 24}, 400, kLoad, -1.5, 1, 0.044379, -1},
    {"KT88", {8.8, 1.35, 730, 32, 16}, 400, kLoad, -1.5, 1, 0.043037, -1},
    {"7027A", {10.73, 1.313, 619.3, 90.42, 32.9}, 400, kLoad, -1.5, 1, 0.032748, -1},
    {"7591", {16.72, 1.322, 972.6, 97.9, 25}, 350, kLoad, -1.5, 1, 0.021636, -1},
}};

// Newton stops once a step moves the plate voltage by less than 1e-7 V; that
// step lands in the quadratic regime, so the entry sits far closer to the root
// than the 1e-6 V the bisection reference resolves.
constexpr double kVoltTolerance = 1e-7;
constexpr int kMaxIterations = 60;

// Plate voltage on the load line for grid voltage vg, from a guess.
double solvePlateVoltage(const TriodeStageV2Op_Rt::TubeEntry& t, double rk, double vg, double guessV) {
    const double vb = t.supplyV, rl = t.loadOhms;
    if (rk <= 0.0) {
        // Vp - Vb + RL Ip(Vp, Vg) rises with Vp from -Vb at 0 to RL Ip >= 0 at Vb.
        auto f = [&](double vp) {
            sat::KorenSlope k = sat::korenPlateCurrentSlope(t.koren, vp, vg);
            return sat::ValueSlope{vp - vb + rl * k.ip, 1.0 + rl * k.dIpdVp};
        };
        return sat::solveBracketed(f, 0.0, vb, guessV, kVoltTolerance, kMaxIterations).x;
    }
    // With a cathode resistor solve for the current: I - Ip(Vb - I RL, Vg - I rk)
    // rises with I from <= 0 at 0 to >= 0 at Vb / RL.
    auto f = [&](double current) {
        sat::KorenSlope k = sat::korenPlateCurrentSlope(t.koren, vb - current * rl, vg - current * rk);
        // One more ampere lowers the plate by rl volts and the grid by rk volts; both reduce Ip,
        // so both terms add to the slope.
        return sat::ValueSlope{current - k.ip, 1.0 + rl * k.dIpdVp + rk * k.dIpdVg};
    };
    // The voltage guess becomes a current: 125 V on a 250 V supply with 100 kohm is 1.25 mA.
    const double guessI = (vb - guessV) / rl;
    // Dividing the tolerance by rl keeps the same accuracy in volts: 1e-7 V over 100 kohm is 1e-12
    // A.
    return vb - rl * sat::solveBracketed(f, 0.0, vb / rl, guessI, kVoltTolerance / rl, kMaxIterations).x;
}

}  // namespace

// Out-of-range indices land on the first or last entry, so the reference is valid for any int.
const TriodeStageV2Op_Rt::TubeEntry& TriodeStageV2Op_Rt::tubeAt(int index) {
    return TUBES[static_cast<std::size_t>(std::clamp(index, 0, kTubeCount - 1))];
}

double TriodeStageV2Op_Rt::bisectPlateVoltage(const TubeEntry& t, double rk, double vg) {
    const double vb = t.supplyV, rl = t.loadOhms;
    if (rk > 0.0) {
        double lo = 0.0, hi = vb / rl;
        for (int i = 0; i < 50; ++i) {
            double mid = 0.5 * (lo + hi);
            // Here the tube would pass more than mid, so the root lies above it.
            if (sat::korenPlateCurrent(t.koren, vb - mid * rl, vg - mid * rk) > mid)
                lo = mid;
            else
                hi = mid;
        }
        return vb - rl * 0.5 * (lo + hi);
    }
    double lo = 0.0, hi = vb;
    // 30 halvings shrink a 250 V bracket to about 2.3e-7 V.
    for (int i = 0; i < 30; ++i) {
        double mid = 0.5 * (lo + hi);
        if ((vb - mid) - 100000.0 * sat::korenPlateCurrent(t.koren, mid, vg) > 0.0)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

// Slices of one curve must be built in order from entry 0 into the same table, because the first
// guess of a slice reads entries the slice before it wrote. The table's range must be set
// beforehand, since pointAt supplies the grid voltage.
void TriodeStageV2Op_Rt::buildSlice(Table& table, const TubeEntry& tube, double rk, std::size_t begin,
                                    std::size_t end) {
    // The curve is smooth on this grid: each solve starts from the straight
    // line through the two entries before it, usually within 1e-4 V.
    for (std::size_t i = begin; i < end && i < kTableSize; ++i) {
        // Entries of 200.0 and 199.5 V predict 199.0 V. Entry 1 starts from entry 0, and entry 0
        // from half the supply.
        double guess = i >= 2 ? 2.0 * table[i - 1] - table[i - 2] : i == 1 ? table[0] : 0.5 * tube.supplyV;
        table[i] = solvePlateVoltage(tube, rk, table.pointAt(i), guess);
    }
}

// Returns 0 for a corner of 0, which render takes as filter off. For 20 Hz at 48 kHz, rc is about
// 0.00796 s and the coefficient about 0.9974.
double TriodeStageV2Op_Rt::highpassCoeff(double cornerHz, double sampleRate) {
    if (!(cornerHz > 0.0)) return 0.0;
    double rc = 1.0 / (dsp::kTwoPi * cornerHz);
    return rc / (rc + 1.0 / sampleRate);
}

// The fade lasts 1440 samples at 48 kHz; the minimum of 1 keeps render from dividing by zero.
TriodeStageV2Op_Rt::TriodeStageV2Op_Rt(double sampleRate)
    : sampleRate_(sampleRate),
      fadeLength_(std::max(1, static_cast<int>(dsp::floorToInt(sampleRate * kFadeMs / 1000.0, 0, 1 << 30, 1)))),
      chargeFactor_(1.0 / (sampleRate * sat::kTriodeCouplingFarads)),
      leakDecay_(1.0 / (1.0 + 1.0 / (sampleRate * sat::kTriodeGridLeakOhms * sat::kTriodeCouplingFarads))) {
    for (auto& t : tables_) t.setRange(kGridLoV, kGridHiV);
    tables_[0] = keptCurve(0, 0.0);
    // Reads the rest voltage from tables_[0], so the curve must be in place first.
    settleOperatingPoint(current_);
    // With current on table 0 and the spare on 2, this makes the three roles start on different
    // tables.
    previous_.table = 1;
}

const TriodeStageV2Op_Rt::Table& TriodeStageV2Op_Rt::keptCurve(int tube, double rkOhms) {
    static dsp::SharedResults<std::pair<int, double>, Table> curves;
    std::shared_ptr<const Table> curve = curves.obtain({tube, rkOhms}, [&](Table& table) {
        table.setRange(kGridLoV, kGridHiV);
        buildSlice(table, tubeAt(tube), rkOhms, 0, kTableSize);
    });
    // Compares pointers, so a curve asked for twice is stored once. The stored pointer also keeps
    // the returned reference valid for the life of the instance.
    if (std::find(keptCurves_.begin(), keptCurves_.end(), curve) == keptCurves_.end()) keptCurves_.push_back(curve);
    return *curve;
}

// Derives the rest point from the stage's own table, which must be filled by then. With a cathode
// resistor the bias is 0, because the curve already contains the drop across it. For example, a
// 250 V supply resting at 180 V through 100 kohm passes 0.7 mA, and 1500 ohms turn that into a
// cathodeV of 1.05 V.
void TriodeStageV2Op_Rt::settleOperatingPoint(Stage& stage) const {
    const TubeEntry& t = tubeAt(stage.tube);
    stage.biasV = stage.rkOhms > 0.0 ? 0.0 : t.gridBiasV;
    stage.quiescentV = tables_[stage.table].read(stage.biasV);
    stage.cathodeV = stage.rkOhms > 0.0 ? std::max(0.0, stage.rkOhms * (t.supplyV - stage.quiescentV) / t.loadOhms) : 0.0;
}

void TriodeStageV2Op_Rt::setParam(const char* name, double value) {
    if (!name || !std::isfinite(value)) return;
    if (std::strcmp(name, "drive") == 0) {
        drive_ = std::clamp(value, 0.0, 50.0);
    } else if (std::strcmp(name, "trim") == 0) {
        trim_ = std::clamp(value, 0.0, 4.0);
    } else if (std::strcmp(name, "tube") == 0) {
        // While a build is pending, the other half of the pair comes from that build and not from
        // the curve playing. Setting "tube" and then "rk" during one build therefore ends with
        // both new values.
        requestCurve(static_cast<int>(dsp::roundToInt(value, 0, kTubeCount - 1, 0)),
                     buildPending_ ? buildRk_ : current_.rkOhms);
    } else if (name[0] == 'r' && name[1] == 'k' && name[2] == '\0') {
        // Rounds to steps of 100 ohms, so 1549 becomes 1500 and small moves within a step ask for
        // no new curve. Values below 50 become 0, which means no cathode resistor.
        double rk = std::round(std::clamp(value, 0.0, kMaxRkOhms) / 100.0) * 100.0;
        requestCurve(buildPending_ ? buildTube_ : current_.tube, rk);
    } else if (std::strcmp(name, "cIn") == 0) {
        // The value is a corner frequency in Hz, and 0 switches the filter off.
        inCoeff_ = highpassCoeff(std::clamp(value, 0.0, 2000.0), sampleRate_);
    } else if (std::strcmp(name, "cOut") == 0) {
        outCoeff_ = highpassCoeff(std::clamp(value, 0.0, 2000.0), sampleRate_);
    } else if (std::strcmp(name, "grid") == 0) {
        grid_ = std::clamp(value, 0.0, 1.0);
    }
}

void TriodeStageV2Op_Rt::requestCurve(int tube, double rk) {
    const bool isCurrent = tube == current_.tube && rk == current_.rkOhms;
    if (!audioStarted_) {
        // Before the first block: the whole curve at once, as a document load
        // expects; off the audio thread it comes from (or goes into) the
        // curves every instance shares.
        if (isCurrent) return;
        Table& spare = tables_[static_cast<std::size_t>(spareTable_)];
        if (tshost::AudioThreadScope::active())
            buildSlice(spare, tubeAt(tube), rk, 0, kTableSize);
        else
            spare = keptCurve(tube, rk);
        // The fade is armed even before audio starts; unless reset() clears it, the first block
        // blends in from the earlier curve.
        startFadeTo(spareTable_, tube, rk);
        return;
    }
    if (isCurrent) {
        buildPending_ = false;  // back to the curve that plays: drop the build
        return;
    }
    // Repeating the pending request must not restart it: a whole build takes 1024 samples, so a
    // parameter resent every 64 would keep it from finishing.
    if (buildPending_ && tube == buildTube_ && rk == buildRk_) return;
    buildPending_ = true;
    buildTube_ = tube;
    buildRk_ = rk;
    buildPos_ = 0;
}

// Rotates the table roles: from current 0, previous 1, spare 2, a fade to 2 leaves current 2,
// previous 0, spare 1. The old previous index has to be saved before previous_ is overwritten. The
// target table must be complete, because settleOperatingPoint reads it.
void TriodeStageV2Op_Rt::startFadeTo(int table, int tube, double rk) {
    spareTable_ = previous_.table;
    previous_ = current_;
    current_.table = table;
    current_.tube = tube;
    current_.rkOhms = rk;
    settleOperatingPoint(current_);
    fading_ = true;
    fadeCounter_ = fadeLength_;
}

// Ends a running fade on the current curve and clears the signal state. Curves, parameters, a
// pending build and audioStarted_ stay, so later changes are still built in slices.
void TriodeStageV2Op_Rt::reset() {
    fading_ = false;
    fadeCounter_ = 0;
    gridShift_ = 0.0;
    inX1_ = inY1_ = outX1_ = outY1_ = 0.0;
}

void TriodeStageV2Op_Rt::advanceBuild(int samples) {
    std::size_t end = std::min(kTableSize, buildPos_ + static_cast<std::size_t>(samples) * kEntriesPerSample);
    buildSlice(tables_[static_cast<std::size_t>(spareTable_)], tubeAt(buildTube_), buildRk_, buildPos_, end);
    buildPos_ = end;
}

void TriodeStageV2Op_Rt::process(const float* in, float* out, int n) {
    if (!out || n <= 0) return;
    // From here on requestCurve records changes instead of building them inside the call.
    audioStarted_ = true;
    int i = 0;
    while (i < n) {
        int segment = n - i;
        if (buildPending_) {
            // Rounds up to whole samples: 4096 entries left need 1024 samples, 10 need 3. A
            // pending build has at least one entry left, so the segment is never empty.
            auto left = static_cast<int>((kTableSize - buildPos_ + kEntriesPerSample - 1) / kEntriesPerSample);
            // Ending the segment where the build completes starts the fade on that sample,
            // whatever the block size.
            segment = std::min(segment, left);
            advanceBuild(segment);
        }
        render(in, out, i, i + segment);
        if (buildPending_ && buildPos_ >= kTableSize) {
            buildPending_ = false;
            startFadeTo(spareTable_, buildTube_, buildRk_);
        }
        i += segment;
    }
    if (fadeCounter_ == 0) fading_ = false;
    // The filters and the grid shift feed back into themselves, so one NaN would persist. If any
    // of the five is non-finite, all are cleared together.
    const bool finite = std::isfinite(inX1_) && std::isfinite(inY1_) && std::isfinite(outX1_) &&
                        std::isfinite(outY1_) && std::isfinite(gridShift_);
    if (!finite) inX1_ = inY1_ = outX1_ = outY1_ = gridShift_ = 0.0;
}

void TriodeStageV2Op_Rt::render(const float* in, float* out, int from, int to) {
    const TubeEntry& cur = tubeAt(current_.tube);
    const TubeEntry& prev = tubeAt(previous_.tube);
    const Table& curTable = tables_[static_cast<std::size_t>(current_.table)];
    const Table& prevTable = tables_[static_cast<std::size_t>(previous_.table)];
    const double curGain = cur.polarity * cur.outputScale * trim_;
    const double prevGain = prev.polarity * prev.outputScale * trim_;
    const double gridK = grid_ * 1e-5;
    // Grid current starts 0.2 V below the cathode: at -0.2 V with fixed bias, or at 0.85 V when
    // the cathode rests at 1.05 V.
    const double gridOnsetV = current_.cathodeV - 0.2;
    const double fadeStep = 0.5 * dsp::kPi / fadeLength_;
    for (int i = from; i < to; ++i) {
        double x = dsp::inputAt(in, i);
        double s = x;
        if (inCoeff_ > 0.0) {
            // A constant input makes x - inX1_ zero, so the output decays by inCoeff_ each sample
            // and DC is removed.
            s = inCoeff_ * (inY1_ + x - inX1_);
            inY1_ = s;
            inX1_ = x;
        }
        const double u = s * drive_;
        const double vg = u * cur.inputGain + current_.biasV - gridShift_;
        double y = (curTable.read(vg) - current_.quiescentV) * curGain;
        if (fading_ && fadeCounter_ > 0) {
            // Both curves get the same filtered input and grid shift, but each has its own bias
            // and rest voltage.
            double vgPrev = u * prev.inputGain + previous_.biasV - gridShift_;
            double yPrev = (prevTable.read(vgPrev) - previous_.quiescentV) * prevGain;
            double g = (fadeLength_ - fadeCounter_) * fadeStep;  // (1 - n/N) pi/2
            double sg = std::sin(g), cg = std::cos(g);
            // The weights add up to 1. At the start g is 0 and the old curve plays alone; halfway
            // g is pi/4 and each contributes half.
            y = sg * sg * y + cg * cg * yPrev;
            --fadeCounter_;
        }
        // The shift is updated after the lookups, so it acts from the next sample on. Exactly one
        // branch applies leakDecay_ per sample, and tiny remainders become 0 instead of lingering
        // as denormals.
        if (gridK > 0.0 && vg > gridOnsetV)
            gridShift_ = std::min(400.0, (gridShift_ + gridK * std::pow(vg - gridOnsetV, 1.5) * chargeFactor_) * leakDecay_);
        else if ((gridShift_ *= leakDecay_) < 1e-20)
            gridShift_ = 0.0;
        // Comes after the crossfade, so it also removes the DC that an asymmetric curve or a grid
        // shift leaves.
        if (outCoeff_ > 0.0) {
            double z = outCoeff_ * (outY1_ + y - outX1_);
            outY1_ = z;
            outX1_ = y;
            y = z;
        }
        out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
    }
}

}  // namespace kelm::ops

namespace tshost {
void ts_register_triodeStageV2(Registry& r) { registerOp<kelm::ops::TriodeStageV2Op_Rt>(r, "triodeStageV2"); }
}  // namespace tshost
