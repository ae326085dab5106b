#pragma once
// Drives one op through its registry entry, the way the graph runtime does:
// kernels only, one pointer per port, a null pointer for an unconnected input.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "runtime/op_interface.h"

namespace tstest {

class OpUnderTest {
public:
    explicit OpUnderTest(const char* key, double sampleRate = 48000.0) {
        tshost::ts_register_all(registry_);
        info_ = registry_.find(key);
        if (info_) instance_ = info_->k_create(sampleRate);
    }
    ~OpUnderTest() {
        if (instance_) info_->k_destroy(instance_);
    }
    OpUnderTest(const OpUnderTest&) = delete;
    OpUnderTest& operator=(const OpUnderTest&) = delete;

    bool registered() const { return instance_ != nullptr; }
    const tshost::OpInfo& info() const { return *info_; }

    void set(const char* name, double value) { info_->k_setParam(instance_, name, value); }
    void reset() { info_->k_reset(instance_); }
    int latency() { return info_->k_latency(instance_); }

    void run(const std::vector<const float*>& in, const std::vector<float*>& out, int n) {
        info_->k_call(instance_, in.data(), out.data(), n);
    }

    // One block through an op with a single output port.
    std::vector<float> render(const std::vector<const float*>& in, int n) {
        std::vector<float> out(static_cast<std::size_t>(n), 12345.0f);
        run(in, {out.data()}, n);
        return out;
    }

private:
    tshost::Registry registry_;
    const tshost::OpInfo* info_ = nullptr;
    void* instance_ = nullptr;
};

inline uint32_t bitsOf(float x) { return std::bit_cast<uint32_t>(x); }

inline std::vector<float> filled(int n, float value) { return std::vector<float>(static_cast<std::size_t>(n), value); }

}  // namespace tstest
