/*
 * Packs messages into length-prefixed frames and cuts a received byte stream back into them.
 * encodeFrame builds one buffer to send; at the receiving end feed gathers bytes in pending and
 * queues complete frames, which next hands out in order. Once broken_ is set it stays set, and
 * feed ignores further input.
 */
#include "webview/helper_protocol.h"

namespace kelm::webview {

namespace {

void putLength(std::vector<uint8_t>& out, uint32_t n) {
    // Lowest byte first whatever the host's byte order: 300 goes out as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

uint32_t getLength(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr size_t kLengthsBytes = 8;

}  // namespace

std::vector<uint8_t> encodeFrame(const nlohmann::json& message, const std::vector<uint8_t>& body) {
    // Texts from files or the page may hold invalid UTF-8; it is replaced, never thrown on.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::vector<uint8_t> out;
    out.reserve(kLengthsBytes + text.size() + body.size());
    putLength(out, static_cast<uint32_t>(text.size()));
    putLength(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void FrameReader::feed(const uint8_t* data, size_t size) {
    if (broken_) return;
    pending.insert(pending.end(), data, data + size);
    size_t at = 0;
    while (pending.size() - at >= kLengthsBytes) {
        const uint32_t messageBytes = getLength(pending.data() + at);
        const uint32_t bodyBytes = getLength(pending.data() + at + 4);
        // Judged from the lengths alone, so an oversized frame is refused without waiting for the
        // rest of it.
        if (messageBytes > kMaxMessageBytes || bodyBytes > kMaxBodyBytes) {
            broken_ = true;
            break;
        }
        const size_t total = kLengthsBytes + size_t(messageBytes) + bodyBytes;
        // An incomplete frame stays in pending for a later feed: lengths 20 and 5 need 33 bytes in
        // total.
        if (pending.size() - at < total) break;
        const auto* text = reinterpret_cast<const char*>(pending.data() + at + kLengthsBytes);
        Frame frame;
        // With false as last argument, bad JSON gives a discarded value instead of an exception,
        // and is_object rejects it below.
        frame.message = nlohmann::json::parse(text, text + messageBytes, nullptr, false);
        if (!frame.message.is_object() || !frame.message.value("t", nlohmann::json()).is_string()) {
            broken_ = true;
            break;
        }
        const uint8_t* body = pending.data() + at + kLengthsBytes + messageBytes;
        frame.body.assign(body, body + bodyBytes);
        frames.push_back(std::move(frame));
        at += total;
    }
    if (broken_) {
        // Frames decoded earlier but not yet fetched are dropped too.
        pending.clear();
        frames.clear();
        return;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

std::optional<Frame> FrameReader::next() {
    if (frames.empty()) return std::nullopt;
    Frame f = std::move(frames.front());
    frames.pop_front();
    return f;
}

}  // namespace kelm::webview
