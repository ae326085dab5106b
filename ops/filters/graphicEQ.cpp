// Graphic equaliser: 3 to 31 cookbook peaking sections spaced evenly on a
// log-frequency axis from fLo to fHi, each band's bandwidth tied to the band
// spacing; bands within 0.01 dB of flat are left out of the cascade.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class GraphicEQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxBands = 31;
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"bands", tshost::WholeNumbers{3, kMaxBands}}}};
    // Samples per pass of the cascade (a block runs in pieces of this many).
    static constexpr int kChunk = 128;
    // ln 2 / 2: alpha = sin w0 sinh(this BW) for a bandwidth of BW octaves.
    static constexpr double kHalfLn2 = 0.34657359027997264;

    explicit GraphicEQOp_Rt(double sampleRate) : fs_(sampleRate) {}

    // Values are stored raw; design() cleans them at the next block.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "mix") == 0) {
            mix_ = value;
            gainsDirty_ = true;
            return;
        }
        if (std::strcmp(name, "output") == 0) {
            output_ = value;
            gainsDirty_ = true;
            return;
        }
        if (std::strcmp(name, "bands") == 0)
            bands_ = value;
        else if (std::strcmp(name, "fLo") == 0)
            fLo_ = value;
        else if (std::strcmp(name, "fHi") == 0)
            fHi_ = value;
        else if (std::strcmp(name, "width") == 0)
            width_ = value;
        else if (const int band = eq::gainBandIndex(name, kMaxBands); band >= 0)
            gainDb_[band] = value;
        else
            return;
        dirty_ = true;
    }

    void reset() {
        for (auto& s : sections_) s.reset();
    }

    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) return;
        if (dirty_) design();
        if (gainsDirty_) designGains();
        const double dry = dry_, wet = wet_;
        // The active sections side by side, in cascade order, so that the
        // cascade runs without looking up band indices.
        std::array<BiquadTDF2, kMaxBands> s;
        for (int k = 0; k < activeCount_; ++k) s[k] = sections_[active_[k]];
        for (int start = 0; start < n; start += kChunk) {
            const int m = std::min(kChunk, n - start);
            double y[kChunk];
            for (int i = 0; i < m; ++i) y[i] = in[start + i];
            eq::runTdf2Cascade(activeCoeffs_.data(), s.data(), activeCount_, y, m);
            for (int i = 0; i < m; ++i)
                out[start + i] = static_cast<float>(flushDenormal(static_cast<double>(in[start + i]) * dry + y[i] * wet));
        }
        for (int k = 0; k < activeCount_; ++k) {
            eq::settle(s[k]);
            sections_[active_[k]] = s[k];
        }
    }

private:
    // The dry and wet gains, output gain included, from the cleaned mix and
    // output (a sine, a cosine and a power: worth keeping between blocks).
    void designGains() {
        gainsDirty_ = false;
        const double mix = std::isfinite(mix_) ? std::clamp(mix_, 0.0, 1.0) : 1.0;
        const double outputDb = std::isfinite(output_) ? std::clamp(output_, -12.0, 12.0) : 0.0;
        const MixGains g = equalPowerMix(mix);
        const double gain = dbToGain(outputDb);
        dry_ = g.dry * gain;
        wet_ = g.wet * gain;
    }

    // Cleans the band layout and designs the active sections.
    void design() {
        dirty_ = false;
        const int bands = std::isfinite(bands_) ? static_cast<int>(floorToInt(bands_ + 0.5, 3, kMaxBands, 10)) : 10;
        // fLo stays at or below 0.3 fs, so that fHi (at least 1.5 fLo) stays below fs/2.
        const double fLo = (std::isfinite(fLo_) && fLo_ >= 20.0) ? std::min(fLo_, 0.3 * fs_) : 20.0;
        double fHi = std::isfinite(fHi_) ? std::min(fHi_, 0.45 * fs_) : 16000.0;
        fHi = std::max(fHi, 1.5 * fLo);
        const double width = std::isfinite(width_) ? std::clamp(width_, 0.3, 3.0) : 1.0;
        const double ratio = fHi / fLo;
        const double octaves = width * std::log2(ratio) / (bands - 1);
        const double sinhTerm = std::sinh(kHalfLn2 * octaves);
        activeCount_ = 0;
        for (int i = 0; i < bands; ++i) {
            const double gainDb = gainDb_[i];
            if (!std::isfinite(gainDb) || std::fabs(gainDb) < 0.01) continue;
            const double w0 = cookbookW0(fLo * std::pow(ratio, static_cast<double>(i) / (bands - 1)), fs_);
            // Q from alpha = sin w0 / (2 Q).
            coeffs_[i] = cookbookPeaking(w0, 1.0 / (2.0 * sinhTerm), std::clamp(gainDb, -12.0, 12.0));
            activeCoeffs_[activeCount_] = coeffs_[i];
            active_[activeCount_++] = i;
        }
    }

    const double fs_;
    // parameters, raw
    double bands_ = 10.0, fLo_ = 31.25, fHi_ = 16000.0, width_ = 1.0;
    std::array<double, kMaxBands> gainDb_{};
    double mix_ = 1.0, output_ = 0.0;
    // coefficients
    std::array<BiquadCoeffs, kMaxBands> coeffs_{};
    std::array<int, kMaxBands> active_{};
    int activeCount_ = 0;
    std::array<BiquadCoeffs, kMaxBands> activeCoeffs_{};  // coeffs_ of the active bands, in list order
    bool dirty_ = true;
    // dry and wet gains, from mix and output as last written
    double dry_ = 0.0, wet_ = 1.0;
    bool gainsDirty_ = true;
    // state
    std::array<BiquadTDF2, kMaxBands> sections_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_graphicEQ(Registry& r) { registerOp<kelm::ops::GraphicEQOp_Rt>(r, "graphicEQ"); }
}  // namespace tshost
