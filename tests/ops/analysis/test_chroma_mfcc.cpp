// "chromagram" and "mfcc": the vectors against banks re-derived here from
// their formulas, the stream layout (a vector on the first samples of the
// next frame, zeros after it), the pitch classes of tones, chords and octaves,
// silence, vectors longer than the frame, and libaubio's MFCC as the oracle.

#include <aubio/aubio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "ops/common/fft.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// A signal as "stft" with hop = size sends it: each frame of `size` samples
// Hann-windowed and transformed unscaled, bin k on sample k of the frame, but
// without its one-frame delay (frame k of the signal is frame k of the stream).
struct Stream {
    Signal re, im;
};

Stream spectrumStream(const Signal& x, int size) {
    const int frames = static_cast<int>(x.size()) / size;
    Stream s{Signal(static_cast<std::size_t>(frames * size)), Signal(static_cast<std::size_t>(frames * size))};
    kelm::dsp::RealFftPlan<double> plan(size);
    std::vector<double> block(static_cast<std::size_t>(size));
    std::vector<std::complex<double>> bins(static_cast<std::size_t>(size / 2 + 1));
    for (int f = 0; f < frames; ++f) {
        for (int j = 0; j < size; ++j)
            block[static_cast<std::size_t>(j)] =
                x[static_cast<std::size_t>(f * size + j)] * 0.5 * (1.0 - std::cos(2.0 * kPi * j / (size - 1)));
        plan.forward(block.data(), bins.data());
        for (int k = 0; k < size; ++k) {
            const std::complex<double> b = k <= size / 2 ? bins[static_cast<std::size_t>(k)]
                                                         : std::conj(bins[static_cast<std::size_t>(size - k)]);
            s.re[static_cast<std::size_t>(f * size + k)] = static_cast<float>(b.real());
            s.im[static_cast<std::size_t>(f * size + k)] = static_cast<float>(b.imag());
        }
    }
    return s;
}

// Power of bins 0..N/2 of stream frame f, from the float values the op reads.
std::vector<double> framePower(const Stream& s, int size, int f) {
    std::vector<double> p(static_cast<std::size_t>(size / 2 + 1));
    for (int k = 0; k <= size / 2; ++k) {
        const double re = s.re[static_cast<std::size_t>(f * size + k)], im = s.im[static_cast<std::size_t>(f * size + k)];
        p[static_cast<std::size_t>(k)] = re * re + im * im;
    }
    return p;
}

using Frames = std::vector<Signal>;

// The op's whole output, cut into frames of `size`: entry k is what it sends
// during frame k + 1, the vector of stream frame k.
Frames outputFrames(const std::string& key, const ParamList& params, const Stream& s, int size) {
    OpDriver op = preparedOp(key, kFs, params);
    EXPECT_EQ(op.latency(), size);
    const Signal out = op.render(static_cast<int>(s.re.size()), {s.re.data(), s.im.data()}, 128);
    Frames frames;
    for (std::size_t at = static_cast<std::size_t>(size); at + static_cast<std::size_t>(size) <= out.size(); at += static_cast<std::size_t>(size))
        frames.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(size)));
    return frames;
}

Signal sumOfSines(int n, const std::vector<double>& hz, double amplitude) {
    Signal x(static_cast<std::size_t>(n), 0.0f);
    for (double f : hz) {
        const Signal s = sine(n, f, kFs, amplitude);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += s[i];
    }
    return x;
}

// ------------------------------------------------------------------ chroma

struct ChromaSettings {
    int size = 1024, classes = 12;
    double tuning = 0.0, ctroct = 5.0, octwidth = 2.0;
    bool baseC = true;
    ParamList params() const {
        return {{"size", double(size)}, {"nChroma", double(classes)}, {"tuning", tuning},
                {"ctroct", ctroct},     {"octwidth", octwidth},        {"baseC", baseC ? 1.0 : 0.0}};
    }
};

