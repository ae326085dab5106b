#include "runtime/json.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tshost::json {

Value Value::boolean(bool b) {
    Value v;
    v.type_ = Type::Bool;
    v.bool_ = b;
    return v;
}

Value Value::number(double d) {
    Value v;
    v.type_ = Type::Number;
    v.number_ = d;
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.type_ = Type::String;
    v.string_ = std::move(s);
    return v;
}

Value Value::array() {
    Value v;
    v.type_ = Type::Array;
    return v;
}

Value Value::object() {
    Value v;
    v.type_ = Type::Object;
    return v;
}

const Value* Value::find(std::string_view name) const {
    for (const auto& m : members_)
        if (m.first == name) return &m.second;
    return nullptr;
}

Value& Value::push(Value v) {
    elements_.push_back(std::move(v));
    return elements_.back();
}

Value& Value::add(std::string name, Value v) {
    members_.emplace_back(std::move(name), std::move(v));
    return members_.back().second;
}

namespace {

// Deeper documents are refused so that destroying a value can never exhaust the stack.
constexpr std::size_t kMaxDepth = 512;

// The length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0
// when none does: overlong forms, surrogates and code points beyond U+10FFFF
// are invalid.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t extra;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMinForLength[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t length = utf8SequenceAt(s, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Builds our value tree from the parser's events.
class TreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit TreeBuilder(const ParseOptions& options) : options_(options) {}

    bool null() { return place(Value()); }
    bool boolean(bool b) { return place(Value::boolean(b)); }
    bool number_integer(number_integer_t v) { return place(Value::number(static_cast<double>(v))); }
    bool number_unsigned(number_unsigned_t v) { return place(Value::number(static_cast<double>(v))); }
    bool number_float(number_float_t v, const string_t&) { return place(Value::number(v)); }
    bool string(string_t& s) { return place(Value::string(std::move(s))); }
    bool binary(binary_t&) { return fail("Syntax error"); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (name.find('\0') != string_t::npos) return fail("Object names may not contain a null character");
        pendingDuplicate_ = !frames_.back().names.insert(name).second;
        if (pendingDuplicate_ && !options_.firstOfEqualNames)
            return fail("This object already contains a member with the given name");
        pendingName_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what[0] == '[') {
            auto end = what.find("] ");
            if (end != std::string::npos) what.erase(0, end + 2);
        }
        return fail(what);
    }

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    Value takeRoot() { return std::move(root_); }

private:
    struct Frame {
        Value value;
        std::unordered_set<std::string> names;  // member names seen, objects only
        std::string nameInParent;
        bool duplicateInParent = false;  // a later member of an equal name: dropped when closed
    };

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    bool place(Value v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& parent = frames_.back().value;
        if (parent.isArray())
            parent.push(std::move(v));
        else if (!pendingDuplicate_)
            parent.add(std::move(pendingName_), std::move(v));
        pendingDuplicate_ = false;
        return true;
    }

    bool open(Value v) {
        if (frames_.size() >= kMaxDepth) return fail("Nesting too deep");
        Frame f;
        f.value = std::move(v);
        if (!frames_.empty() && frames_.back().value.isObject()) {
            f.nameInParent = std::move(pendingName_);
            f.duplicateInParent = pendingDuplicate_;
            pendingDuplicate_ = false;
        }
        frames_.push_back(std::move(f));
        return true;
    }

    bool close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        pendingName_ = std::move(f.nameInParent);
        pendingDuplicate_ = f.duplicateInParent;
        return place(std::move(f.value));
    }

    const ParseOptions& options_;
    std::vector<Frame> frames_;
    std::string pendingName_;
    bool pendingDuplicate_ = false;
    Value root_;
    std::string error_;
};

void writeNumber(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[32];
    std::to_chars_result r;
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    else
        r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
}

// A byte that starts no valid UTF-8 sequence is written as U+FFFD, so that
// every quoted text can be read back.
void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceAt(s, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(s.substr(i, length));
                i += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void writeValue(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: out += "null"; return;
        case Value::Type::Bool: out += v.asBool() ? "true" : "false"; return;
        case Value::Type::Number: writeNumber(out, v.asNumber()); return;
        case Value::Type::String: appendQuoted(out, v.asString()); return;
        case Value::Type::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.elements()) {
                if (!first) out += ',';
                first = false;
                writeValue(out, e);
            }
            out += ']';
            return;
        }
        case Value::Type::Object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : v.members()) {
                if (!first) out += ',';
                first = false;
                appendQuoted(out, name);
                out += ':';
                writeValue(out, member);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

bool parse(std::string_view text, Value& out, std::string& error) { return parse(text, out, error, ParseOptions{}); }

bool parse(std::string_view text, Value& out, std::string& error, const ParseOptions& options) {
    if (!isValidUtf8(text)) {
        error = "Illegal UTF8 data";
        return false;
    }
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) {
        error = "Expected an object or array";
        return false;
    }
    TreeBuilder builder(options);
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                        nlohmann::json::input_format_t::json, !options.ignoreTrailing);
    if (!ok || builder.failed()) {
        error = builder.failed() ? builder.error() : std::string("Syntax error");
        return false;
    }
    out = builder.takeRoot();
    return true;
}

std::string write(const Value& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

std::string quote(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

}  // namespace tshost::json
