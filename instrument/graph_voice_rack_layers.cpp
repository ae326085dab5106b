// The rack's dual configuration and layer B: master values on the message
// thread, handed whole to the voices at the audio thread's next block start.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "instrument/graph_voice_rack.h"
#include "runtime/audio_thread.h"
#include "runtime/json.h"

namespace tshost {

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Linear pan law: the centre leaves both sides at 1.
void panGains(double pan, double& left, double& right) {
    // Pan only lowers the opposite side and never boosts: 0.5 gives left 0.5 and right 1.0, and -1
    // gives left 1.0 and right 0.
    const double p = std::clamp(pan, -1.0, 1.0);
    left = p <= 0.0 ? 1.0 : 1.0 - p;
    right = p >= 0.0 ? 1.0 : 1.0 + p;
}

// Levels beyond +-1000 would overflow single-precision gain products.
float gainF(double x) { return static_cast<float>(std::clamp(x, -1000.0, 1000.0)); }

}  // namespace

// ---------------------------------------------------------------- dual configuration

bool GraphVoiceRack::setDualConfigJson(const std::string& text) {
    json::Value root;
    std::string error;
    // Text that does not parse returns here, before the master or the voices are touched.
    if (!json::parse(text, root, error)) return false;
    const json::Value* block = &root;
    // The settings may sit under a "dual" member or be the root itself; a null "dual" counts as
    // absent.
    if (const json::Value* inner = root.find("dual"); inner && !inner->isNull()) block = inner;
    ts_dual_cfg fresh;
    GraphVoice::parseDualBlock(block, fresh);
    dualCfg = fresh;
    handOverDualConfig();
    return true;
}

bool GraphVoiceRack::setDualRoute(int slot, int src, int dst, double depth, double smooth, int on) {
    const int engineA = voices.empty() ? -1 : voices.front()->engineId;
    // A refused route returns without a handover, so the voices keep the configuration they have.
    if (!ts_dual_route_set(&dualCfg, engineA, dualCfg.engineIdB, slot, src, dst, depth, smooth, on)) return false;
    handOverDualConfig();
    return true;
}

// Publishes the whole master, so voices never see half an edit. On the audio thread, or while the
// rack is unprepared, it is taken at once, together with any mix, tune or layer also waiting;
// otherwise it waits for the next block start.
void GraphVoiceRack::handOverDualConfig() {
    pendingDual_.publish(dualCfg);
    if (AudioThreadScope::active() || !ready) takeHandOvers();
}

std::string GraphVoiceRack::dualDestsJson() const {
    std::string out;
    out.reserve(4096);
    char line[160];
    std::snprintf(line, sizeof line, "{\"engA\":%d,\"engB\":%d,\"dests\":[",
                  voices.empty() ? -1 : static_cast<int>(voices.front()->engineId), static_cast<int>(dualCfg.engineIdB));
    out += line;
    bool first = true;
    for (int i = 0; i < ts_dual_xdst_count(); ++i) {
        const TS_XDST* row = ts_dual_xdst_at(i);
        if (!row) continue;
        // The length is bounded by the array, so a name that fills it without a terminating zero
        // is not read past its end.
        const std::string name(row->name, ::strnlen(row->name, sizeof row->name));
        std::snprintf(line, sizeof line, "%s{\"eng\":%d,\"id\":%d,\"name\":\"%s\",\"audio\":%d}", first ? "" : ",",
                      row->eng, row->id, name.c_str(), row->audio ? 1 : 0);
        out += line;
        first = false;
    }
    out += "],\"routes\":[";
    for (int s = 0; s < TS_DUAL_ROUTES; ++s) {
        const ts_dual_route& r = dualCfg.routes[s];
        std::snprintf(line, sizeof line, "%s{\"src\":%d,\"dst\":%d,\"on\":%d,\"depth\":%f,\"smooth\":%f}",
                      s ? "," : "", r.src, r.dst, r.on, r.depth, r.smooth);
        out += line;
    }
    out += "]}";
    return out;
}

