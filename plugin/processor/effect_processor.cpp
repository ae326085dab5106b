/*
 * Renders one graph over the host's blocks in place and supplies the hooks through which
 * EngineHost builds and swaps engines. A block takes the swap's view, records its input in the
 * ring, applies automation, renders the current engine and any fading one into scratch buffers,
 * and mixes them into the host's channels. A build replays the ring through the new graph before
 * it is published. Until prepare has run there is no ring. Page requests that touch the running
 * engine hold buildMutex, so it cannot be replaced under them.
 */
#include "plugin/processor/effect_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ops/common/helpers.h"
#include "plugin/processor/telemetry_text.h"
#include "runtime/audio_thread.h"
#include "runtime/json.h"

namespace tshost {

namespace {

constexpr const char* kGrainOp = "grainEngine";

bool usableRate(double hz) { return std::isfinite(hz) && hz > 0.0; }

}  // namespace

bool effectLayoutSupported(int mainInputs, int mainOutputs, int sidechainChannels) {
    const auto monoOrStereo = [](int channels) { return channels == 1 || channels == 2; };
    // The main pairs that pass are 1 in 1 out, 1 in 2 out and 2 in 2 out; zero channels are
    // accepted for the sidechain alone.
    if (!monoOrStereo(mainOutputs) || !monoOrStereo(mainInputs)) return false;
    if (mainInputs == 2 && mainOutputs == 1) return false;
    return sidechainChannels == 0 || monoOrStereo(sidechainChannels);
}

EffectProcessor::EffectProcessor(HostSide& hostSide) : EngineHost(hostSide) {}

bool EffectProcessor::prepare(double sampleRate, int maximumBlockSize) {
    if (!usableRate(sampleRate) || maximumBlockSize <= 0) return false;
    // Declared before the lock, so it is destroyed after buildMutex is released; the host may call
    // back into the processor when told.
    const TellHostAfter tell(*this);
    const std::lock_guard<std::mutex> hold(buildMutex);
    // These buffers and the ring are replaced without synchronising with processBlock, so no block
    // may run during prepare.
    for (auto* buffer : {&renderL, &renderR, &fadeL, &fadeR})
        buffer->assign(static_cast<size_t>(maximumBlockSize), 0.0f);
    // A tenth of a second in frames: 48000 Hz gives 4800. A rate below 10 Hz gives 0, which turns
    // off both recording and pre-roll.
    ringLength = static_cast<int>(kelm::dsp::truncToInt(sampleRate / 10.0, 0, kelm::dsp::kIntMax, 0));
    ringL = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(ringLength));
    ringR = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(ringLength));
    ringWrite.store(0, std::memory_order_release);
    // Comes after the ring is renewed because a build in here pre-rolls from it, and hears
    // silence. A missing document or a failed build still makes prepare return true; blocks then
    // pass dry.
    restartLocked(sampleRate, maximumBlockSize);
    return true;
}

// ------------------------------------------------------------------ audio block

void EffectProcessor::recordRing(const float* inL, const float* inR, int n) {
    if (ringLength <= 0) return;
    int w = ringWrite.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        ringL[static_cast<size_t>(w)].store(inL[i], std::memory_order_relaxed);
        ringR[static_cast<size_t>(w)].store(inR[i], std::memory_order_relaxed);
        if (++w == ringLength) w = 0;
    }
    // Released after the samples, so a pre-roll that acquires this position also sees what was
    // written before it.
    ringWrite.store(w, std::memory_order_release);
}

void EffectProcessor::passDry(const EffectBlock& b) {
    if (b.mainInputs != 1 || b.numChannels < 2) return;
    std::copy_n(b.channels[0], b.numSamples, b.channels[1]);
}

