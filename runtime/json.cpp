#include "runtime/json.h"

#include <algorithm>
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

Value Value::real(double d) {
    Value v = number(d);
    v.real_ = true;
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.type_ = Type::String;
    v.string_ = std::move(s);
    return v;
}

Value Value::view(std::string_view s) {
    Value v;
    v.type_ = Type::String;
    v.view_ = s;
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

Value* Value::find(std::string_view name) {
    for (auto& m : members_)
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

constexpr std::size_t kAsciiBlock = 64;

// One OR over the whole block, which vectorises, instead of a test per byte.
bool isAsciiBlock(const char* block) {
    unsigned char any = 0;
    for (std::size_t k = 0; k < kAsciiBlock; ++k) any |= static_cast<unsigned char>(block[k]);
    return any < 0x80;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII a block at a time: a long sample's base64 is all ASCII.
        if (s.size() - i >= kAsciiBlock && isAsciiBlock(s.data() + i)) {
            i += kAsciiBlock;
            continue;
        }
        // Else sequence by sequence to the block's end (the last may run past it).
        for (const std::size_t end = std::min(i + kAsciiBlock, s.size()); i < end;) {
            const std::size_t length = utf8SequenceAt(s, i);
            if (length == 0) return false;
            i += length;
        }
    }
    return true;
}

// A byte a JSON string holds as it is: printable ASCII but the quote and the backslash.
bool isPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The parser copies a string byte by byte and keeps a second copy for its
// messages, which for a long sample's base64 costs seconds and twice its size.
// So a long string value with no escape in it is handed to the parser as ""
// and put back from the text itself: it is valid UTF-8 (checked first) with no
// quote, backslash or control character, exactly what the parser would make of it.
constexpr std::size_t kLongString = 4096;

struct SetAside {
    std::size_t valueOrdinal;  // among the string values (not names), in text order
    std::string_view text;
};

// The quote that closes the string opened at `open` (npos when none does),
// found with memchr-speed searches that cross each byte once (hostile text
// full of escapes included), not a byte at a time. `escaped` tells whether a
// backslash stood before it.
std::size_t closingQuote(std::string_view text, std::size_t open, bool& escaped) {
    escaped = false;
    std::size_t from = open + 1;
    std::size_t quote = text.find('"', from);
    while (quote != std::string_view::npos) {
        const std::size_t backslash = text.substr(from, quote - from).find('\\');
        if (backslash == std::string_view::npos) return quote;
        escaped = true;
        from += backslash + 2;  // past the escaped character
        if (from > quote) quote = text.find('"', from);  // the escaped character was this quote
    }
    return quote;
}

bool holdsControlCharacter(std::string_view s) {
    // The smallest byte, with no early exit: the loop vectorises.
    unsigned char lowest = 0xFF;
    for (const char c : s) lowest = std::min(lowest, static_cast<unsigned char>(c));
    return lowest < 0x20;
}

// The text with its long plain string values emptied, and those strings;
// empty when there are none. A string is a name when ':' follows it. Where the
// text is not JSON, the parser fails on the emptied text where it would have
// failed on the text.
std::string withLongStringsSetAside(std::string_view text, std::vector<SetAside>& aside) {
    std::string emptied;
    std::size_t copiedUpTo = 0, valueOrdinal = 0;
    for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
        bool escaped = false;
        const std::size_t close = closingQuote(text, open, escaped);
        if (close == std::string_view::npos) break;  // unterminated: the parser says so
        const std::size_t next = text.find_first_not_of(" \t\r\n", close + 1);
        if (next == std::string_view::npos || text[next] != ':') {
            const std::string_view content = text.substr(open + 1, close - open - 1);
            if (content.size() >= kLongString && !escaped && !holdsControlCharacter(content)) {
                emptied.append(text.substr(copiedUpTo, open + 1 - copiedUpTo));
                aside.push_back({valueOrdinal, content});
                copiedUpTo = close;
            }
            ++valueOrdinal;
        }
        open = close + 1;
    }
    if (!aside.empty()) emptied.append(text.substr(copiedUpTo));
    return emptied;
}

