#pragma once
// The messages between the plug-in and its web view helper process, over one
// stream socket. A frame is two little-endian 32-bit lengths, a JSON object
// (the message) and a byte body (a served file; empty otherwise).
//
// Plug-in to helper: {"t":"html","html":...}, {"t":"eval","js":...},
// {"t":"bind","name":...}, {"t":"answer","id":n,"value":json},
// {"t":"asset","id":n,"found":bool,"mime":...} + the file's bytes.
// Helper to plug-in: {"t":"ready","window":xid}, {"t":"call","id":n,"name":...,"args":[...]},
// {"t":"assetRequest","id":n,"path":...}.
// A peer that breaks the framing or exceeds the limits is dropped.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::webview {

struct Frame {
    nlohmann::json message;
    std::vector<uint8_t> body;
};

// Page calls carry sample uploads as text, so messages may be large, but never unbounded.
constexpr uint32_t kMaxMessageBytes = 32u << 20;
constexpr uint32_t kMaxBodyBytes = 256u << 20;

std::vector<uint8_t> encodeFrame(const nlohmann::json& message, const std::vector<uint8_t>& body = {});

class FrameReader {
public:
    // Appends received bytes and decodes every complete frame.
    void feed(const uint8_t* data, size_t size);
    // The next decoded frame, oldest first.
    std::optional<Frame> next();
    // The peer sent something that is not a frame of this protocol; nothing more is decoded.
    bool broken() const { return broken_; }

private:
    std::vector<uint8_t> pending;
    std::deque<Frame> frames;
    bool broken_ = false;
};

}  // namespace kelm::webview
