#pragma once
// Marks the current thread as the one rendering audio for the scope's lifetime.
// The graph runtime uses it to tell a parameter write made between renders on
// the audio thread (applied at once) from one made by another thread while the
// audio thread may be inside an op (handed over through a queue instead).

namespace tshost {

class AudioThreadScope {
public:
    AudioThreadScope() { ++depth(); }
    ~AudioThreadScope() { --depth(); }
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
};

}  // namespace tshost
