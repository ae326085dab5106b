// "srcResampler" during a varispeed stretch beside libsamplerate (its fastest
// sinc) and libsoxr (its quick setting) converting the same input at the
// same ratio 1/speed: passband level, image rejection, latency and the SNR
// on a sine and on band-limited noise, each against the ideal reading.
//
// While its delay moves (4079/(1 - speed) samples from rest) the op's output
// n reads the input at time speed n - 8; the libraries' output m reads it at
// speed m. So each has an exact ideal, and the op lags the libraries by
// 8/speed output samples.

#include <gtest/gtest.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kOpDelay = 8.0;  // input samples behind the read head

// Input of `n` samples made of sinusoids; the ideal value at any input time.
struct Tones {
    std::vector<double> hz, amplitude, phase;
    double at(double t) const {
        double v = 0.0;
        for (std::size_t i = 0; i < hz.size(); ++i) v += amplitude[i] * std::sin(2.0 * kPi * hz[i] * t / kFs + phase[i]);
        return v;
    }
    Signal render(int n) const {
        Signal x(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(at(i));
        return x;
    }
};

Tones sineTone(double hz, double amplitude = 0.5) { return {{hz}, {amplitude}, {0.3}}; }

// Band-limited noise: 64 sinusoids of random frequency below `edgeHz`,
// random phase, equal amplitude, summing to about -11 dBFS RMS.
Tones bandLimitedNoise(double edgeHz) {
    Tones t;
    uint32_t state = 12345;
    auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    };
    for (int i = 0; i < 64; ++i) {
        t.hz.push_back(20.0 + (edgeHz - 20.0) * uniform());
        t.amplitude.push_back(0.05);
        t.phase.push_back(2.0 * kPi * uniform());
    }
    return t;
}

// One resampler: output sample m reads the input at time rate m - offset.
struct Converter {
    std::string name;
    double offset;  // input samples
    std::function<Signal(const Signal&, double speed, int outputs)> run;
};

Signal runOp(const Signal& x, double speed, int outputs) {
    OpDriver op = preparedOp("srcResampler", kFs, {{"speed", speed}});
    return op.render(outputs, {x.data()}, 128);
}

Signal runLibsamplerate(const Signal& x, double speed, int outputs) {
    Signal y(static_cast<std::size_t>(outputs), 0.0f);
    SRC_DATA data{};
    data.data_in = x.data();
    data.input_frames = static_cast<long>(x.size());
    data.data_out = y.data();
    data.output_frames = outputs;
    data.src_ratio = 1.0 / speed;
    data.end_of_input = 1;
    EXPECT_EQ(src_simple(&data, SRC_SINC_FASTEST, 1), 0);
    return y;
}

Signal runSoxr(const Signal& x, double speed, int outputs, unsigned long recipe) {
    Signal y(static_cast<std::size_t>(outputs), 0.0f);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    std::size_t done = 0;
    EXPECT_EQ(soxr_oneshot(1.0, 1.0 / speed, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, &io, &quality, nullptr), nullptr);
    return y;
}

std::vector<Converter> converters() {
    return {{"srcResampler", kOpDelay, runOp},
            {"libsamplerate fastest", 0.0, runLibsamplerate},
            {"libsoxr quick", 0.0, [](const Signal& x, double s, int n) { return runSoxr(x, s, n, SOXR_QQ); }}};
}

// Output samples while the op's delay still moves, and the part measured
// (past the start-up of every converter).
int stretchLength(double speed) { return static_cast<int>(4000.0 / (1.0 - speed)); }
constexpr int kSettle = 256;

struct Measured {
    Signal y;
    int from, to;
};

Measured convert(const Converter& c, const Tones& tones, double speed) {
    const int outputs = stretchLength(speed);
    // The op records one input sample per output sample; the libraries take
    // what the ratio needs and flush the rest.
    const Signal x = tones.render(outputs + 1024);
    return {c.run(x, speed, outputs), kSettle, outputs - kSettle};
}

// SNR in dB of y against the ideal reading at time speed m - offset.
double snrDb(const Measured& m, const Tones& tones, double speed, double offset) {
    double signal = 0.0, error = 0.0;
    for (int i = m.from; i < m.to; ++i) {
        const double ideal = tones.at(speed * i - offset);
        const double e = m.y[static_cast<std::size_t>(i)] - ideal;
        signal += ideal * ideal;
        error += e * e;
    }
    return 10.0 * std::log10(signal / error);
}

// Amplitude of the component at `hz` (output rate) over the measured part,
// from a Blackman-Harris-windowed DFT, so neighbours 1 kHz away do not leak.
double amplitudeAt(const Measured& m, double hz) {
    std::complex<double> acc = 0.0;
    double windowSum = 0.0;
    const int n = m.to - m.from;
    for (int i = 0; i < n; ++i) {
        const double phase = 2.0 * kPi * i / (n - 1);
        const double w = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) - 0.01168 * std::cos(3 * phase);
        acc += w * m.y[static_cast<std::size_t>(m.from + i)] * std::polar(1.0, -2.0 * kPi * hz * i / kFs);
        windowSum += w;
    }
    return 2.0 * std::abs(acc) / windowSum;
}

struct ToneReading {
    double levelDb, imageDb, snrDb;
};

// Level of a 0.5-amplitude tone at `hz` (input rate) after conversion, its
// image at (fs - hz) speed relative to it, and the SNR against the ideal.
ToneReading readTone(const Converter& c, double hz, double speed) {
    const Tones tone = sineTone(hz);
    const Measured m = convert(c, tone, speed);
    const double kept = amplitudeAt(m, hz * speed);
    return {toDb(kept / 0.5), toDb(amplitudeAt(m, (kFs - hz) * speed) / kept), snrDb(m, tone, speed, c.offset)};
}

