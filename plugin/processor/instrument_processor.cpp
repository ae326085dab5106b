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

constexpr const char* kGrainOp = "grainEngine";

int engineLatency(const InstrumentEngine& e) {
    int samples = 0;
    if (!e.rack.voices.empty() && !e.rack.voices.front()->isEngine) samples += e.rack.voices.front()->graphA.latency;
    if (e.fx) samples += e.fx->latency;
    return samples;
}

}  // namespace

InstrumentProcessor::InstrumentProcessor(HostSide& hostSide) : host(hostSide) {}

InstrumentProcessor::~InstrumentProcessor() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    while (!retiredEngines.empty()) retiredEngines.pop_back();
}

bool InstrumentProcessor::prepare(double sampleRate, int maximumBlockSize, int maxChannels) {
    if (!usableRate(sampleRate) || maximumBlockSize <= 0) return false;
    const std::lock_guard<std::mutex> hold(buildMutex);
    maxBlock.store(maximumBlockSize, std::memory_order_release);
    inputCopyL.assign(static_cast<size_t>(maximumBlockSize), 0.0f);
    inputCopyR.assign(static_cast<size_t>(maximumBlockSize), 0.0f);
    // Every channel a block can carry, so a crossfade never allocates.
    fadeBuffer = AudioBuffer(std::max(2, maxChannels), maximumBlockSize);
    hostRate.store(sampleRate, std::memory_order_release);
    return true;
}

// ------------------------------------------------------------------ audio block

bool InstrumentProcessor::processBlock(const AudioBlock& out, const float* voiceL, const float* voiceR,
                                       MidiEventList& midi, double bpm) {
    const ScopedFlushDenormals flushDenormals;
    const AudioThreadScope audioThread;
    const bool tempo = bpm > 1.0 && std::isfinite(bpm);
    if (tempo) hostBpm.store(bpm, std::memory_order_relaxed);

    const int n = out.numSamples;
    InstrumentEngine* current = audioEngine.load(std::memory_order_acquire);
    if (!current || n > maxBlock.load(std::memory_order_acquire) || n > current->preparedBlock) {
        blockCounter.fetch_add(1, std::memory_order_acq_rel);
        return false;
    }

    prepareEngineInput(voiceL, voiceR, n, current->rack);
    applyAutomation(*current);
    if (tempo) current->rack.hostBpm = bpm;

    fadeMidi.copyFrom(midi);
    current->render(out, midi);
    crossfade(out);
    blockCounter.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void InstrumentProcessor::prepareEngineInput(const float* voiceL, const float* voiceR, int n, GraphVoiceRack& rack) {
    const GraphRuntime::SampleBuf* sample = audioSample.load(std::memory_order_acquire);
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

// Applies the slots the host moved since the last block. The map is only
// tried: when the message thread is swapping it, the values wait a block.
void InstrumentProcessor::applyAutomation(InstrumentEngine& target) {
    automation.applyPending([this, &target](const AutoTarget& t, double value) {
        if (!t.mix.empty()) {
            applyLayerMixComponent(&target, t.mix, value);
        } else if (t.layer) {
            for (auto& voice : target.rack.voices) voice->setLayerParam(t.node.c_str(), t.param.c_str(), value, t.ch);
        } else {
            applyToEngine(target, t.node, t.param, value, t.ch);
        }
    });
}

void InstrumentProcessor::applyToEngine(InstrumentEngine& target, const std::string& node, const std::string& param,
                                        double value, int ch) {
    target.rack.setParam(node.c_str(), param.c_str(), value, ch);
    if (target.fx) target.fx->setParam(node.c_str(), param.c_str(), value, ch);
}

// Fades from the engine being replaced to the current one over kFadeSamples:
// equal power (sin/cos) when there is an old engine, a linear fade-in from
// silence otherwise. The counter is written back only if no publish replaced
// it meanwhile, so a new fade is never lost.
void InstrumentProcessor::crossfade(const AudioBlock& out) {
    const int32_t start = fadeRemaining.load(std::memory_order_acquire);
    if (start <= 0) return;
    InstrumentEngine* fading = fadingEngine.load(std::memory_order_acquire);
    const int n = out.numSamples;
    const int channels = out.numChannels;
    int32_t c = start;
    if (fading && n <= fading->preparedBlock) {
        const AudioBlock old = fadeBuffer.block(n);
        const int fadeChannels = std::min(channels, old.numChannels);
        fading->render(AudioBlock{old.channels, fadeChannels, n}, fadeMidi);
        for (int m = 0; m < n; ++m) {
            const float t = (static_cast<float>(c) * (-1.0f / kFadeSamples) + 1.0f) * 1.5707963f;
            const float in = std::sin(t), outGain = std::cos(t);
            for (int ch = 0; ch < channels; ++ch) {
                float* x = out.channel(ch);
                const float was = ch < fadeChannels ? old.channel(ch)[m] : 0.0f;
                x[m] = x[m] * in + was * outGain;
            }
            if (c > 0) --c;
        }
    } else {
        for (int m = 0; m < n; ++m) {
            const float g = 1.0f - static_cast<float>(c) / kFadeSamples;
            for (int ch = 0; ch < channels; ++ch) out.channel(ch)[m] *= g;
            if (c > 0) --c;
        }
    }
    int32_t expected = start;
    if (fadeRemaining.compare_exchange_strong(expected, c, std::memory_order_acq_rel) && c == 0 && fading)
        fadingEngine.compare_exchange_strong(fading, nullptr, std::memory_order_acq_rel);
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

void InstrumentProcessor::publish(std::unique_ptr<InstrumentEngine> fresh) {
    host.reportLatency(engineLatency(*fresh));
    // The audio thread must never see the new engine before the fade that goes with it.
    fadingEngine.store(engine.get(), std::memory_order_release);
    fadeRemaining.store(kFadeSamples, std::memory_order_release);
    audioEngine.store(fresh.get(), std::memory_order_release);
    lastPublishBlock = blockCounter.load(std::memory_order_acquire);
    if (engine) retiredEngines.push_back(std::move(engine));
    engine = std::move(fresh);
    retireCountdown = kRetireTicks;
}

void InstrumentProcessor::reapplySettings(InstrumentEngine& target) {
    if (currentSample) target.setSampleForOp(kGrainOp, currentSample);
    applyChordCfg(chordCfg, &target);
    applyArpCfg(arpCfg, &target);
    applyUnisonCfg(unisonCfg, &target);
    applyExprCfg(exprCfg, &target);
    applyLayerAndDual(target);
}

void InstrumentProcessor::setChordConfig(const ChordCfg& cfg) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    chordCfg = cfg;
    applyChordCfg(chordCfg, engine.get());
}

void InstrumentProcessor::setArpConfig(const ArpCfg& cfg) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    arpCfg = cfg;
    applyArpCfg(arpCfg, engine.get());
}

void InstrumentProcessor::setUnisonConfig(const UnisonCfg& cfg) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    unisonCfg = cfg;
    applyUnisonCfg(unisonCfg, engine.get());
}

