#pragma once
// Standard base64 for the tests that stand in for the plug-in: the encoder
// makes upload and state texts, the decoder follows the plug-in's rule ("="
// ends a four-character group's output early and decoding goes on with the
// next group; any other character, or a text that ends inside a group, fails).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tstest {

// Signed 16-bit values as little-endian bytes, the sample upload's wire form.
inline std::vector<uint8_t> pcm16(const std::vector<int16_t>& values) {
    std::vector<uint8_t> bytes;
    for (int16_t v : values) {
        const auto u = static_cast<uint16_t>(v);
        bytes.push_back(static_cast<uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
}

inline std::string base64Encode(const std::vector<uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0u) |
                               (left > 2 ? uint32_t{bytes[i + 2]} : 0u);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

inline bool base64Decode(std::string_view text, std::vector<uint8_t>& bytes) {
    const auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        if (c == '=') return 64;
        return -1;
    };
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        int d[4];
        for (int k = 0; k < 4; ++k) {
            d[k] = digit(text[i + static_cast<size_t>(k)]);
            if (d[k] < 0 || (d[k] == 64 && k < 2)) return false;
        }
        bytes.push_back(static_cast<uint8_t>((d[0] << 2) | (d[1] >> 4)));
        if (d[2] == 64) continue;
        bytes.push_back(static_cast<uint8_t>(((d[1] & 15) << 4) | (d[2] >> 2)));
        if (d[3] == 64) continue;
        bytes.push_back(static_cast<uint8_t>(((d[2] & 3) << 6) | d[3]));
    }
    return true;
}

}  // namespace tstest
