// The minimal interface a Faust-generated class is compiled against, and a
// small driver that runs one beside our ops in a benchmark.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifndef FAUSTFLOAT
#define FAUSTFLOAT float
#endif

struct Soundfile;

struct Meta {
    virtual ~Meta() = default;
    virtual void declare(const char*, const char*) {}
};

// Records the address of every control by its label, so a benchmark can set
// "freq" or "gate" by name.
struct UI {
    virtual ~UI() = default;
    virtual void openTabBox(const char*) {}
    virtual void openHorizontalBox(const char*) {}
    virtual void openVerticalBox(const char*) {}
    virtual void closeBox() {}
    virtual void addButton(const char* label, FAUSTFLOAT* zone) { add(label, zone); }
    virtual void addCheckButton(const char* label, FAUSTFLOAT* zone) { add(label, zone); }
    virtual void addVerticalSlider(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) {
        add(label, zone);
    }
    virtual void addHorizontalSlider(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT,
                                     FAUSTFLOAT) {
        add(label, zone);
    }
    virtual void addNumEntry(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) {
        add(label, zone);
    }
    virtual void addHorizontalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) {}
    virtual void addVerticalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) {}
    virtual void addSoundfile(const char*, const char*, Soundfile**) {}
    virtual void declare(FAUSTFLOAT*, const char*, const char*) {}

    FAUSTFLOAT* zone(const char* label) const {
        for (const auto& [name, z] : zones)
            if (name == label) return z;
        return nullptr;
    }
    std::vector<std::pair<std::string, FAUSTFLOAT*>> zones;

private:
    void add(const char* label, FAUSTFLOAT* z) { zones.emplace_back(label, z); }
};

struct dsp {
    virtual ~dsp() = default;
};

// Runs a generated class block by block on fixed input buffers.
template <class FaustClass>
class FaustPeer {
public:
    explicit FaustPeer(int sampleRate, int blockSize) : block_(blockSize) {
        dsp_.init(sampleRate);
        dsp_.buildUserInterface(&ui_);
        inputs_.assign(dsp_.getNumInputs(), std::vector<FAUSTFLOAT>(blockSize, 0.0f));
        outputs_.assign(dsp_.getNumOutputs(), std::vector<FAUSTFLOAT>(blockSize, 0.0f));
        for (auto& b : inputs_) inPtrs_.push_back(b.data());
        for (auto& b : outputs_) outPtrs_.push_back(b.data());
    }
    // Sets a control by its label; returns false when the program has none of that name.
    bool set(const char* label, FAUSTFLOAT value) {
        FAUSTFLOAT* z = ui_.zone(label);
        if (z) *z = value;
        return z != nullptr;
    }
    // A control's value by its label, nullptr when the program has none of that name.
    FAUSTFLOAT* zone(const char* label) const { return ui_.zone(label); }
    std::size_t inputCount() const { return inputs_.size(); }
    std::size_t outputCount() const { return outputs_.size(); }
    std::vector<FAUSTFLOAT>& input(int i) { return inputs_[static_cast<std::size_t>(i)]; }
    const FAUSTFLOAT* output(int i) const { return outPtrs_[static_cast<std::size_t>(i)]; }
    void compute() { dsp_.compute(block_, inPtrs_.data(), outPtrs_.data()); }

private:
    FaustClass dsp_;
    UI ui_;
    int block_;
    std::vector<std::vector<FAUSTFLOAT>> inputs_, outputs_;
    std::vector<FAUSTFLOAT*> inPtrs_, outPtrs_;
};

#ifdef BENCHMARK_BENCHMARK_H_
// The benchmark body for a Faust peer: controls set by label, inputs noise,
// ns per sample in blocks of blockSize.
template <class FaustClass>
void runFaustPeer(benchmark::State& state, std::vector<std::pair<const char*, float>> controls,
                  int sampleRate = 48000, int blockSize = 128) {
    FaustPeer<FaustClass> peer(sampleRate, blockSize);
    for (const auto& [label, value] : controls)
        if (!peer.set(label, value)) state.SkipWithError(label);
    unsigned seed = 1;
    for (int c = 0; c < static_cast<int>(peer.inputCount()); ++c)
        for (FAUSTFLOAT& s : peer.input(c)) {
            seed = seed * 1664525u + 1013904223u;
            s = static_cast<FAUSTFLOAT>(seed >> 8) / 8388608.0f - 1.0f;
        }
    for (auto _ : state) {
        peer.compute();
        benchmark::DoNotOptimize(peer.output(0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * blockSize);
}
#endif
