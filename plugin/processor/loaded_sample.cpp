#include "plugin/processor/loaded_sample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plugin/processor/host_side.h"
#include "plugin/processor/json_fields.h"
#include "runtime/json.h"

namespace tshost {

namespace {

constexpr int kPeakPairs = 512;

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
                           const BlockClock& blocks) {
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

std::shared_ptr<const GraphRuntime::SampleBuf> decodeSample(const SampleDescription& d, const HostSide& host) {
    if (d.pcm.empty() || d.frames <= 0 || (d.channels != 1 && d.channels != 2)) return nullptr;
    Pcm16Reader reader(d);
    if (!host.decodeBase64(d.pcm, reader)) return nullptr;
    return reader.finish();
}

Pcm16Reader::Pcm16Reader(const SampleDescription& d) {
    if (d.frames <= 0 || d.channels < 1) return;
    const int64_t frames = d.frames;
    const int64_t channels = d.channels;
    // 64-bit: frames and channels come from outside and their product may
    // pass 2^31. The text bounds what can arrive (3 bytes per 4 characters),
    // so a description that claims more takes no memory.
    if (static_cast<int64_t>(d.pcm.size() / 4 * 3 / 2) < frames * channels) return;

    sample_ = std::make_shared<GraphRuntime::SampleBuf>();
    sample_->stereo = channels >= 2;
    sample_->frames = frames;
    sample_->sampleRate = d.rate;
    sample_->name = d.name;
    sample_->left.resize(static_cast<size_t>(frames));
    if (sample_->stereo) sample_->right.resize(static_cast<size_t>(frames));
    left_ = sample_->left.data();
    right_ = sample_->stereo ? sample_->right.data() : nullptr;
    frames_ = frames;
    channels_ = channels;
}

std::shared_ptr<const GraphRuntime::SampleBuf> Pcm16Reader::finish() {
    if (!sample_ || frame_ < frames_) return nullptr;
    sample_->finalizeMips();
    return std::move(sample_);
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