// ---------------------------------------------------------------- layer B

bool GraphVoiceRack::setLayerB(const std::string& pcof, std::string* err) {
    // Every graph is built before layerLock_ is taken, so the slow work never makes the audio
    // thread miss its try at the lock.
    auto set = std::make_unique<LayerSet>();
    set->takesA = GraphVoice::layerTakesInput(pcof);
    bool ok = true;
    // An empty document leaves every graph null, which unloads the layer when the set is swapped
    // in.
    if (!pcof.empty()) {
        for (int i = 0; i < kVoices && i < static_cast<int>(voices.size()); ++i) {
            std::string message;
            set->graphs[i] = voices[i]->buildLayer(pcof, message);
            // The loop goes on after a failure, but only the first message is reported, and only
            // if the caller's string is still empty.
            if (!set->graphs[i] && ok) {
                ok = false;
                if (err && err->empty()) *err = message;
            }
        }
    }
    layerPcof = ok ? pcof : std::string();
    // Declared outside the locked scope so that both old sets are destroyed after the lock is
    // released. Emptying retiredLayer_ also matters for the swap: takeHandOvers leaves a new set
    // waiting as long as that slot is occupied.
    std::unique_ptr<LayerSet> unused, retired;
    {
        std::lock_guard<SpinLock> hold(layerLock_);
        unused = std::move(pendingLayer_);  // never seen by the audio thread
        retired = std::move(retiredLayer_);
        pendingLayer_ = std::move(set);
    }
    if (!ready) takeHandOvers();  // nothing renders an unprepared rack
    return ok;
}

int GraphVoiceRack::setSampleForOp(const char* opName, const std::shared_ptr<const GraphRuntime::SampleBuf>& sample) {
    std::lock_guard<SpinLock> hold(layerLock_);
    int bound = 0;
    for (int i = 0; i < static_cast<int>(voices.size()); ++i) {
        GraphVoice& voice = *voices[i];
        bound += voice.setSampleForOp(opName, sample);
        if (!voice.isEngine && pendingLayer_ && i < kVoices && pendingLayer_->graphs[i])
            bound += pendingLayer_->graphs[i]->setSampleForOp(opName, sample);
    }
    return bound;
}

void GraphVoiceRack::collectRetiredLayers() {
    // Declared before the guard on purpose: locals are destroyed in reverse order, so the lock is
    // released first and the graphs are freed after it.
    std::unique_ptr<LayerSet> retired;
    std::lock_guard<SpinLock> hold(layerLock_);
    retired = std::move(retiredLayer_);
    for (auto& voice : voices)
        if (voice->layerLoaded) voice->layerB->collectRetiredSamples();
}

// A balance from 0 to 1 is an equal-power crossfade: at 0.5 with both levels 1 and centred pans,
// all four gains are about 0.707. Above 1 it is held at 1, which leaves only B. A negative balance
// skips the crossfade: A plays at its full level and B is silent.
void GraphVoiceRack::layerMixGains(double balance, double levelA, double levelB, double panAValue,
                                   double panBValue, float out[4]) {
    double aL, aR, bL, bR;
    panGains(panAValue, aL, aR);
    panGains(panBValue, bL, bR);
    double a = levelA, b = 0.0;
    if (balance >= 0.0) {
        const double theta = std::min(balance, 1.0) * kHalfPi;
        a = levelA * std::cos(theta);
        b = levelB * std::sin(theta);
    }
    out[0] = gainF(a * aL);
    out[1] = gainF(a * aR);
    out[2] = gainF(b * bL);
    out[3] = gainF(b * bR);
}

void GraphVoiceRack::setLayerMix(double balance, double levelA, double levelB, double panAValue, double panBValue) {
    // A non-finite value keeps the one held before.
    auto keep = [](std::atomic<double>& field, double v) {
        if (std::isfinite(v)) field.store(v, std::memory_order_relaxed);
    };
    keep(bal, balance);
    keep(lvlA, levelA);
    keep(lvlB, levelB);
    keep(panA, panAValue);
    keep(panB, panBValue);
    LayerMix mix;
    // Gains are computed from the stored values, not the arguments, so one rejected argument falls
    // back to its previous value while the others still take effect.
    layerMixGains(bal.load(), lvlA.load(), lvlB.load(), panA.load(), panB.load(), mix.gains);
    if (AudioThreadScope::active()) {
        applyLayerMixNow(mix);
        return;
    }
    pendingMix_.publish(mix);
    if (!ready) takeHandOvers();
}

