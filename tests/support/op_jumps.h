#pragma once
// A setting that jumps while an op plays: one write between two blocks, with
// no glide to soften it (the worst a host's write can do), held against the
// op's steady peaks at the two settings on the same input. Every op is built
// as the first instance of a new engine, so ops that seed their sequences
// from the instance number play the same sequence in all three renders.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/instance_numbers.h"
#include "support/host_rates.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace tstest {

struct JumpPeaks {
    double after = 0.0;  // from the write on
    double steadyFrom = 0.0, steadyTo = 0.0;
    bool finite = true;
    double louderSteady() const { return std::max(steadyFrom, steadyTo); }
};

// `key` prepared with `params` and `name` at `from`, fed `input` (empty: no
// input) for `frames` samples in blocks of 64, and `name` written `to` at
// sample `at` (a multiple of 64). Peaks of output `port` from `at` on.
inline JumpPeaks measureJump(const std::string& key, const ParamList& params, const char* name, double from,
                             double to, double fs, const Signal& input, int frames, int at, std::size_t port = 0) {
    auto prepared = [&](double value) {
        ParamList all = params;
        all.emplace_back(name, value);
        tshost::InstanceNumbers::restart();
        return preparedOp(key, fs, all);
    };
    auto inputFrom = [&](int sample) {
        return std::vector<const float*>{input.empty() ? nullptr : input.data() + sample};
    };
    auto steadyPeak = [&](double value) {
        return peakAbs(prepared(value).renderAll(frames, inputFrom(0))[port], static_cast<std::size_t>(at));
    };
    OpDriver op = prepared(from);
    op.renderAll(at, inputFrom(0));
    op.setParam(name, to);
    const Signal after = op.renderAll(frames - at, inputFrom(at))[port];
    return {peakAbs(after), steadyPeak(from), steadyPeak(to), allFinite(after)};
}

// `jump(fs)` (the JumpPeaks of a measureJump) at each of kHostRates: finite
// throughout, and after the write within twice the louder steady peak.
template <class Jump>
void expectJumpsWithinTwiceTheSteadyPeak(Jump jump) {
    for (double fs : kHostRates) {
        const JumpPeaks p = jump(fs);
        EXPECT_TRUE(p.finite) << "fs " << fs;
        EXPECT_LE(p.after, 2.0 * p.louderSteady())
            << "fs " << fs << ": steady peaks " << p.steadyFrom << " and " << p.steadyTo;
    }
}

}  // namespace tstest
