// Velvet noise: one impulse of height +-"amp" per cell of sampleRate / density
// samples, at a uniformly drawn place and with a fair random sign.
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class VelvetNoiseOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{dsp::kSeedSelector}};

    explicit VelvetNoiseOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        period_ = periodFor(density_);
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "density") == 0) {
            if (dsp::setIfFinite(density_, value, 50.0, 5000.0)) period_ = periodFor(density_);
        } else if (std::strcmp(name, "amp") == 0) {
            dsp::setIfFinite(amp_, value, 0.0, 4.0);
        } else if (std::strcmp(name, "seed") == 0) {
            if (dsp::setSeed(seed_, value)) rng_.state = static_cast<uint32_t>(seed_);
        }
    }

    // The first sample after a reset starts a new cell.
    void reset() {
        rng_.state = static_cast<uint32_t>(seed_);
        cellLength_ = cellIndex_ = impulsePos_ = 0;
        impulseSign_ = 1;
    }

    void process(float* out, int n) {
        if (!out || n < 1) return;
        const float height = static_cast<float>(amp_);
        for (int done = 0; done < n;) {
            if (cellIndex_ >= cellLength_) startCell();
            // The rest of the running cell, or of the block, in one pass.
            const int count = std::min(n - done, cellLength_ - cellIndex_);
            const int impulseAt = impulsePos_ - cellIndex_;
            float* dst = out + done;
            for (int i = 0; i < count; ++i) dst[i] = 0.0f;
            if (impulseAt >= 0 && impulseAt < count) dst[impulseAt] = impulseSign_ * height;
            cellIndex_ += count;
            done += count;
        }
    }

private:
    // Two generator steps per cell: one places the impulse, one signs it.
    void startCell() {
        cellLength_ = period_;
        const double place = dsp::NoiseLcg::unipolar(rng_.next());
        const double sign = dsp::NoiseLcg::unipolar(rng_.next());
        impulsePos_ = cellLength_ >= 2 ? static_cast<int>(dsp::roundToInt((cellLength_ - 1) * place, 0, cellLength_ - 1, 0)) : 0;
        impulseSign_ = sign >= 0.5 ? 1 : -1;
        cellIndex_ = 0;
    }

    int periodFor(double density) const {
        return static_cast<int>(dsp::roundToInt(sampleRate_ / density, 1, dsp::kIntMax, 1));
    }

    const double sampleRate_;
    // parameters
    double density_ = 1500.0;  // impulses per second
    double amp_ = 1.0;
    int32_t seed_ = 22222;
    int period_ = 1;  // samples per cell, from the next cell on
    // state
    dsp::NoiseLcg rng_{22222u};
    int cellLength_ = 0, cellIndex_ = 0, impulsePos_ = 0, impulseSign_ = 1;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_velvetNoise(Registry& r);
}
void tshost::ts_register_velvetNoise(Registry& r) { registerOp<kelm::ops::VelvetNoiseOp_Rt>(r, "velvetNoise"); }
