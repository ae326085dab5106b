#pragma once
// PADsynth: a harmonic profile spread into Gaussian bands whose width grows
// with frequency, a random phase per bin and one inverse transform give a
// 16384-sample periodic table, played back at the wanted pitch. The table is
// made for the pitch in force at its build.
//
// A changed "bandwidth", "shape" or "seed" only marks a rebuild; the next call
// builds into the second table (memory taken at creation) and switches to it
// before its first sample, the phase carrying over. While a value keeps moving
// the op rebuilds at most once per 1024 samples and always lands on the last value.
//
// A build's scratch (the spectrum and the transform's output, 512 KiB) is not
// kept per instance: a voice graph holds 68 instances of a node. Builds while
// playing borrow one of a few scratch sets shared by the process; a build that
// finds them all in use by other threads waits for the next block.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/seed_selectors.h"
#include "ops/common/shared_results.h"
#include "ops/sources/table_osc.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PadSynthOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"shape", {0, 1, 2, 3}}, dsp::kSeedSelector}};

    static constexpr int kSize = 16384;
    static constexpr int kHarmonics = 64;
    static constexpr int kRebuildInterval = 1024;
    using Table = std::array<float, kSize + 1>;  // entry 16384 repeats entry 0

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit PadSynthOp_Rt(double sampleRate)
        : sampleRate_(sampleRate), tables_(std::make_unique<std::array<Table, 2>>()) {
        sharedScratch();  // taken here, never first on the audio thread
        startTable_ = defaultTable();
        inactiveTable() = *startTable_;
        active_ = 1 - active_;
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) {
            freq_ = tables::oscHz(value, sampleRate_);
        } else if (std::strcmp(name, "bandwidth") == 0) {
            const double bandwidth = std::isfinite(value) ? std::clamp(value, 0.0, 1200.0) : 40.0;
            markIfChanged(bandwidth_, bandwidth);
        } else if (std::strcmp(name, "shape") == 0) {
            markIfChanged(shape_, static_cast<int>(dsp::truncToInt(value, 0, 3, 0)));
        } else if (std::strcmp(name, "seed") == 0) {
            const int64_t seed = dsp::truncToInt(value, dsp::kIntMin, dsp::kIntMax, 0);
            markIfChanged(seed_, static_cast<int>(seed == 0 ? 1 : seed));
        } else if (std::strcmp(name, "amp") == 0) {
            amp_ = value;  // unchecked, by design
        }
    }

    // The table stays; a marked rebuild is made on the next call.
    void reset() {
        phase_ = 0.0;
        samplesSinceBuild_ = kRebuildInterval;
    }

    void process(const float* freqMod, float* out, int n) {
        if (!out) return;
        if (rebuildPending_ && samplesSinceBuild_ >= kRebuildInterval) {
            if (const ScratchPool::Lease scratch = sharedScratch().tryTake()) {
                buildTable(inactiveTable(), *scratch);
                active_ = 1 - active_;
                rebuildPending_ = false;
                samplesSinceBuild_ = 0;
                ++rebuildCount_;
            }
        }
        const Table& table = (*tables_)[active_];
        const double cyclesPerHz = 1.0 / tableFreq_ / kSize;
        double phase = phase_;
        for (int i = 0; i < n; ++i) {
            const double f = freqMod ? tables::oscHz(freqMod[i] + freq_, sampleRate_) : freq_;
            const double x = phase * kSize;
            const int k = static_cast<int>(dsp::truncToInt(x, 0, kSize - 1, 0));
            out[i] = static_cast<float>((table[k] + (x - k) * (static_cast<double>(table[k + 1]) - table[k])) * amp_);
            phase += f * cyclesPerHz;
            if (phase >= 1.0) phase -= std::floor(phase);  // a step can span many cycles
        }
        phase_ = tables::flushTiny(phase);
        samplesSinceBuild_ = std::min(samplesSinceBuild_ + n, kRebuildInterval);
    }

    const Table& table() const { return (*tables_)[active_]; }
    double tableFreq() const { return tableFreq_; }
    int rebuildCount() const { return rebuildCount_; }

    // Harmonic profile A(j), j = 1 .. 64, of a shape.
    static double profile(int shape, int j) {
        switch (shape) {
            case 0: return 1.0 / j;
            case 1: return j % 2 == 1 ? 1.0 / j : 0.0;
            case 2: {
                constexpr double organ[9] = {0.0, 1.0, 0.5, 0.3, 0.4, 0.0, 0.2, 0.0, 0.15};
                return j <= 8 ? organ[j] : 0.0;
            }
            default: return (j % 2 == 1 ? 1.2 : 0.6) / (double(j) * j);
        }
    }

