#pragma once
// Time-stamped MIDI events and a list of them with a fixed capacity, taken at
// construction: adding to a full list drops the event instead of allocating,
// so the audio thread can fill and clear lists freely.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ops/common/helpers.h"

namespace tshost {

struct MidiEvent {
    int32_t time = 0;  // sample position in the block
    uint8_t data[3] = {};
    uint8_t size = 0;

    int status() const { return data[0] & 0xF0; }
    int channel() const { return data[0] & 0x0F; }  // index 0..15
    bool isNoteOn() const { return status() == 0x90 && data[2] > 0; }
    bool isNoteOff() const { return status() == 0x80 || (status() == 0x90 && data[2] == 0); }
    bool isController() const { return status() == 0xB0; }
    bool isPitchWheel() const { return status() == 0xE0; }
    bool isChannelPressure() const { return status() == 0xD0; }
    bool isPolyPressure() const { return status() == 0xA0; }
    int key() const { return data[1]; }
    int value7() const { return data[2]; }
    int pitchWheel() const { return data[1] | (data[2] << 7); }  // 0 .. 16383, centre 8192

    static MidiEvent make(int32_t time, int status, int channelIndex, int d1, int d2, uint8_t size = 3) {
        MidiEvent e;
        e.time = time;
        e.data[0] = static_cast<uint8_t>((status & 0xF0) | (channelIndex & 0x0F));
        e.data[1] = static_cast<uint8_t>(d1 & 0x7F);
        e.data[2] = static_cast<uint8_t>(d2 & 0x7F);
        e.size = size;
        return e;
    }
    // Velocity 0..1 as a 7-bit value; a note-on keeps at least 1 (0 would read as a note-off).
    static int velocity7(float velocity, int lowest) {
        return static_cast<int>(kelm::dsp::roundToInt(velocity * 127.0, lowest, 127, lowest));
    }
    static MidiEvent noteOn(int32_t time, int channelIndex, int key, float velocity) {
        return make(time, 0x90, channelIndex, key, velocity7(velocity, 1));
    }
    static MidiEvent noteOff(int32_t time, int channelIndex, int key, float velocity) {
        return make(time, 0x80, channelIndex, key, velocity7(velocity, 0));
    }
    static MidiEvent controller(int32_t time, int channelIndex, int number, int value) {
        return make(time, 0xB0, channelIndex, number, value);
    }
    static MidiEvent pitchWheel(int32_t time, int channelIndex, int value14) {
        return make(time, 0xE0, channelIndex, value14 & 0x7F, (value14 >> 7) & 0x7F);
    }
    static MidiEvent channelPressure(int32_t time, int channelIndex, int value) {
        return make(time, 0xD0, channelIndex, value, 0, 2);
    }
    static MidiEvent polyPressure(int32_t time, int channelIndex, int key, int value) {
        return make(time, 0xA0, channelIndex, key, value);
    }
};

class MidiEventList {
public:
    static constexpr int kDefaultCapacity = 2048;

    explicit MidiEventList(int capacity = kDefaultCapacity) : capacity_(capacity) { events_.reserve(capacity); }

    // Inserts after every event at the same or an earlier time; false (and the
    // event is dropped) when the list is full.
    bool add(const MidiEvent& event) {
        if (static_cast<int>(events_.size()) >= capacity_) {
            ++dropped_;
            return false;
        }
        auto at = std::upper_bound(events_.begin(), events_.end(), event.time,
                                   [](int32_t t, const MidiEvent& e) { return t < e.time; });
        events_.insert(at, event);
        return true;
    }
    // Replaces the content with other's events (up to this list's capacity).
    void copyFrom(const MidiEventList& other) {
        clear();
        for (const MidiEvent& e : other) add(e);
    }
    void clear() { events_.clear(); }
    bool empty() const { return events_.empty(); }
    int size() const { return static_cast<int>(events_.size()); }
    int capacity() const { return capacity_; }
    int dropped() const { return dropped_; }
    const MidiEvent& operator[](int i) const { return events_[i]; }
    std::vector<MidiEvent>::const_iterator begin() const { return events_.begin(); }
    std::vector<MidiEvent>::const_iterator end() const { return events_.end(); }

private:
    int capacity_;
    int dropped_ = 0;
    std::vector<MidiEvent> events_;
};

}  // namespace tshost
