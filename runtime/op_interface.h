#pragma once
// The op interface: the table of twelve plain functions through which a graph
// runtime reaches every op, and the registry that maps op keys to tables.
// C-like on purpose: no base class and no virtual dispatch on the block path,
// one indirect call per node and channel instance (or one per node, for a
// per-channel op that steps its two instances together).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace tshost {

// How many instances a node gets and how port pointers are laid out in k_call.
enum class ChannelMode : int {
    PerChannel = 0,  // two instances (left, right), one pointer per port
    Stereo = 1,      // one instance, a left and a right pointer per port
    SplitPorts = 2,  // one instance, one pointer per port: "l" left, "r" right, else by position
};

// A parameter whose value decides how much memory an op holds (a maximum
// delay, a transform size), with the value the op starts from when no
// document or write gives one.
struct SizingParam {
    const char* name;
    double byDefault;
};

// Every whole number from `first` to `last`: the values of a selector with
// many (an index into a long table, a pattern of bits, a seed of 32 bits,
// signed or not).
struct WholeNumbers {
    int64_t first;
    int64_t last;
};

// A parameter an op reads as a choice among settings (a mode, model, type,
// shape, switch, an index into a table of settings) or as a whole number (a
// count, a bit depth, an order, a division, an offset in octaves or
// semitones, a seed), with the values that select. A value between two of
// them selects a setting nobody wrote, so a selector never glides: a write
// reaches the op whole, at the start of the block it is written before. A
// name ending in '#' names an indexed family: the prefix followed by a
// decimal index ("g#": "g0", "g1", ...).
struct SelectorParam {
    static constexpr std::size_t kMaxListed = 8;

    constexpr SelectorParam(const char* selectorName, std::initializer_list<double> values) : name(selectorName) {
        for (double v : values) listed[listedCount++] = v;
    }
    constexpr SelectorParam(const char* selectorName, WholeNumbers span)
        : name(selectorName), first(span.first), last(span.last) {}

    // How many values select, and the i-th of them in ascending order of i.
    // A span is never listed out: a seed's runs over the whole 32-bit range.
    std::size_t count() const {
        return listedCount > 0 ? listedCount : static_cast<std::size_t>(last - first + 1);
    }
    double choice(std::size_t i) const {
        return listedCount > 0 ? listed[i] : static_cast<double>(first + static_cast<int64_t>(i));
    }
    bool names(const char* param) const {
        const std::size_t stem = std::strlen(name) - 1;
        if (name[stem] != '#') return std::strcmp(name, param) == 0;
        if (std::strncmp(name, param, stem) != 0 || param[stem] == '\0') return false;
        for (const char* c = param + stem; *c; ++c)
            if (*c < '0' || *c > '9') return false;
        return true;
    }

    const char* name;
    std::array<double, kMaxListed> listed{};
    std::size_t listedCount = 0;
    int64_t first = 0, last = -1;  // without a list
};

struct OpInfo {
    void* (*k_create)(double sampleRate);
    void (*k_destroy)(void* instance);
    void (*k_reset)(void* instance);
    void (*k_setParam)(void* instance, const char* name, double value);
    void (*k_setParamCh)(void* instance, const char* name, double value, int channel);
    int (*k_latency)(void* instance);
    void (*k_call)(void* instance, const float* const* in, float* const* out, int n);
    void (*k_trigger)(void* instance);
    void (*k_release)(void* instance);
    void (*k_setSample)(void* instance, const float* left, const float* right, int64_t frames);
    int (*k_telemetry)(void* instance, float* dst, int n);
    void (*k_setSampleMip)(void* instance, int level, const float* left, const float* right,
                           int64_t frames);
    int channelMode;
    std::vector<std::string> inPorts;
    std::vector<std::string> outPorts;
    std::vector<SizingParam> sizingParams;
    std::vector<SelectorParam> selectorParams;
    // Parameters a single-instance op keeps per channel (k_setParamCh sets one
    // channel of them); any other channel write sets the whole op.
    std::vector<const char*> channelParams;
    // Optional, per-channel ops only: the left and the right instance rendered
    // in one call, their pointers one after the other in `in` and in `out` (the
    // left instance's, as k_call takes them, then the right's). It renders what
    // k_call on each instance would, bit for bit; an op whose recursion waits
    // on each result (a tanh ladder) runs its two channels in one chain.
    void (*k_callPair)(void* left, void* right, const float* const* in, float* const* out, int n) = nullptr;
    // Optional, with k_callPair: two nodes' pairs in one call (two voices of
    // one document, the same node in each), `instances` the first node's left
    // and right, then the second's, and the pointers in that order. Bit for
    // bit what k_callPair on each pair renders.
    void (*k_callQuad)(void* const* instances, const float* const* in, float* const* out, int n) = nullptr;

    // The sizing declaration of `param`, or null when it does not size the op's memory.
    const SizingParam* sizingParam(const char* param) const {
        for (const SizingParam& p : sizingParams)
            if (std::strcmp(p.name, param) == 0) return &p;
        return nullptr;
    }
    bool sizesMemory(const char* param) const { return sizingParam(param) != nullptr; }
    // The selector declaration that names `param`, or null when it is not a selector.
    const SelectorParam* selectorParam(const char* param) const {
        for (const SelectorParam& p : selectorParams)
            if (p.names(param)) return &p;
        return nullptr;
    }
    bool selects(const char* param) const { return selectorParam(param) != nullptr; }
    bool setsPerChannel(const char* param) const {
        for (const char* p : channelParams)
            if (std::strcmp(p, param) == 0) return true;
        return false;
    }
    // One instance for both channels that does not set `param` per channel:
    // a write of it on any channel sets the whole op.
    bool keepsOnce(const char* param) const {
        return channelMode != static_cast<int>(ChannelMode::PerChannel) && !setsPerChannel(param);
    }
};

struct Registry {
    std::unordered_map<std::string, OpInfo> ops;

    // A key already present keeps its first entry.
    void insert(const std::string& key, OpInfo info) { ops.try_emplace(key, std::move(info)); }
    const OpInfo* find(const std::string& key) const {
        auto it = ops.find(key);
        return it == ops.end() ? nullptr : &it->second;
    }
};

// Fills a registry with every op of the library, in ascending byte order of key.
void ts_register_all(Registry& registry);

}  // namespace tshost