void GraphVoiceRack::applyLayerMixNow(const LayerMix& mix) {
    for (auto& v : voices) {
        std::copy(std::begin(mix.gains), std::end(mix.gains), v->layerGainTarget);
        // An idle voice has nothing sounding, so it takes the gains at once. An active voice gets
        // only a new target here, and its current gain does not jump.
        if (!v->active) std::copy(std::begin(mix.gains), std::end(mix.gains), v->layerGain);
    }
}

void GraphVoiceRack::handOverLayerTune(int oct, int semi, double cents) {
    if (AudioThreadScope::active()) {
        for (auto& v : voices) v->setLayerTune(oct, semi, cents);
        return;
    }
    pendingTune_.publish(LayerTune{oct, semi, cents});
    if (!ready) takeHandOvers();
}

// For each voice the value goes to one layer only: the waiting one if there is one, since it will
// replace the one playing, otherwise the voice's own. The lock keeps the audio thread from
// swapping between that check and the write.
void GraphVoiceRack::setLayerParam(const char* node, const char* param, double value, int channel) {
    std::lock_guard<SpinLock> hold(layerLock_);
    for (int i = 0; i < static_cast<int>(voices.size()); ++i) {
        // A layer still waiting for its swap takes the value now.
        if (pendingLayer_ && i < kVoices && pendingLayer_->graphs[i])
            voices[i]->sendLayerParam(*pendingLayer_->graphs[i], node, param, value, channel);
        else
            voices[i]->setLayerParam(node, param, value, channel);
    }
}

void GraphVoiceRack::reserveLayerRamps(int appends) {
    std::lock_guard<SpinLock> hold(layerLock_);
    for (int i = 0; i < static_cast<int>(voices.size()); ++i) {
        // Unlike a parameter write, the reservation covers both graphs, because the playing layer
        // can keep receiving writes until the swap happens.
        if (pendingLayer_ && i < kVoices && pendingLayer_->graphs[i]) pendingLayer_->graphs[i]->reserveRamps(appends);
        if (voices[i]->layerLoaded) voices[i]->layerB->reserveRamps(appends);
    }
}

void GraphVoiceRack::takeHandOvers() {
    ts_dual_cfg cfg;
    if (pendingDual_.take(cfg))
        for (auto& v : voices) v->takeDualConfig(cfg);
    LayerMix mix;
    if (pendingMix_.take(mix)) applyLayerMixNow(mix);
    LayerTune tune;
    if (pendingTune_.take(tune))
        for (auto& v : voices) v->setLayerTune(tune.oct, tune.semi, tune.cents);
    // A new layer set is swapped in whole. In real time the replaced graphs
    // wait in retiredLayer_ for the message thread to free them; a thread that
    // may free memory (an offline render, or nothing rendering) frees them
    // here, after the lock, so they never wait for the timer.
    if (!lockForAudio(layerLock_)) return;
    std::unique_ptr<LayerSet> replaced;
    // The swap waits until the previous retired set has been collected. Otherwise storing this one
    // in retiredLayer_ would destroy the older graphs on the audio thread.
    if (pendingLayer_ && !retiredLayer_) {
        for (int i = 0; i < kVoices && i < static_cast<int>(voices.size()); ++i)
            voices[i]->swapLayerB(pendingLayer_->graphs[i], pendingLayer_->takesA);
        replaced = std::move(pendingLayer_);
        if (AudioThreadScope::active() && !AudioThreadScope::mayWait()) retiredLayer_ = std::move(replaced);
    }
    layerLock_.unlock();
}

}  // namespace tshost
