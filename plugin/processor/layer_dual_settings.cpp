// Layer-B and dual settings of the processor: holders that outlive engine
// builds, their JSON texts and readers, the page's setters, the automation's
// mix and tune components, and the re-application after every build.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "plugin/processor/instrument_processor.h"
#include "runtime/json_read.h"

namespace tshost {

namespace {

// A page or state text embedded in a saved document only when it parses as
// one JSON value of the kind its reader accepts; anything else is null, so a
// stray text can never make the whole document unparseable.
std::string embeddedOrNull(const std::string& text, bool arrayAllowed) {
    if (text.empty()) return "null";
    json::Value v;
    std::string error;
    // The parse is only a test. What goes into the document is the text as it came, so its spacing
    // and number formats survive.
    if (!json::parse(text, v, error)) return "null";
    if (v.isObject() || (arrayAllowed && v.isArray())) return text;
    return "null";
}

// "%.9g" of a finite number; a non-finite one (never stored, but never printed either) as 0.
std::string real9(double x) {
    // Nine significant digits need at most 16 characters, as in -1.23456789e-308, so the text is
    // never cut.
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", std::isfinite(x) ? x : 0.0);
    return text;
}

// An object or (when allowed) array member as compact text; anything else empty.
std::string compactOrEmpty(const json::Value* v, bool arrayAllowed) {
    // The value is written out again from its parsed form, so the holder gets a text of its own
    // that does not depend on the document being read.
    if (v && (v->isObject() || (arrayAllowed && v->isArray()))) return json::write(*v);
    return {};
}

std::string stringOr(const json::Value* v) { return v && v->isString() ? v->asString() : std::string(); }

// Nearest integer, halves away from zero, saturating at the int32 range.
int32_t roundedInt(double x) {
    // The clamp has to come before the cast, because converting a double outside the int32 range
    // is undefined. 2.5 gives 3, -2.5 gives -3, and 1e12 gives 2147483647.
    if (!std::isfinite(x)) return 0;
    return static_cast<int32_t>(std::clamp(std::round(x), -2147483648.0, 2147483647.0));
}

}  // namespace

// ------------------------------------------------------------------ texts

std::string InstrumentProcessor::layerStateJson() const {
    // Takes no lock itself: writeState calls it with buildMutex already held, and a std::mutex
    // cannot be locked twice by one thread.
    const LayerCfg& c = layerCfg;
    std::string out = "{\"pcof\":" + embeddedOrNull(c.pcof, false);
    out += ",\"id\":" + json::quote(c.id) + ",\"label\":" + json::quote(c.label);
    out += ",\"knobs\":" + embeddedOrNull(c.knobs, true) + ",\"routes\":" + embeddedOrNull(c.routes, true);
    out += ",\"params\":[";
    bool first = true;
    // Each entry becomes an array of exactly four items, node, param, channel and value, which is
    // the shape loadLayerState insists on. The map key is left out because the reader rebuilds it
    // from the first three.
    for (const auto& [key, e] : c.layerOverlay) {
        out += first ? "[" : ",[";
        out += json::quote(e.node) + "," + json::quote(e.param) + "," + std::to_string(e.ch) + "," + real9(e.value) + "]";
        first = false;
    }
    // Nine significant digits are kept, so a balance of one third is saved as 0.333333333 and
    // reads back as that.
    out += "],\"bal\":" + real9(c.bal.load()) + ",\"lvlA\":" + real9(c.lvlA.load()) + ",\"lvlB\":" + real9(c.lvlB.load());
    out += ",\"panA\":" + real9(c.panA.load()) + ",\"panB\":" + real9(c.panB.load());
    out += ",\"octB\":" + std::to_string(c.octB.load()) + ",\"semiB\":" + std::to_string(c.semiB.load());
    out += ",\"centB\":" + real9(c.centB.load()) + "}";
    return out;
}

std::string InstrumentProcessor::dualStateJson() const {
    std::string out = "{\"cfg\":" + embeddedOrNull(dualCfg.cfg, false) + ",\"routes\":";
    // Routes that were never set are saved as null, not as zeroed slots. loadDualState then leaves
    // routesSet false, and applyDualRoutes sends nothing after the next build.
    if (!dualCfg.routesSet) return out + "null}";
    out += "[";
    for (std::size_t s = 0; s < dualCfg.routes.size(); ++s) {
        const DualRouteCfg& r = dualCfg.routes[s];
        out += (s ? ",{" : "{");
        out += "\"src\":" + std::to_string(r.src) + ",\"dst\":" + std::to_string(r.dst) + ",\"on\":" + std::to_string(r.on);
        out += ",\"depth\":" + real9(r.depth) + ",\"smooth\":" + real9(r.smooth) + "}";
    }
    return out + "]}";
}

// ------------------------------------------------------------------ restore

void InstrumentProcessor::loadLayerState(const json::Value* value) {
    // Without the member the whole layer stays as it is. Once there is an object, though, every
    // field is overwritten, and a field missing from it falls to its default instead of keeping
    // its old value.
    if (!value || !value->isObject()) return;
    LayerCfg& c = layerCfg;
    // A null written by embeddedOrNull comes back as an empty text here, which applyLayer takes as
    // no layer to load.
    c.pcof = compactOrEmpty(value->find("pcof"), false);
    c.id = stringOr(value->find("id"));
    c.label = stringOr(value->find("label"));
    c.knobs = compactOrEmpty(value->find("knobs"), true);
    c.routes = compactOrEmpty(value->find("routes"), true);
    // Items of the wrong shape are skipped; the rest of the restore goes on.
    c.layerOverlay.clear();
    if (const json::Value* params = value->find("params"); params && params->isArray()) {
        for (const json::Value& item : params->elements()) {
            const auto& f = item.elements();
            // The size test comes before the indexing, so a short item is dropped without reading
            // past its end.
            if (!item.isArray() || f.size() != 4 || !f[0].isString() || !f[1].isString()) continue;
            // A channel that is no number becomes -1 and such a value becomes 0, so a bad number
            // does not cost the entry; only a bad node or param name does.
            OverlayEntry e{f[0].asString(), f[1].asString(), json::intOr(&f[2], -1), json::numberOr(&f[3], 0.0)};
            // Two items with the same node, param and channel share one key, and the later one
            // wins.
            c.layerOverlay[overlayKey(e.node, e.param, e.ch)] = e;
        }
    }
    // Equal balance, full levels, centred pans and no detune stand in for missing members.
    c.bal = json::numberOr(value->find("bal"), 0.5);
    c.lvlA = json::numberOr(value->find("lvlA"), 1.0);
    c.lvlB = json::numberOr(value->find("lvlB"), 1.0);
    c.panA = json::numberOr(value->find("panA"), 0.0);
    c.panB = json::numberOr(value->find("panB"), 0.0);
    c.octB = json::intOr(value->find("octB"), 0);
    c.semiB = json::intOr(value->find("semiB"), 0);
    c.centB = json::numberOr(value->find("centB"), 0.0);
}

void InstrumentProcessor::loadDualState(const json::Value* value) {
    if (!value || !value->isObject()) return;
    dualCfg.cfg = compactOrEmpty(value->find("cfg"), false);
    // Cleared before the routes are looked at, so a document with null or missing routes ends as
    // unset even if routes were held before.
    dualCfg.routesSet = false;
    const json::Value* routes = value->find("routes");
    if (!routes || !routes->isArray()) return;
    const auto& items = routes->elements();
    // Items belong to slots by position. Those past the last slot are ignored, and an item that is
    // no object leaves its slot's held values alone.
    for (std::size_t s = 0; s < items.size() && s < dualCfg.routes.size(); ++s) {
        if (!items[s].isObject()) continue;
        DualRouteCfg& r = dualCfg.routes[s];
        r.src = json::intOr(items[s].find("src"), 0);
        r.dst = json::intOr(items[s].find("dst"), 0);
        r.on = json::intOr(items[s].find("on"), 0);
        r.depth = json::numberOr(items[s].find("depth"), 0.0);
        r.smooth = json::numberOr(items[s].find("smooth"), 0.0);
    }
    dualCfg.routesSet = true;
}

// ------------------------------------------------------------------ page setters

bool InstrumentProcessor::setLayerB(const std::string& pcof, const std::string& id, std::string* err) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* const running = runningLocked();
    LayerCfg& c = layerCfg;
    // Recorded parameter moves belong to one layer id: loading the same id again keeps them for
    // the replay below, another id drops them. The id is only compared here; setLayerMeta stores
    // it.
    if (id != c.id) c.layerOverlay.clear();
    c.pcof = pcof;
    // An empty text removes the layer along with everything that describes it, so a later save
    // holds no leftovers.
    if (pcof.empty()) {
        c.id.clear();
        c.label.clear();
        c.knobs.clear();
        c.routes.clear();
        c.layerOverlay.clear();
    }
    // The text is already held at this point. The caller gets false, yet applyLayer loads the
    // layer once an engine is built.
    if (!running) {
        if (err) *err = "no instrument loaded yet";
        return false;
    }
    // The layers load and prepare here; the audio thread swaps them in at its
    // next block start, so it never waits for the load.
    if (!running->rack.setLayerB(pcof, err)) return false;
    // Has to follow the load, as the moves are meant for the layer just handed to the rack.
    applyLayerOverlay(*running);
    return true;
}

