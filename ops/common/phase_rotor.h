#pragma once
// Sines of a phase that grows by a fixed step each sample, by rotating a unit
// phasor: one sin/cos pair every kSeatInterval samples instead of a sine per
// sample. The caller keeps its exact phase and passes it in; the rotor seats
// itself from it on the first call and every kSeatInterval steps, whatever the
// block sizes, and between seats stays within about 1e-14 of std::sin. An op
// that moves to it changes its output only by rounding. T is double, or a GCC
// vector of doubles for lanes that share one step (seated and rotated together).

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace kelm::dsp {

template <class T>
class BasicPhaseRotor {
public:
    static constexpr int kSeatInterval = 128;

    void setStep(double step) {
        stepCos_ = std::cos(step);
        stepSin_ = std::sin(step);
    }
    // Seats again from the next phase passed in (after the caller's phase jumped).
    void restart() { untilSeat_ = 0; }

    // sin(phase), phase being the caller's exact phase for this sample.
    T sine(T phase) {
        if (untilSeat_ <= 0) {
            seat(phase);
            untilSeat_ = kSeatInterval;
        }
        return sin_;
    }
    // The phase moves on by one step.
    void advance() {
        const T c = cos_ * stepCos_ - sin_ * stepSin_;
        sin_ = sin_ * stepCos_ + cos_ * stepSin_;
        cos_ = c;
        --untilSeat_;
    }

private:
    void seat(T phase) {
        if constexpr (std::is_floating_point_v<T>) {
            cos_ = std::cos(phase);
            sin_ = std::sin(phase);
        } else {
            for (std::size_t k = 0; k < sizeof(T) / sizeof(double); ++k) {
                cos_[k] = std::cos(phase[k]);
                sin_[k] = std::sin(phase[k]);
            }
        }
    }

    T cos_ = T{} + 1.0, sin_ = T{};
    double stepCos_ = 1.0, stepSin_ = 0.0;
    int untilSeat_ = 0;
};

using PhaseRotor = BasicPhaseRotor<double>;

}  // namespace kelm::dsp
