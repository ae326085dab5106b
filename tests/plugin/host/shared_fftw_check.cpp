// Both bundles in one host process that runs FFTW itself, as a DAW with an
// analyser does: the bundles' libraries and the host share the system's
// libfftw3, its planner and what its plans are built from.
//
// The session: the host keeps FFTW plans of its own, and its analyser thread
// plans, executes and destroys others over and over, every result checked.
// First a library with nothing but the FFT facility is loaded, used and
// unloaded. Then the effect's first instance (an FFT graph) is made and kept,
// and four threads each create, prepare, render through (checked) and
// destroy instances of both bundles, the instrument planning its FFTs among
// them. Then the host unloads the instrument bundle. What must hold once a
// library's FFT state is gone: the effect still renders right, the host's
// plans made before still transform right and can be destroyed, the host
// still plans, and its analyser never saw a wrong transform.
//
// Built with GCC, a bundle may not leave the process at dlclose: glibc keeps
// a library for good once one of its unique symbols (the standard library's
// headers make some) is the one bound, as those of the first bundle loaded
// are. Such a bundle's static objects, its FFT plans among them, go when the
// process ends, in the reverse order of their making. So the checks after
// each bundle's teardown run as exit handlers as well, registered so that one
// runs between the instrument's teardown and the effect's, the other after
// both. (The facility library is built without unique symbols, as clang
// builds, and always leaves at dlclose.)
//
// The program runs under AddressSanitizer; FFTW and the bundles are not
// instrumented, so freed memory is overwritten (the options below): a read
// of FFTW state that someone else freed then faults, and the sanitizer
// reports it.
//
// Usage: shared_fftw_check <instrument .vst3> <effect .vst3> <FFT facility
// library>. Exit code 0 when every check passed; each failure is printed.

#include <dlfcn.h>
#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "plugin/host/host_objects.h"
#include "support/pcof_builder.h"

// Freed blocks are filled up to 4 KiB, more than FFTW's planner keeps in one.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096"; }

namespace {

namespace vst = Steinberg::Vst;
using Steinberg::int32;

std::atomic<int> failures{0};

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
}

// ------------------------------------------------------------------ the host's own FFTW work

// A real single-precision transform, as a spectrum analyser makes one.
class RealTransform {
public:
    explicit RealTransform(int n)
        : n_(n), in_(fftwf_alloc_real(std::size_t(n))), out_(fftwf_alloc_complex(std::size_t(n / 2 + 1))),
          plan_(fftwf_plan_dft_r2c_1d(n, in_, out_, FFTW_ESTIMATE)) {}
    ~RealTransform() {
        fftwf_destroy_plan(plan_);
        fftwf_free(in_);
        fftwf_free(out_);
    }
    RealTransform(const RealTransform&) = delete;
    RealTransform& operator=(const RealTransform&) = delete;

    // A cosine on bin n/8 and a half-level sine on bin n/4 + 1: the largest
    // error of any bin against the exact spectrum, relative to n.
    double error() {
        const int k0 = n_ / 8, k1 = n_ / 4 + 1;
        for (int i = 0; i < n_; ++i)
            in_[i] = float(std::cos(2.0 * std::numbers::pi * k0 * i / n_) +
                           0.5 * std::sin(2.0 * std::numbers::pi * k1 * i / n_));
        fftwf_execute(plan_);
        double worst = 0.0;
        for (int k = 0; k <= n_ / 2; ++k) {
            const std::complex<double> expected = k == k0 ? std::complex<double>(n_ / 2.0, 0.0)
                                                  : k == k1 ? std::complex<double>(0.0, -n_ / 4.0)
                                                            : std::complex<double>();
            worst = std::max(worst, std::abs(std::complex<double>(out_[k][0], out_[k][1]) - expected) / n_);
        }
        return worst;
    }

private:
    int n_;
    float* in_;
    fftwf_complex* out_;
    fftwf_plan plan_;
};

