/*
 * Checks the op registry from the outside: its keys, channel modes and port names against the test
 * catalog, its lookup rules, the function table built for each op, and the parameters that take a
 * choice from a set of values. Tests of real ops fill a fresh local registry through
 * ts_register_all, while the others register mock ops, so no registration carries over between
 * tests. The kernels are called directly here, with no graph or parameter ramp in between.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "runtime/op_interface.h"
#include "support/mock_ops.h"
#include "support/op_catalog.h"

namespace {

using tshost::Registry;

TEST(OpCatalog, ListsThe306KeysInByteOrderWithTheirChannelModes) {
    const auto& catalog = tstest::opCatalog();
    ASSERT_EQ(catalog.size(), 306u);
    EXPECT_TRUE(std::is_sorted(catalog.begin(), catalog.end(),
                               [](const auto& a, const auto& b) { return a.key < b.key; }));
    // Each channelMode indexes this array directly, so it must be 0, 1 or 2. The three counts add
    // up to the catalog size, 271 + 33 + 2 = 306, so a new op changes both.
    int modes[3] = {0, 0, 0};
    for (const auto& e : catalog) ++modes[e.channelMode];
    EXPECT_EQ(modes[0], 271);
    EXPECT_EQ(modes[1], 33);
    EXPECT_EQ(modes[2], 2);
}

// The comparison runs one way: a registered key must be in the catalog, but a catalog key that
// nothing registers does not fail here.
TEST(Registry, EveryRegisteredOpMatchesTheCatalog) {
    Registry registry;
    tshost::ts_register_all(registry);
    for (const auto& [key, info] : registry.ops) {
        SCOPED_TRACE(key);
        const auto* entry = tstest::findCatalogEntry(key);
        ASSERT_NE(entry, nullptr) << "registered key is not in the op library";
        EXPECT_EQ(info.channelMode, entry->channelMode);
        ASSERT_FALSE(entry->outPorts.empty()) << "catalog lacks the op's port names";
        EXPECT_EQ(info.inPorts, entry->inPorts);
        EXPECT_EQ(info.outPorts, entry->outPorts);
        EXPECT_FALSE(info.outPorts.empty());
    }
}

TEST(Registry, RepeatedKeyKeepsTheFirstEntry) {
    Registry registry;
    tshost::registerOp<tstest::MockGain>(registry, "op");
    tshost::registerOp<tstest::MockStereo>(registry, "op");
    ASSERT_EQ(registry.ops.size(), 1u);
    // Mode 0 tells the two apart, since MockStereo registers as mode 1.
    EXPECT_EQ(registry.find("op")->channelMode, 0);
    EXPECT_EQ(registry.find("op")->inPorts, (std::vector<std::string>{"in"}));
}

TEST(Registry, LookupIsCaseSensitive) {
    Registry registry;
    tshost::registerOp<tstest::MockGain>(registry, "ER");
    EXPECT_NE(registry.find("ER"), nullptr);
    EXPECT_EQ(registry.find("er"), nullptr);
    EXPECT_EQ(registry.find("E"), nullptr);
}

TEST(OpAdapter, FillsEveryKernelAndThePortTables) {
    Registry registry;
    tstest::registerMockOps(registry);
    for (const auto& [key, info] : registry.ops) {
        SCOPED_TRACE(key);
        // Every slot must be filled even when an op lacks the feature, so a caller can call any
        // kernel without a null check.
        EXPECT_TRUE(info.k_create && info.k_destroy && info.k_reset && info.k_setParam && info.k_setParamCh &&
                    info.k_latency && info.k_call && info.k_trigger && info.k_release && info.k_setSample &&
                    info.k_telemetry && info.k_setSampleMip);
    }
    EXPECT_TRUE(registry.find("mockConst")->inPorts.empty());
    EXPECT_EQ(registry.find("mockStereo")->channelMode, 1);
    EXPECT_EQ(registry.find("mockSplit")->channelMode, 2);
}

TEST(OpAdapter, DefaultKernelsDoNothingAndSetParamChFallsBackToSetParam) {
    Registry registry;
    tstest::registerMockOps(registry);
    const auto& info = *registry.find("mockConst");
    void* op = info.k_create(48000.0);
    float dst[4] = {7, 7, 7, 7};
    // The 7s are a marker: telemetry reports 0 values and must leave the buffer as it was.
    EXPECT_EQ(info.k_telemetry(op, dst, 4), 0);
    EXPECT_EQ(dst[0], 7.0f);
    EXPECT_EQ(info.k_latency(op), 0);
    // Channel 1 is named, yet the value reaches the op's plain setParam and shows up in its single
    // output.
    info.k_setParamCh(op, "value", 0.25, 1);
    float out[3];
    float* outs[] = {out};
    info.k_call(op, nullptr, outs, 3);
    EXPECT_EQ(out[2], 0.25f);
    info.k_destroy(op);
}

}  // namespace

namespace {

// Each selector an op declares names parameters the op library lists for it
// (a family by one of its members), and its values are distinct.
TEST(Registry, EverySelectorNamesAParameterOfItsOpAndDistinctValues) {
    Registry registry;
    tshost::ts_register_all(registry);
    for (const auto& [key, info] : registry.ops) {
        for (const tshost::SelectorParam& selector : info.selectorParams) {
            SCOPED_TRACE(key + " \"" + selector.name + "\"");
            const auto& params = tstest::findCatalogEntry(key)->params;
            EXPECT_TRUE(std::any_of(params.begin(), params.end(), [&](const std::string& p) { return selector.names(p.c_str()); }));
            EXPECT_GE(selector.count(), 2u);
            std::set<double> values;
            // The set drops duplicates, so its size equals listedCount only if all listed values
            // differ. Looping to count() instead could mean billions of steps for a wide span.
            for (std::size_t i = 0; i < selector.listedCount; ++i) values.insert(selector.choice(i));
            EXPECT_EQ(values.size(), selector.listedCount);
        }
    }
}

TEST(Registry, ASelectorFamilyNamesItsPrefixAndADecimalIndex) {
    Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo& steps = *registry.find("noteStepSeq");
    EXPECT_TRUE(steps.selects("g0"));
    EXPECT_TRUE(steps.selects("s127"));
    // A bare prefix, trailing text after the index and a prefix outside the family are each
    // refused.
    EXPECT_FALSE(steps.selects("g"));
    EXPECT_FALSE(steps.selects("g1x"));
    EXPECT_FALSE(steps.selects("p3"));
    EXPECT_STREQ(steps.selectorParam("length")->name, "length");
    const tshost::SelectorParam& oversampling = *registry.find("masterClip")->selectorParam("oversampling");
    EXPECT_EQ(oversampling.count(), 4u);
    EXPECT_EQ(oversampling.choice(3), 8.0);
    const tshost::SelectorParam& route = *registry.find("channelVocoder")->selectorParam("route7");
    // Both ends are included: -1 to 63 gives 63 + 1 + 1 = 65 values, and the last index is 64.
    EXPECT_EQ(route.count(), 65u);
    EXPECT_EQ(route.choice(0), -1.0);
    EXPECT_EQ(route.choice(64), 63.0);
    // A span as wide as an unsigned 32-bit seed's.
    const tshost::SelectorParam& seed = *registry.find("fpDacRipple")->selectorParam("seed");
    EXPECT_EQ(seed.count(), 4294967295u);
    // A double holds every 32-bit integer exactly, so the comparison needs no tolerance.
    EXPECT_EQ(seed.choice(seed.count() - 1), 4294967295.0);
    EXPECT_FALSE(registry.find("filter")->selects("cutoff"));
}

}  // namespace