void EffectProcessor::processBlock(const EffectBlock& b, double bpm) {
    // Must precede beginBlock: offline it may lock, build and publish, and this block should then
    // load the new engine.
    serveMemoryRequestOffline(b.offline);
    const ScopedFlushDenormals flushDenormals;
    const AudioThreadScope audioThread(b.offline);
    // An unusable tempo leaves the last good one in place: after 120, a reported 0 keeps 120.
    if (bpm > 1.0 && std::isfinite(bpm)) hostBpm.store(bpm, std::memory_order_relaxed);
    if (b.numChannels < 1) return;

    const int n = b.numSamples;
    // The right input is the main bus's own: a mono main input feeds both sides.
    const float* inL = b.channels[0];
    const float* inR = b.mainInputs >= 2 && b.numChannels >= 2 ? b.channels[1] : inL;
    const Swap::Block view = swap.beginBlock();
    // From beginBlock on, each way out calls endBlock. The dry exits hand back fade.left
    // unchanged, so a crossfade does not advance while nothing is rendered.
    if (n > maxBlock.load(std::memory_order_acquire)) {
        passDry(b);
        swap.endBlock(view, view.fade.left);
        return;
    }
    // Recorded before the check for an engine, so the first graph built has real input to pre-roll
    // over.
    recordRing(inL, inR, n);
    if (!view.current || n > view.current->maxBlockSize()) {
        passDry(b);
        swap.endBlock(view, view.fade.left);
        return;
    }

    GraphRuntime& current = *view.current;
    const MemoryRequests::Watch asked;
    applyAutomation(current);
    // Renders into scratch because the host's channels still hold the input, which the fading
    // engine reads below.
    current.process(inL, inR, renderL.data(), renderR.data(), n, b.sidechainL, b.sidechainR);
    noteMemoryRequest(current, asked);
    // Kept outside the engine so that the next build and the saved state can take up the gain
    // reached here.
    agDb.store(current.autoGainDb.load(std::memory_order_acquire), std::memory_order_release);

    const float* rendered[2] = {renderL.data(), renderR.data()};
    const float* faded[2] = {fadeL.data(), fadeR.data()};
    float* out[2] = {b.channels[0], b.numChannels >= 2 ? b.channels[1] : nullptr};
    const float* const* was = nullptr;
    // If the old engine cannot take this block size, was stays null and the mix gets the new
    // engine's output alone.
    if (view.fade.left > 0 && view.fading && n <= view.fading->maxBlockSize()) {
        view.fading->process(inL, inR, fadeL.data(), fadeR.data(), n, b.sidechainL, b.sidechainR);
        was = faded;
    }
    swap.endBlock(view, mixFade(rendered, was, out, out[1] ? 2 : 1, n, view.fade, nullptr));
}

// ------------------------------------------------------------------ builds

std::unique_ptr<GraphRuntime> EffectProcessor::buildEngine(const std::string& text, std::string& error) {
    auto fresh = std::make_unique<GraphRuntime>();
    if (!fresh->loadPcofText(text, error)) return nullptr;
    // Rate and block size must be stored before a build, as restartLocked does. On failure the
    // half-made engine is dropped here and error holds the reason.
    if (!fresh->prepare(hostRate.load(std::memory_order_acquire), maxBlock.load(std::memory_order_acquire), error))
        return nullptr;
    return fresh;
}

void EffectProcessor::applyParam(GraphRuntime& target, const std::string& node, const std::string& param,
                                 double value, int ch) {
    target.setParam(node.c_str(), param.c_str(), value, ch);
}

// Runs the new graph over the last 100 ms of input so that its filters and
// detectors are settled when it starts to sound; the output is discarded.
void EffectProcessor::preRoll(GraphRuntime& fresh) {
    const int block = maxBlock.load(std::memory_order_acquire);
    if (block <= 0 || ringLength <= 0) return;
    std::vector<float> inL(static_cast<size_t>(ringLength)), inR(static_cast<size_t>(ringLength));
    // The next position to be written holds the oldest sample. With length 4800 and position 1000,
    // i = 0 reads slot 1000, i = 3800 wraps to slot 0 and i = 4799 reads slot 999, the newest.
    const int oldest = ringWrite.load(std::memory_order_acquire);
    for (int i = 0; i < ringLength; ++i) {
        const size_t at = static_cast<size_t>((oldest + i) % ringLength);
        inL[static_cast<size_t>(i)] = ringL[at].load(std::memory_order_relaxed);
        inR[static_cast<size_t>(i)] = ringR[at].load(std::memory_order_relaxed);
    }
    std::vector<float> outL(static_cast<size_t>(block)), outR(static_cast<size_t>(block));
    // The last piece may be short: 4800 frames in blocks of 512 make nine full pieces and one of
    // 192. The ring holds main input only, so no sidechain is passed.
    for (int offset = 0; offset < ringLength; offset += block)
        fresh.process(inL.data() + offset, inR.data() + offset, outL.data(), outR.data(),
                      std::min(ringLength - offset, block));
}

