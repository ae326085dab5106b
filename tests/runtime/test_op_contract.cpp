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
#include "runtime/op_interface.h"
#include "support/op_catalog.h"

namespace {

constexpr int kMaxBlock = 512;
constexpr double kRates[] = {44100.0, 48000.0, 96000.0};

const tshost::Registry& library() {
    static const tshost::Registry registry = [] {
        tshost::Registry r;
        tshost::ts_register_all(r);
        return r;
    }();
    return registry;
}

std::vector<std::string> registeredKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, info] : library().ops) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

enum class Signal { Silence, Impulse, Noise, Unconnected };

// One node's instances, driven through the kernels as the runtime drives them.
class OpUnderTest {
public:
    OpUnderTest(const tshost::OpInfo& info, double rate) : info_(info) {
        const int perPort = info.channelMode == 1 ? 2 : 1;
        instanceCount_ = info.channelMode == 0 ? 2 : 1;
        for (int i = 0; i < instanceCount_; ++i) instances_.push_back(info.k_create(rate));
        inputs_.assign(info.inPorts.size() * perPort * instanceCount_, std::vector<float>(kMaxBlock, 0.0f));
        outputs_.assign(info.outPorts.size() * perPort * instanceCount_, std::vector<float>(kMaxBlock, 0.0f));
        inPtrs_.resize(info.inPorts.size() * perPort + 1);
        outPtrs_.resize(info.outPorts.size() * perPort + 1);
    }
    ~OpUnderTest() {
        for (void* p : instances_) info_.k_destroy(p);
    }
    OpUnderTest(const OpUnderTest&) = delete;
    OpUnderTest& operator=(const OpUnderTest&) = delete;

    void setParam(const char* name, double value) {
        for (void* p : instances_) info_.k_setParam(p, name, value);
    }
    void reset() {
        for (void* p : instances_) info_.k_reset(p);
    }
    int latency() { return info_.k_latency(instances_[0]); }

    // Fills every input with the signal; noise comes from a fixed-seed generator.
    void feed(Signal signal, uint32_t seed) {
        kelm::dsp::LcgRng rng{seed};
        for (auto& buf : inputs_) {
            for (int i = 0; i < kMaxBlock; ++i) {
                switch (signal) {
                    case Signal::Silence:
                    case Signal::Unconnected: buf[i] = 0.0f; break;
                    case Signal::Impulse: buf[i] = (i == 0) ? 1.0f : 0.0f; break;
                    case Signal::Noise: buf[i] = static_cast<float>(rng.bipolar()); break;
                }
            }
        }
        connected_ = signal != Signal::Unconnected;
    }

    // Renders `total` samples in blocks of `block`, appending every output to `rendered`.
    void render(int total, int block, std::vector<float>& rendered) {
        for (int offset = 0; offset < total; offset += block) {
            int n = std::min(block, total - offset);
            callAll(offset % kMaxBlock, n);
            for (const auto& buf : outputs_) rendered.insert(rendered.end(), buf.begin(), buf.begin() + n);
        }
    }

private:
    void callAll(int offset, int n) {
        n = std::min(n, kMaxBlock - offset);
        const std::size_t perInstanceIn = inputs_.size() / instanceCount_;
        const std::size_t perInstanceOut = outputs_.size() / instanceCount_;
        for (int inst = 0; inst < instanceCount_; ++inst) {
            for (std::size_t p = 0; p < perInstanceIn; ++p)
                inPtrs_[p] = connected_ ? inputs_[inst * perInstanceIn + p].data() + offset : nullptr;
            for (std::size_t p = 0; p < perInstanceOut; ++p) outPtrs_[p] = outputs_[inst * perInstanceOut + p].data();
            info_.k_call(instances_[inst], inPtrs_.data(), outPtrs_.data(), n);
        }
    }

    const tshost::OpInfo& info_;
    int instanceCount_ = 0;
    std::vector<void*> instances_;
    std::vector<std::vector<float>> inputs_, outputs_;
    std::vector<const float*> inPtrs_;
    std::vector<float*> outPtrs_;
    bool connected_ = true;
};

bool allFinite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class OpContract : public testing::TestWithParam<std::string> {
protected:
    const tshost::OpInfo& info() const { return *library().find(GetParam()); }
    const tstest::CatalogEntry& entry() const { return *tstest::findCatalogEntry(GetParam()); }
};

TEST_P(OpContract, CreatesResetsAndReportsANonNegativeLatencyAtEveryRate) {
    for (double rate : kRates) {
        SCOPED_TRACE(rate);
        OpUnderTest op(info(), rate);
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
                OpUnderTest op(info(), rate);
                op.reset();
                op.feed(signal, 1);
                std::vector<float> rendered;
                op.render(block == 1 ? 256 : 2 * kMaxBlock, block, rendered);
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
            OpUnderTest op(info(), 48000.0);
            op.setParam(name.c_str(), value);
            op.reset();
            op.feed(Signal::Noise, 2);
            std::vector<float> rendered;
            op.render(kMaxBlock, 64, rendered);
            ASSERT_TRUE(allFinite(rendered));
        }
    }
}

TEST_P(OpContract, UnknownParameterChangesNothing) {
    OpUnderTest plain(info(), 48000.0), poked(info(), 48000.0);
    poked.setParam("noSuchParameterAnywhere", 12345.0);
    poked.setParam("", 1.0);
    plain.reset();
    poked.reset();
    plain.feed(Signal::Noise, 3);
    poked.feed(Signal::Noise, 3);
    std::vector<float> a, b;
    plain.render(kMaxBlock, 64, a);
    poked.render(kMaxBlock, 64, b);
    EXPECT_EQ(a, b);
}

TEST_P(OpContract, ResetThenRenderEqualsAFreshInstance) {
    if (!entry().resetRestoresFresh) GTEST_SKIP() << "draws from process-wide state";
    OpUnderTest fresh(info(), 48000.0), used(info(), 48000.0);
    fresh.reset();
    used.reset();
    used.feed(Signal::Noise, 4);
    std::vector<float> scratch;
    used.render(kMaxBlock, 64, scratch);
    used.reset();
    fresh.feed(Signal::Noise, 5);
    used.feed(Signal::Noise, 5);
    std::vector<float> a, b;
    fresh.render(kMaxBlock, 64, a);
    used.render(kMaxBlock, 64, b);
    EXPECT_EQ(a, b);
}

TEST_P(OpContract, OutputDoesNotDependOnBlockSize) {
    if (!entry().blockSizeInvariant) GTEST_SKIP() << "works at block rate";
    std::vector<float> reference;
    for (int block : {1, 7, 64, kMaxBlock}) {
        SCOPED_TRACE(block);
        OpUnderTest op(info(), 48000.0);
        op.reset();
        op.feed(Signal::Noise, 6);
        std::vector<float> rendered;
        op.render(kMaxBlock, block, rendered);
        // Compare per output sample position, whatever the block layout.
        std::vector<float> flat(rendered.size());
        const std::size_t outputs = rendered.size() / kMaxBlock;
        std::size_t pos = 0;
        for (int offset = 0; offset < kMaxBlock; offset += block) {
            int n = std::min(block, kMaxBlock - offset);
            for (std::size_t o = 0; o < outputs; ++o)
                for (int i = 0; i < n; ++i) flat[o * kMaxBlock + offset + i] = rendered[pos++];
        }
        if (reference.empty())
            reference = flat;
        else
            EXPECT_EQ(flat, reference);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, OpContract, testing::ValuesIn(registeredKeys()),
                         [](const auto& info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpContract);

}  // namespace
