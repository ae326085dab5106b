#pragma once
// The one place that knows the layout of an op's twelve-kernel table. An op unit
// is its class plus one registration line:
//
//   void tshost::ts_register_gain(Registry& r) { registerOp<kelm::ops::GainOp_Rt>(r, "gain"); }
//
// The class declares its channel mode and port names and provides a constructor
// taking the sample rate, setParam(name, value) and process(...). process takes
// either the raw pointer arrays (const float* const* in, float* const* out, int n)
// or one pointer per port pointer in k_call order followed by n, e.g.
// process(const float* in, const float* gainMod, float* out, int n); in channel
// mode 1 each port contributes a left and a right pointer. Every other kernel is
// optional: reset(), setParamCh(name, value, channel), latency(), trigger(),
// release(), setSample(left, right, frames), telemetry(dst, n) and
// setSampleMip(level, left, right, frames); a missing one does nothing
// (setParamCh falls back to setParam, latency to 0, telemetry to 0). An op
// whose memory follows parameters names them, with their defaults, in
// kSizingParams:
//
//   static constexpr tshost::SizingParams<1> kSizingParams{{{"maxDelayMs", 500.0}}};
//
// An op that reads some parameters as a choice among settings (a mode, a
// model, a switch) or as whole numbers (a count, a bit depth, a seed) names
// them, with the values that select, in kSelectorParams; the runtime never
// glides them:
//
//   static constexpr tshost::SelectorParams<3> kSelectorParams{
//       {{"mode", {0, 1, 2, 3}}, {"oversampling", {1, 2, 4, 8}}, {"bits", tshost::WholeNumbers{1, 24}}}};
//
// A per-channel op may also render its left and right instances in one call
// (see OpInfo::k_callPair), with the pointer arrays of both, left first:
//
//   void processPair(MyOp& right, const float* const* in, float* const* out, int n);
//
// and one that does may render two such pairs (two voices' instances of one
// node) in one call as well (see OpInfo::k_callQuad):
//
//   void processQuad(MyOp& right, MyOp& otherLeft, MyOp& otherRight, const float* const* in,
//                    float* const* out, int n);
//
// A single-instance op whose setParamCh sets some parameters on one channel
// only names those in kChannelParams:
//
//   static constexpr tshost::ParamNames<2> kChannelParams{"thresholdDb", "ratio"};

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/op_interface.h"

namespace tshost {

template <std::size_t N>
using PortNames = std::array<const char*, N>;
template <std::size_t N>
using SizingParams = std::array<SizingParam, N>;
template <std::size_t N>
using SelectorParams = std::array<SelectorParam, N>;
template <std::size_t N>
using ParamNames = std::array<const char*, N>;

namespace detail {

template <class Op>
constexpr int pointersPerPort() {
    return Op::kChannelMode == ChannelMode::Stereo ? 2 : 1;
}

template <class Op>
constexpr std::size_t inputPointerCount() {
    return Op::kInputs.size() * pointersPerPort<Op>();
}

template <class Op>
constexpr std::size_t outputPointerCount() {
    return Op::kOutputs.size() * pointersPerPort<Op>();
}

template <class Op>
concept ProcessesPointerArrays = requires(Op& op, const float* const* in, float* const* out) {
    op.process(in, out, 0);
};

template <class Op>
concept ProcessesPairs = requires(Op& left, Op& right, const float* const* in, float* const* out) {
    left.processPair(right, in, out, 0);
};

template <class Op>
concept ProcessesQuads = requires(Op& op, const float* const* in, float* const* out) {
    op.processQuad(op, op, op, in, out, 0);
};

template <class Op, std::size_t... I, std::size_t... O>
void callUnpacked(Op& op, const float* const* in, float* const* out, int n,
                  std::index_sequence<I...>, std::index_sequence<O...>) {
    op.process(in[I]..., out[O]..., n);
}

// In channel mode 2 a port past position 1 must be named "l" or "r", so that
// every port resolves to channel 0 or 1.
template <std::size_t N>
constexpr bool splitPortsResolve(const PortNames<N>& ports) {
    for (std::size_t i = 2; i < N; ++i) {
        const char* p = ports[i];
        bool isL = p[0] == 'l' && p[1] == '\0';
        bool isR = p[0] == 'r' && p[1] == '\0';
        if (!isL && !isR) return false;
    }
    return true;
}

template <class Op>
constexpr bool portsFitChannelMode() {
    if constexpr (Op::kChannelMode == ChannelMode::SplitPorts)
        return splitPortsResolve(Op::kInputs) && splitPortsResolve(Op::kOutputs);
    else
        return true;
}

template <class Op>
struct Kernels {
    static Op& self(void* instance) { return *static_cast<Op*>(instance); }