// A complex double-precision transform.
class ComplexTransform {
public:
    explicit ComplexTransform(int n)
        : n_(n), in_(fftw_alloc_complex(std::size_t(n))), out_(fftw_alloc_complex(std::size_t(n))),
          plan_(fftw_plan_dft_1d(n, in_, out_, FFTW_FORWARD, FFTW_ESTIMATE)) {}
    ~ComplexTransform() {
        fftw_destroy_plan(plan_);
        fftw_free(in_);
        fftw_free(out_);
    }
    ComplexTransform(const ComplexTransform&) = delete;
    ComplexTransform& operator=(const ComplexTransform&) = delete;

    // A complex tone on bin n/3: its bin is n, every other 0; the largest
    // error, relative to n.
    double error() {
        const int k0 = n_ / 3;
        for (int i = 0; i < n_; ++i) {
            in_[i][0] = std::cos(2.0 * std::numbers::pi * k0 * i / n_);
            in_[i][1] = std::sin(2.0 * std::numbers::pi * k0 * i / n_);
        }
        fftw_execute(plan_);
        double worst = 0.0;
        for (int k = 0; k < n_; ++k)
            worst = std::max(worst, std::abs(std::complex<double>(out_[k][0], out_[k][1]) - (k == k0 ? double(n_) : 0.0)) / n_);
        return worst;
    }

private:
    int n_;
    fftw_complex* in_;
    fftw_complex* out_;
    fftw_plan plan_;
};

constexpr double kFloatTolerance = 1e-5, kDoubleTolerance = 1e-12;

// The host's plans that live through a stretch of the session.
struct HostPlans {
    RealTransform real{4096};
    ComplexTransform complex{3000};

    bool right() { return real.error() < kFloatTolerance && complex.error() < kDoubleTolerance; }
};

// The host's analyser thread: plans, executes and destroys transforms of
// changing sizes and both precisions for as long as the session lasts.
class Analyser {
public:
    Analyser() : thread_([this] { run(); }) {}

    // Returns once the analyser has done `count` more passes.
    void waitForPasses(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        const long target = passes_ + count;
        passed_.wait(lock, [&] { return passes_ >= target; });
    }
    void stop() {
        stopping_ = true;
        thread_.join();
    }
    bool allRight() const { return wrong_ == 0; }

private:
    void run() {
        static constexpr int kSizes[] = {512, 1000, 1536, 4096, 3000, 6144, 256, 8192};
        for (long pass = 0; !stopping_; ++pass) {
            const int n = kSizes[pass % std::size(kSizes)];
            bool right = true;
            {
                RealTransform real(n);
                right = real.error() < kFloatTolerance;
            }
            {
                ComplexTransform complex(n);
                right = complex.error() < kDoubleTolerance && right;
            }
            if (!right) ++wrong_;
            const std::lock_guard<std::mutex> lock(mutex_);
            ++passes_;
            passed_.notify_all();
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> wrong_{0};
    std::mutex mutex_;
    std::condition_variable passed_;
    long passes_ = 0;
    std::thread thread_;
};

// ------------------------------------------------------------------ the bundles

// A bundle's library loaded the way a VST3 host on Linux loads it.
class Bundle {
public:
    Bundle(const std::string& bundleDir, const char* what) : what_(what) {
        std::string name = bundleDir.substr(bundleDir.find_last_of('/') + 1);
        name = name.substr(0, name.size() - std::strlen(".vst3"));
        library_ = bundleDir + "/Contents/x86_64-linux/" + name + ".so";
        handle_ = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        const auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle_, "ModuleEntry"));
        const auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*)()>(dlsym(handle_, "GetPluginFactory"));
        if (!entry || !getFactory || !entry(handle_)) return;
        factory_ = getFactory();
        for (int32 i = 0; factory_ && i < factory_->countClasses(); ++i) {
            Steinberg::PClassInfo info{};
            if (factory_->getClassInfo(i, &info) == Steinberg::kResultOk &&
                std::strcmp(info.category, kVstAudioEffectClass) == 0)
                std::memcpy(componentClass_, info.cid, sizeof componentClass_);
        }
    }
    bool loaded() const { return factory_ != nullptr; }
    const char* what() const { return what_; }

    vst::IComponent* createComponent() {
        void* made = nullptr;
        factory_->createInstance(componentClass_, vst::IComponent_iid, &made);
        return static_cast<vst::IComponent*>(made);
    }

    // What a host does when it is done with the bundle; true when the library left the process.
    bool unload() {
        factory_->release();
        factory_ = nullptr;
        if (const auto exit = reinterpret_cast<bool (*)()>(dlsym(handle_, "ModuleExit"))) exit();
        dlclose(handle_);
        return dlopen(library_.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
    }

private:
    const char* what_;
    std::string library_;
    void* handle_ = nullptr;
    Steinberg::IPluginFactory* factory_ = nullptr;
    Steinberg::TUID componentClass_{};
};

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kFadeSamples = 2048;       // a new graph may come in by a crossfade this long
constexpr double kSinePeriod = 48.0;     // 1 kHz at 48 kHz
constexpr double kSineLevel = 0.5;
constexpr double kRenderTolerance = 1e-4;  // -80 dB: the spectrum crosses the graph in single precision

