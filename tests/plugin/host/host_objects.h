/*
 * Gives the host side a base that answers queries for one interface, and on top of it a byte
 * stream that carries a plug-in's state. The host loads the stream with assign() or empties it
 * with clear(), which both rewind it, then lets the plug-in read, write and seek through one
 * shared position. Position never passes size, and size never passes the capacity; the copies rely
 * on both.
 */
#pragma once
// What a host hands a plug-in through the raw VST3 interfaces: objects the
// host owns (no reference counting), of fixed capacity, so they never
// allocate or lock while the plug-in calls them.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <pluginterfaces/base/ibstream.h>

namespace tstest {

template <class Interface>
class HostObject : public Interface {
public:
    explicit HostObject(const Steinberg::TUID& interfaceId) : iid(interfaceId) {}
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID asked, void** obj) override {
        const bool ours = Steinberg::FUnknownPrivate::iidEqual(asked, iid) ||
                          Steinberg::FUnknownPrivate::iidEqual(asked, Steinberg::FUnknown_iid);
        *obj = ours ? this : nullptr;
        return ours ? Steinberg::kResultOk : Steinberg::kNoInterface;
    }
    // The constant count means release() never deletes, so the owner must keep the object alive as
    // long as the plug-in may use it.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    // Held by reference: the id given to the constructor must outlive the object, as the SDK's
    // interface id constants do.
    const Steinberg::TUID& iid;
};

// A state in memory, read or written by the plug-in; it never grows past its capacity.
class StateStream final : public HostObject<Steinberg::IBStream> {
public:
    using int32 = Steinberg::int32;
    using int64 = Steinberg::int64;

    explicit StateStream(std::size_t capacity) : HostObject(Steinberg::IBStream_iid), bytes(capacity) {}
    void assign(const std::string& text) {
        // Text longer than the capacity is cut without notice: 10 bytes into a capacity of 8 leave
        // a size of 8.
        size = std::min(text.size(), bytes.size());
        std::copy_n(text.data(), size, bytes.data());
        position = 0;
    }
    void clear() { size = position = 0; }
    std::size_t written() const { return size; }

    Steinberg::tresult PLUGIN_API read(void* buffer, int32 n, int32* done) override {
        // A negative count reads nothing, and a read near the end is short but still succeeds:
        // with size 10 and position 8, asking for 4 gives 2, reported through done.
        const std::size_t take = std::min(static_cast<std::size_t>(std::max(n, 0)), size - position);
        std::copy_n(bytes.data() + position, take, static_cast<char*>(buffer));
        position += take;
        if (done) *done = static_cast<int32>(take);
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API write(void* buffer, int32 n, int32* done) override {
        // All or nothing: a write that does not fit copies no bytes and leaves position and done
        // untouched.
        if (n < 0 || position + static_cast<std::size_t>(n) > bytes.size()) return Steinberg::kResultFalse;
        std::copy_n(static_cast<const char*>(buffer), n, bytes.data() + position);
        position += static_cast<std::size_t>(n);
        // Overwriting earlier bytes does not shorten the state: 4 bytes written at position 2 of
        // 10 leave the size at 10.
        size = std::max(size, position);
        if (done) *done = n;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API seek(int64 pos, int32 mode, int64* result) override {
        const int64 from = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? int64(position) : int64(size);
        // Seeking to size itself is allowed, for appending, but not beyond, so no gap of unwritten
        // bytes can arise. From the end of 10 bytes, -4 lands on 6.
        if (from + pos < 0 || from + pos > int64(size)) return Steinberg::kResultFalse;
        position = static_cast<std::size_t>(from + pos);
        if (result) *result = int64(position);
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API tell(int64* pos) override {
        if (pos) *pos = int64(position);
        return Steinberg::kResultOk;
    }

private:
    std::vector<char> bytes;
    std::size_t size = 0, position = 0;
};

}  // namespace tstest
