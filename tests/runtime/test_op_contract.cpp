// The contract every registered op keeps, walked over the whole registry:
// creation at three rates in its declared channel mode, reset and latency,
// silence, impulse, full-scale noise and unconnected inputs in blocks of 1, 64
// and 512, extreme and non-finite parameters, unknown parameters ignored,
// reset-then-render equal to a fresh instance and block-size invariance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::allFinite;
using tstest::OpDriver;

constexpr int kMaxBlock = 512;
constexpr double kRates[] = {44100.0, 48000.0, 96000.0};

std::vector<std::string> registeredKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, info] : tstest::opLibrary().ops) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

enum class Signal { Silence, Impulse, Noise, Unconnected };

// Renders `total` samples in blocks of `block` with every input of the op's
// layout fed the signal, each its own run (noise from a fixed-seed generator,
// kMaxBlock samples played twice); returns the outputs one after the other.
std::vector<float> render(OpDriver& op, Signal signal, uint32_t seed, int total, int block) {
    kelm::dsp::LcgRng rng{seed};
    std::vector<std::vector<float>> inputs(static_cast<std::size_t>(op.inputCount()), std::vector<float>(2 * kMaxBlock));
    std::vector<const float*> in;
    for (auto& buf : inputs) {
        for (int i = 0; i < kMaxBlock; ++i) {
            switch (signal) {
                case Signal::Silence:
                case Signal::Unconnected: buf[i] = 0.0f; break;
                case Signal::Impulse: buf[i] = (i == 0) ? 1.0f : 0.0f; break;
                case Signal::Noise: buf[i] = static_cast<float>(rng.bipolar()); break;
            }
        }
        std::copy_n(buf.begin(), kMaxBlock, buf.begin() + kMaxBlock);
        in.push_back(signal == Signal::Unconnected ? nullptr : buf.data());
    }
    std::vector<float> rendered;
    for (const auto& out : op.renderAll(total, in, block)) rendered.insert(rendered.end(), out.begin(), out.end());
    return rendered;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class OpContract : public testing::TestWithParam<std::string> {
protected:
    const tstest::CatalogEntry& entry() const { return *tstest::findCatalogEntry(GetParam()); }
};

TEST_P(OpContract, CreatesResetsAndReportsANonNegativeLatencyAtEveryRate) {
    for (double rate : kRates) {
        SCOPED_TRACE(rate);
        OpDriver op(GetParam(), rate, 2);
        op.reset();
        EXPECT_GE(op.latency(), 0);
    }
}

TEST_P(OpContract, OutputsStayFiniteForEverySignalAndBlockSize) {
    for (double rate : kRates) {
        for (Signal signal : {Signal::Silence, Signal::Impulse, Signal::Noise, Signal::Unconnected}) {
            for (int block : {1, 64, kMaxBlock}) {
                SCOPED_TRACE(testing::Message() << "rate " << rate << " signal " << static_cast<int>(signal)
                                                << " block " << block);
                OpDriver op(GetParam(), rate, 2);
                op.reset();
                auto rendered = render(op, signal, 1, block == 1 ? 256 : 2 * kMaxBlock, block);
                ASSERT_TRUE(allFinite(rendered));
            }
        }
    }
}

TEST_P(OpContract, ExtremeAndNonFiniteParametersLeaveOutputsFinite) {
    const double values[] = {std::nan(""), INFINITY, -INFINITY, 1e30, -1e30, 0.0};
    for (const auto& name : entry().params) {
        if (contains(entry().nonFinitePassThrough, name)) continue;
        for (double value : values) {
            SCOPED_TRACE(testing::Message() << name << " = " << value);
            OpDriver op(GetParam(), 48000.0, 2);
            op.setParam(name.c_str(), value);
            op.reset();
            auto rendered = render(op, Signal::Noise, 2, kMaxBlock, 64);
            ASSERT_TRUE(allFinite(rendered));
        }
    }
}

TEST_P(OpContract, UnknownParameterChangesNothing) {
    if (entry().seededPerInstance) GTEST_SKIP() << "every instance runs its own sequence";
    OpDriver plain(GetParam(), 48000.0, 2), poked(GetParam(), 48000.0, 2);
    poked.setParam("noSuchParameterAnywhere", 12345.0);
    poked.setParam("", 1.0);
    plain.reset();
    poked.reset();
    auto a = render(plain, Signal::Noise, 3, kMaxBlock, 64);
    auto b = render(poked, Signal::Noise, 3, kMaxBlock, 64);
    EXPECT_EQ(a, b);
}

TEST_P(OpContract, ResetThenRenderEqualsAFreshInstance) {
    if (!entry().resetRestoresFresh || entry().seededPerInstance) GTEST_SKIP() << "draws from process-wide state";
    OpDriver fresh(GetParam(), 48000.0, 2), used(GetParam(), 48000.0, 2);
    fresh.reset();
    used.reset();
    render(used, Signal::Noise, 4, kMaxBlock, 64);
    used.reset();
    auto a = render(fresh, Signal::Noise, 5, kMaxBlock, 64);
    auto b = render(used, Signal::Noise, 5, kMaxBlock, 64);
    EXPECT_EQ(a, b);
}

TEST_P(OpContract, OutputDoesNotDependOnBlockSize) {
    if (!entry().blockSizeInvariant || entry().seededPerInstance) GTEST_SKIP() << "works at block rate or per-instance seeds";
    std::vector<float> reference;
    for (int block : {1, 7, 64, kMaxBlock}) {
        SCOPED_TRACE(block);
        OpDriver op(GetParam(), 48000.0, 2);
        op.reset();
        auto rendered = render(op, Signal::Noise, 6, kMaxBlock, block);
        if (reference.empty())
            reference = rendered;
        else
            EXPECT_EQ(rendered, reference);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, OpContract, testing::ValuesIn(registeredKeys()),
                         [](const auto& info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpContract);

}  // namespace
