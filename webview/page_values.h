#pragma once
// Page values into handler arguments and handler answers back into page values.

#include <string>

#include <nlohmann/json.hpp>

#include "webview/web_view.h"

namespace kelm::webview {

// One text per element of a call's argument array: integers as digits, other
// numbers with six decimals ("%f"), booleans "true"/"false", strings as they
// are, anything else as compact JSON. A value that is not an array gives none.
Arguments pageArguments(const nlohmann::json& args);

// The answer a bound function gives the page: null for a void handler (and
// for an empty handler), the handler's text as a string otherwise.
nlohmann::json callVoid(const VoidHandler& handler, const nlohmann::json& args);
nlohmann::json callWithResult(const ResultHandler& handler, const nlohmann::json& args);

}  // namespace kelm::webview
