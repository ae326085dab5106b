#include "ops/common/fft.h"

#include <dlfcn.h>
#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>

namespace kelm::dsp {

// Through operator new, like every other allocation of an op, so that a tool
// counting an op's allocations sees these too; 64 bytes is at least the
// alignment FFTW's SIMD code wants.
constexpr std::align_val_t kSimdAlignment{64};

void* alignedAlloc(std::size_t bytes) { return ::operator new(bytes == 0 ? 1 : bytes, kSimdAlignment); }

void AlignedFree::operator()(void* p) const { ::operator delete(p, kSimdAlignment); }

namespace {

bool aligned(const void* a, const void* b) {
    return fftw_alignment_of(static_cast<double*>(const_cast<void*>(a))) == 0 &&
           fftw_alignment_of(static_cast<double*>(const_cast<void*>(b))) == 0;
}

// FFTW's interface in one precision; std::complex has fftw_complex's layout.
template <class Sample>
struct Fftw;

template <>
struct Fftw<float> {
    using plan = fftwf_plan;
    using complex = fftwf_complex;
    static plan dft(int n, std::complex<float>* in, std::complex<float>* out, int sign, unsigned flags) {
        return fftwf_plan_dft_1d(n, reinterpret_cast<complex*>(in), reinterpret_cast<complex*>(out), sign, flags);
    }
    static plan r2c(int n, float* in, std::complex<float>* out, unsigned flags) {
        return fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<complex*>(out), flags);
    }
    static plan c2r(int n, std::complex<float>* in, float* out, unsigned flags) {
        return fftwf_plan_dft_c2r_1d(n, reinterpret_cast<complex*>(in), out, flags);
    }
    static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
    static void release(void* p) { fftwf_free(p); }
    static void executeDft(plan p, const std::complex<float>* in, std::complex<float>* out) {
        fftwf_execute_dft(p, reinterpret_cast<complex*>(const_cast<std::complex<float>*>(in)),
                          reinterpret_cast<complex*>(out));
    }
    static void executeR2c(plan p, const float* in, std::complex<float>* out) {
        fftwf_execute_dft_r2c(p, const_cast<float*>(in), reinterpret_cast<complex*>(out));
    }
    static void executeC2r(plan p, std::complex<float>* in, float* out) {
        fftwf_execute_dft_c2r(p, reinterpret_cast<complex*>(in), out);
    }
};

template <>
struct Fftw<double> {
    using plan = fftw_plan;
    using complex = fftw_complex;
    static plan dft(int n, std::complex<double>* in, std::complex<double>* out, int sign, unsigned flags) {
        return fftw_plan_dft_1d(n, reinterpret_cast<complex*>(in), reinterpret_cast<complex*>(out), sign, flags);
    }
    static plan r2c(int n, double* in, std::complex<double>* out, unsigned flags) {
        return fftw_plan_dft_r2c_1d(n, in, reinterpret_cast<complex*>(out), flags);
    }
    static plan c2r(int n, std::complex<double>* in, double* out, unsigned flags) {
        return fftw_plan_dft_c2r_1d(n, reinterpret_cast<complex*>(in), out, flags);
    }
    static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void destroy(plan p) { fftw_destroy_plan(p); }
    static void release(void* p) { fftw_free(p); }
    static void executeDft(plan p, const std::complex<double>* in, std::complex<double>* out) {
        fftw_execute_dft(p, reinterpret_cast<complex*>(const_cast<std::complex<double>*>(in)),
                         reinterpret_cast<complex*>(out));
    }
    static void executeR2c(plan p, const double* in, std::complex<double>* out) {
        fftw_execute_dft_r2c(p, const_cast<double*>(in), reinterpret_cast<complex*>(out));
    }
    static void executeC2r(plan p, std::complex<double>* in, double* out) {
        fftw_execute_dft_c2r(p, reinterpret_cast<complex*>(in), out);
    }
};

constexpr unsigned kAlignedFlags = FFTW_ESTIMATE;
constexpr unsigned kUnalignedFlags = FFTW_ESTIMATE | FFTW_UNALIGNED;

enum class Kind { Complex, Real };

}  // namespace

// What the cache holds: both transforms' plans derive from it. It has
// linkage, as they do: they are members of the exported transform classes.
struct CachedPlans {
    virtual ~CachedPlans() = default;
};

