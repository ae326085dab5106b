#include "plugin/processor/engine_host.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "instrument/instrument_engine.h"
#include "plugin/processor/host_state_json.h"
#include "plugin/processor/param_only_update.h"
#include "runtime/graph_runtime.h"
#include "runtime/instance_numbers.h"
#include "runtime/json.h"

namespace tshost {

namespace {

constexpr const char* kGrainOp = "grainEngine";

}  // namespace

// ------------------------------------------------------------------ builds

// The host's slots drive the new engine as they drove the old one, in the
// order of their moves: what plays after a rebuild is what the host shows,
// the host's last move where two slots reach one target. The values written
// here are in place from the first sample, not glides from the document's
// values.
template <class Engine>
std::unique_ptr<Engine> EngineHost<Engine>::buildReady(const std::string& text, Session session, bool withOverlay,
                                                       std::string& error, GraphRuntime::PastBudget pastBudget) {
    // Besides the new engine, only the running one and the one fading out stay alive.
    swap.settle();
    // Nothing renders the new engine yet: every value below reaches its ops at once.
    const BuildScope building;
    // The same document and values give the same seeds, whatever was built before.
    InstanceNumbers::restart();
    std::unique_ptr<Engine> fresh = buildEngine(text, error);
    if (!fresh) return nullptr;
    if (withOverlay) {
        // Moves made while no engine told how their op keeps them: of a
        // parameter this one keeps once, the latest plays alone.
        keepLatestOfWholeOpMoves(nodeOverlay, [this, &fresh](const std::string& node, const std::string& param) {
            return keepsOnce(*fresh, node, param);
        });
        for (const auto& [key, e] : nodeOverlay) applyParam(*fresh, e.node, e.param, e.value, e.ch);
    }
    if (session == Session::Bind) bindSession(*fresh);
    movesOfBuild = automation.applyDriving([this, &fresh](const AutoTarget& t, double value) {
        applySlotTarget(*fresh, t, value);
    });
    // Still part of the build, on this thread: an op sized by one of these
    // values takes its memory here, and room for what the slots can reach.
    fresh->settleParams();
    std::vector<ParamReach> reach = automation.reach();
    holdReach(*fresh, reach, pastBudget);
    heldReachOfBuild = std::move(reach);
    reserveRamps(*fresh, automation.graphTargetCount());
    // Bound before it sounds: its first blocks already have the session.
    if (session == Session::Bind && loaded.buffer()) fresh->setSampleForOp(kGrainOp, loaded.buffer());
    startEngine(*fresh);
    return fresh;
}

template <class Engine>
void EngineHost<Engine>::publishLocked(std::unique_ptr<Engine> fresh, const std::string& text, Session session) {
    const auto lawFrom = [&](const std::string& from) {
        return text == from ? sameDocumentFade() : FadeLaw::EqualPower;
    };
    noteLatencyLocked(*fresh);
    const Engine* published = fresh.get();
    if (swap.publish(std::move(fresh), lawFrom(runningText), lawFrom(fadingText))) fadingText = runningText;
    runningText = text;
    runningSession = session;
    heldReach = std::move(heldReachOfBuild);
    // The new engine holds every value there is now; a request the old one
    // raises while it fades out is not the new one's.
    memoryAskedBy_.store(nullptr, std::memory_order_release);
    // A move the old engine got while this one was built.
    automation.replayMovedSince(movesOfBuild, published);
}

template <class Engine>
void EngineHost<Engine>::noteLatencyLocked(const Engine& running) {
    latency_.store(latencyOf(running), std::memory_order_release);
    latencyUntold_.store(true, std::memory_order_release);
}

// Two threads that built may tell the host at once: each tells it again
// until what it told is the latency of the engine running after the call, so
// the host is left with the running engine's.
template <class Engine>
void EngineHost<Engine>::tellHostLatency() {
    if (!latencyUntold_.exchange(false, std::memory_order_acq_rel)) return;
    for (int told = latency_.load(std::memory_order_acquire);;) {
        host.reportLatency(told);
        const int now = latency_.load(std::memory_order_acquire);
        if (now == told) return;
        told = now;
    }
}

template <class Engine>
void EngineHost<Engine>::rebuildForMemoryLocked() {
    Engine* running = swap.running();
    if (memoryAskedBy_.exchange(nullptr, std::memory_order_acq_rel) != running || !running) return;
    // The overlay belongs to the stored document; a running engine whose
    // restored successor failed to build plays a document of its own.
    std::string error;
    std::unique_ptr<Engine> fresh = buildReady(runningText, runningSession, runningText == pcofText, error,
                                               GraphRuntime::PastBudget::holdAhead);
    if (!fresh) return;
    continuePerformance(*fresh);
    publishLocked(std::move(fresh), runningText, runningSession);
}

template <class Engine>
void EngineHost<Engine>::serveMemoryRequestOffline(bool offline) {
    renderingOffline_.store(offline, std::memory_order_release);
    if (!offline || !memoryAskedBy_.load(std::memory_order_acquire)) return;
    const std::lock_guard<std::mutex> hold(buildMutex);
    rebuildForMemoryLocked();
    collectLocked();
}

template <class Engine>
template <class Write>
void EngineHost<Engine>::writeRunningLocked(Write&& write) {
    Engine* running = swap.running();
    if (!running) return;
    const MemoryRequests::Watch asked;
    write(*running);
    noteMemoryRequest(*running, asked);
}

template <class Engine>
bool EngineHost<Engine>::loadPcofText(const std::string& text) {
    const TellHostAfter tell(*this);
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!(hostRate.load(std::memory_order_acquire) > 0.0)) {
        // Stored for the build at prepare time, but only a JSON object: the
        // saved state keeps nothing else.
        json::Value doc;
        std::string error;
        if (!json::parse(text, doc, error) || !doc.isObject()) {
            lastError = "JSON parse: " + (error.empty() ? std::string("the document is not an object") : error);
            return false;
        }
        pcofText = text;
        nodeOverlay.clear();
        lastError.clear();
        return true;
    }
    const bool runningIsStored = swap.running() && runningText == pcofText;
    if (runningIsStored && text == pcofText && nodeOverlay.empty()) return true;
    if (runningIsStored && tryParamOnlyApply(text)) {
        pcofText = runningText = text;
        return true;
    }
    std::string error;
    std::unique_ptr<Engine> fresh = buildReady(text, Session::Bind, false, error);
    if (!fresh) {
        lastError = error.empty() ? "engine load/prepare failed (no detail)" : error;
        return false;
    }
    lastError.clear();
    pcofText = text;
    nodeOverlay.clear();
    publishLocked(std::move(fresh), text, Session::Bind);
    return true;
}

