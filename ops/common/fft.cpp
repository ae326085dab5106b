#include "ops/common/fft.h"

#include <fftw3.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace kelm::dsp {

namespace {

// FFTW's planner shares global state: every plan is made and destroyed under this lock.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

// FFTW's complex interface in one precision; std::complex has fftw_complex's layout.
template <class Sample>
struct Fftw;

template <>
struct Fftw<float> {
    using plan = fftwf_plan;
    using complex = fftwf_complex;
    static plan make(int n, std::complex<float>* in, std::complex<float>* out, int sign) {
        return fftwf_plan_dft_1d(n, reinterpret_cast<complex*>(in), reinterpret_cast<complex*>(out), sign,
                                 FFTW_ESTIMATE | FFTW_UNALIGNED);
    }
    static void execute(plan p, const std::complex<float>* in, std::complex<float>* out) {
        fftwf_execute_dft(p, reinterpret_cast<complex*>(const_cast<std::complex<float>*>(in)),
                          reinterpret_cast<complex*>(out));
    }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
};

template <>
struct Fftw<double> {
    using plan = fftw_plan;
    using complex = fftw_complex;
    static plan make(int n, std::complex<double>* in, std::complex<double>* out, int sign) {
        return fftw_plan_dft_1d(n, reinterpret_cast<complex*>(in), reinterpret_cast<complex*>(out), sign,
                                FFTW_ESTIMATE | FFTW_UNALIGNED);
    }
    static void execute(plan p, const std::complex<double>* in, std::complex<double>* out) {
        fftw_execute_dft(p, reinterpret_cast<complex*>(const_cast<std::complex<double>*>(in)),
                         reinterpret_cast<complex*>(out));
    }
    static void destroy(plan p) { fftw_destroy_plan(p); }
};

}  // namespace

template <class Sample>
struct FftPlan<Sample>::Plans {
    typename Fftw<Sample>::plan forward = nullptr;
    typename Fftw<Sample>::plan inverse = nullptr;
};

// Out-of-place complex plans keep their input intact, and FFTW_UNALIGNED lets
// them run on any caller's buffers.
template <class Sample>
FftPlan<Sample>::FftPlan(int n) : n_(n), plans_(std::make_unique<Plans>()) {
    if (n <= 0) throw std::invalid_argument("FFT size must be positive");
    std::vector<Complex> in(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
    std::lock_guard<std::mutex> lock(plannerMutex());
    plans_->forward = Fftw<Sample>::make(n, in.data(), out.data(), FFTW_FORWARD);
    plans_->inverse = Fftw<Sample>::make(n, in.data(), out.data(), FFTW_BACKWARD);
    if (!plans_->forward || !plans_->inverse) throw std::runtime_error("FFTW could not plan the transform");
}

template <class Sample>
FftPlan<Sample>::~FftPlan() {
    std::lock_guard<std::mutex> lock(plannerMutex());
    Fftw<Sample>::destroy(plans_->forward);
    Fftw<Sample>::destroy(plans_->inverse);
}

template <class Sample>
void FftPlan<Sample>::forward(const Complex* in, Complex* out) const {
    Fftw<Sample>::execute(plans_->forward, in, out);
}

template <class Sample>
void FftPlan<Sample>::inverse(const Complex* in, Complex* out) const {
    Fftw<Sample>::execute(plans_->inverse, in, out);
}

template class FftPlan<float>;
template class FftPlan<double>;

}  // namespace kelm::dsp
