#pragma once
// Either processor, driven as a host and its page drive it, in real time or
// offline, at one rate and block size: the effect's graph, or every voice's
// graph playing the "Voice" input under a note held from the first block of
// every engine the host prepared (a prepare ends the performance; every other
// rebuild carries it over). Input plays on both channels; every block's
// allocations on the rendering thread are counted (support/allocation_counter).

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/processor/effect_page_functions.h"
#include "plugin/processor/effect_processor.h"
#include "plugin/processor/page_functions.h"
#include "processor/processor_fixture.h"
#include "support/allocation_counter.h"
#include "webview/web_view.h"

namespace tstest::processor {

using Stereo = std::array<std::vector<float>, 2>;

class Rig {
public:
    Rig(double rate, int block) : rate(rate), blockSize(block) {}
    virtual ~Rig() = default;
    virtual void prepare() = 0;
    virtual bool load(const std::string& graph) = 0;
    virtual void pageMove(const std::string& node, const std::string& param, double value) = 0;
    virtual void setMap(const std::string& json) = 0;
    virtual void hostMove(int slot, float value) = 0;
    virtual void tick() = 0;
    virtual const void* engine() const = 0;
    virtual int enginesAlive() const = 0;
    virtual int fadeLeft() const = 0;
    virtual int latency() const = 0;
    virtual RecordingHostSide& hostSide() = 0;
    virtual std::string state() const = 0;
    virtual void restore(const std::string& state) = 0;
    virtual std::string autoValues() const = 0;
    // Binds the processor's page functions onto `view`, as its window does.
    virtual void bindPage(kelm::webview::IWebView& view) = 0;
    // A new instance of the same processor, prepared.
    virtual std::unique_ptr<Rig> fresh() const = 0;

    const double rate;
    const int blockSize;
    // Whether the host renders the next blocks offline.
    bool offline = false;

    // Renders `input` on both sides in blocks; returns both outputs.
    Stereo playStereo(const std::vector<float>& input) {
        Stereo out{std::vector<float>(input.size()), std::vector<float>(input.size())};
        for (size_t at = 0; at < input.size(); at += static_cast<size_t>(blockSize)) {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockSize), input.size() - at));
            tstest::CountAllocations onTheAudioThread;
            block(input.data() + at, out[0].data() + at, out[1].data() + at, n);
        }
        return out;
    }
    // The left output alone.
    std::vector<float> play(const std::vector<float>& input) { return playStereo(input)[0]; }
    std::vector<float> silence(int n) { return play(std::vector<float>(static_cast<size_t>(n), 0.0f)); }

protected:
    virtual void block(const float* in, float* outL, float* outR, int n) = 0;
};

template <class Processor>
class RigOf : public Rig {
public:
    RigOf(double rate, int block) : Rig(rate, block) { host.pending = &p.pendingSlots(); }
    bool load(const std::string& graph) override { return p.loadPcofText(document(graph)); }
    void pageMove(const std::string& node, const std::string& param, double value) override {
        p.setNodeParam(node, param, value, -1);
    }
    void setMap(const std::string& json) override { p.setAutoMapJson(json); }
    void hostMove(int slot, float value) override { host.move(slot, value); }
    void tick() override { p.timerTick(); }
    const void* engine() const override { return p.currentEngine(); }
    int enginesAlive() const override { return p.retiredEngineCount() + (p.currentEngine() ? 1 : 0); }
    int fadeLeft() const override { return p.fadeSamplesLeft(); }
    int latency() const override { return host.latency; }
    RecordingHostSide& hostSide() override { return host; }
    std::string state() const override { return p.stateJson(); }
    std::string autoValues() const override { return p.autoValuesJson(); }

protected:
    RecordingHostSide host;
    Processor p{host};

    virtual std::string document(const std::string& graph) const = 0;
};

// A rig the host has prepared, or not yet (prepared false).
class EffectRig : public RigOf<tshost::EffectProcessor> {
public:
    EffectRig(double rate, int block, bool prepared = true) : RigOf(rate, block) {
        if (prepared) EffectRig::prepare();
    }
    void prepare() override { p.prepare(rate, blockSize); }
    void restore(const std::string& text) override { p.restoreState(text); }
    void bindPage(kelm::webview::IWebView& view) override { tshost::bindEffectPageFunctions(view, p); }
    std::unique_ptr<Rig> fresh() const override { return std::make_unique<EffectRig>(rate, blockSize); }

private:
    tshost::AudioBuffer buffer{2, blockSize};

    std::string document(const std::string& graph) const override { return graph; }
    void block(const float* in, float* outL, float* outR, int n) override {
        playEffectBlock(p, buffer, in, outL, n, offline, outR);
    }
};

class InstrumentRig : public RigOf<tshost::InstrumentProcessor> {
public:
    InstrumentRig(double rate, int block, bool prepared = true) : RigOf(rate, block) {
        if (prepared) InstrumentRig::prepare();
    }
    void prepare() override {
        p.prepare(rate, blockSize, 2);
        noteHeld = false;
    }
    void restore(const std::string& text) override { p.restoreState(text.data(), text.size()); }
    void bindPage(kelm::webview::IWebView& view) override { tshost::bindPageFunctions(view, p); }
    std::unique_ptr<Rig> fresh() const override { return std::make_unique<InstrumentRig>(rate, blockSize); }

private:
    tshost::AudioBuffer buffer{2, blockSize};
    tshost::MidiEventList midi;
    bool noteHeld = false;

    std::string document(const std::string& graph) const override {
        // The voice graph's own keys, inside its root object.
        return graph.substr(0, graph.size() - 1) +
               R"(,"voiceInput":true,"instrument":{"graphHasOwnEnvelope":true}})";
    }
    void block(const float* in, float* outL, float* outR, int n) override {
        const tshost::AudioBlock b = buffer.block(n);
        b.clear();
        midi.clear();
        if (!noteHeld && p.currentEngine()) {
            midi.add(tshost::MidiEvent::noteOn(0, 0, 60, 1.0f));
            noteHeld = true;
        }
        p.processBlock(b, in, in, midi, 0.0, offline);
        std::copy_n(b.channel(0), n, outL);
        std::copy_n(b.channel(1), n, outR);
    }
};

using MakeRig = std::function<std::unique_ptr<Rig>()>;

struct ProcessorKind {
    const char* what;
    MakeRig make;
};

// Both processors at one rate and block size.
inline std::array<ProcessorKind, 2> bothProcessors(double rate, int block) {
    return {ProcessorKind{"effect", [=] { return std::unique_ptr<Rig>(std::make_unique<EffectRig>(rate, block)); }},
            ProcessorKind{"instrument",
                          [=] { return std::unique_ptr<Rig>(std::make_unique<InstrumentRig>(rate, block)); }}};
}

}  // namespace tstest::processor
