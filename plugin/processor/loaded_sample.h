#pragma once
// The loaded sample's wire form and what the page is told about it: 16-bit
// PCM carried as base64 text, decoded into a shared SampleBuf with its two
// mip levels, and the description with a 512-pair peak overview.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Base64 of the interleaved signed 16-bit little-endian PCM. A loaded
    // sample keeps it only when its values do not give it back (see encodesBack).
    std::string pcm;
    int frames = 0;
    int channels = 0;
    double rate = 0.0;  // Hz
};

// The largest base64 text an upload may stage (1 GiB, about 800 MB of PCM,
// over an hour of stereo at 96 kHz); a longer upload fails.
constexpr std::size_t kMaxSampleTextBytes = std::size_t{1} << 30;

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

// Takes the next piece of a text written in pieces; false when it wants no
// more, and the writer then stops.
using TextPieces = std::function<bool(std::string_view)>;

// The loaded sample as a processor holds it: the page's upload, the
// description saved with the state, the decoded buffer the engines bind and
// the pointer the audio thread reads. The sample's text is written back from
// the buffer when that gives exactly the text it was decoded from (a long
// sample is then held once, as floats), and kept otherwise. The owner
// serialises every call except audioView(). A replaced buffer is kept until
// every block that may have read the old pointer has ended (see BlockClock:
// audioView() is read after the block's start).
class LoadedSample {
public:
    SampleUpload upload;

    const SampleDescription& description() const { return description_; }
    const std::shared_ptr<const GraphRuntime::SampleBuf>& buffer() const { return buffer_; }
    // Audio thread: the buffer, or null.
    const GraphRuntime::SampleBuf* audioView() const { return audio_.load(std::memory_order_seq_cst); }

    // `text` is the sample's text (description.pcm is not read); the buffer is
    // what it decoded to, or null.
    void replace(std::shared_ptr<const GraphRuntime::SampleBuf> buffer, SampleDescription description,
                 std::string_view text, const BlockClock& blocks);
    void collect(const BlockClock& blocks);
    // The description with its peak overview, or "null" without a sample.
    std::string infoJson() const;
    // Whether there is a sample text to save.
    bool hasText() const;
    // The bytes writeText() writes, quotes included (a kept text's escapes
    // aside), for a writer to make room ahead; 0 without a text.
    std::size_t textBytes() const;
    // The sample's text as a JSON string, quotes included; false when `write` wanted no more.
    bool writeText(const TextPieces& write) const;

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

// The PCM text as a sample with its mip levels, with the frames, channels,
// rate and name the description gives: channel 0 and, in stereo, channel 1 at
// s / 32768 per value. The text is standard base64 read in groups of four
// characters: "=" in a group's third or fourth place ends that group's bytes
// early and decoding goes on with the next group; any other character (white
// space included), "=" in a group's first two places or a text that ends
// inside a group fails it. Null on such a text, without frames or with other
// than 1 or 2 channels, and when the text holds fewer than frames x channels
// values (values beyond them are ignored).
std::shared_ptr<const GraphRuntime::SampleBuf> decodeSample(const SampleDescription& description, std::string_view pcm);
inline std::shared_ptr<const GraphRuntime::SampleBuf> decodeSample(const SampleDescription& description) {
    return decodeSample(description, description.pcm);
}

// Whether a text that decodeSample read for these frames and channels is
// exactly what encodeSample writes for the values it gave: no value beyond
// them, "=" only to pad the last group, and that group's spare bits zero.
bool encodesBack(std::string_view pcm, int frames, int channels);

// The sample's values as base64 of interleaved 16-bit PCM (s = x * 32768), in
// pieces; false when `write` wanted no more.
bool encodeSample(const GraphRuntime::SampleBuf& sample, const TextPieces& write);

// {"name":..,"frames":..,"channels":..,"rate":..,"peaks":[min,max,...]}: 512
// min/max pairs over the sample's frames, for drawing.
std::string sampleInfoText(const GraphRuntime::SampleBuf& sample, const SampleDescription& description);

}  // namespace tshost
