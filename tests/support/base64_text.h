#pragma once
// Standard base64 for the tests that stand in for the plug-in: the encoder
// makes upload and state texts, the decoder follows the plug-in's rule ("="
// ends a four-character group's output early and decoding goes on with the
// next group; any other character, or a text that ends inside a group, fails).

#include <cstdint>
#include <optional>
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

// A text of up to four groups as a page or a damaged state might send one:
// mostly base64 digits, some groups padded ("xyz=", "xy==", "xy=z"), some
// holding a character outside the alphabet ("=" early, white space, a null,
// a non-ASCII byte, the URL-safe "-" and "_"), now and then cut inside a group.
template <class Random>
std::string roughBase64Text(Random& random) {
    static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr std::string_view kOthers("=!\n \0\xC3-_", 8);
    const auto pick = [&random](std::string_view from) { return from[random() % from.size()]; };
    std::string text;
    for (auto groups = random() % 5; groups > 0; --groups) {
        std::string group{pick(kDigits), pick(kDigits), pick(kDigits), pick(kDigits)};
        switch (random() % 8) {
            case 0: group[3] = '='; break;
            case 1: group[2] = group[3] = '='; break;
            case 2: group[2] = '='; break;
            case 3: group[random() % 4] = pick(kOthers); break;
            default: break;
        }
        text += group;
    }
    if (!text.empty() && random() % 8 == 0) text.pop_back();
    return text;
}

// The channels that interleaved 16-bit little-endian PCM bytes hold: value c
// of frame f at s / 32768; nothing when the bytes hold fewer than frames x
// channels values (those beyond are ignored).
inline std::optional<std::vector<std::vector<float>>> pcm16Channels(const std::vector<uint8_t>& bytes, int frames,
                                                                    int channels) {
    const auto values = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    if (bytes.size() / 2 < values) return std::nullopt;
    std::vector<std::vector<float>> out(static_cast<size_t>(channels));
    for (size_t k = 0; k < values; ++k)
        out[k % out.size()].push_back(static_cast<int16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8) / 32768.0f);
    return out;
}

}  // namespace tstest
