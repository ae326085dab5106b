#pragma once
// The project's one FFT facility, on FFTW3.
//
// Plans come from one cache keyed by precision, kind and size: the first
// request for a transform makes its plans (FFTW_ESTIMATE) under FFTW's
// process-wide planner lock, later requests share them, and plans live until
// this library leaves the process (unloaded, or the process ends); FFTW's own
// state, shared with everyone else in the process, is left alone. A plan
// object is therefore cheap to construct, but it is still made when its owner
// is created, never on the audio thread (the first request of a size runs
// FFTW's planner, which allocates and locks). Executing is thread-safe and
// allocation-free on the caller's own buffers; buffers from AlignedBuffer take
// FFTW's SIMD path, any other buffer the unaligned one.
//
// Every transform is unscaled: forward then inverse multiplies by n.

#include <complex>
#include <cstddef>
#include <memory>

namespace kelm::dsp {

// Frees memory taken by alignedAlloc.
struct AlignedFree {
    void operator()(void* p) const;
};
void* alignedAlloc(std::size_t bytes);

// A zero-filled array aligned for FFTW's SIMD code, taken once at creation.
template <class T>
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t count)
        : data_(static_cast<T*>(alignedAlloc(count * sizeof(T)))), size_(count) {
        for (std::size_t i = 0; i < count; ++i) data_.get()[i] = T{};
    }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }
    void clear() {
        for (std::size_t i = 0; i < size_; ++i) data_.get()[i] = T{};
    }

private:
    std::unique_ptr<T, AlignedFree> data_;
    std::size_t size_ = 0;
};

// Complex transform of n points, out of place (in and out must not overlap).
template <class Sample>
class FftPlan {
public:
    using Complex = std::complex<Sample>;

    // n: transform size (any positive size; powers of two are fastest).
    explicit FftPlan(int n);

    int size() const { return n_; }

    // out[k] = sum in[i] e^(-2 pi i k / n).
    void forward(const Complex* in, Complex* out) const;
    // out[i] = sum in[k] e^(+2 pi i k / n); divide by n for the inverse of forward().
    void inverse(const Complex* in, Complex* out) const;

    struct Plans;

private:
    int n_;
    const Plans* plans_;
};

// Real transform of n points (n even), out of place: n reals to the n/2 + 1
// bins 0..n/2 (the rest are their conjugates) and back.
template <class Sample>
class RealFftPlan {
public:
    using Complex = std::complex<Sample>;

    explicit RealFftPlan(int n);

    int size() const { return n_; }

    // out[k] = sum in[i] e^(-2 pi i k / n), k = 0..n/2.
    void forward(const Sample* in, Complex* out) const;
    // out[i] = sum over all n bins of X[k] e^(+2 pi i k / n), the bins above n/2
    // taken as conjugates of in[n - k]; in is overwritten (FFTW's c2r works in it).
    void inverse(Complex* in, Sample* out) const;

    struct Plans;

private:
    int n_;
    const Plans* plans_;
};

extern template class FftPlan<float>;
extern template class FftPlan<double>;
extern template class RealFftPlan<float>;
extern template class RealFftPlan<double>;

}  // namespace kelm::dsp
