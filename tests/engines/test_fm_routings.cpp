// Engine 19 renders its operators a run at a time, each in an order where its
// modulators come first. Here every routing, with and without feedback, is
// held to the six-operator recurrence as defined, computed sample by sample
// in the order 6 .. 1 with std::sin: the stored references cover only the
// preset's routing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine_harness.h"
#include "engines/ts_synth_shared.h"

namespace {

using namespace tstest;

// The recurrence on its own record, which runs the shared ADSR; the operator
// state lives here.
class Fm6Recurrence {
public:
    explicit Fm6Recurrence(const ts_synth& engineAtNoteOn) : s_(engineAtNoteOn) {}
    void noteOff() { ts_synth_note_off(&s_); }

    double next() {
        ts_synth* s = &s_;
        if (ts_engine::adsrTick(s) == 0) return 0.0;
        const auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
        const int a = static_cast<int>(std::lround(31.0 * clamp01(s->p[TS_P_WAVE])));
        const int fb = static_cast<int>(std::lround(7.0 * clamp01(s->p[TS_P_RES])));
        const ts_engine::Fm6Routing& routing = ts_engine::fm6Routing(a);
        s->modEnv = 0.12 + (s->modEnv - 0.12) *
                               std::exp(-1.0 / std::max(1.0, std::pow(300.0, clamp01(s->p[TS_P_IDECAY])) * 0.01 *
                                                                 s->sampleRate * 0.25));
        const double x = std::min(1.0, (0.5 * s->velocity + 0.5) * s->p[TS_P_INDEX] / 12.0);
        const double fm = std::max(0.5, s->p[TS_P_RATIO]) * s->freq;
        double sum = 0.0;
        int carriers = 0;
        for (int j = 5; j >= 0; --j) {
            const bool carrier = (routing.carriers >> j) & 1u;
            double input = 0.0;
            for (int m : routing.mods[j])
                if (m != 0) input += latest_[m - 1];
            if (fb > 0 && j + 1 == routing.feedbackOp) input += fb / 7.0 * (M_PI / 2.0) * (latest_[j] + previous_[j]);
            const double detune = s->work[j * TS_FM6_OP_STRIDE + TS_FM6_DETUNE];
            const double y = carrier ? std::sin(input + phase_[j] + s->fmIn)
                                     : std::sin(input + phase_[j]) *
                                           (std::pow(0.6, ts_engine::fm6Depth(a, j) - 1) * x * s->modEnv);
            phase_[j] += 2.0 * M_PI * (carrier ? s->freq : fm) * detune / s->sampleRate;
            if (phase_[j] >= 2.0 * M_PI) phase_[j] -= 2.0 * M_PI;
            previous_[j] = latest_[j];
            latest_[j] = y;
            if (carrier) sum += y, ++carriers;
        }
        return sum / std::sqrt(double(carriers)) * (0.4 * s->velocity + 0.6) * s->envLevel * s->p[TS_P_LEVEL] * 0.44;
    }

private:
    ts_synth s_;
    double phase_[6] = {}, latest_[6] = {}, previous_[6] = {};
};

TEST(FmRoutings, EveryRoutingWithAndWithoutFeedbackRendersTheRecurrence) {
    constexpr double kRate = 48000.0;
    constexpr int noteOff = 5700, length = 9600;  // 0.119 s and 0.2 s
    for (int algorithm = 0; algorithm < 32; ++algorithm)
        for (double res : {0.0, 0.5, 1.0}) {
            SCOPED_TRACE("algorithm " + std::to_string(algorithm) + ", RES " + std::to_string(res));
            Engine e(TS_ENG_FM6, kRate);
            e.set(TS_P_WAVE, algorithm / 31.0);
            e.set(TS_P_RES, res);
            e.set(TS_P_INDEX, 0.7);
            e.set(TS_P_RATIO, 0.4);
            e.set(TS_P_DETUNE, 0.2);
            e.set(TS_P_ATTACK, 0.1);
            e.set(TS_P_DECAY, 0.3);
            e.set(TS_P_SUSTAIN, 0.6);
            e.noteOn(330.0, 0.8);
            Fm6Recurrence recurrence(*e.get());

            // Blocks of 100 as a voice renders them: runs of every length.
            Signal out(static_cast<std::size_t>(length));
            for (int at = 0; at < length; at += 100) {
                if (at == noteOff) e.noteOff();
                ts_synth_render(e.get(), out.data() + at, std::min(100, length - at));
            }
            double err = 0.0, peak = 0.0;
            for (int i = 0; i < length; ++i) {
                if (i == noteOff) recurrence.noteOff();
                const double want = recurrence.next();
                err = std::max(err, std::fabs(out[i] - want));
                peak = std::max(peak, std::fabs(want));
            }
            ASSERT_GT(peak, 0.05);
            EXPECT_LT(toDb(err / peak), -120.0);
        }
}

}  // namespace
