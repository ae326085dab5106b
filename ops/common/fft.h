#pragma once
// The project's one FFT facility, on FFTW3: a plan for one transform size,
// made when its owner is created (never on the audio thread: FFTW's planner
// allocates and is not thread-safe), then executed on the caller's own
// buffers without allocating. Executing a plan is thread-safe, so one plan
// may serve several threads, each with its own buffers.

#include <complex>
#include <memory>

namespace kelm::dsp {

template <class Sample>
class FftPlan {
public:
    using Complex = std::complex<Sample>;

    // n: transform size (any positive size; powers of two are fastest).
    explicit FftPlan(int n);
    ~FftPlan();
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    int size() const { return n_; }

    // Out of place (in and out must not overlap), unnormalised:
    // out[k] = sum in[i] e^(-2 pi i k / n).
    void forward(const Complex* in, Complex* out) const;
    // out[i] = sum in[k] e^(+2 pi i k / n); divide by n for the inverse of forward().
    void inverse(const Complex* in, Complex* out) const;

private:
    struct Plans;
    int n_;
    std::unique_ptr<Plans> plans_;
};

extern template class FftPlan<float>;
extern template class FftPlan<double>;

}  // namespace kelm::dsp
