#pragma once
// Reading and writing the members of a processor's host state document: page
// texts embedded only when they are JSON of the member's kind, numbers never
// written non-finite, overlay entries [node, param, ch, value] through the
// JSON writer, the items of a list the restore walks, and a saved state
// compared with the one a processor writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace tshost::state {

enum class Kind { Object, ObjectOrArray, Array };

// The text itself when it parses as JSON of that kind, else "null".
std::string embedded(const std::string& text, Kind kind);
// The value's compact text when it is of that kind, else empty.
std::string compactIf(const json::Value* value, Kind kind);

// ["node","param",ch,value]; a non-finite value is written as 0.
std::string overlayEntry(const std::string& node, const std::string& param, int ch, double value);
// %.4f of a finite value, else 0.0000.
std::string fixed4(double value);

// The items of an array, or the member values of an object, in order.
std::vector<const json::Value*> itemsOf(const json::Value& value);

// Whether a text is exactly the one written in pieces, compared piece by
// piece as each is written: nothing is put together or copied.
class TextMatch {
public:
    explicit TextMatch(std::string_view text) : rest_(text) {}
    // Whether the pieces so far begin the text: once one differs, none after it matters.
    bool compare(std::string_view piece) {
        same_ = same_ && rest_.substr(0, piece.size()) == piece;
        if (same_) rest_.remove_prefix(piece.size());
        return same_;
    }
    // The pieces so far are the whole text.
    bool whole() const { return same_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool same_ = true;
};

}  // namespace tshost::state