void InstrumentProcessor::setExpressionConfig(const ExprCfg& cfg) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    exprCfg = cfg;
    applyExprCfg(exprCfg, engine.get());
}

bool InstrumentProcessor::loadPcofText(const std::string& text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!(hostRate.load(std::memory_order_acquire) > 0.0)) {
        pcofText = text;
        nodeOverlay.clear();
        lastError.clear();
        return true;
    }
    if (text == pcofText && nodeOverlay.empty()) return true;
    if (tryParamOnlyApply(text)) {
        pcofText = text;
        nodeOverlay.clear();
        return true;
    }
    std::string error;
    std::unique_ptr<InstrumentEngine> fresh = buildEngine(text, error);
    if (!fresh) {
        lastError = error.empty() ? "engine load/prepare failed (no detail)" : error;
        return false;
    }
    lastError.clear();
    pcofText = text;
    nodeOverlay.clear();
    InstrumentEngine& built = *fresh;
    reapplySettings(built);
    publish(std::move(fresh));
    return true;
}

bool InstrumentProcessor::tryParamOnlyApply(const std::string& text) {
    InstrumentEngine* running = audioEngine.load(std::memory_order_acquire);
    if (!running || pcofText.empty()) return false;
    std::vector<ParamWrite> writes;
    if (!planParamOnlyUpdate(text, pcofText, writes)) return false;
    for (const ParamWrite& w : writes) applyToEngine(*running, w.node, w.param, w.value, -1);
    return true;
}

bool InstrumentProcessor::rebuildFromState() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    return rebuildLocked();
}

bool InstrumentProcessor::rebuildLocked() {
    if (pcofText.empty() || !(hostRate.load(std::memory_order_acquire) > 0.0)) return false;
    std::string error;
    std::unique_ptr<InstrumentEngine> fresh = buildEngine(pcofText, error);
    if (!fresh) return false;
    for (const auto& [key, e] : nodeOverlay) applyToEngine(*fresh, e.node, e.param, e.value, e.ch);
    InstrumentEngine& built = *fresh;
    reapplySettings(built);
    publish(std::move(fresh));
    return true;
}

bool InstrumentProcessor::loadLiveDocument(const std::string& text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!(hostRate.load(std::memory_order_acquire) > 0.0)) return false;
    std::string error;
    std::unique_ptr<InstrumentEngine> fresh = buildEngine(text, error);
    if (!fresh) return false;
    pcofText = text;
    nodeOverlay.clear();
    publish(std::move(fresh));
    return true;
}

void InstrumentProcessor::publishSample(std::shared_ptr<const GraphRuntime::SampleBuf> sample) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    replaceSampleLocked(std::move(sample));
}

int InstrumentProcessor::retiredEngineCount() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    return static_cast<int>(retiredEngines.size());
}

// ------------------------------------------------------------------ timer

void InstrumentProcessor::timerTick() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (engine) engine->rack.collectRetiredLayers();
    if (retireCountdown > 0) --retireCountdown;
    // The audio thread has provably left the retired engines once a block
    // has ended since the latest publish and the fade no longer reads one.
    const bool audioLeft = blockCounter.load(std::memory_order_acquire) > lastPublishBlock &&
                           fadingEngine.load(std::memory_order_acquire) == nullptr;
    if (retireCountdown == 0 && audioLeft)
        while (!retiredEngines.empty()) retiredEngines.pop_back();
    collectReplacedSamplesLocked();
}

}  // namespace tshost
