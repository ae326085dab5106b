/*
 * Turns a page call's JSON arguments into texts, runs the handler on them and returns its answer
 * as JSON. Both call functions convert through pageArguments, so handlers of either kind see the
 * same texts.
 */
#include "webview/page_values.h"

#include <cstdio>

namespace kelm::webview {

Arguments pageArguments(const nlohmann::json& args) {
    Arguments texts;
    if (!args.is_array()) return texts;
    texts.reserve(args.size());
    for (const nlohmann::json& v : args) {
        // The stored JSON type decides, not the value: 3 gives "3" but 3.0 gives "3.000000".
        if (v.is_number_integer()) {
            texts.push_back(v.dump());
        } else if (v.is_number_float()) {
            char fixed[512];  // "%f" of the largest double needs 316 bytes
            std::snprintf(fixed, sizeof fixed, "%f", v.get<double>());
            texts.emplace_back(fixed);
        } else if (v.is_boolean()) {
            texts.emplace_back(v.get<bool>() ? "true" : "false");
        } else if (v.is_string()) {
            texts.push_back(v.get<std::string>());
        } else {
            // Null, arrays and objects end here; null becomes the text "null".
            texts.push_back(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    return texts;
}

nlohmann::json callVoid(const VoidHandler& handler, const nlohmann::json& args) {
    if (handler) handler(pageArguments(args));
    return nullptr;
}

nlohmann::json callWithResult(const ResultHandler& handler, const nlohmann::json& args) {
    // Invoking an empty std::function would throw.
    if (!handler) return nullptr;
    return handler(pageArguments(args));
}

}  // namespace kelm::webview
