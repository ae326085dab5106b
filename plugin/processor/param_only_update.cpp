// The shape comparison and the writes of a parameter-only update.

#include "plugin/processor/param_only_update.h"

#include <utility>

#include "runtime/node_params.h"

namespace tshost {

namespace {

using json::Value;

bool isSplit(const Value& doc) {
    const Value* marker = doc.find("tsSplit");
    return marker && !marker->isNull();
}

// A parameter block's size: members of an object, elements of an array, 1 otherwise.
size_t blockSize(const Value& v) {
    if (v.isObject()) return v.members().size();
    if (v.isArray()) return v.elements().size();
    return 1;
}

// "params" and "paramSet" must keep their kind, size and (for objects) member
// names in order; their values may change.
bool sameParamShape(const Value& a, const Value& b) {
    if (a.isNull() || b.isNull()) return false;
    if (a.isObject() != b.isObject() || a.isArray() != b.isArray()) return false;
    if (blockSize(a) != blockSize(b)) return false;
    if (!a.isObject()) return true;
    for (size_t i = 0; i < a.members().size(); ++i)
        if (a.members()[i].first != b.members()[i].first) return false;
    return true;
}

bool sameNodeShape(const Value& a, const Value& b) {
    if (!a.isObject() || !b.isObject() || a.members().size() != b.members().size()) return false;
    for (size_t j = 0; j < a.members().size(); ++j) {
        const auto& [name, va] = a.members()[j];
        const auto& [nameB, vb] = b.members()[j];
        if (name != nameB) return false;
        const bool params = name == "params" || name == "paramSet";
        if (params ? !sameParamShape(va, vb) : json::write(va) != json::write(vb)) return false;
    }
    return true;
}

// The first node of graph whose "id" is id, or null.
const Value* nodeWithId(const Value& graph, const std::string& id) {
    const Value* nodes = graph.find("nodes");
    if (!nodes || !nodes->isArray()) return nullptr;
    for (const Value& node : nodes->elements()) {
        const Value* nodeId = node.find("id");
        if ((nodeId && nodeId->isString() ? nodeId->asString() : std::string()) == id) return &node;
    }
    return nullptr;
}

bool sameNames(const NodeParams& a, const NodeParams& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first) return false;
    return true;
}

// Collects one write per parameter the graph loader reads from each node of
// the new graph ("paramSet" beside "params", booleans as 1 and 0). The names
// must be those the running node gives: a parameter the new document stops
// giving would otherwise keep playing its old value. A "params" value the
// loader does not read must be the running graph's exactly.
bool collectWrites(const Value& fresh, const Value& running, std::vector<ParamWrite>& writes) {
    const Value* nodes = fresh.find("nodes");
    if (!nodes || !nodes->isArray()) return false;
    NodeParams values, was;
    for (const Value& node : nodes->elements()) {
        if (!node.isObject()) return false;
        const Value* idValue = node.find("id");
        const std::string id = idValue && idValue->isString() ? idValue->asString() : std::string();
        const Value* old = nodeWithId(running, id);
        const char* error = nullptr;
        if (!old || !old->isObject() || !readNodeParams(node, values, error) || !readNodeParams(*old, was, error) ||
            !sameNames(values, was))
            return false;
        for (const auto& [name, value] : values) writes.push_back({id, name, value});

        const Value* set = node.find("paramSet");
        const Value* params = node.find("params");
        if ((set && !set->isNull()) || !params || !params->isObject()) continue;
        const Value* oldParams = old->find("params");
        for (const auto& [name, v] : params->members()) {
            if (v.isNumber() || v.isBool()) continue;
            const Value* oldValue = oldParams && oldParams->isObject() ? oldParams->find(name) : nullptr;
            if (!oldValue || oldValue->isNull() || json::write(*oldValue) != json::write(v)) return false;
        }
    }
    return true;
}

}  // namespace

bool samePcofShape(const Value& a, const Value& b) {
    if (!a.isObject() || !b.isObject() || a.members().size() != b.members().size()) return false;
    for (size_t i = 0; i < a.members().size(); ++i) {
        const auto& [name, va] = a.members()[i];
        const auto& [nameB, vb] = b.members()[i];
        if (name != nameB) return false;
        if (name != "nodes") {
            if (json::write(va) != json::write(vb)) return false;
            continue;
        }
        if (!va.isArray() || !vb.isArray() || va.elements().size() != vb.elements().size()) return false;
        for (size_t k = 0; k < va.elements().size(); ++k)
            if (!sameNodeShape(va.elements()[k], vb.elements()[k])) return false;
    }
    return true;
}

bool planParamOnlyUpdate(const std::string& pushed, const std::string& running, std::vector<ParamWrite>& writes) {
    writes.clear();
    Value fresh, old;
    std::string error;
    if (!json::parse(pushed, fresh, error) || !json::parse(running, old, error)) return false;
    if (isSplit(fresh) != isSplit(old)) return false;

    std::vector<std::pair<const Value*, const Value*>> pairs;
    if (!isSplit(fresh)) {
        if (!samePcofShape(fresh, old)) return false;
        pairs.emplace_back(&fresh, &old);
    } else {
        const Value* voice = fresh.find("voice");
        const Value* voiceOld = old.find("voice");
        if (!voice || !voiceOld || !voice->isObject() || !voiceOld->isObject()) return false;
        const Value* fx = fresh.find("fx");
        const Value* fxOld = old.find("fx");
        const bool hasFx = fx && fx->isObject();
        if (hasFx != (fxOld && fxOld->isObject())) return false;
        if (!samePcofShape(*voice, *voiceOld)) return false;
        pairs.emplace_back(voice, voiceOld);
        if (hasFx) {
            if (!samePcofShape(*fx, *fxOld)) return false;
            pairs.emplace_back(fx, fxOld);
        }
    }

    // Every graph must pass before anything is written: all or nothing.
    for (const auto& [g, h] : pairs) {
        if (!collectWrites(*g, *h, writes)) {
            writes.clear();
            return false;
        }
    }
    return true;
}

}  // namespace tshost
