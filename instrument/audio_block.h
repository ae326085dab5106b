#pragma once
// The audio the voice engine renders into: a view over caller-owned channel
// arrays (so a host buffer is wrapped, not copied), and a small owning buffer
// for callers that need storage.

#include <algorithm>
#include <vector>

namespace tshost {

struct AudioBlock {
    float* const* channels = nullptr;
    int numChannels = 0;
    int numSamples = 0;

    float* channel(int c) const { return channels[c]; }
    void clear() const {
        for (int c = 0; c < numChannels; ++c) std::fill_n(channels[c], numSamples, 0.0f);
    }
};

class AudioBuffer {
public:
    AudioBuffer(int numChannels, int capacity)
        : storage_(numChannels, std::vector<float>(capacity, 0.0f)), pointers_(numChannels) {
        for (int c = 0; c < numChannels; ++c) pointers_[c] = storage_[c].data();
    }
    // A view of the first n samples of every channel (n at most the capacity).
    AudioBlock block(int n) { return {pointers_.data(), static_cast<int>(pointers_.size()), n}; }
    float* channel(int c) { return pointers_[c]; }
    int capacity() const { return storage_.empty() ? 0 : static_cast<int>(storage_[0].size()); }

private:
    std::vector<std::vector<float>> storage_;
    std::vector<float*> pointers_;
};

}  // namespace tshost