// The chroma bank from its formula: Gaussian class weights around each bin's
// position in classes above 27.5 Hz, columns normalised, octave-weighted, DC
// cleared, rows rotated to start at C.
std::vector<std::vector<double>> chromaBank(const ChromaSettings& c) {
    const int n = c.classes, bins = c.size / 2 + 1;
    const double a = 27.5 * std::pow(2.0, c.tuning / n);
    std::vector<double> p(static_cast<std::size_t>(bins)), w(static_cast<std::size_t>(bins), 1.0);
    for (int i = 1; i < bins; ++i) p[static_cast<std::size_t>(i)] = n * std::log2(i * kFs / c.size / a);
    p[0] = p[1] - 1.5 * n;
    for (int i = 0; i + 1 < bins; ++i) w[static_cast<std::size_t>(i)] = std::max(p[static_cast<std::size_t>(i) + 1] - p[static_cast<std::size_t>(i)], 1.0);
    const double half = std::round(n / 2.0);
    std::vector<std::vector<double>> bank(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(bins)));
    for (int i = 0; i < bins; ++i) {
        double norm = 0.0;
        for (int k = 0; k < n; ++k) {
            const double d = std::fmod(p[static_cast<std::size_t>(i)] - k + half + 10.0 * n, n) - half;
            const double v = std::exp(-0.5 * std::pow(2.0 * d / w[static_cast<std::size_t>(i)], 2.0));
            bank[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] = v;
            norm += v * v;
        }
        norm = std::sqrt(norm);
        for (int k = 0; k < n; ++k) {
            double& v = bank[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
            if (norm > 1e-12) v /= norm;
            if (c.octwidth > 0.0) v *= std::exp(-0.5 * std::pow((p[static_cast<std::size_t>(i)] / n - c.ctroct) / c.octwidth, 2.0));
            if (i == 0) v = 0.0;
        }
    }
    if (n % 12 == 0 && c.baseC) std::rotate(bank.begin(), bank.begin() + 3 * n / 12, bank.end());
    return bank;
}

std::vector<double> expectedChroma(const std::vector<std::vector<double>>& bank, const std::vector<double>& power) {
    std::vector<double> v;
    double peak = 0.0;
    for (const auto& row : bank) {
        double s = std::inner_product(row.begin(), row.end(), power.begin(), 0.0);
        if (std::fabs(s) < 1e-30) s = 0.0;
        v.push_back(s);
        peak = std::max(peak, std::fabs(s));
    }
    if (peak > 1e-20)
        for (double& x : v) x /= peak;
    return v;
}

int loudestClass(const Signal& frame, int classes) {
    return static_cast<int>(std::max_element(frame.begin(), frame.begin() + classes) - frame.begin());
}

TEST(Chromagram, VectorsFollowTheBankDerivedFromItsFormula) {
    const std::vector<ChromaSettings> cases = {
        {},
        {.size = 4096, .classes = 24, .tuning = 0.4, .ctroct = 4.0, .octwidth = 1.0},
        {.size = 2048, .classes = 13, .octwidth = 0.0},
        {.size = 512, .classes = 12, .tuning = -0.7, .baseC = false},
        {.size = 16, .classes = 7},
    };
    const Signal x = sumOfSines(8 * 4096, {196.0, 311.1, 523.3, 1480.0}, 0.2);
    for (const ChromaSettings& c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.classes);
        const Stream s = spectrumStream(x, c.size);
        const Frames frames = outputFrames("chromagram", c.params(), s, c.size);
        const auto bank = chromaBank(c);
        for (int f : {0, 3}) {
            const std::vector<double> want = expectedChroma(bank, framePower(s, c.size, f));
            for (int k = 0; k < std::min(c.classes, c.size); ++k)
                ASSERT_NEAR(frames[static_cast<std::size_t>(f)][static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)], 2e-6) << k;
        }
    }
}