private:
    struct BuildScratch {
        std::vector<std::complex<double>> spectrum = std::vector<std::complex<double>>(kSize);
        std::vector<std::complex<double>> samples = std::vector<std::complex<double>>(kSize);
    };

    // A few scratch sets; taking one neither waits nor allocates.
    class ScratchPool {
    public:
        class Lease {
        public:
            explicit Lease(std::atomic_flag* busy = nullptr, BuildScratch* scratch = nullptr)
                : busy_(busy), scratch_(scratch) {}
            ~Lease() {
                if (busy_) busy_->clear(std::memory_order_release);
            }
            Lease(const Lease&) = delete;
            Lease& operator=(const Lease&) = delete;
            explicit operator bool() const { return scratch_ != nullptr; }
            BuildScratch& operator*() const { return *scratch_; }

        private:
            std::atomic_flag* busy_;
            BuildScratch* scratch_;
        };

        Lease tryTake() {
            for (Slot& slot : slots_)
                if (!slot.busy.test_and_set(std::memory_order_acquire)) return Lease(&slot.busy, &slot.scratch);
            return Lease();
        }

    private:
        struct Slot {
            std::atomic_flag busy;
            BuildScratch scratch;
        };
        std::array<Slot, 4> slots_;
    };

    static ScratchPool& sharedScratch() {
        static ScratchPool pool;
        return pool;
    }

    template <class T>
    void markIfChanged(T& current, T value) {
        if (value == current) return;
        current = value;
        rebuildPending_ = true;
    }

    Table& inactiveTable() { return (*tables_)[1 - active_]; }

    // The table every instance starts with is made from the default settings
    // and the rate alone: built once per rate and shared while an instance
    // holds it.
    std::shared_ptr<const Table> defaultTable() {
        static dsp::SharedResults<double, Table> tables;
        return tables.obtain(sampleRate_, [this](Table& table) {
            const auto scratch = std::make_unique<BuildScratch>();
            buildTable(table, *scratch);
        });
    }

    // The plan is shared by every instance: executing it is thread-safe.
    static const dsp::FftPlan<double>& plan() {
        static const dsp::FftPlan<double> fft(kSize);
        return fft;
    }

    void buildTable(Table& table, BuildScratch& scratch) {
        std::vector<std::complex<double>>& spectrum = scratch.spectrum;
        std::vector<std::complex<double>>& samples = scratch.samples;
        tableFreq_ = freq_;
        std::fill(spectrum.begin(), spectrum.end(), std::complex<double>{});
        // Magnitudes first, in the real parts of bins 0 .. N/2 - 1.
        const double widthFactor = std::exp2(bandwidth_ / 1200.0) - 1.0;
        for (int j = 1; j <= kHarmonics; ++j) {
            const double a = profile(shape_, j);
            if (a == 0.0) continue;
            const double h = j * tableFreq_;
            if (h >= 0.5 * sampleRate_) break;
            const double b = widthFactor * h / (2.0 * sampleRate_);
            const double c = h / sampleRate_;
            if (!(b > 0.0)) continue;
            // exp(-x^2) > 1e-17 only for |x| < sqrt(17 ln 10): the bins beyond add nothing at float precision.
            constexpr double kReach = 6.2564;
            const int64_t lo = dsp::floorToInt((c - kReach * b) * kSize, 0, kSize / 2 - 1, 0);
            const int64_t hi = dsp::floorToInt((c + kReach * b) * kSize + 1.0, 0, kSize / 2 - 1, 0);
            for (int64_t k = lo; k <= hi; ++k) {
                const double x = (static_cast<double>(k) / kSize - c) / b;
                spectrum[k] += a * std::exp(-x * x) / b;
            }
        }
        // Random phases from a 32-bit LCG; the upper half mirrors the lower, conjugated.
        uint32_t s = static_cast<uint32_t>(seed_ == 0 ? 1 : seed_);
        for (int k = 0; k < kSize / 2; ++k) {
            s = s * 1664525u + 1013904223u;
            const double angle = (s >> 8) * (1.0 / 16777216.0) * dsp::kTwoPi;
            spectrum[k] = std::polar(spectrum[k].real(), angle);
        }
        spectrum[kSize / 2] = 0.0;
        for (int k = 1; k < kSize / 2; ++k) spectrum[kSize - k] = std::conj(spectrum[k]);
        plan().inverse(spectrum.data(), samples.data());
        double peak = 0.0;
        for (const auto& v : samples) peak = std::max(peak, std::fabs(v.real()));
        const double scale = peak > 0.0 ? 1.0 / peak : 1.0;
        for (int k = 0; k < kSize; ++k) table[k] = static_cast<float>(samples[k].real() * scale);
        table[kSize] = table[0];
    }

    const double sampleRate_;
    double freq_ = 220.0;
    double bandwidth_ = 40.0;
    double amp_ = 1.0;
    int shape_ = 0;
    int seed_ = 1;
    double phase_ = 0.0;
    double tableFreq_ = 220.0;
    std::unique_ptr<std::array<Table, 2>> tables_;
    int active_ = 0;
    bool rebuildPending_ = false;
    int samplesSinceBuild_ = kRebuildInterval;
    int rebuildCount_ = 0;
    // held so that instances created later share it
    std::shared_ptr<const Table> startTable_;
};

}  // namespace kelm::ops
