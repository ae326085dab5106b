#include "plugin/processor/instrument_processor.h"

#include <algorithm>
#include <cmath>

#include "ops/common/helpers.h"
#include "plugin/processor/param_only_update.h"
#include "runtime/audio_thread.h"

namespace tshost {

namespace {

// A rate the engines can run at: finite and positive. Anything else from a
// host is refused before it reaches the audio thread.
bool usableRate(double hz) { return std::isfinite(hz) && hz > 0.0; }

// The graph runtimes an engine renders its parameters into: the voices' own
// graphs (not a built-in engine's) and the effect graph.
template <class Visit>
void forEachGraph(const InstrumentEngine& engine, Visit&& visit) {
    for (const auto& voice : engine.rack.voices)
        if (!voice->isEngine) visit(voice->graphA);
    if (engine.fx) visit(*engine.fx);
}

// Whether `ask` holds for any of the engine's graphs.
template <class Ask>
bool anyGraph(const InstrumentEngine& engine, Ask&& ask) {
    bool any = false;
    forEachGraph(engine, [&](const GraphRuntime& graph) { any = any || ask(graph); });
    return any;
}

}  // namespace

InstrumentProcessor::InstrumentProcessor(HostSide& hostSide) : EngineHost(hostSide) {}

bool InstrumentProcessor::prepare(double sampleRate, int maximumBlockSize, int maxChannels) {
    if (!usableRate(sampleRate) || maximumBlockSize <= 0) return false;
    const TellHostAfter tell(*this);
    const std::lock_guard<std::mutex> hold(buildMutex);
    inputCopyL.assign(static_cast<size_t>(maximumBlockSize), 0.0f);
    inputCopyR.assign(static_cast<size_t>(maximumBlockSize), 0.0f);
    // Every channel a block can carry, so a crossfade never allocates.
    fadeBuffer = AudioBuffer(std::max(2, maxChannels), maximumBlockSize);
    fadeLimiter.prepare(sampleRate);
    // No block runs during a prepare: the loop starts again from frame 0, and
    // nothing held before it sounds in the engine built now.
    loopSample = nullptr;
    loopPos = 0.0;
    held = HeldPerformance{};
    restartLocked(sampleRate, maximumBlockSize);
    return true;
}

// ------------------------------------------------------------------ audio block

bool InstrumentProcessor::processBlock(const AudioBlock& out, const float* voiceL, const float* voiceR,
                                       MidiEventList& midi, double bpm, bool offline) {
    serveMemoryRequestOffline(offline);
    const ScopedFlushDenormals flushDenormals;
    const AudioThreadScope audioThread(offline);
    const bool tempo = bpm > 1.0 && std::isfinite(bpm);
    if (tempo) hostBpm.store(bpm, std::memory_order_relaxed);

    const int n = out.numSamples;
    const Swap::Block view = swap.beginBlock();
    InstrumentEngine* current = view.current;
    if (!current || n > maxBlock.load(std::memory_order_acquire) || n > current->preparedBlock) {
        swap.endBlock(view, view.fade.left);
        return false;
    }

    prepareEngineInput(voiceL, voiceR, n, current->rack);
    const MemoryRequests::Watch asked;
    applyAutomation(*current);
    if (tempo) current->rack.hostBpm = bpm;
    // A rebuild of the running document: the notes held in the engine it
    // replaces sound on in it, from its first sample.
    if (current->resumeHeldNotes) {
        current->rack.resumePerformance(held);
        current->resumeHeldNotes = false;
    }

    fadeMidi.copyFrom(midi);
    current->render(out, midi);
    current->rack.capturePerformance(held);
    noteMemoryRequest(*current, asked);
    swap.endBlock(view, crossfade(view, out));
    return true;
}

// The replaced engine renders the block's incoming MIDI into fadeBuffer; the
// host hears the current engine's MIDI out. Outside a fade the block only
// passes through mixFade, which keeps non-finite samples from the host.
int32_t InstrumentProcessor::crossfade(const Swap::Block& view, const AudioBlock& out) {
    const int n = out.numSamples;
    const AudioBlock old = fadeBuffer.block(n);
    const int channels = std::min(out.numChannels, old.numChannels);
    const float* const* was = nullptr;
    if (view.fade.left > 0 && view.fading && n <= view.fading->preparedBlock) {
        view.fading->render(AudioBlock{old.channels, channels, n}, fadeMidi);
        was = old.channels;
    }
    return mixFade(out.channels, was, out.channels, channels, n, view.fade, &fadeLimiter);
}

void InstrumentProcessor::prepareEngineInput(const float* voiceL, const float* voiceR, int n, GraphVoiceRack& rack) {
    const GraphRuntime::SampleBuf* sample = loaded.audioView();
    if (sample && sample->frames > 1) {
        loopSampleInto(*sample, n);
    } else if (voiceL) {
        // The engine renders in place over the host's buffer: the input is copied first.
        std::copy_n(voiceL, n, inputCopyL.data());
        std::copy_n(voiceR ? voiceR : voiceL, n, inputCopyR.data());
    } else {
        rack.inputL = rack.inputR = nullptr;
        return;
    }
    rack.inputL = inputCopyL.data();
    rack.inputR = inputCopyR.data();
}

// Plays the sample in a loop, linearly interpolated, at the ratio of its rate
// to the host rate; the read position carries over from block to block.
void InstrumentProcessor::loopSampleInto(const GraphRuntime::SampleBuf& sample, int n) {
    if (&sample != loopSample) {
        loopSample = &sample;
        loopPos = 0.0;
    }
    const double rate = hostRate.load(std::memory_order_acquire);
    // Rates of 1 kHz or less, or that are not finite, are no rates: one frame per sample.
    const bool resample = std::isfinite(sample.sampleRate) && sample.sampleRate > 1000.0;
    const double step = resample && rate > 0.0 ? sample.sampleRate / rate : 1.0;
    const int64_t frames = sample.frames;
    const float* left = sample.left.data();
    const float* right = sample.stereo ? sample.right.data() : left;
    double pos = loopPos;
    for (int m = 0; m < n; ++m) {
        if (pos >= static_cast<double>(frames)) pos = std::fmod(pos, static_cast<double>(frames));
        const int64_t i = kelm::dsp::truncToInt(pos, 0, frames - 1, 0);
        const int64_t j = i + 1 >= frames ? 0 : i + 1;
        const float f = static_cast<float>(pos - static_cast<double>(i));
        inputCopyL[static_cast<size_t>(m)] = left[i] + (left[j] - left[i]) * f;
        inputCopyR[static_cast<size_t>(m)] = right[i] + (right[j] - right[i]) * f;
        pos += step;
    }
    loopPos = pos;
}

void InstrumentProcessor::applySlotTarget(InstrumentEngine& target, const AutoTarget& t, double value) {
    if (!t.mix.empty()) {
        applyLayerMixComponent(&target, t.mix, value);
    } else if (!t.layer) {
        applyParam(target, t.node, t.param, value, t.ch);
    } else if (AudioThreadScope::active()) {
        for (auto& voice : target.rack.voices) voice->setLayerParam(t.node.c_str(), t.param.c_str(), value, t.ch);
    } else {
        // A new engine's layers still wait for the audio thread to swap them in.
        target.rack.setLayerParam(t.node.c_str(), t.param.c_str(), value, t.ch);
    }
}

void InstrumentProcessor::applyParam(InstrumentEngine& target, const std::string& node, const std::string& param,
                                     double value, int ch) {
    target.rack.setParam(node.c_str(), param.c_str(), value, ch);
    if (target.fx) target.fx->setParam(node.c_str(), param.c_str(), value, ch);
}

// ------------------------------------------------------------------ builds

std::unique_ptr<InstrumentEngine> InstrumentProcessor::buildEngine(const std::string& text, std::string& error) {
    const double rate = hostRate.load(std::memory_order_acquire);
    const int block = maxBlock.load(std::memory_order_acquire);
    auto fresh = std::make_unique<InstrumentEngine>();
    if (!fresh->loadPcofText(text, error)) return nullptr;
    if (!fresh->rack.prepare(rate, block, error)) return nullptr;
    if (fresh->fx && !fresh->fx->prepare(rate, block, error)) return nullptr;
    fresh->preparedBlock = block;
    return fresh;
}

void InstrumentProcessor::bindSession(InstrumentEngine& fresh) {
    applyChordCfg(chordCfg, &fresh);
    applyArpCfg(arpCfg, &fresh);
    applyUnisonCfg(unisonCfg, &fresh);
    applyExprCfg(exprCfg, &fresh);
    applyLayerAndDual(fresh);
}

int InstrumentProcessor::latencyOf(const InstrumentEngine& e) const {
    int samples = 0;
    if (!e.rack.voices.empty() && !e.rack.voices.front()->isEngine) samples += e.rack.voices.front()->graphA.latency;
    if (e.fx) samples += e.fx->latency;
    return samples;
}

void InstrumentProcessor::collectEngine(InstrumentEngine& running) {
    running.rack.collectRetiredLayers();
    for (auto& voice : running.rack.voices)
        if (!voice->isEngine) voice->graphA.collectRetiredSamples();
    if (running.fx) running.fx->collectRetiredSamples();
}

void InstrumentProcessor::holdReach(InstrumentEngine& fresh, const std::vector<ParamReach>& reach,
                                    GraphRuntime::PastBudget pastBudget) {
    std::size_t graphs = 0;
    forEachGraph(fresh, [&](const GraphRuntime&) { ++graphs; });
    if (graphs == 0) return;
    forEachGraph(fresh, [&](GraphRuntime& graph) { graph.holdReach(reach, kReachBudgetBytes / graphs, pastBudget); });
}

void InstrumentProcessor::reserveRamps(InstrumentEngine& engine, int appends) {
    forEachGraph(engine, [&](GraphRuntime& graph) { graph.reserveRamps(appends); });
    engine.rack.reserveLayerRamps(appends);
}

bool InstrumentProcessor::sizesMemory(const InstrumentEngine& engine, const std::string& node,
                                      const std::string& param) const {
    return anyGraph(engine, [&](const GraphRuntime& graph) { return graph.sizesMemory(node, param); });
}

bool InstrumentProcessor::keepsOnce(const InstrumentEngine& engine, const std::string& node,
                                    const std::string& param) const {
    return anyGraph(engine, [&](const GraphRuntime& graph) { return graph.keepsOnce(node, param); });
}

void InstrumentProcessor::keepLayerValueLocked(const AutoTarget& t, double value) {
    moveLayerParamLocked(t.node, t.param, value, t.ch);
}

void InstrumentProcessor::setChordConfig(const ChordCfg& cfg) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    chordCfg = cfg;
    applyChordCfg(chordCfg, runningLocked());
}

void InstrumentProcessor::setArpConfig(const ArpCfg& cfg) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    arpCfg = cfg;
    applyArpCfg(arpCfg, runningLocked());
}

void InstrumentProcessor::setUnisonConfig(const UnisonCfg& cfg) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    unisonCfg = cfg;
    applyUnisonCfg(unisonCfg, runningLocked());
}

void InstrumentProcessor::setExpressionConfig(const ExprCfg& cfg) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    exprCfg = cfg;
    applyExprCfg(exprCfg, runningLocked());
}

}  // namespace tshost