    static void* create(double sampleRate) { return new Op(sampleRate); }
    static void destroy(void* instance) { delete static_cast<Op*>(instance); }

    static void reset(void* instance) {
        if constexpr (requires(Op& op) { op.reset(); }) self(instance).reset();
    }

    static void setParam(void* instance, const char* name, double value) {
        self(instance).setParam(name, value);
    }

    static void setParamCh(void* instance, const char* name, double value, int channel) {
        if constexpr (requires(Op& op) { op.setParamCh(name, value, channel); })
            self(instance).setParamCh(name, value, channel);
        else
            self(instance).setParam(name, value);
    }

    static int latency(void* instance) {
        if constexpr (requires(Op& op) { op.latency(); })
            return self(instance).latency();
        else
            return 0;
    }

    static void call(void* instance, const float* const* in, float* const* out, int n) {
        if constexpr (ProcessesPointerArrays<Op>)
            self(instance).process(in, out, n);
        else
            callUnpacked(self(instance), in, out, n,
                         std::make_index_sequence<inputPointerCount<Op>()>{},
                         std::make_index_sequence<outputPointerCount<Op>()>{});
    }

    static void callPair(void* left, void* right, const float* const* in, float* const* out, int n) {
        self(left).processPair(self(right), in, out, n);
    }

    static void callQuad(void* const* instances, const float* const* in, float* const* out, int n) {
        self(instances[0]).processQuad(self(instances[1]), self(instances[2]), self(instances[3]), in, out, n);
    }

    static void trigger(void* instance) {
        if constexpr (requires(Op& op) { op.trigger(); }) self(instance).trigger();
    }

    static void release(void* instance) {
        if constexpr (requires(Op& op) { op.release(); }) self(instance).release();
    }

    static void setSample(void* instance, const float* left, const float* right, int64_t frames) {
        if constexpr (requires(Op& op) { op.setSample(left, right, frames); })
            self(instance).setSample(left, right, frames);
    }

    static int telemetry(void* instance, float* dst, int n) {
        if constexpr (requires(Op& op) { op.telemetry(dst, n); })
            return self(instance).telemetry(dst, n);
        else
            return 0;
    }

    static void setSampleMip(void* instance, int level, const float* left, const float* right,
                             int64_t frames) {
        if constexpr (requires(Op& op) { op.setSampleMip(level, left, right, frames); })
            self(instance).setSampleMip(level, left, right, frames);
    }
};

}  // namespace detail

// Builds the kernel table of Op and inserts it under key; a key already present
// keeps its first entry.
template <class Op>
void registerOp(Registry& registry, const char* key) {
    static_assert(Op::kOutputs.size() > 0, "an op has at least one output port");
    static_assert(detail::portsFitChannelMode<Op>(),
                  "in channel mode 2 a port past position 1 must be named \"l\" or \"r\"");
    using K = detail::Kernels<Op>;
    OpInfo info{&K::create,     &K::destroy, &K::reset,   &K::setParam,  &K::setParamCh,
                &K::latency,    &K::call,    &K::trigger, &K::release,   &K::setSample,
                &K::telemetry,  &K::setSampleMip,
                static_cast<int>(Op::kChannelMode), {}, {}, {}, {}, {}, nullptr};
    for (const char* port : Op::kInputs) info.inPorts.emplace_back(port);
    for (const char* port : Op::kOutputs) info.outPorts.emplace_back(port);
    if constexpr (requires { Op::kSizingParams; })
        for (const SizingParam& p : Op::kSizingParams) info.sizingParams.push_back(p);
    if constexpr (requires { Op::kSelectorParams; })
        for (const SelectorParam& p : Op::kSelectorParams) info.selectorParams.push_back(p);
    if constexpr (Op::kChannelMode == ChannelMode::PerChannel && detail::ProcessesPairs<Op>)
        info.k_callPair = &K::callPair;
    if constexpr (Op::kChannelMode == ChannelMode::PerChannel && detail::ProcessesPairs<Op> &&
                  detail::ProcessesQuads<Op>)
        info.k_callQuad = &K::callQuad;
    if constexpr (requires { Op::kChannelParams; })
        for (const char* p : Op::kChannelParams) info.channelParams.push_back(p);
    registry.insert(key, std::move(info));
}

}  // namespace tshost