namespace {

// Keeps the shared library that defines `symbol` in the process until it ends.
void keepLoaded(void* symbol) {
    Dl_info where{};
    if (dladdr(symbol, &where) && where.dli_fname) dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// FFTW's planner state belongs to the whole process: the host and any other
// plug-in may plan with the same libfftw3 at the same moment as we do, and so
// may the other bundle of this project, which carries its own copy of this
// file. FFTW's own planner lock (from its threads library) serialises them
// all, destruction of plans included. Its lock and unlock functions, once
// installed, are called from libfftw3 for as long as the process lives, so
// the threads library must outlive this library.
void lockFftwPlannerForTheProcess() {
    keepLoaded(reinterpret_cast<void*>(&fftw_make_planner_thread_safe));
    keepLoaded(reinterpret_cast<void*>(&fftwf_make_planner_thread_safe));
    fftw_make_planner_thread_safe();
    fftwf_make_planner_thread_safe();
}

// This library's plans: one entry per (precision, kind, size), kept until the
// library leaves the process, when its own plans are destroyed. FFTW's state
// is not ours to free (no fftw_cleanup): every other plan in the process
// depends on it.
struct PlanCache {
    PlanCache() { lockFftwPlannerForTheProcess(); }
    std::mutex mutex;  // guards entries; FFTW's lock guards the planner
    std::map<std::tuple<std::size_t, Kind, int>, std::unique_ptr<CachedPlans>> entries;
};

PlanCache& planCache() {
    static PlanCache cache;
    return cache;
}

template <class PlansT>
const PlansT* cachedPlans(Kind kind, int n) {
    if (n <= 0) throw std::invalid_argument("FFT size must be positive");
    PlanCache& cache = planCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto& slot = cache.entries[{sizeof(typename PlansT::Sample), kind, n}];
    if (!slot) slot = std::make_unique<PlansT>(n);
    return static_cast<const PlansT*>(slot.get());
}

}  // namespace

// Plans for aligned buffers (SIMD) and for any buffer; out of place, so the
// input is kept (complex and r2c).
template <class S>
struct FftPlan<S>::Plans : CachedPlans {
    using Sample = S;
    using F = Fftw<Sample>;
    typename F::plan forward[2]{}, inverse[2]{};

    ~Plans() override {
        for (int v = 0; v < 2; ++v) {
            if (forward[v]) F::destroy(forward[v]);
            if (inverse[v]) F::destroy(inverse[v]);
        }
    }  // [0] aligned, [1] unaligned

    explicit Plans(int n) {
        auto* in = static_cast<Complex*>(F::alloc(sizeof(Complex) * static_cast<std::size_t>(n)));
        auto* out = static_cast<Complex*>(F::alloc(sizeof(Complex) * static_cast<std::size_t>(n)));
        const unsigned flags[2] = {kAlignedFlags, kUnalignedFlags};
        for (int v = 0; v < 2; ++v) {
            forward[v] = F::dft(n, in, out, FFTW_FORWARD, flags[v]);
            inverse[v] = F::dft(n, in, out, FFTW_BACKWARD, flags[v]);
        }
        F::release(in);
        F::release(out);
        for (int v = 0; v < 2; ++v)
            if (!forward[v] || !inverse[v]) throw std::runtime_error("FFTW could not plan the transform");
    }
};

template <class Sample>
FftPlan<Sample>::FftPlan(int n) : n_(n), plans_(cachedPlans<Plans>(Kind::Complex, n)) {}

template <class Sample>
void FftPlan<Sample>::forward(const Complex* in, Complex* out) const {
    Fftw<Sample>::executeDft(plans_->forward[aligned(in, out) ? 0 : 1], in, out);
}

template <class Sample>
void FftPlan<Sample>::inverse(const Complex* in, Complex* out) const {
    Fftw<Sample>::executeDft(plans_->inverse[aligned(in, out) ? 0 : 1], in, out);
}

template <class S>
struct RealFftPlan<S>::Plans : CachedPlans {
    using Sample = S;
    using F = Fftw<Sample>;
    typename F::plan forward[2]{}, inverse[2]{};

    ~Plans() override {
        for (int v = 0; v < 2; ++v) {
            if (forward[v]) F::destroy(forward[v]);
            if (inverse[v]) F::destroy(inverse[v]);
        }
    }

    explicit Plans(int n) {
        if (n % 2 != 0) throw std::invalid_argument("real FFT size must be even");
        const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
        auto* real = static_cast<Sample*>(F::alloc(sizeof(Sample) * static_cast<std::size_t>(n)));
        auto* halfSpectrum = static_cast<Complex*>(F::alloc(sizeof(Complex) * bins));
        const unsigned flags[2] = {kAlignedFlags, kUnalignedFlags};
        for (int v = 0; v < 2; ++v) {
            forward[v] = F::r2c(n, real, halfSpectrum, flags[v] | FFTW_PRESERVE_INPUT);
            inverse[v] = F::c2r(n, halfSpectrum, real, flags[v]);
        }
        F::release(real);
        F::release(halfSpectrum);
        for (int v = 0; v < 2; ++v)
            if (!forward[v] || !inverse[v]) throw std::runtime_error("FFTW could not plan the transform");
    }
};

template <class Sample>
RealFftPlan<Sample>::RealFftPlan(int n) : n_(n), plans_(cachedPlans<Plans>(Kind::Real, n)) {}

template <class Sample>
void RealFftPlan<Sample>::forward(const Sample* in, Complex* out) const {
    Fftw<Sample>::executeR2c(plans_->forward[aligned(in, out) ? 0 : 1], in, out);
}

template <class Sample>
void RealFftPlan<Sample>::inverse(Complex* in, Sample* out) const {
    Fftw<Sample>::executeC2r(plans_->inverse[aligned(in, out) ? 0 : 1], in, out);
}

template class FftPlan<float>;
template class FftPlan<double>;
template class RealFftPlan<float>;
template class RealFftPlan<double>;

}  // namespace kelm::dsp