TEST(Chromagram, SendsItsClassesThenZerosAndPeaksAtExactlyOne) {
    const Stream s = spectrumStream(sine(6 * 1024, 523.25, kFs, 0.5), 1024);
    const Frames frames = outputFrames("chromagram", {}, s, 1024);
    ASSERT_EQ(frames.size(), 5u);
    for (const Signal& f : frames) {
        EXPECT_EQ(*std::max_element(f.begin(), f.begin() + 12), 1.0f);
        EXPECT_EQ(loudestClass(f, 12), 0);  // a C
        for (std::size_t i = 12; i < f.size(); ++i) ASSERT_EQ(f[i], 0.0f) << i;
    }
}

// With base C on, class 0 is C; off, class 0 is A (the reference 27.5 Hz is an A).
TEST(Chromagram, TonesLandOnTheirPitchClasses) {
    struct Case {
        double hz;
        int classes;
        bool baseC;
        int expectedClass;
    };
    const Case cases[] = {
        {261.63, 12, true, 0},  {277.18, 12, true, 1},  {329.63, 12, true, 4},  {392.00, 12, true, 7},
        {440.00, 12, true, 9},  {493.88, 12, true, 11}, {440.00, 12, false, 0}, {261.63, 12, false, 3},
        {1760.0, 12, true, 9},  {440.00, 24, true, 18}, {453.08, 24, true, 19}, {440.00, 13, true, 0},
        {110.00, 12, true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        SCOPED_TRACE(c.classes);
        const Stream s = spectrumStream(sine(4 * 8192, c.hz, kFs, 0.5), 8192);
        const Frames frames = outputFrames("chromagram", {{"size", 8192}, {"nChroma", double(c.classes)}, {"baseC", c.baseC ? 1.0 : 0.0}}, s, 8192);
        for (const Signal& f : frames) EXPECT_EQ(loudestClass(f, c.classes), c.expectedClass);
    }
}

TEST(Chromagram, MajorTriadLightsItsThreeClasses) {
    const Stream s = spectrumStream(sumOfSines(4 * 8192, {261.63, 329.63, 392.00}, 0.3), 8192);
    const Frames frames = outputFrames("chromagram", {{"size", 8192}}, s, 8192);
    for (const Signal& f : frames) {
        const double weakestChordTone = std::min({f[0], f[4], f[7]});
        double strongestOther = 0.0;
        for (int k = 0; k < 12; ++k)
            if (k != 0 && k != 4 && k != 7) strongestOther = std::max(strongestOther, double(f[static_cast<std::size_t>(k)]));
        EXPECT_GT(weakestChordTone, 0.5);
        // A class next to a chord tone takes exp(-2) of its power through the bank.
        EXPECT_GT(10.0 * std::log10(weakestChordTone / strongestOther), 6.0);
    }
}

// G4 to G7 give the same vector within 0.03 (Euclidean, peak 1), with the
// octave weighting on or off: a lone tone's vector is normalised, so only the
// spread over neighbouring classes could differ. (G3 differs by 0.13: at 8192
// points its bins lie half a semitone apart.)
TEST(Chromagram, OctavesOfANoteGiveTheSameVector) {
    for (double octwidth : {0.0, 2.0}) {
        SCOPED_TRACE(octwidth);
        std::vector<Signal> vectors;
        for (double hz : {784.0, 392.0, 1568.0, 3136.0}) {
            const Stream s = spectrumStream(sine(3 * 8192, hz, kFs, 0.5), 8192);
            vectors.push_back(outputFrames("chromagram", {{"size", 8192}, {"octwidth", octwidth}}, s, 8192).back());
        }
        for (const Signal& v : vectors) {
            EXPECT_EQ(loudestClass(v, 12), 7);  // G
            double differenceSq = 0.0;
            for (int k = 0; k < 12; ++k) differenceSq += std::pow(v[static_cast<std::size_t>(k)] - vectors[0][static_cast<std::size_t>(k)], 2.0);
            EXPECT_LT(std::sqrt(differenceSq), 0.03);
        }
    }
}

TEST(Chromagram, SilenceGivesZeros) {
    const Signal zeros(4 * 1024, 0.0f);
    const Frames frames = outputFrames("chromagram", {}, Stream{zeros, zeros}, 1024);
    for (const Signal& f : frames) EXPECT_EQ(peakAbs(f), 0.0);
}

TEST(Chromagram, ClassCountIsRoundedAndLimited) {
    const Stream s = spectrumStream(sine(3 * 1024, 700.0, kFs, 0.5), 1024);
    struct Case {
        double requested;
        int classes;
    };
    for (const Case& c : {Case{2.0, 3}, Case{100.0, 64}, Case{12.5, 13}, Case{11.4, 11}}) {
        SCOPED_TRACE(c.requested);
        const Signal f = outputFrames("chromagram", {{"nChroma", c.requested}}, s, 1024).back();
        EXPECT_EQ(*std::max_element(f.begin(), f.end()), 1.0f);
        EXPECT_GT(peakAbs(Signal(f.begin() + c.classes - 1, f.begin() + c.classes)), 0.0);
        EXPECT_EQ(peakAbs(Signal(f.begin() + c.classes, f.end())), 0.0);
    }
}

// 64 classes do not fit a 16-sample frame: each frame carries the first 16
// and nothing runs past into the next frame.
TEST(Chromagram, VectorLongerThanTheFrameSendsItsFirstValues) {
    const ChromaSettings c{.size = 16, .classes = 64};
    const Stream s = spectrumStream(noise(16 * 20, 0.5f, 7), 16);
    const Frames frames = outputFrames("chromagram", c.params(), s, 16);
    const auto bank = chromaBank(c);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::vector<double> want = expectedChroma(bank, framePower(s, 16, static_cast<int>(f)));
        for (std::size_t k = 0; k < 16; ++k) ASSERT_NEAR(frames[f][k], want[k], 2e-6) << f << " " << k;
    }
}