void InstrumentProcessor::setLayerMeta(const std::string& id, const std::string& label) {
    layerCfg.id = id;
    layerCfg.label = label;
}

void InstrumentProcessor::setLayerParam(const std::string& node, const std::string& param, double value, int ch) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    moveLayerParamLocked(node, param, value, ch);
}

// Without a running engine nothing tells how the layer keeps the parameter:
// the move is recorded with its order, and the next build decides.
void InstrumentProcessor::moveLayerParamLocked(const std::string& node, const std::string& param, double value,
                                               int ch) {
    // The caller must hold buildMutex, as setLayerParam does.
    InstrumentEngine* const running = runningLocked();
    recordMove(layerCfg.layerOverlay, OverlayEntry{node, param, ch, value},
               [&](const std::string& n, const std::string& p) { return running && layerKeepsOnceLocked(n, p); });
    // The move goes both ways: the overlay keeps it for saves and later builds, the rack gets it
    // for the engine running now.
    if (running) running->rack.setLayerParam(node.c_str(), param.c_str(), value, ch);
}

// A document that does not load stays without a probe: no layer plays it.
bool InstrumentProcessor::layerKeepsOnceLocked(const std::string& node, const std::string& param) {
    // The probe is a separate GraphRuntime, used to ask about parameters without touching the
    // running engine. It is rebuilt only when the layer text differs from the one last tried. A
    // text that failed is remembered too, so a run of moves does not parse it again each time.
    if (layerProbeText != layerCfg.pcof) {
        layerProbeText = layerCfg.pcof;
        layerProbe = std::make_unique<GraphRuntime>();
        std::string error;
        if (!layerProbe->loadPcofText(layerProbeText, error)) layerProbe.reset();
    }
    return layerProbe && layerProbe->keepsOnce(node, param);
}

