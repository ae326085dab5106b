#pragma once
// Drives one op of the library through its kernel table, as the graph runtime
// does: create at a rate, set parameters, call the note hooks and render runs
// of samples in blocks of a chosen size.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/op_interface.h"

namespace tstest {

inline const tshost::Registry& opLibrary() {
    static const tshost::Registry library = [] {
        tshost::Registry r;
        tshost::ts_register_all(r);
        return r;
    }();
    return library;
}

using ParamList = std::vector<std::pair<const char*, double>>;

class NoteOp {
public:
    explicit NoteOp(const std::string& key, double sampleRate = 48000.0, const ParamList& params = {})
        : info_(opLibrary().find(key)) {
        if (info_ == nullptr) return;
        instance_ = info_->k_create(sampleRate);
        for (const auto& [name, value] : params) set(name, value);
        info_->k_reset(instance_);
    }
    ~NoteOp() {
        if (instance_ != nullptr) info_->k_destroy(instance_);
    }
    NoteOp(const NoteOp&) = delete;
    NoteOp& operator=(const NoteOp&) = delete;

    bool exists() const { return instance_ != nullptr; }
    void set(const char* name, double value) { info_->k_setParam(instance_, name, value); }
    void reset() { info_->k_reset(instance_); }
    void trigger() { info_->k_trigger(instance_); }
    void release() { info_->k_release(instance_); }

    // Renders n samples; each input is a signal of at least n samples or empty
    // (unconnected), in k_call port order.
    std::vector<float> render(int n, const std::vector<std::vector<float>>& inputs = {}, int block = 64) {
        std::vector<float> out(static_cast<std::size_t>(n), -99.0f);
        std::vector<const float*> in(std::max<std::size_t>(info_->inPorts.size(), 1), nullptr);
        for (int offset = 0; offset < n; offset += block) {
            int m = std::min(block, n - offset);
            for (std::size_t p = 0; p < inputs.size() && p < in.size(); ++p)
                in[p] = inputs[p].empty() ? nullptr : inputs[p].data() + offset;
            float* o = out.data() + offset;
            info_->k_call(instance_, in.data(), &o, m);
        }
        return out;
    }

private:
    const tshost::OpInfo* info_ = nullptr;
    void* instance_ = nullptr;
};

// A gate that is 1 on [on, off) and 0 elsewhere.
inline std::vector<float> gateSignal(int n, int on, int off) {
    std::vector<float> g(static_cast<std::size_t>(n), 0.0f);
    for (int i = std::max(0, on); i < std::min(n, off); ++i) g[static_cast<std::size_t>(i)] = 1.0f;
    return g;
}

inline std::vector<float> constantSignal(int n, float value) {
    return std::vector<float>(static_cast<std::size_t>(n), value);
}

}  // namespace tstest
