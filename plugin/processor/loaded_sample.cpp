#include "plugin/processor/loaded_sample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "plugin/processor/json_fields.h"
#include "runtime/fresh_pages.h"
#include "runtime/json.h"

namespace tshost {

namespace {

constexpr int kPeakPairs = 512;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 digit values; "=" pads a group and every other byte is no digit.
constexpr uint8_t kPad = 64;
constexpr uint8_t kNoDigit = 255;
constexpr std::array<uint8_t, 256> kDigitValues = [] {
    std::array<uint8_t, 256> values{};
    values.fill(kNoDigit);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    values['='] = kPad;
    return values;
}();

// The two digits of every 12-bit value: a group of three bytes is two look-ups.
constexpr std::array<std::array<char, 2>, 4096> kDigitPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return pairs;
}();

// Decodes `groups` groups of four characters into out: three bytes a group,
// one or two for a padded one. The count of bytes, or nothing when a group is
// not base64 as decodeSample reads it.
std::optional<std::size_t> decodeGroups(const char* text, std::size_t groups, uint8_t* out) {
    uint8_t* const start = out;
    const auto* c = reinterpret_cast<const uint8_t*>(text);
    for (const uint8_t* const end = c + 4 * groups; c != end; c += 4) {
        const uint32_t a = kDigitValues[c[0]], b = kDigitValues[c[1]], d = kDigitValues[c[2]], e = kDigitValues[c[3]];
        // Only digits lie below the pad value: one test passes every unpadded group.
        if ((a | b | d | e) < kPad) {
            *out++ = static_cast<uint8_t>(a << 2 | b >> 4);
            *out++ = static_cast<uint8_t>(b << 4 | d >> 2);
            *out++ = static_cast<uint8_t>(d << 6 | e);
            continue;
        }
        if (a >= kPad || b >= kPad || d == kNoDigit || e == kNoDigit) return std::nullopt;
        *out++ = static_cast<uint8_t>(a << 2 | b >> 4);
        // "=" third ends the group after one byte (whatever stands fourth), "=" fourth after two.
        if (d != kPad) *out++ = static_cast<uint8_t>(b << 4 | d >> 2);
    }
    return static_cast<std::size_t>(out - start);
}

// `count` bytes as base64: four characters for each three bytes, and a last
// one or two bytes padded with "=". The count of characters.
std::size_t encodeGroups(const uint8_t* bytes, std::size_t count, char* out) {
    char* const start = out;
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3, out += 4) {
        const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        std::memcpy(out, kDigitPairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kDigitPairs[v & 0xFFF].data(), 2);
    }
    if (i < count) {
        const bool two = i + 1 < count;
        const uint32_t v = uint32_t{bytes[i]} << 16 | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[v >> 12 & 63];
        *out++ = two ? kAlphabet[v >> 6 & 63] : '=';
        *out++ = '=';
    }
    return static_cast<std::size_t>(out - start);
}

// Frames of interleaved signed 16-bit little-endian values into the channels:
// the first value of each frame to left and, in stereo, the second to right.
void convertFrames(const uint8_t* bytes, std::size_t frames, float* left, float* right) {
    const auto value = [bytes](std::size_t k) {
        const auto s = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8));
        return static_cast<float>(s) / 32768.0f;
    };
    if (!right) {
        for (std::size_t i = 0; i < frames; ++i) left[i] = value(i);
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = value(2 * i);
        right[i] = value(2 * i + 1);
    }
}

}  // namespace

void SampleUpload::begin() {
    staging.clear();
    overflow = false;
}

void SampleUpload::chunk(std::string_view text) {
    if (overflow) return;
    if (text.size() > kMaxSampleTextBytes - staging.size()) {
        // Dropped now rather than held: the upload can only fail.
        overflow = true;
        std::string().swap(staging);
        return;
    }
    staging.append(text);
}

std::optional<SampleDescription> SampleUpload::end(const std::string& name, int frames, int channels, double rate) {
    const bool usable = frames > 0 && (channels == 1 || channels == 2) && std::isfinite(rate) && rate > 0.0 &&
                        !staging.empty() && !overflow;
    overflow = false;
    if (!usable) {
        std::string().swap(staging);
        return std::nullopt;
    }
    SampleDescription upload{name, std::move(staging), frames, channels, rate};
    staging.clear();
    return upload;
}