void InstrumentProcessor::setLayerMix(double bal, double lvlA, double lvlB, double panA, double panB) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* const running = runningLocked();
    // A non-finite value keeps the one held before.
    auto keep = [](std::atomic<double>& field, double v) {
        if (std::isfinite(v)) field.store(v);
    };
    keep(layerCfg.bal, bal);
    keep(layerCfg.lvlA, lvlA);
    keep(layerCfg.lvlB, lvlB);
    keep(layerCfg.panA, panA);
    keep(layerCfg.panB, panB);
    // The rack gets the held values, not the arguments: with a NaN for panA, the other four change
    // and panA is sent as it was before.
    if (running)
        running->rack.setLayerMix(layerCfg.bal.load(), layerCfg.lvlA.load(), layerCfg.lvlB.load(), layerCfg.panA.load(),
                                 layerCfg.panB.load());
}

void InstrumentProcessor::setLayerTune(int octB, int semiB, double centB) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* const running = runningLocked();
    layerCfg.octB = octB;
    layerCfg.semiB = semiB;
    // Octave and semitone are integers and need no test; a non-finite cent value leaves the held
    // one, which is also what the engine receives below.
    if (std::isfinite(centB)) layerCfg.centB = centB;
    if (running) running->setLayerTune(octB, semiB, layerCfg.centB.load());
}

bool InstrumentProcessor::setDualConfig(const std::string& text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* const running = runningLocked();
    dualCfg.cfg = text;
    // Without an engine the text counts as accepted, since applyLayerAndDual passes it on after
    // the build. With one, the rack's verdict is returned, but the text stays held even when that
    // is false.
    return !running || running->rack.setDualConfigJson(text);
}

