#pragma once
// The loaded sample's wire form and what the page is told about it: 16-bit
// PCM carried as base64 text, decoded into a shared SampleBuf with its two
// mip levels, and the description with a 512-pair peak overview.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/processor/block_clock.h"
#include "runtime/graph_runtime.h"

namespace tshost {

// What describes the loaded sample (and travels in the host state).
struct SampleDescription {
    std::string name;
    std::string pcm;  // base64 of the interleaved signed 16-bit little-endian PCM
    int frames = 0;
    int channels = 0;
    double rate = 0.0;  // Hz
};

// The largest base64 text an upload may stage (1 GiB, about 800 MB of PCM,
// over an hour of stereo at 96 kHz); a longer upload fails.
constexpr std::size_t kMaxSampleTextBytes = std::size_t{1} << 30;

// Interleaved 16-bit little-endian PCM taken a byte at a time, as a base64
// decoder hands it over, straight into a sample (no buffer of the bytes in
// between): channel 0 and, with 2 or more channels, channel 1 (further
// channels are skipped); s / 32768 per value; bytes past frames x channels
// values are ignored.
class Pcm16Reader {
public:
    // Takes the sample's memory, unless the description has no frames or
    // channels, or its text is too short to hold frames x channels values.
    explicit Pcm16Reader(const SampleDescription& description);

    void put(uint8_t byte) {
        if (!haveLow_) {
            low_ = byte;
            haveLow_ = true;
            return;
        }
        haveLow_ = false;
        if (frame_ >= frames_) return;
        const auto s = static_cast<int16_t>(static_cast<uint16_t>(low_ | (byte << 8)));
        const float x = static_cast<float>(s) / 32768.0f;
        if (channel_ == 0)
            left_[frame_] = x;
        else if (channel_ == 1)
            right_[frame_] = x;
        if (++channel_ == channels_) {
            channel_ = 0;
            ++frame_;
        }
    }

    // The sample with its mip levels; null when fewer than frames x channels values came.
    std::shared_ptr<const GraphRuntime::SampleBuf> finish();

private:
    std::shared_ptr<GraphRuntime::SampleBuf> sample_;
    float* left_ = nullptr;
    float* right_ = nullptr;
    int64_t frames_ = 0;  // 0 when the description is refused
    int64_t channels_ = 1;
    int64_t frame_ = 0, channel_ = 0;
    uint8_t low_ = 0;
    bool haveLow_ = false;
};

// The page's upload: base64 text sent in chunks between begin and end. The
// owner serialises the calls.
class SampleUpload {
public:
    void begin();
    // Appends a chunk; past kMaxSampleTextBytes the upload is dropped and can only fail.
    void chunk(std::string_view text);
    // The staged text with its header when the header is usable (frames above
    // 0, 1 or 2 channels, a finite positive rate) and text was staged;
    // nothing otherwise. The staging is empty afterwards either way.
    std::optional<SampleDescription> end(const std::string& name, int frames, int channels, double rate);
    void clear();

private:
    std::string staging;
    bool overflow = false;
};

// The loaded sample as a processor holds it: the page's upload, the
// description saved with the state, the decoded buffer the engines bind and
// the pointer the audio thread reads. The owner serialises every call except
// audioView(). A replaced buffer is kept until every block that may have read
// the old pointer has ended (see BlockClock: audioView() is read after the
// block's start).
class LoadedSample {
public:
    SampleUpload upload;

    const SampleDescription& description() const { return description_; }
    const std::shared_ptr<const GraphRuntime::SampleBuf>& buffer() const { return buffer_; }
    // Audio thread: the buffer, or null.
    const GraphRuntime::SampleBuf* audioView() const { return audio_.load(std::memory_order_seq_cst); }

    void replace(std::shared_ptr<const GraphRuntime::SampleBuf> buffer, SampleDescription description,
                 const BlockClock& blocks);
    void collect(const BlockClock& blocks);
    // The description with its peak overview, or "null" without a sample.
    std::string infoJson() const;

private:
    struct Replaced {
        std::shared_ptr<const GraphRuntime::SampleBuf> buffer;
        uint64_t unlinkedBy = 0;  // the clock's stamp after the audio view left it
    };
    SampleDescription description_;
    std::shared_ptr<const GraphRuntime::SampleBuf> buffer_;
    std::atomic<const GraphRuntime::SampleBuf*> audio_{nullptr};
    std::vector<Replaced> replaced_;
};

class HostSide;

// The description's base64 PCM, decoded with the host's decoder, as a sample;
// null unless it holds 1 or 2 channels and frames x channels values.
std::shared_ptr<const GraphRuntime::SampleBuf> decodeSample(const SampleDescription& description,
                                                            const HostSide& host);

// {"name":..,"frames":..,"channels":..,"rate":..,"peaks":[min,max,...]}: 512
// min/max pairs over the sample's frames, for drawing.
std::string sampleInfoText(const GraphRuntime::SampleBuf& sample, const SampleDescription& description);

}  // namespace tshost
