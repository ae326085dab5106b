// Heap bytes one op instance holds at its defaults (created, then reset, as a
// graph build leaves a node whose document sets no parameter), at 48 and
// 96 kHz, for every op of the registry. A voice graph multiplies this by 68
// (34 voices, two channel instances per node), so an op above 1 MB names its
// reason in the row's label.
//
// Bytes are what the instance's creation and reset leave allocated (usable
// sizes, as the allocator hands them out), counted through the replaced
// operator new. A first instance is made and kept beforehand, so data shared
// between instances (function-local tables, plan caches) is not counted. One
// iteration per row: nothing here is a timing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "runtime/op_interface.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"

namespace {

constexpr double kMegabyte = 1e6;

// Why an op holds more than 1 MB at its defaults (at 96 kHz; none does at
// 48 kHz): what its document asks for, or memory its signal path can reach
// at any sample without a new build, which no document value bounds.
const std::map<std::string, const char*>& largeOpReasons() {
    static const std::map<std::string, const char*> reasons = {
        {"delay", "5 s line: \"time\" and the per-sample \"timeMod\" reach 5000 ms at any sample"},
        {"grainEngine", "the live ring of the document's \"bufSec\" (4 s at the default), taken at the build"},
        {"granularEchoCloud", "doubles for the farthest grain start (50000 samples) plus 1 s of the longest grain's growth"},
        {"gravityDelay", "1 s line of doubles (a power of two): the falling delay grows to its restart limit"},
        {"pingPong", "4.5 s line: the far tap reads twice \"time\" (up to 2 s), which moves while playing"},
        {"spectralSuppressor", "frames of the \"quality\" size (4 times the plain one), switchable while playing"},
        {"springTank", "eight 0.2 s lines (powers of two): \"length\" moves the loops up to 0.2 s while playing"},
        {"tapeEcho3", "2.4 s of tape (a power of two): three heads up to 800 ms apart, moved while playing"},
    };
    return reasons;
}

void OpBytesPerInstance(benchmark::State& state, const tshost::OpInfo* op, const std::string& key, double rate) {
    double bytes = 0.0;
    for (auto _ : state) {
        void* first = op->k_create(rate);
        void* measured = nullptr;
        bytes = static_cast<double>(tstest::bytesKeptBy([&] {
            measured = op->k_create(rate);
            op->k_reset(measured);
        }));
        op->k_destroy(measured);
        op->k_destroy(first);
    }
    state.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kDefaults,
                                                 benchmark::Counter::OneK::kIs1000);
    if (bytes > kMegabyte) {
        auto reason = largeOpReasons().find(key);
        state.SetLabel(reason != largeOpReasons().end() ? reason->second : "above 1 MB with no reason recorded");
    }
}

const bool kRegistered = [] {
    std::vector<std::string> keys;
    for (const auto& [key, info] : tstest::opLibrary().ops) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (double rate : {48000.0, 96000.0})
        for (const std::string& key : keys)
            benchmark::RegisterBenchmark(("OpBytesPerInstance/" + key + "/" + std::to_string(int(rate))).c_str(),
                                         OpBytesPerInstance, tstest::opLibrary().find(key), key, rate)
                ->Iterations(1);
    return true;
}();

}  // namespace