TEST(Chromagram, NonFiniteValuesAreIgnoredAndExtremeTuningStaysFinite) {
    const Stream s = spectrumStream(sine(4 * 1024, 440.0, kFs, 0.5), 1024);
    const Frames plain = outputFrames("chromagram", {}, s, 1024);
    for (const char* name : {"size", "nChroma", "tuning", "ctroct", "octwidth", "baseC"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outputFrames("chromagram", {{name, NAN}}, s, 1024), plain);
        EXPECT_EQ(outputFrames("chromagram", {{name, INFINITY}}, s, 1024), plain);
    }
    for (double tuning : {1e300, -1e300}) EXPECT_TRUE(allFinite(outputFrames("chromagram", {{"tuning", tuning}}, s, 1024).back()));
}

// -------------------------------------------------------------------- mfcc

struct MfccSettings {
    int size = 1024, filters = 26, coefs = 13;
    double lowHz = 0.0, highHz = 0.0;
    ParamList params() const {
        return {{"size", double(size)}, {"numFilters", double(filters)}, {"numCoefs", double(coefs)},
                {"lowFreq", lowHz},     {"highFreq", highHz}};
    }
};

// The mel bank from its formula: F + 2 points evenly spaced in mel, floored to
// bins of (N + 1)/fs, triangles over each three consecutive points.
std::vector<std::vector<double>> melBank(const MfccSettings& m) {
    const double hi = m.highHz > 0.0 ? m.highHz : kFs / 2.0, lo = std::max(m.lowHz, 0.0);
    auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    std::vector<int> b;
    for (int i = 0; i < m.filters + 2; ++i) {
        const double pt = mel(lo) + i * (mel(hi) - mel(lo)) / (m.filters + 1);
        const double bin = std::floor((std::pow(10.0, pt / 2595.0) - 1.0) * 700.0 * (m.size + 1) / kFs);
        b.push_back(static_cast<int>(std::clamp(bin, 0.0, m.size / 2.0)));
    }
    std::vector<std::vector<double>> bank(static_cast<std::size_t>(m.filters), std::vector<double>(static_cast<std::size_t>(m.size / 2 + 1), 0.0));
    for (std::size_t j = 0; j < bank.size(); ++j) {
        for (int k = b[j]; k < b[j + 1]; ++k) bank[j][static_cast<std::size_t>(k)] = double(k - b[j]) / (b[j + 1] - b[j]);
        for (int k = b[j + 1]; k < b[j + 2]; ++k) bank[j][static_cast<std::size_t>(k)] = double(b[j + 2] - k) / (b[j + 2] - b[j + 1]);
    }
    return bank;
}