void SampleUpload::clear() {
    std::string().swap(staging);
    overflow = false;
}

void LoadedSample::replace(std::shared_ptr<const GraphRuntime::SampleBuf> buffer, SampleDescription description,
                           std::string_view text, const BlockClock& blocks) {
    description.pcm = buffer && encodesBack(text, description.frames, description.channels) ? std::string()
                                                                                            : std::string(text);
    std::shared_ptr<const GraphRuntime::SampleBuf> old = std::move(buffer_);
    buffer_ = std::move(buffer);
    description_ = std::move(description);
    audio_.store(buffer_.get(), std::memory_order_seq_cst);
    if (old) replaced_.push_back({std::move(old), blocks.stamp()});
}

void LoadedSample::collect(const BlockClock& blocks) {
    std::erase_if(replaced_, [&blocks](const Replaced& r) { return blocks.left(r.unlinkedBy); });
}

std::string LoadedSample::infoJson() const {
    if (!buffer_ || description_.frames <= 0) return "null";
    return sampleInfoText(*buffer_, description_);
}

bool LoadedSample::hasText() const { return description_.frames > 0 && (buffer_ || !description_.pcm.empty()); }

std::size_t LoadedSample::textBytes() const {
    if (!hasText()) return 0;
    if (!description_.pcm.empty()) return description_.pcm.size() + 2;
    const std::size_t bytes = static_cast<std::size_t>(description_.frames) * static_cast<std::size_t>(description_.channels) * 2;
    return (bytes + 2) / 3 * 4 + 2;
}

bool LoadedSample::writeText(const TextPieces& write) const {
    if (description_.pcm.empty() && buffer_) return write("\"") && encodeSample(*buffer_, write) && write("\"");
    bool wanted = true;
    json::quoteInPieces(description_.pcm, [&](std::string_view piece) { wanted = wanted && write(piece); });
    return wanted;
}

std::shared_ptr<const GraphRuntime::SampleBuf> decodeSample(const SampleDescription& d, std::string_view pcm) {
    if (pcm.empty() || d.frames <= 0 || (d.channels != 1 && d.channels != 2)) return nullptr;
    const bool stereo = d.channels == 2;
    const auto frames = static_cast<std::size_t>(d.frames);
    const std::size_t frameBytes = stereo ? 4 : 2;
    // A text cut inside a group fails before anything is decoded, and one too
    // short for the frames (3 bytes per 4 characters) before the sample takes
    // any memory: frames come from outside.
    if (pcm.size() % 4 != 0 || pcm.size() / 4 * 3 < frames * frameBytes) return nullptr;

    auto sample = std::make_shared<GraphRuntime::SampleBuf>();
    sample->stereo = stereo;
    sample->frames = d.frames;
    sample->sampleRate = d.rate;
    sample->name = d.name;
    assignFreshZeros(sample->left, frames);
    if (stereo) assignFreshZeros(sample->right, frames);
    float* const left = sample->left.data();
    float* const right = stereo ? sample->right.data() : nullptr;

    // A chunk of groups at a time through bytes that stay in the cache; the
    // bytes of a frame that a chunk's end cuts wait for the next chunk. Bytes
    // past the last frame are dropped, but the rest of the text is still read:
    // a bad character anywhere fails the sample.
    constexpr std::size_t kGroupsPerChunk = 4096;
    std::array<uint8_t, 3 * kGroupsPerChunk + 3> bytes;
    std::size_t held = 0, frame = 0;
    const std::size_t groups = pcm.size() / 4;
    for (std::size_t group = 0; group < groups; group += kGroupsPerChunk) {
        const std::optional<std::size_t> decoded =
            decodeGroups(pcm.data() + 4 * group, std::min(kGroupsPerChunk, groups - group), bytes.data() + held);
        if (!decoded) return nullptr;
        held += *decoded;
        const std::size_t whole = std::min(held / frameBytes, frames - frame);
        convertFrames(bytes.data(), whole, left + frame, right ? right + frame : nullptr);
        frame += whole;
        const std::size_t used = frame == frames ? held : whole * frameBytes;
        std::memmove(bytes.data(), bytes.data() + used, held - used);
        held -= used;
    }
    if (frame < frames) return nullptr;
    sample->finalizeMips();
    return sample;
}

