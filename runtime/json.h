#pragma once
// A small JSON value type with a strict reader and a compact writer. Objects
// keep their members in document order and are searched by exact name; the
// reader accepts only an object or array at the top level, valid UTF-8 and
// unique member names, and reports what went wrong as text.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tshost::json {

class Value {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Value() = default;
    static Value boolean(bool b);
    static Value number(double d);
    // A number the text wrote with a fraction or an exponent ("1.0", "1e0"):
    // it is written back so, and so differs from the integer 1.
    static Value real(double d);
    static Value string(std::string s);
    // A string that refers to text kept elsewhere, which must outlive the value.
    static Value view(std::string_view s);
    static Value array();
    static Value object();

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isBool() const { return type_ == Type::Bool; }
    bool isNumber() const { return type_ == Type::Number; }
    bool isString() const { return type_ == Type::String; }
    bool isArray() const { return type_ == Type::Array; }
    bool isObject() const { return type_ == Type::Object; }

    bool asBool() const { return bool_; }
    double asNumber() const { return number_; }
    bool writtenAsReal() const { return real_; }
    // A string's own text; empty for a view (read those through text()).
    const std::string& asString() const { return string_; }
    // A string's text, held or viewed.
    std::string_view text() const { return view_.data() ? view_ : std::string_view(string_); }

    // Elements of an array, empty for anything else.
    const std::vector<Value>& elements() const { return elements_; }
    // Members of an object in document order, empty for anything else.
    const std::vector<Member>& members() const { return members_; }
    // The member with exactly this name, or null when absent or not an object.
    const Value* find(std::string_view name) const;

    // Moves a string's text out, leaving the string empty (a long text is then held once).
    std::string takeString() { return view_.data() ? std::string(view_) : std::move(string_); }
    // The member with exactly this name, for taking its text.
    Value* find(std::string_view name);

    // Builders: append to an array, add a member to an object.
    Value& push(Value v);
    Value& add(std::string name, Value v);

private:
    Type type_ = Type::Null;
    bool bool_ = false;
    bool real_ = false;
    double number_ = 0.0;
    std::string string_;
    std::string_view view_;
    std::vector<Value> elements_;
    std::vector<Member> members_;
};

// Parses text; on failure returns false with a message in error and leaves out untouched.
bool parse(std::string_view text, Value& out, std::string& error);

// A reader for saved data, which must stay readable however it was written:
// of equal member names the first counts (later ones are dropped), and bytes
// after the top-level value are ignored. Everything else is as strict as parse.
struct ParseOptions {
    bool firstOfEqualNames = false;
    bool ignoreTrailing = false;
    // A long string with no escape that is a member of the top-level object
    // is read as a view of the parsed text (which must then outlive the
    // tree), not copied: a saved state's long sample text is never held twice.
    bool viewLongMembers = false;
};
bool parse(std::string_view text, Value& out, std::string& error, const ParseOptions& options);

// Compact text with no white space. Whole numbers of magnitude below 2^53 print
// without a fraction, unless read as reals ("1.0" stays "1.0"); other numbers
// print in their shortest round-trip form; non-finite numbers print as null.
std::string write(const Value& value);

// The text as a JSON string literal, quotes included.
std::string quote(std::string_view text);
// The same literal handed over in pieces, in order: runs that need no escape
// are views of the text itself, so a long text is never copied on the way.
void quoteInPieces(std::string_view text, const std::function<void(std::string_view)>& piece);

}  // namespace tshost::json