std::vector<double> logEnergies(const std::vector<std::vector<double>>& bank, const std::vector<double>& power) {
    std::vector<double> e;
    for (const auto& row : bank) e.push_back(std::log(std::inner_product(row.begin(), row.end(), power.begin(), 0.0) + 1e-10));
    return e;
}

std::vector<double> expectedMfcc(const std::vector<double>& logEnergy, int coefs) {
    const int f = static_cast<int>(logEnergy.size());
    std::vector<double> c(static_cast<std::size_t>(coefs), 0.0);
    for (int i = 0; i < coefs; ++i)
        for (int j = 0; j < f; ++j) c[static_cast<std::size_t>(i)] += logEnergy[static_cast<std::size_t>(j)] * std::cos((j + 0.5) * i * kPi / f);
    return c;
}

TEST(Mfcc, CoefficientsFollowTheBankDerivedFromItsFormula) {
    const std::vector<MfccSettings> cases = {
        {},
        {.size = 2048, .filters = 40, .coefs = 20, .lowHz = 100.0, .highHz = 8000.0},
        {.size = 512, .filters = 1, .coefs = 1},
        {.size = 4096, .filters = 128, .coefs = 128, .lowHz = 20.0},
        {.size = 64, .filters = 10, .coefs = 10, .highHz = 30000.0},
    };
    const Signal x = noise(8 * 4096, 0.3f, 11);
    for (const MfccSettings& m : cases) {
        SCOPED_TRACE(m.size);
        SCOPED_TRACE(m.filters);
        const Stream s = spectrumStream(x, m.size);
        const Frames frames = outputFrames("mfcc", m.params(), s, m.size);
        const auto bank = melBank(m);
        for (int f : {0, 5}) {
            const std::vector<double> want = expectedMfcc(logEnergies(bank, framePower(s, m.size, f)), m.coefs);
            for (int i = 0; i < std::min(m.coefs, m.size); ++i)
                ASSERT_NEAR(frames[static_cast<std::size_t>(f)][static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)],
                            1e-5 * (1.0 + std::fabs(want[static_cast<std::size_t>(i)])))
                    << i;
            for (std::size_t i = static_cast<std::size_t>(m.coefs); i < frames[0].size(); ++i) ASSERT_EQ(frames[static_cast<std::size_t>(f)][i], 0.0f);
        }
    }
}

// Every filter empty (silence, or the edges crossed): c0 = F ln(1e-10), the rest 0.
TEST(Mfcc, SilenceAndAnEmptyBankGiveTheFloor) {
    const Signal zeros(4 * 1024, 0.0f);
    const Stream loud = spectrumStream(noise(4 * 1024, 0.5f, 3), 1024);
    struct Case {
        Stream stream;
        ParamList params;
        int filters;
    };
    const Case cases[] = {{Stream{zeros, zeros}, {}, 26},
                          {Stream{zeros, zeros}, {{"numFilters", 40}, {"numCoefs", 13}}, 40},
                          {loud, {{"lowFreq", 9000.0}, {"highFreq", 2000.0}}, 26}};
    for (const Case& c : cases) {
        for (const Signal& f : outputFrames("mfcc", c.params, c.stream, 1024)) {
            EXPECT_NEAR(f[0], c.filters * std::log(1e-10), 1e-3);
            if (c.filters == 26) {
                EXPECT_NEAR(f[0], -598.672, 1e-3);
            }
            for (int i = 1; i < 13; ++i) EXPECT_NEAR(f[static_cast<std::size_t>(i)], 0.0, 1e-3) << i;
        }
    }
}