// The document's values replace the page's moves of the same parameters; a
// move of a parameter the document leaves out stays in the overlay and goes
// on playing. The slots' values are applied again last, as a build would.
template <class Engine>
bool EngineHost<Engine>::tryParamOnlyApply(const std::string& text) {
    if (!swap.running() || runningText.empty()) return false;
    std::vector<ParamWrite> writes;
    if (!planParamOnlyUpdate(text, runningText, writes)) return false;
    writeRunningLocked([&](Engine& running) {
        for (const ParamWrite& w : writes) applyParam(running, w.node, w.param, w.value, -1);
    });
    std::erase_if(nodeOverlay, [&](const auto& entry) {
        return std::any_of(writes.begin(), writes.end(), [&](const ParamWrite& w) {
            return w.node == entry.second.node && w.param == entry.second.param;
        });
    });
    automation.replayDriving(swap.running());
    return true;
}

template <class Engine>
bool EngineHost<Engine>::rebuildFromState() {
    const TellHostAfter tell(*this);
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (pcofText.empty() || !(hostRate.load(std::memory_order_acquire) > 0.0)) return false;
    std::string error;
    std::unique_ptr<Engine> fresh = buildReady(pcofText, Session::Bind, true, error);
    if (!fresh) return false;
    publishLocked(std::move(fresh), pcofText, Session::Bind);
    return true;
}