// A text that decoded holds at least the bytes of its frames. When it holds
// no more groups than those bytes need and its last group is padded for
// exactly their count, every other group is whole: the text is the encoding.
bool encodesBack(std::string_view pcm, int frames, int channels) {
    if (frames <= 0 || (channels != 1 && channels != 2)) return false;
    const std::size_t bytes = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) * 2;
    if (pcm.size() != (bytes + 2) / 3 * 4) return false;
    const auto* last = reinterpret_cast<const uint8_t*>(pcm.data() + pcm.size() - 4);
    const uint8_t second = kDigitValues[last[1]], third = kDigitValues[last[2]], fourth = kDigitValues[last[3]];
    switch (bytes % 3) {
        case 0: return third < kPad && fourth < kPad;
        case 1: return third == kPad && fourth == kPad && (second & 0x0F) == 0;
        default: return third < kPad && fourth == kPad && (third & 0x03) == 0;
    }
}

bool encodeSample(const GraphRuntime::SampleBuf& sample, const TextPieces& write) {
    // Whole groups of three bytes in every chunk but the last, mono or stereo.
    constexpr std::size_t kFramesPerChunk = 3 * 2048;
    std::array<uint8_t, 4 * kFramesPerChunk> bytes;
    std::array<char, bytes.size() / 3 * 4> text;
    const auto frames = static_cast<std::size_t>(std::max<int64_t>(sample.frames, 0));
    const float* left = sample.left.data();
    const float* right = sample.stereo ? sample.right.data() : nullptr;
    for (std::size_t start = 0; start < frames; start += kFramesPerChunk) {
        const std::size_t count = std::min(kFramesPerChunk, frames - start);
        uint8_t* out = bytes.data();
        const auto put = [&out](float x) {
            // x is s / 32768 as decoded: the product is s exactly.
            const auto s = static_cast<uint16_t>(static_cast<int16_t>(x * 32768.0f));
            *out++ = static_cast<uint8_t>(s & 0xFF);
            *out++ = static_cast<uint8_t>(s >> 8);
        };
        for (std::size_t i = start; i < start + count; ++i) {
            put(left[i]);
            if (right) put(right[i]);
        }
        const std::size_t chars = encodeGroups(bytes.data(), static_cast<std::size_t>(out - bytes.data()), text.data());
        if (!write(std::string_view(text.data(), chars))) return false;
    }
    return true;
}

std::string sampleInfoText(const GraphRuntime::SampleBuf& sample, const SampleDescription& d) {
    std::string text = "{\"name\":" + json::quote(d.name) + ",\"frames\":" + std::to_string(d.frames) +
                       ",\"channels\":" + std::to_string(d.channels) +
                       ",\"rate\":" + fields::formatNumber("%.6g", d.rate) + ",\"peaks\":[";
    const int64_t frames = sample.frames;
    const float* left = sample.left.data();
    const float* right = sample.stereo ? sample.right.data() : nullptr;
    char pair[48];
    for (int k = 0; k < kPeakPairs; ++k) {
        const auto a = static_cast<int64_t>(k * (1.0 / kPeakPairs) * static_cast<double>(frames));
        const int64_t b = std::min(static_cast<int64_t>((k + 1) * (1.0 / kPeakPairs) * static_cast<double>(frames)), frames);
        float lo = 0.0f, hi = 0.0f;
        for (int64_t i = a; i < b; ++i) {
            // Of a stereo frame the side of larger magnitude counts; equal magnitudes take the left.
            const float x = right && std::abs(right[i]) > std::abs(left[i]) ? right[i] : left[i];
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        std::snprintf(pair, sizeof pair, "%s%.4g,%.4g", k == 0 ? "" : ",", static_cast<double>(lo),
                      static_cast<double>(hi));
        text += pair;
    }
    return text + "]}";
}

}  // namespace tshost