// "numCoefs" is limited by the filter count in use, whichever of the two
// came first: the count asked plays whenever there are filters enough for it.
TEST(Mfcc, CoefficientCountIsTheOneAskedWithinTheFilterCount) {
    const Stream s = spectrumStream(noise(4 * 1024, 0.5f, 5), 1024);
    auto sentCount = [](const Signal& f) {
        int last = 0;
        for (int i = 0; i < static_cast<int>(f.size()); ++i)
            if (f[static_cast<std::size_t>(i)] != 0.0f) last = i + 1;
        return last;
    };
    struct Case {
        ParamList params;
        int sent;
    };
    const Case cases[] = {
        {{{"numCoefs", 30}, {"numFilters", 40}}, 30},
        {{{"numFilters", 40}, {"numCoefs", 30}}, 30},
        {{{"numCoefs", 13}, {"numFilters", 10}}, 10},
        {{{"numFilters", 10}, {"numCoefs", 13}}, 10},
        {{{"numFilters", 10}, {"numCoefs", 13}, {"numFilters", 20}}, 13},
    };
    for (const Case& c : cases) EXPECT_EQ(sentCount(outputFrames("mfcc", c.params, s, 1024).back()), c.sent);
    const Frames fewer = outputFrames("mfcc", {{"numCoefs", 13}, {"numFilters", 10}}, s, 1024);
    const auto want = expectedMfcc(logEnergies(melBank({.filters = 10, .coefs = 10}), framePower(s, 1024, 2)), 10);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(fewer[2][static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], 1e-4) << i;
}