template <class Engine>
void EngineHost<Engine>::restartLocked(double sampleRate, int maximumBlockSize) {
    swap.restart(nullptr);
    swap.settle();
    memoryAskedBy_.store(nullptr, std::memory_order_release);
    maxBlock.store(maximumBlockSize, std::memory_order_release);
    hostRate.store(sampleRate, std::memory_order_release);
    std::string error;
    std::unique_ptr<Engine> fresh = pcofText.empty() ? nullptr : buildReady(pcofText, Session::Bind, true, error);
    runningText = fresh ? pcofText : std::string();
    runningSession = Session::Bind;
    heldReach = fresh ? std::move(heldReachOfBuild) : std::vector<ParamReach>{};
    if (fresh) noteLatencyLocked(*fresh);
    const Engine* started = fresh.get();
    swap.restart(std::move(fresh));
    if (started) automation.replayMovedSince(movesOfBuild, started);
}

template <class Engine>
std::string EngineHost<Engine>::stateJson() const {
    std::string text;
    writeState([&text](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

template <class Engine>
std::string EngineHost<Engine>::loadedSampleText() const {
    std::string text;
    loaded.writeText([&text](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
}

template <class Engine>
bool EngineHost<Engine>::restoresNothing(std::string_view saved) const {
    state::TextMatch match(saved);
    writeState([&match](std::string_view piece) { return match.compare(piece); });
    if (!match.whole()) return false;
    const std::lock_guard<std::mutex> hold(buildMutex);
    const bool builds = hostRate.load(std::memory_order_acquire) > 0.0 && !pcofText.empty();
    return !builds || (swap.running() && runningText == pcofText && runningSession == Session::Bind);
}

template <class Engine>
bool EngineHost<Engine>::loadLiveDocument(const std::string& text) {
    const TellHostAfter tell(*this);
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!(hostRate.load(std::memory_order_acquire) > 0.0)) return false;
    std::string error;
    std::unique_ptr<Engine> fresh = buildReady(text, Session::Leave, false, error);
    if (!fresh) return false;
    pcofText = text;
    nodeOverlay.clear();
    publishLocked(std::move(fresh), text, Session::Leave);
    return true;
}

template <class Engine>
void EngineHost<Engine>::timerTick() {
    const TellHostAfter tell(*this);
    const std::lock_guard<std::mutex> hold(buildMutex);
    collectLocked();
    // Offline the rendering thread serves a request before its next block,
    // from that block's values; the timer would race it.
    if (!renderingOffline_.load(std::memory_order_acquire)) rebuildForMemoryLocked();
}

template <class Engine>
void EngineHost<Engine>::collectLocked() {
    swap.collect();
    loaded.collect(swap.blocks());
    if (Engine* running = swap.running()) collectEngine(*running);
}

template <class Engine>
void EngineHost<Engine>::applyAutomation(Engine& current) {
    automation.applyPending(&current,
                            [this, &current](const AutoTarget& t, double value) { applySlotTarget(current, t, value); });
}

template <class Engine>
int EngineHost<Engine>::retiredEngineCount() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    return swap.retiredCount();
}

// ------------------------------------------------------------------ host parameters

template <class Engine>
HostParamValues EngineHost<Engine>::hostParamValues() const {
    HostParamValues values;
    automation.readValues(values);
    values.bypass = host.bypassed();
    return values;
}

template <class Engine>
void EngineHost<Engine>::restoreHostParams(const HostParamValues& saved) {
    automation.restoreValues(saved, host);
    if (host.bypassed() != saved.bypass) host.setBypassedQuietly(saved.bypass);
    const std::lock_guard<std::mutex> hold(buildMutex);
    automation.replayDriving(swap.running());
}

// ------------------------------------------------------------------ page

// A parameter a slot drives plays the slot's value again after the move, as
// a build from the saved state would apply it after the overlay.
template <class Engine>
void EngineHost<Engine>::setNodeParam(const std::string& node, const std::string& param, double value, int ch) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    recordMoveLocked(node, param, value, ch);
    writeRunningLocked([&](Engine& running) { applyParam(running, node, param, value, ch); });
    automation.replayDriving(swap.running());
}

template <class Engine>
void EngineHost<Engine>::recordMoveLocked(const std::string& node, const std::string& param, double value, int ch) {
    const Engine* running = runningText == pcofText ? swap.running() : nullptr;
    recordMove(nodeOverlay, OverlayEntry{node, param, ch, value}, [&](const std::string& n, const std::string& p) {
        return running && keepsOnce(*running, n, p);
    });
}

template <class Engine>
void EngineHost<Engine>::setAutoMapJson(const std::string& text) {
    // The host hears of the slots outside the build lock: it may call back into the processor.
    std::vector<std::pair<AutoTarget, double>> undriven;
    if (!automation.setMapJson(text, host, [&](const AutoTarget& t, double v) { undriven.emplace_back(t, v); }))
        return;
    const std::lock_guard<std::mutex> hold(buildMutex);
    Engine* running = swap.running();
    // Before the replay below writes the new targets the first time.
    if (running) reserveRamps(*running, automation.graphTargetCount());
    for (const auto& [target, value] : undriven) keepUndrivenLocked(target, value);
    // The slots' new targets play their values.
    automation.replayDriving(running);
    if (!running) return;
    // A range the running engine holds no room for: a new engine holds it.
    for (const ParamReach& r : automation.reach()) {
        const bool held = std::any_of(heldReach.begin(), heldReach.end(), [&](const ParamReach& h) {
            return h.node == r.node && h.param == r.param && (h.channel == r.channel || h.channel < 0) &&
                   h.lo <= r.lo && r.hi <= h.hi;
        });
        if (!held && sizesMemory(*running, r.node, r.param)) {
            memoryAskedBy_.store(swap.running(), std::memory_order_release);
            return;
        }
    }
}

template <class Engine>
void EngineHost<Engine>::restoreAutoMap(const std::string& text) {
    automation.setMapJson(text, host, [](const AutoTarget&, double) {});
}

template <class Engine>
void EngineHost<Engine>::keepUndrivenLocked(const AutoTarget& t, double value) {
    // A mix component's value is the processor's own setting already.
    if (!t.mix.empty()) return;
    if (t.layer) {
        keepLayerValueLocked(t, value);
        return;
    }
    recordMoveLocked(t.node, t.param, value, t.ch);
    writeRunningLocked([&](Engine& running) { applyParam(running, t.node, t.param, value, t.ch); });
}

template <class Engine>
void EngineHost<Engine>::setUiState(std::string text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    uiStateText = std::move(text);
}

// ------------------------------------------------------------------ loaded sample

template <class Engine>
void EngineHost<Engine>::sampleBegin() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    loaded.upload.begin();
}

template <class Engine>
void EngineHost<Engine>::sampleChunk(std::string_view text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    loaded.upload.chunk(text);
}

template <class Engine>
bool EngineHost<Engine>::sampleEnd(const std::string& name, int frames, int channels, double rate) {
    std::optional<SampleDescription> uploaded;
    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        uploaded = loaded.upload.end(name, frames, channels, rate);
    }
    if (!uploaded) return false;
    // Decoded outside the lock: a long sample takes a while, and the page's
    // other requests and the timer need not wait for it.
    const std::string text = std::move(uploaded->pcm);
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded = decodeSample(*uploaded, text);
    if (!decoded) return false;
    const std::lock_guard<std::mutex> hold(buildMutex);
    replaceSampleLocked(std::move(decoded), std::move(*uploaded), text);
    return true;
}

template <class Engine>
void EngineHost<Engine>::sampleClear() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    loaded.upload.clear();
    replaceSampleLocked(nullptr, SampleDescription{}, {});
}

template <class Engine>
std::size_t EngineHost<Engine>::sampleTextBytes() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    return loaded.textBytes();
}

template <class Engine>
std::string EngineHost<Engine>::sampleInfoJson() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    return loaded.infoJson();
}

// The running engine's runtimes keep a replaced sample until no block can still read it.
template <class Engine>
void EngineHost<Engine>::replaceSampleLocked(std::shared_ptr<const GraphRuntime::SampleBuf> buffer,
                                             SampleDescription description, std::string_view text) {
    loaded.replace(std::move(buffer), std::move(description), text, swap.blocks());
    if (Engine* running = swap.running()) running->setSampleForOp(kGrainOp, loaded.buffer());
}

template class EngineHost<InstrumentEngine>;
template class EngineHost<GraphRuntime>;

}  // namespace tshost