double sineAt(long t) { return kSineLevel * std::sin(2.0 * std::numbers::pi * double(t % long(kSinePeriod)) / kSinePeriod); }

// A graph that takes the sine through "fft" and back through "ifft" of N
// points, which delays it by 2N samples: in the effect the host's sine is
// its input, in the instrument's post-effect graph a "sineOsc" plays it.
std::string fftRoundTripState(bool effect, int n) {
    using namespace tstest::pcof;
    const std::string size = R"({"size":)" + std::to_string(n) + "}";
    const auto roundTrip = [&](int from) {
        return node("f", "fft", in("in", src(from)), out("real", from + 1) + "," + out("imag", from + 2), size) + "," +
               node("i", "ifft", in("real", src(from + 1)) + "," + in("imag", src(from + 2)), out("out", from + 3), size);
    };
    if (effect) return R"({"v":1,"pcof":)" + graph(4, roundTrip(0), src(3)) + "}";
    const std::string sine = node("s", "sineOsc", "", out("out", 1), R"({"freq":1000,"amp":0.5})");
    return R"({"v":1,"pcof":{"tsSplit":1,"voice":{"buffers":[0,1],"nodes":[)" +
           node("v", "constant", "", out("out", 1), R"({"value":0})") +
           R"(],"terminals":{"outputs":[{"sources":[{"bufferIdx":1}]}]},"instrument":{"graphHasOwnEnvelope":true}},)"
           R"("fx":{"buffers":[0,1,2,3,4],"nodes":[)" + sine + "," + roundTrip(1) +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":4}]}]}}}})";
}