// 64 coefficients do not fit a 16-sample frame: each frame carries the first 16.
TEST(Mfcc, VectorLongerThanTheFrameSendsItsFirstValues) {
    const MfccSettings m{.size = 16, .filters = 64, .coefs = 64};
    const Stream s = spectrumStream(noise(16 * 20, 0.5f, 9), 16);
    const Frames frames = outputFrames("mfcc", m.params(), s, 16);
    const auto bank = melBank(m);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto want = expectedMfcc(logEnergies(bank, framePower(s, 16, static_cast<int>(f))), 16);
        for (std::size_t i = 0; i < 16; ++i) ASSERT_NEAR(frames[f][i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << f << " " << i;
    }
}

TEST(Mfcc, NonFiniteValuesAreIgnored) {
    const Stream s = spectrumStream(noise(4 * 1024, 0.5f, 2), 1024);
    const Frames plain = outputFrames("mfcc", {}, s, 1024);
    for (const char* name : {"size", "numFilters", "numCoefs", "lowFreq", "highFreq"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outputFrames("mfcc", {{name, NAN}}, s, 1024), plain);
        EXPECT_EQ(outputFrames("mfcc", {{name, -INFINITY}}, s, 1024), plain);
    }
}

// Frames evaluated and every parameter but "size" changed without touching
// the heap: the bank is rebuilt in storage taken with the size.
TEST(ChromaMfcc, ProcessAndBankRebuildsDoNotAllocate) {
    struct Case {
        const char* key;
        ParamList changes;
    };
    const Case cases[] = {
        {"chromagram", {{"nChroma", 64}, {"tuning", 0.3}, {"ctroct", 3}, {"octwidth", 0}, {"baseC", 0}, {"nChroma", 3}}},
        {"mfcc", {{"numFilters", 128}, {"numCoefs", 100}, {"lowFreq", 300}, {"highFreq", 5000}, {"numFilters", 1}}},
    };
    const Signal re = noise(512, 0.5f, 1), im = noise(512, 0.5f, 2);
    Signal out(512);
    const std::vector<const float*> in{re.data(), im.data()};
    const std::vector<float*> outs{out.data()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        OpDriver op = preparedOp(c.key, kFs, {{"size", 256}});
        resetCountedAllocations();
        {
            CountAllocations scope;
            for (const auto& [name, value] : c.changes) {
                op.setParam(name, value);
                op.call(in, outs, 512);
            }
        }
        EXPECT_EQ(countedAllocations(), 0);
        EXPECT_TRUE(allFinite(out));
    }
}

// ------------------------------------------------------ libaubio as oracle

using AubioMfcc = std::unique_ptr<aubio_mfcc_t, void (*)(aubio_mfcc_t*)>;
using AubioFvec = std::unique_ptr<fvec_t, void (*)(fvec_t*)>;
using AubioCvec = std::unique_ptr<cvec_t, void (*)(cvec_t*)>;

// aubio's cvec of stream frame f: magnitudes of bins 0..N/2.
void fillNorm(cvec_t* spectrum, const Stream& s, int size, int f) {
    const std::vector<double> p = framePower(s, size, f);
    for (int k = 0; k <= size / 2; ++k) {
        spectrum->norm[k] = static_cast<smpl_t>(std::sqrt(p[static_cast<std::size_t>(k)]));
        spectrum->phas[k] = 0.0f;
    }
}

// A tone gliding over four octaves with a noise floor and a level swell, so
// every coefficient moves over the frames.
Signal glidingTone(int n) {
    Signal x = noise(n, 0.01f, 4);
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / n;
        phase += 2.0 * kPi * 110.0 * std::pow(16.0, t) / kFs;
        const double level = 0.1 + 0.4 * std::sin(kPi * t);
        x[static_cast<std::size_t>(i)] += static_cast<float>(level * (std::sin(phase) + 0.5 * std::sin(2.0 * phase + 0.3 * t)));
    }
    return x;
}

// Pearson correlation of two series (means removed) over [from, to).
double pearsonCorrelation(const Signal& a, const Signal& b, std::size_t from, std::size_t to) {
    double meanA = 0.0, meanB = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        meanA += a[i];
        meanB += b[i];
    }
    meanA /= static_cast<double>(to - from);
    meanB /= static_cast<double>(to - from);
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        ab += (a[i] - meanA) * (b[i] - meanB);
        aa += (a[i] - meanA) * (a[i] - meanA);
        bb += (b[i] - meanB) * (b[i] - meanB);
    }
    return ab / std::sqrt(aa * bb);
}

