#pragma once
// Standard base64 (RFC 4648: A-Z a-z 0-9 + /) decoded a table look-up per
// character, without the framework: a long sample's text in the saved state
// decodes in one pass, each byte handed straight to the caller.
//
// The text is read in groups of four characters. "=" in a group's third or
// fourth place pads it (the group then gives one or two bytes) and decoding
// goes on with the next group. Any other character, "=" in a group's first
// two places, or a text that ends inside a group makes the decoding fail;
// the bytes of the groups before have been handed over by then.

#include <array>
#include <cstdint>
#include <string_view>

namespace tshost {

namespace base64_detail {

constexpr uint8_t kPad = 64;
constexpr uint8_t kBad = 255;

constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = kBad;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    table[static_cast<uint8_t>('=')] = kPad;
    return table;
}

inline constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace base64_detail

// Hands every decoded byte to put(uint8_t) in order; false when the text is
// not base64 as above.
template <typename Put>
bool decodeBase64(std::string_view text, Put&& put) {
    using namespace base64_detail;
    const auto* c = reinterpret_cast<const uint8_t*>(text.data());
    const auto* const end = c + text.size() / 4 * 4;
    for (; c != end; c += 4) {
        const uint8_t a = kTable[c[0]], b = kTable[c[1]], d2 = kTable[c[2]], d3 = kTable[c[3]];
        // Only the alphabet lies below the pad value: one test covers the common group.
        if ((a | b | d2 | d3) < kPad) {
            const uint32_t bits = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{d2} << 6) | d3;
            put(static_cast<uint8_t>(bits >> 16));
            put(static_cast<uint8_t>(bits >> 8));
            put(static_cast<uint8_t>(bits));
            continue;
        }
        if (a >= kPad || b >= kPad || d2 == kBad || d3 == kBad) return false;
        put(static_cast<uint8_t>((a << 2) | (b >> 4)));
        if (d2 == kPad) continue;
        put(static_cast<uint8_t>((b << 4) | (d2 >> 2)));
        if (d3 == kPad) continue;
        put(static_cast<uint8_t>((d2 << 6) | d3));
    }
    return text.size() % 4 == 0;
}

}  // namespace tshost