// One plug-in instance with an FFT round trip of N points, prepared and
// processing, through the raw VST3 interfaces.
class Instance {
public:
    Instance(Bundle& bundle, int n) : effect_(std::strcmp(bundle.what(), "effect") == 0), delay_(2 * n) {
        component_ = bundle.createComponent();
        if (!component_ || component_->initialize(nullptr) != Steinberg::kResultOk ||
            component_->queryInterface(vst::IAudioProcessor_iid, reinterpret_cast<void**>(&audio_)) != Steinberg::kResultOk)
            return;
        vst::ProcessSetup setup{vst::kRealtime, vst::kSample32, kBlock, kRate};
        const std::string document = fftRoundTripState(effect_, n);
        tstest::StateStream state(document.size());
        state.assign(document);
        // The main buses on, as a host switches on the buses it feeds and reads.
        ready_ = component_->activateBus(vst::kAudio, vst::kOutput, 0, true) == Steinberg::kResultOk &&
                 (!effect_ || component_->activateBus(vst::kAudio, vst::kInput, 0, true) == Steinberg::kResultOk) &&
                 audio_->setupProcessing(setup) == Steinberg::kResultOk &&
                 component_->setState(&state) == Steinberg::kResultOk &&
                 component_->setActive(true) == Steinberg::kResultOk && audio_->setProcessing(true) == Steinberg::kResultOk;
        // A buffer for every channel of every bus, on or off.
        for (const vst::BusDirection dir : {vst::kInput, vst::kOutput}) {
            auto& buses = dir == vst::kInput ? inputs_ : outputs_;
            for (int32 bus = 0; bus < component_->getBusCount(vst::kAudio, dir); ++bus) {
                vst::BusInfo info{};
                component_->getBusInfo(vst::kAudio, dir, bus, info);
                buses.emplace_back(std::size_t(info.channelCount), std::vector<float>(kBlock));
            }
        }
        for (auto* buses : {&inputs_, &outputs_})
            for (auto& bus : *buses) {
                channelPointers_.emplace_back();
                for (auto& channel : bus) channelPointers_.back().push_back(channel.data());
            }
        for (auto& channels : channelPointers_) {
            vst::AudioBusBuffers b{};
            b.numChannels = int32(channels.size());
            b.channelBuffers32 = channels.data();
            busBuffers_.push_back(b);
        }
        data_.processMode = vst::kRealtime;
        data_.symbolicSampleSize = vst::kSample32;
        data_.numSamples = kBlock;
        data_.numInputs = int32(inputs_.size());
        data_.numOutputs = int32(outputs_.size());
        data_.inputs = busBuffers_.data();
        data_.outputs = busBuffers_.data() + inputs_.size();
    }
    ~Instance() {
        if (audio_) {
            audio_->setProcessing(false);
            component_->setActive(false);
            audio_->release();
        }
        if (component_) {
            component_->terminate();
            component_->release();
        }
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Renders `samples` more and compares what has left the graph's fade with
    // the sine `delay` samples late; the largest difference (1 when the
    // instance never got ready).
    double render(int samples) {
        if (!ready_) return 1.0;
        double worst = 0.0;
        for (int done = 0; done < samples; done += kBlock) {
            for (auto& bus : inputs_)
                for (auto& channel : bus)
                    for (int i = 0; i < kBlock; ++i) channel[std::size_t(i)] = effect_ ? float(sineAt(time_ + i)) : 0.0f;
            audio_->process(data_);
            for (int i = 0; i < kBlock; ++i, ++time_)
                if (time_ >= delay_ + kFadeSamples)
                    for (const auto& channel : outputs_.front())
                        worst = std::max(worst, std::abs(channel[std::size_t(i)] - sineAt(time_ - delay_)));
        }
        return worst;
    }
    int delay() const { return delay_; }

private:
    bool effect_;
    int delay_;
    vst::IComponent* component_ = nullptr;
    vst::IAudioProcessor* audio_ = nullptr;
    bool ready_ = false;
    std::vector<std::vector<std::vector<float>>> inputs_, outputs_;  // bus, channel, sample
    std::vector<std::vector<float*>> channelPointers_;                // input buses, then output buses
    std::vector<vst::AudioBusBuffers> busBuffers_;
    vst::ProcessData data_;
    long time_ = 0;
};

// How long an instance renders for one check: past its delay and fade, then 4096 samples compared.
int checkedLength(const Instance& instance) { return instance.delay() + kFadeSamples + 4096; }

// ------------------------------------------------------------------ the session

struct Session {
    std::unique_ptr<HostPlans> hostPlans = std::make_unique<HostPlans>();
    std::unique_ptr<Bundle> instrument, effect;
    std::unique_ptr<Instance> effectInstance;  // kept while the instrument bundle goes
    std::unique_ptr<Analyser> analyser;
};
Session* session = nullptr;  // leaves with the process: its parts go in the exit handlers

constexpr int kAnalyserPasses = 24;  // checked after each teardown

// What must still work once a bundle's FFT state has gone: the effect
// instance (while loaded), the host's plans made before (checked, destroyed,
// made again) and its analyser.
void checkAfter(const std::string& event) {
    if (session->effectInstance)
        check(session->effectInstance->render(4096) < kRenderTolerance, event + ": the effect still renders its FFT graph right");
    check(session->hostPlans->right(), event + ": the host's plans made before still transform right");
    session->hostPlans = std::make_unique<HostPlans>();
    check(session->hostPlans->right(), event + ": the host's plans made since transform right");
    session->analyser->waitForPasses(kAnalyserPasses);
    check(session->analyser->allRight(), event + ": every transform of the host's analyser right");
}

// The FFT facility alone in a library that the host loads, uses and
// unloads before any bundle comes: the library leaves the process, FFTW
// stays, and so must what it installed in FFTW.
void checkFacilityLibraryLeaves(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    const auto roundTripError = library ? reinterpret_cast<double (*)(int)>(dlsym(library, "fftRoundTripError")) : nullptr;
    check(roundTripError && roundTripError(1000) < kDoubleTolerance, "a library with the FFT facility transforms right");
    if (library) dlclose(library);
    check(dlopen(path, RTLD_NOW | RTLD_NOLOAD) == nullptr, "that library left the process at dlclose");
    check(session->hostPlans->right(), "after it left: the host's plans made before still transform right");
    session->hostPlans = std::make_unique<HostPlans>();
    check(session->hostPlans->right(), "after it left: the host's plans made since transform right");
}

// Exit handlers; failures end the process with status 1.
void finishOnFailure() {
    if (failures == 0) return;
    std::printf("%d failure(s)\n", failures.load());
    std::fflush(stdout);
    std::_Exit(1);
}

void afterInstrumentTeardown() {
    if (!session->analyser) return;  // never got that far
    checkAfter("after the instrument bundle's teardown");
    session->effectInstance.reset();
    session->effect->unload();
    finishOnFailure();
}

void afterBothTeardowns() {
    if (!session->analyser) return;  // never got that far
    checkAfter("after both bundles' teardowns");
    session->analyser->stop();
    session->hostPlans.reset();
    check(HostPlans().right(), "the host still plans once both bundles are gone");
    finishOnFailure();
    std::printf("0 failure(s)\n");
}

// Each thread creates, prepares, renders through and destroys instances of
// both bundles, in turn.
void instanceChurn(int thread) {
    static constexpr int kSizes[] = {256, 512, 1024, 2048};
    for (int round = 0; round < 2; ++round) {
        for (int which = 0; which < 2; ++which) {
            Bundle& bundle = (thread + round + which) % 2 ? *session->instrument : *session->effect;
            const int n = kSizes[(thread + round) % std::size(kSizes)];
            Instance instance(bundle, n);
            const double error = instance.render(checkedLength(instance));
            check(error < kRenderTolerance, std::string(bundle.what()) + " on thread " + std::to_string(thread) +
                                                 ", an FFT round trip of " + std::to_string(n) + " points renders right");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <instrument .vst3> <effect .vst3> <FFT facility library>\n", argv[0]);
        return 2;
    }
    session = new Session;
    std::atexit(afterBothTeardowns);
    check(session->hostPlans->right(), "the host's own plans transform right");
    checkFacilityLibraryLeaves(argv[3]);

    // The effect loads and plans first, the instrument after the handler:
    // the instrument's teardown at exit then comes before it, the effect's after.
    session->effect = std::make_unique<Bundle>(argv[2], "effect");
    check(session->effect->loaded(), "the effect bundle loaded");
    if (!session->effect->loaded()) return 1;
    session->effectInstance = std::make_unique<Instance>(*session->effect, 1024);
    check(session->effectInstance->render(checkedLength(*session->effectInstance)) < kRenderTolerance,
          "the effect renders an FFT round trip of 1024 points right");
    std::atexit(afterInstrumentTeardown);
    session->instrument = std::make_unique<Bundle>(argv[1], "instrument");
    check(session->instrument->loaded(), "the instrument bundle loaded");
    if (!session->instrument->loaded()) return 1;

    session->analyser = std::make_unique<Analyser>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(instanceChurn, t);
    for (auto& t : threads) t.join();

    const bool gone = session->instrument->unload();
    std::printf("note: the instrument bundle %s\n", gone ? "left the process at dlclose" : "stays loaded until exit");
    checkAfter("after the instrument bundle's unload");
    return failures == 0 ? 0 : 1;
}