void EffectProcessor::applySlotTarget(GraphRuntime& target, const AutoTarget& t, double value) {
    applyParam(target, t.node, t.param, value, t.ch);
}

void EffectProcessor::bindSession(GraphRuntime& fresh) {
    // Runs before the pre-roll, and only in builds with Session::Bind.
    fresh.restoreAutoGain(agOn.load(std::memory_order_acquire), agDb.load(std::memory_order_acquire));
}

void EffectProcessor::collectEngine(GraphRuntime& running) { running.collectRetiredSamples(); }

void EffectProcessor::holdReach(GraphRuntime& fresh, const std::vector<ParamReach>& reach,
                                GraphRuntime::PastBudget pastBudget) {
    fresh.holdReach(reach, kReachBudgetBytes, pastBudget);
}

void EffectProcessor::reserveRamps(GraphRuntime& engine, int appends) { engine.reserveRamps(appends); }

bool EffectProcessor::sizesMemory(const GraphRuntime& engine, const std::string& node, const std::string& param) const {
    return engine.sizesMemory(node, param);
}

bool EffectProcessor::keepsOnce(const GraphRuntime& engine, const std::string& node, const std::string& param) const {
    return engine.keepsOnce(node, param);
}

// ------------------------------------------------------------------ page

void EffectProcessor::setAutoGain(bool on) {
    // Builds read agOn under this same lock, so a new engine cannot be published with the switch's
    // old position. Without an engine the stored value waits for the next build.
    const std::lock_guard<std::mutex> hold(buildMutex);
    agOn.store(on, std::memory_order_release);
    if (GraphRuntime* g = swap.running()) g->setAutoGainEnabled(on);
}

std::string EffectProcessor::autoGainJson() const {
    const float db = agDb.load(std::memory_order_acquire);
    char text[64];
    // JSON has no NaN or infinity, so such a gain is written as 0.000; a gain of -3.25 with the
    // switch on gives {"on":1,"db":-3.250}.
    std::snprintf(text, sizeof text, R"({"on":%d,"db":%.3f})", agOn.load(std::memory_order_acquire) ? 1 : 0,
                  std::isfinite(db) ? static_cast<double>(db) : 0.0);
    return text;
}

std::string EffectProcessor::drainMetersJson() {
    // Also guards meterScratch, which is reused from call to call. Without an engine the answer is
    // an empty string, not empty JSON.
    const std::lock_guard<std::mutex> hold(buildMutex);
    GraphRuntime* g = swap.running();
    if (!g) return {};
    g->drainMeters(meterScratch);
    return metersJson(meterScratch);
}

std::string EffectProcessor::spectrumJson(const std::string& key) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    GraphRuntime* g = swap.running();
    if (!g) return {};
    float bins[kSpectrumBins] = {};
    if (!g->readSpectrum(key, bins, kSpectrumBins)) return {};
    return spectrumText(hostRate.load(std::memory_order_acquire), bins, kSpectrumBins);
}

std::string EffectProcessor::grainTelemetryJson() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    GraphRuntime* g = swap.running();
    if (!g) return {};
    // Does the timer tick's clean-up on the page's polls too; it relies on buildMutex being held
    // here.
    collectLocked();
    // The limit equals the size telemetryScratch was constructed with, so the two must change
    // together.
    const int count = g->readTelemetryForOp(kGrainOp, telemetryScratch.data(), kTelemetryMax);
    if (count <= 0) return {};
    return telemetryText(telemetryScratch.data(), count);
}

}  // namespace tshost
