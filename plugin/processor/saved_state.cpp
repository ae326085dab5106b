/*
 * Restores a plug-in's saved state from JSON bytes, member by member, so that one bad member costs
 * only itself. read() parses the bytes into root and fills the shared fields; the typed getters
 * then serve each plug-in's own members from the same tree. Both look members up through
 * present(), and one of the wrong kind leaves its name in skipped_. Call logSkipped() last, after
 * read() and the getters, or later skips go unlogged.
 */
#include "plugin/processor/saved_state.h"

#include <algorithm>

#include "plugin/processor/json_fields.h"
#include "runtime/json_read.h"
#include "webview/diag_log.h"

namespace tshost {

namespace {

constexpr json::ParseOptions kSavedStateReading{
    .firstOfEqualNames = true, .ignoreTrailing = true, .viewLongMembers = true};

}  // namespace

// Use a fresh object for each read: overlay and skipped_ are only added to, and hostParams keeps
// its old value when the member is missing.
bool SavedState::read(std::string_view bytes) {
    std::string error;
    if (!json::parse(bytes, root, error, kSavedStateReading) || !root.isObject()) return false;
    pcof = compact("pcof", state::Kind::Object).value_or("");
    ui = compact("ui", state::Kind::ObjectOrArray).value_or("");
    readOverlay();
    // Stays an optional, unlike pcof and ui, so a caller can tell a missing map from a saved empty
    // one.
    autoMap = compact("autoMap", state::Kind::Array);
    sample.frames = integer("sampleFrames", 0);
    sample.channels = integer("sampleCh", 0);
    // A rate the loop cannot step by is taken as absent.
    sample.rate = std::max(number("sampleRate", 0.0), 0.0);
    sample.name = takeText("sampleName");
    // Read where it stands in the bytes: a long sample's text is never copied.
    samplePcm = viewText("samplePcm");
    if (const json::Value* saved = object("hostParams")) hostParams = readHostParams(saved);
    return true;
}

json::Value* SavedState::present(const char* name) {
    json::Value* v = root.find(name);
    return v && !v->isNull() ? v : nullptr;
}

std::optional<std::string> SavedState::compact(const char* name, state::Kind kind) {
    const json::Value* v = present(name);
    if (!v) return std::nullopt;
    // An object or array has at least its two brackets as text, so empty can stand for the wrong
    // kind here.
    std::string text = state::compactIf(v, kind);
    if (text.empty()) {
        skipped_.emplace_back(name);
        return std::nullopt;
    }
    return text;
}

std::string SavedState::takeText(const char* name) {
    json::Value* v = present(name);
    if (!v) return {};
    if (!v->isString()) {
        skipped_.emplace_back(name);
        return {};
    }
    return v->takeString();
}

std::string_view SavedState::viewText(const char* name) {
    const json::Value* v = present(name);
    if (!v) return {};
    if (!v->isString()) {
        skipped_.emplace_back(name);
        return {};
    }
    return v->text();
}

const json::Value* SavedState::object(const char* name) {
    const json::Value* v = present(name);
    if (v && !v->isObject()) {
        skipped_.emplace_back(name);
        return nullptr;
    }
    return v;
}

// An absent member gives the fallback silently; one that is present but unreadable gives it too,
// and is noted for the log.
int SavedState::integer(const char* name, int fallback) {
    const json::Value* v = present(name);
    if (!v) return fallback;
    const std::optional<int> read = json::intOf(v);
    if (!read) skipped_.emplace_back(name);
    return read.value_or(fallback);
}

double SavedState::number(const char* name, double fallback) {
    const json::Value* v = present(name);
    if (!v) return fallback;
    const std::optional<double> read = json::numberOf(v);
    if (!read) skipped_.emplace_back(name);
    return read.value_or(fallback);
}

// Entries [node, param, ch, value] (an object's member values taken by
// position): text that is no node or parameter name reads as empty, a
// channel that cannot be read as -1 (every channel), a value as 0; a later
// entry with the same key replaces the earlier one.
void SavedState::readOverlay() {
    const json::Value* params = present("params");
    if (!params) return;
    if (!params->isArray() && !params->isObject()) {
        skipped_.emplace_back("params");
        return;
    }
    const std::vector<const json::Value*> items = state::itemsOf(*params);
    for (size_t i = 0; i < items.size(); ++i) {
        const std::vector<const json::Value*> parts = state::itemsOf(*items[i]);
        // Parts past the fourth are ignored. Items count from 0: if the third holds only three
        // values, "params[2]" is noted and the fourth item is still read.
        if (parts.size() < 4) {
            skipped_.push_back("params[" + std::to_string(i) + "]");
            continue;
        }
        OverlayEntry e{fields::readText(parts[0]), fields::readText(parts[1]), json::intOr(parts[2], -1),
                       json::numberOr(parts[3], 0.0)};
        // std::move is only a cast, so the key is built from e's texts before the assignment takes
        // them.
        overlay[overlayKey(e.node, e.param, e.ch)] = std::move(e);
    }
}

void SavedState::logSkipped() const {
    if (skipped_.empty()) return;
    std::string line = "saved state: skipped";
    for (size_t i = 0; i < skipped_.size(); ++i) line += (i ? ", " : " ") + skipped_[i];
    kelm::webview::DiagLog::globalLog(kelm::webview::DiagLevel::WARN, line);
}

}  // namespace tshost