bool InstrumentProcessor::setDualRoute(int slot, int src, int dst, double depth, double smooth, int on) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* const running = runningLocked();
    // Unlike the configuration text, a route is held only after a running rack has accepted it,
    // and slot serves as an index only past this test.
    if (!running || !running->rack.setDualRoute(slot, src, dst, depth, smooth, on)) return false;
    DualRouteCfg& r = dualCfg.routes[static_cast<std::size_t>(slot)];
    // Copied back from the rack instead of from the arguments, so that saves and later builds
    // repeat what the rack really holds.
    const ts_dual_route& stored = running->rack.dualCfg.routes[slot];
    r = DualRouteCfg{stored.src, stored.dst, stored.on, stored.depth, stored.smooth};
    // From here on the whole set of slots is saved and sent again after builds, not just the one
    // changed.
    dualCfg.routesSet = true;
    return true;
}

std::string InstrumentProcessor::dualDestsJson() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    InstrumentEngine* const running = runningLocked();
    // An empty string, which is not JSON, tells the caller that no engine is running.
    return running ? running->rack.dualDestsJson() : std::string();
}

// ------------------------------------------------------------------ automation and builds

void InstrumentProcessor::applyLayerMixComponent(InstrumentEngine* target, const std::string& component, double value) {
    // An unknown component name matches neither branch below and changes nothing.
    if (!std::isfinite(value)) return;
    LayerCfg& c = layerCfg;
    if (component == "bal" || component == "lvlA" || component == "lvlB" || component == "panA" || component == "panB") {
        std::atomic<double>& field = component == "bal"    ? c.bal
                                     : component == "lvlA" ? c.lvlA
                                     : component == "lvlB" ? c.lvlB
                                     : component == "panA" ? c.panA
                                                           : c.panB;
        field.store(value);
        // The rack takes the five mix values in one call, so the four that did not move are sent
        // again from the holder. With no target the value is just held for the next build.
        if (target) target->rack.setLayerMix(c.bal.load(), c.lvlA.load(), c.lvlB.load(), c.panA.load(), c.panB.load());
    } else if (component == "octB" || component == "semiB" || component == "centB") {
        // Automation delivers doubles, but octaves and semitones are whole: 1.6 becomes 2. Cents
        // keep their fraction.
        if (component == "octB")
            c.octB = roundedInt(value);
        else if (component == "semiB")
            c.semiB = roundedInt(value);
        else
            c.centB = value;
        if (target) target->setLayerTune(c.octB.load(), c.semiB.load(), c.centB.load());
    }
}

void InstrumentProcessor::applyLayer(InstrumentEngine* target) {
    if (!target) return;
    LayerCfg& c = layerCfg;
    // With no layer text the load is skipped, while mix and tune are still sent, because they also
    // carry layer A's level and pan.
    if (!c.pcof.empty()) {
        // A load error is dropped here, and the remaining settings are applied regardless.
        std::string ignored;
        target->rack.setLayerB(c.pcof, &ignored);
    }
    target->rack.setLayerMix(c.bal.load(), c.lvlA.load(), c.lvlB.load(), c.panA.load(), c.panB.load());
    target->setLayerTune(c.octB.load(), c.semiB.load(), c.centB.load());
    applyLayerOverlay(*target);
}

void InstrumentProcessor::applyLayerOverlay(InstrumentEngine& target) {
    // Moves recorded while no engine ran could not be sorted by how the layer keeps them. The
    // probe can answer now, so the overlay is reduced before the replay.
    keepLatestOfWholeOpMoves(layerCfg.layerOverlay, [this](const std::string& node, const std::string& param) {
        return layerKeepsOnceLocked(node, param);
    });
    for (const auto& [key, e] : layerCfg.layerOverlay)
        target.rack.setLayerParam(e.node.c_str(), e.param.c_str(), e.value, e.ch);
}

void InstrumentProcessor::applyDualRoutes(InstrumentEngine* target) {
    // Unset routes leave the rack with whatever it already has, instead of overwriting it with the
    // holder's values.
    if (!target || !dualCfg.routesSet) return;
    for (int s = 0; s < 4; ++s) {
        const DualRouteCfg& r = dualCfg.routes[static_cast<std::size_t>(s)];
        target->rack.setDualRoute(s, r.src, r.dst, r.depth, r.smooth, r.on);
    }
}

// After every build: the dual configuration text, the routes, then the layer.
void InstrumentProcessor::applyLayerAndDual(InstrumentEngine& target) {
    // The text goes first, so that a held route is the last thing sent for its slot.
    if (!dualCfg.cfg.empty()) target.rack.setDualConfigJson(dualCfg.cfg);
    applyDualRoutes(&target);
    applyLayer(&target);
}

}  // namespace tshost
