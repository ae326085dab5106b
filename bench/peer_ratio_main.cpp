// The benchmark programs' main: Google Benchmark's console output, followed
// by the ratios the bench files asked for (peer_ratios.h). With another
// --benchmark_format the run is the library's own.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "peer_ratios.h"

namespace tsbench {
namespace {

std::vector<PeerRatio>& declaredRatios() {
    static std::vector<PeerRatio> ratios;
    return ratios;
}

// The console reporter, noting each row's time per item (CPU time, as the
// items-per-second counter is taken). With repetitions a row's median stands
// for it.
class PeerRatioReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto items = run.counters.find("items_per_second");
            if (run.error_occurred || items == run.counters.end() || !(items->second.value > 0.0)) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median)
                nsPerItem_[run.run_name.str()] = 1e9 / items->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        bool header = false;
        for (const PeerRatio& ratio : declaredRatios()) {
            const auto op = nsPerItem_.find(ratio.op), peer = nsPerItem_.find(ratio.peer);
            if (op == nsPerItem_.end() || peer == nsPerItem_.end()) continue;
            if (!header) out << "\nTime per item, op over peer:\n";
            header = true;
            char line[256];
            std::snprintf(line, sizeof line, "  %-40s / %-28s %6.2f\n", ratio.op, ratio.peer,
                          op->second / peer->second);
            out << line;
        }
    }

private:
    std::map<std::string, double> nsPerItem_;
};

}  // namespace

bool printRatios(std::initializer_list<PeerRatio> ratios) {
    declaredRatios().insert(declaredRatios().end(), ratios.begin(), ratios.end());
    return true;
}

}  // namespace tsbench

namespace {

// Whether an argument starts with `prefix`.
bool hasArgument(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Read before Initialize, which takes the library's flags out of argv.
    const bool console = !hasArgument(argc, argv, "--benchmark_format=") ||
                         hasArgument(argc, argv, "--benchmark_format=console");
    int options = benchmark::ConsoleReporter::OO_None;
    if (isatty(STDOUT_FILENO) && !hasArgument(argc, argv, "--benchmark_color=false"))
        options |= benchmark::ConsoleReporter::OO_Color;
    if (hasArgument(argc, argv, "--benchmark_counters_tabular=true"))
        options |= benchmark::ConsoleReporter::OO_Tabular;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (console) {
        tsbench::PeerRatioReporter reporter(static_cast<benchmark::ConsoleReporter::OutputOptions>(options));
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
