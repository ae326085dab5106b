#pragma once
// Block LPC whitening shared by "lpc" and "warpedLPC": every N samples an
// all-pole model of order p is fitted to the last N samples (autocorrelation
// method, no window, Levinson-Durbin) and the input is filtered sample by
// sample by the inverse filter of the latest model. The warped form replaces
// every unit delay by the first-order allpass (z^-1 - lambda)/(1 - lambda z^-1).
// The residual is not delayed; the reported latency is N. A silent block
// (R[0] < 1e-12) gives silence for the next block.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/common/levinson.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

template <bool Warped>
class LpcWhitener {
public:
    static constexpr int kMaxOrder = 32;
    static constexpr int kMaxBlock = 8192;
    static constexpr int kMinBlock = 64;
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"order", tshost::WholeNumbers{1, kMaxOrder}}, {"blockN", tshost::WholeNumbers{kMinBlock, kMaxBlock}}}};

    LpcWhitener() : ring_(kMaxBlock, 0.0f), frame_(kMaxBlock, 0.0), warped_(Warped ? kMaxBlock : 0, 0.0) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "order") == 0) {
            const int order = static_cast<int>(dsp::roundToInt(value, 1, kMaxOrder, 1));
            if (order != order_) {
                order_ = order;
                clearModel();
            }
        } else if (std::strcmp(name, "blockN") == 0) {
            const int block = static_cast<int>(dsp::roundToInt(value, kMinBlock, kMaxBlock, kMinBlock));
            if (block != blockN_) {
                blockN_ = block;
                writePos_ = 0;
                count_ = 0;
                clearModel();
                std::fill(warped_.begin(), warped_.end(), 0.0);
            }
        } else if (Warped && std::strcmp(name, "lambda") == 0) {
            // A new coefficient takes effect at the next analysis; the model stays.
            lambda_ = std::clamp(value, -0.99, 0.99);
            if (!valid_) modelLambda_ = lambda_;
        }
    }

    void reset() {
        std::fill(ring_.begin(), ring_.end(), 0.0f);
        writePos_ = 0;
        count_ = 0;
        clearModel();
        chain_.fill(0.0);
    }

    int latency() const { return blockN_; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            const float x = dsp::inputAt(in, i);
            ring_[static_cast<std::size_t>(writePos_)] = x;
            double e = x;
            if constexpr (Warped) {
                // Allpass chain: stage k turns the previous stage's output into the next delay tap.
                std::array<double, kMaxOrder + 1> c;
                c[0] = x;
                for (int k = 1; k <= order_; ++k) c[k] = chain_[k - 1] + modelLambda_ * (chain_[k] - c[k - 1]);
                for (int k = 1; k <= order_; ++k) e += a_[k] * c[k];
                std::copy_n(c.begin(), order_ + 1, chain_.begin());
            } else {
                for (int k = 1; k <= order_; ++k) {
                    int pos = writePos_ - k;
                    if (pos < 0) pos += blockN_;
                    e += a_[k] * ring_[static_cast<std::size_t>(pos)];
                }
            }
            out[i] = valid_ ? static_cast<float>(e) : 0.0f;
            if (++writePos_ == blockN_) writePos_ = 0;
            if (++count_ == blockN_) {
                count_ = 0;
                computeCoefs();
            }
        }
        // A chain that went non-finite (NaN input) starts again from silence.
        if constexpr (Warped) {
            double sum = 0.0;
            for (int k = 0; k <= order_; ++k) sum += chain_[k];
            if (!std::isfinite(sum)) chain_.fill(0.0);
        }
    }

private:
    // Without a model the chain runs at the set lambda, the one the next model will use.
    void clearModel() {
        a_.fill(0.0);
        valid_ = false;
        modelLambda_ = lambda_;
    }

    // The N ring samples, oldest first (the oldest is at the write position), copied out once per analysis.
    double sample(int m) const { return frame_[static_cast<std::size_t>(m)]; }

    void computeCoefs() {
        for (int m = 0; m < blockN_; ++m) frame_[static_cast<std::size_t>(m)] = ring_[static_cast<std::size_t>((writePos_ + m) % blockN_)];
        std::array<double, kMaxOrder + 1> R{};
        if constexpr (Warped) {
            modelLambda_ = lambda_;
            for (int m = 0; m < blockN_; ++m) warped_[static_cast<std::size_t>(m)] = sample(m);
            for (int m = 0; m < blockN_; ++m) R[0] += sample(m) * sample(m);
            for (int k = 1; k <= order_; ++k) {
                double prevIn = 0.0, prevOut = 0.0, acc = 0.0;
                for (int m = 0; m < blockN_; ++m) {
                    const double u = warped_[static_cast<std::size_t>(m)];
                    const double y = -modelLambda_ * u + prevIn + modelLambda_ * prevOut;
                    prevIn = u;
                    prevOut = y;
                    warped_[static_cast<std::size_t>(m)] = y;
                    acc += sample(m) * y;
                }
                R[k] = acc;
            }
        } else {
            const double* x = frame_.data();
            for (int k = 0; k <= order_; ++k) {
                double acc = 0.0;
                for (int m = 0; m + k < blockN_; ++m) acc += x[m] * x[m + k];
                R[k] = acc;
            }
        }
        clearModel();
        if (!(R[0] >= 1e-12) || !std::isfinite(R[0])) return;  // silent (or non-finite) block
        std::array<double, kMaxOrder + 1> scratch{};
        const auto result = dsp::levinsonDurbin(R.data(), order_, a_.data(), nullptr, scratch.data());
        if (result.ordersDone < order_ || !std::isfinite(result.error)) {
            clearModel();
            return;
        }
        valid_ = true;
    }

    // parameters
    int order_ = 12;
    int blockN_ = 1024;
    double lambda_ = 0.65;       // as last set
    double modelLambda_ = 0.65;  // the one the current model and inverse filter use
    // model
    std::array<double, kMaxOrder + 1> a_{};
    bool valid_ = false;
    // state
    std::vector<float> ring_;
    std::vector<double> frame_, warped_;
    std::array<double, kMaxOrder + 1> chain_{};
    int writePos_ = 0;
    int count_ = 0;
};

}  // namespace kelm::ops