// Builds our value tree from the parser's events.
class TreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    TreeBuilder(const ParseOptions& options, const std::vector<SetAside>& aside) : options_(options), aside_(aside) {}

    bool null() { return place(Value()); }
    bool boolean(bool b) { return place(Value::boolean(b)); }
    bool number_integer(number_integer_t v) { return place(Value::number(static_cast<double>(v))); }
    bool number_unsigned(number_unsigned_t v) { return place(Value::number(static_cast<double>(v))); }
    bool number_float(number_float_t v, const string_t&) { return place(Value::real(v)); }
    bool string(string_t& s) {
        const std::size_t ordinal = stringValues_++;
        if (nextAside_ < aside_.size() && aside_[nextAside_].valueOrdinal == ordinal) {
            const std::string_view text = aside_[nextAside_++].text;
            const bool topMember = frames_.size() == 1 && frames_.back().value.isObject();
            return place(options_.viewLongMembers && topMember ? Value::view(text) : Value::string(std::string(text)));
        }
        return place(Value::string(std::move(s)));
    }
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
    const std::vector<SetAside>& aside_;
    std::size_t nextAside_ = 0;
    std::size_t stringValues_ = 0;
    std::vector<Frame> frames_;
    std::string pendingName_;
    bool pendingDuplicate_ = false;
    Value root_;
    std::string error_;
};

void writeNumber(std::string& out, double d, bool real) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[32];
    std::to_chars_result r;
    if (!real && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    else
        r = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view digits(buf, static_cast<size_t>(r.ptr - buf));
    out += digits;
    // A whole real keeps a fraction, so it reads back as a real.
    if (real && digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void appendQuoted(std::string& out, std::string_view s) {
    quoteInPieces(s, [&out](std::string_view piece) { out.append(piece); });
}

void writeValue(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: out += "null"; return;
        case Value::Type::Bool: out += v.asBool() ? "true" : "false"; return;
        case Value::Type::Number: writeNumber(out, v.asNumber(), v.writtenAsReal()); return;
        case Value::Type::String: appendQuoted(out, v.text()); return;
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
    std::vector<SetAside> aside;
    const std::string emptied = withLongStringsSetAside(text, aside);
    const std::string_view parsed = aside.empty() ? text : std::string_view(emptied);
    TreeBuilder builder(options, aside);
    bool ok = nlohmann::json::sax_parse(parsed.begin(), parsed.end(), &builder,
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

// Runs of bytes written as they are go out as views of the text; a byte that
// starts no valid UTF-8 sequence is written as U+FFFD, so that every quoted
// text can be read back.
void quoteInPieces(std::string_view s, const std::function<void(std::string_view)>& piece) {
    piece("\"");
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (isPlainAscii(c)) {
            ++i;
            continue;
        }
        const std::size_t length = c >= 0x80 ? utf8SequenceAt(s, i) : 0;
        if (length > 0) {
            i += length;
            continue;
        }
        if (i > runStart) piece(s.substr(runStart, i - runStart));
        switch (c) {
            case '"': piece("\\\""); break;
            case '\\': piece("\\\\"); break;
            case '\n': piece("\\n"); break;
            case '\r': piece("\\r"); break;
            case '\t': piece("\\t"); break;
            case '\b': piece("\\b"); break;
            case '\f': piece("\\f"); break;
            default:
                if (c >= 0x80) {
                    piece("\xEF\xBF\xBD");
                } else {
                    static const char* hex = "0123456789abcdef";
                    const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    piece(std::string_view(escape, sizeof escape));
                }
        }
        runStart = ++i;
    }
    if (s.size() > runStart) piece(s.substr(runStart));
    piece("\"");
}

std::string quote(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

}  // namespace tshost::json