const Converter& op() {
    static const Converter c = converters()[0];
    return c;
}

// Measured at 48 kHz, speed 0.5 / 0.8 (level dB, image dB, SNR dB):
//   srcResampler    1 kHz  -0.0001/-0.0003, -96/-87, 93/82;  15 kHz  -0.002/-0.004, -74/-72, 71/65;
//                   18 kHz -0.03, -50/-55, 47/48;            20 kHz  -0.46, -25, 23
//   libsamplerate   flat to 15 kHz, images below -106, SNR 92..116; 18 kHz -0.51; 20 kHz -6.3 (its
//   (fastest sinc)  passband ends below 0.4 fs, so its SNR there is 25 and 6)
//   libsoxr quick   (cubic) 5 kHz -0.02, -54, 50; 10 kHz -0.3, -30/-34, 27; 15 kHz -1.2/-1.4, -17/-19, 15
TEST(SrcResamplerOracle, PassbandIsFlatBesideLibsamplerate) {
    const Converter lsr = converters()[1];
    for (double speed : {0.5, 0.8}) {
        for (double hz : {100.0, 1000.0, 5000.0, 10000.0, 15000.0}) {
            SCOPED_TRACE(testing::Message() << "speed " << speed << " " << hz << " Hz");
            const ToneReading ours = readTone(op(), hz, speed), theirs = readTone(lsr, hz, speed);
            EXPECT_NEAR(ours.levelDb, 0.0, 0.01);
            EXPECT_NEAR(ours.levelDb, theirs.levelDb, 0.01);
        }
        // Up to 0.42 fs the op rolls off less than libsamplerate's fastest sinc.
        for (double hz : {18000.0, 20000.0}) {
            SCOPED_TRACE(testing::Message() << "speed " << speed << " " << hz << " Hz");
            const ToneReading ours = readTone(op(), hz, speed), theirs = readTone(lsr, hz, speed);
            EXPECT_GT(ours.levelDb, hz < 19000.0 ? -0.1 : -0.5);
            EXPECT_GT(ours.levelDb, theirs.levelDb);
        }
    }
}

// The 16-tap Kaiser kernel leaves images 70 dB down up to 15 kHz (libsamplerate's
// fastest sinc: below -100 dB; libsoxr's quick cubic: -54 dB at 5 kHz, -17 at 15).
TEST(SrcResamplerOracle, ImagesAreRejectedBetweenTheTwoLibrarySettings) {
    const Converter lsr = converters()[1], soxrQuick = converters()[2];
    struct Case {
        double hz, opImageBelowDb;
    };
    for (double speed : {0.5, 0.8}) {
        for (const Case& c : {Case{1000.0, -85.0}, Case{5000.0, -80.0}, Case{10000.0, -75.0}, Case{15000.0, -70.0},
                              Case{18000.0, -45.0}, Case{20000.0, -24.0}}) {
            SCOPED_TRACE(testing::Message() << "speed " << speed << " " << c.hz << " Hz");
            const double ours = readTone(op(), c.hz, speed).imageDb;
            EXPECT_LT(ours, c.opImageBelowDb);
            if (c.hz > 15000.0) continue;
            EXPECT_GT(ours, readTone(lsr, c.hz, speed).imageDb);
            if (c.hz >= 5000.0) {
                EXPECT_LT(ours, readTone(soxrQuick, c.hz, speed).imageDb - 20.0);
            }
        }
    }
}

// SNR of a stretch against the ideal reading: sines and band-limited noise
// (64 tones up to 0.25 fs and up to 0.4 fs). Up to 0.4 fs the op keeps the
// top of the band that both libraries' fastest settings cut.
TEST(SrcResamplerOracle, StretchSnrOnSinesAndBandLimitedNoise) {
    const std::vector<Converter> all = converters();
    for (double speed : {0.5, 0.8}) {
        SCOPED_TRACE(speed);
        for (double hz : {440.0, 3000.0, 12000.0}) EXPECT_GT(readTone(op(), hz, speed).snrDb, 70.0) << hz;
        const Tones low = bandLimitedNoise(0.25 * kFs), wide = bandLimitedNoise(0.4 * kFs);
        auto snr = [&](const Converter& c, const Tones& t) { return snrDb(convert(c, t, speed), t, speed, c.offset); };
        const double oursLow = snr(op(), low), oursWide = snr(op(), wide);
        EXPECT_GT(oursLow, 75.0);
        EXPECT_GT(oursWide, 40.0);
        EXPECT_GT(oursLow, snr(all[2], low) + 30.0);   // libsoxr quick: 30 dB
        EXPECT_LT(oursLow, snr(all[1], low));          // libsamplerate fastest: 104..110 dB
        for (std::size_t i = 1; i < all.size(); ++i)   // both near 26 and 16 dB
            EXPECT_GT(oursWide, snr(all[i], wide) + 15.0) << all[i].name;
    }
}

// The op reads 8 input samples behind the libraries, so its output lags
// theirs by 8/speed output samples (16 at half speed, 10 at 0.8).
TEST(SrcResamplerOracle, LagsLibsamplerateByEightInputSamples) {
    const Converter lsr = converters()[1];
    const Tones t = bandLimitedNoise(0.25 * kFs);
    for (double speed : {0.5, 0.8}) {
        const Measured ours = convert(op(), t, speed), theirs = convert(lsr, t, speed);
        const Signal reference(theirs.y.begin() + kSettle, theirs.y.end() - kSettle);
        const Signal delayed(ours.y.begin() + kSettle, ours.y.end() - kSettle);
        EXPECT_EQ(latencyByCrossCorrelation(reference, delayed, 40), static_cast<int>(kOpDelay / speed)) << speed;
    }
}

}  // namespace