// aubio's MFCC with an HTK mel bank of the same count and edges, on power
// (power 2): its filters are continuous triangles of unit area instead of
// bin-floored triangles of unit height, it takes log10 and its DCT is
// orthonormal. Those differ by a per-filter constant (an offset of each
// coefficient) and a per-coefficient scale, so the coefficients' trajectories
// over time agree.
// At N = 1024 the lowest filters span three or four bins, where flooring the
// edges to bins and sampling continuous triangles differ most; at 4096 the
// two banks nearly coincide.
TEST(MfccOracle, TrajectoriesCorrelateWithAubioMfcc) {
    constexpr int kFilters = 26, kCoefs = 13;
    for (auto [size, bound] : {std::pair{1024, 0.96}, std::pair{4096, 0.995}}) {
        SCOPED_TRACE(size);
        const int frames = 120 * 1024 / size;
        const Stream s = spectrumStream(glidingTone(frames * size), size);
        const Frames out = outputFrames("mfcc", {{"size", double(size)}, {"lowFreq", 100.0}, {"highFreq", 8000.0}}, s, size);

        AubioMfcc mfcc(new_aubio_mfcc(static_cast<uint_t>(size), kFilters, kCoefs, static_cast<uint_t>(kFs)), del_aubio_mfcc);
        aubio_mfcc_set_mel_coeffs_htk(mfcc.get(), 100.0f, 8000.0f);
        aubio_mfcc_set_power(mfcc.get(), 2.0f);
        AubioCvec spectrum(new_cvec(static_cast<uint_t>(size)), del_cvec);
        AubioFvec coefs(new_fvec(kCoefs), del_fvec);
        std::vector<Signal> ours(kCoefs), theirs(kCoefs);
        for (int f = 0; f < static_cast<int>(out.size()); ++f) {
            fillNorm(spectrum.get(), s, size, f);
            aubio_mfcc_do(mfcc.get(), spectrum.get(), coefs.get());
            for (int i = 0; i < kCoefs; ++i) {
                ours[static_cast<std::size_t>(i)].push_back(out[static_cast<std::size_t>(f)][static_cast<std::size_t>(i)]);
                theirs[static_cast<std::size_t>(i)].push_back(coefs->data[i]);
            }
        }
        for (int i = 0; i < kCoefs; ++i)
            EXPECT_GT(pearsonCorrelation(ours[static_cast<std::size_t>(i)], theirs[static_cast<std::size_t>(i)], 0, ours[0].size()), bound)
                << "coefficient " << i;
    }
}

// With the op's own bank loaded into aubio's filterbank, aubio's log10 and
// orthonormal DCT give the op's coefficients exactly, once scaled: c_i =
// ln(10) aubio_i / s_i with s_0 = sqrt(1/F), s_i = sqrt(2/F).
TEST(MfccOracle, SameBankThroughAubioDctMatchesAfterScaling) {
    constexpr int kSize = 1024;
    const MfccSettings m{.filters = 32, .coefs = 32, .lowHz = 50.0, .highHz = 12000.0};
    const Stream s = spectrumStream(glidingTone(10 * kSize), kSize);
    const Frames frames = outputFrames("mfcc", m.params(), s, kSize);
    const auto bank = melBank(m);

    std::unique_ptr<aubio_filterbank_t, void (*)(aubio_filterbank_t*)> fb(new_aubio_filterbank(m.filters, kSize), del_aubio_filterbank);
    std::unique_ptr<fmat_t, void (*)(fmat_t*)> coeffs(new_fmat(m.filters, kSize / 2 + 1), del_fmat);
    for (int j = 0; j < m.filters; ++j)
        for (int k = 0; k <= kSize / 2; ++k) coeffs->data[j][k] = static_cast<smpl_t>(bank[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)]);
    aubio_filterbank_set_coeffs(fb.get(), coeffs.get());
    aubio_filterbank_set_power(fb.get(), 2.0f);
    std::unique_ptr<aubio_dct_t, void (*)(aubio_dct_t*)> dct(new_aubio_dct(m.filters), del_aubio_dct);
    AubioCvec spectrum(new_cvec(kSize), del_cvec);
    AubioFvec energies(new_fvec(m.filters), del_fvec), dctOut(new_fvec(m.filters), del_fvec);
    for (int f = 0; f < static_cast<int>(frames.size()); ++f) {
        fillNorm(spectrum.get(), s, kSize, f);
        aubio_filterbank_do(fb.get(), spectrum.get(), energies.get());
        fvec_log10(energies.get());
        aubio_dct_do(dct.get(), energies.get(), dctOut.get());
        for (int i = 0; i < m.coefs; ++i) {
            const double scale = std::sqrt((i == 0 ? 1.0 : 2.0) / m.filters);
            const double want = std::log(10.0) * dctOut->data[i] / scale;
            ASSERT_NEAR(frames[static_cast<std::size_t>(f)][static_cast<std::size_t>(i)], want, 2e-3 * (1.0 + std::fabs(want))) << f << " " << i;
        }
    }
}

}  // namespace
