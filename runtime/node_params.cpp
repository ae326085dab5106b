/*
 * Flattens a node's parameters into name and value pairs in document order, without merging equal
 * names; a "paramSet" that is a list, even an empty one, ends the read before "params" is looked
 * at.
 */
#include "runtime/node_params.h"

#include "runtime/json_read.h"

namespace tshost {

bool readNodeParams(const json::Value& node, NodeParams& out, const char*& error) {
    out.clear();
    const json::Value* paramSet = node.find("paramSet");
    if (paramSet && !paramSet->isNull()) {
        // Pointers into node, so both list forms share one loop without copying values.
        std::vector<const json::Value*> entries;
        if (paramSet->isArray()) {
            for (const json::Value& e : paramSet->elements()) entries.push_back(&e);
        } else if (paramSet->isObject()) {
            for (const auto& member : paramSet->members()) entries.push_back(&member.second);
        } else {
            error = "Invalid type";
            return false;
        }
        // A bad entry stops the read, and the pairs before it stay in out.
        for (const json::Value* e : entries) {
            if (!e->isObject()) {
                error = "This type is not an object";
                return false;
            }
            const json::Value* k = e->find("k");
            const json::Value* v = e->find("v");
            out.emplace_back(k && k->isString() ? k->asString() : std::string(),
                             json::numberOr(v && !v->isNull() ? v : nullptr, 0.0));
        }
        return true;
    }
    const json::Value* params = node.find("params");
    if (!params || !params->isObject()) return true;
    for (const auto& [name, value] : params->members()) {
        // Unlike a "v" above, a string is skipped here, not converted: "0.5" adds no pair.
        if (value.isNumber())
            out.emplace_back(name, value.asNumber());
        else if (value.isBool())
            out.emplace_back(name, value.asBool() ? 1.0 : 0.0);
    }
    return true;
}

}  // namespace tshost
