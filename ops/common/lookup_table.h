#pragma once
// A uniform lookup table over [lo, hi]: N points filled from a callable (all
// at once or in slices, so a long build can be spread over audio blocks) and
// read with linear interpolation, clamped to the end entries outside the range.

#include <array>
#include <cmath>
#include <cstddef>

namespace kelm::dsp {

template <std::size_t N>
class UniformTable {
public:
    static_assert(N >= 2);

    void setRange(double lo, double hi) {
        lo_ = lo;
        hi_ = hi;
    }
    double lo() const { return lo_; }
    double hi() const { return hi_; }
    static constexpr std::size_t size() { return N; }

    // Grid point of entry i: lo + (hi - lo) i / (N - 1).
    double pointAt(std::size_t i) const { return lo_ + (hi_ - lo_) * static_cast<double>(i) / double(N - 1); }

    // Fills entries [begin, end) with f(pointAt(i)).
    template <class F>
    void fillSlice(std::size_t begin, std::size_t end, F&& f) {
        for (std::size_t i = begin; i < end && i < N; ++i) values_[i] = f(pointAt(i));
    }
    template <class F>
    void fill(F&& f) {
        fillSlice(0, N, f);
    }

    double& operator[](std::size_t i) { return values_[i]; }
    double operator[](std::size_t i) const { return values_[i]; }

    // Linear read: p = (x - lo) / (hi - lo) (N - 1); p <= 0 reads entry 0,
    // p >= N - 1 the last entry (NaN reads entry 0).
    double read(double x) const {
        double p = (x - lo_) / (hi_ - lo_) * double(N - 1);
        if (!(p > 0.0)) return values_[0];
        if (p >= double(N - 1)) return values_[N - 1];
        auto k = static_cast<std::size_t>(p);  // p lies inside (0, N - 1) here
        double frac = p - static_cast<double>(k);
        return (1.0 - frac) * values_[k] + frac * values_[k + 1];
    }

private:
    double lo_ = 0.0, hi_ = 1.0;
    std::array<double, N> values_{};
};

}  // namespace kelm::dsp
