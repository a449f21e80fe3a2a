// Minimal complex arithmetic for the microwave models, usable on the host and
// in CUDA kernels (std::complex is neither device-callable nor trivially
// copyable into launch records).
#pragma once

#include "core/device/host_device.h"

#include <math.h>

namespace orvik::surface {

// Complex number; the operators below return the usual complex results.
template <typename T>
struct Complex {
    T re = 0;
    T im = 0;
};

using ComplexF = Complex<float>;
using ComplexD = Complex<double>;

template <typename T>
ORVIK_HD inline Complex<T> operator+(Complex<T> a, Complex<T> b) {
    return {a.re + b.re, a.im + b.im};
}
template <typename T>
ORVIK_HD inline Complex<T> operator-(Complex<T> a, Complex<T> b) {
    return {a.re - b.re, a.im - b.im};
}
template <typename T>
ORVIK_HD inline Complex<T> operator-(Complex<T> a) {
    return {-a.re, -a.im};
}
template <typename T>
ORVIK_HD inline Complex<T> operator*(Complex<T> a, Complex<T> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename T>
ORVIK_HD inline Complex<T> operator*(T s, Complex<T> a) {
    return {s * a.re, s * a.im};
}
template <typename T>
ORVIK_HD inline Complex<T> operator*(Complex<T> a, T s) {
    return {s * a.re, s * a.im};
}

// Returns the complex conjugate.
template <typename T>
ORVIK_HD inline Complex<T> conj(Complex<T> a) {
    return {a.re, -a.im};
}

// Returns |a|^2.
template <typename T>
ORVIK_HD inline T norm2(Complex<T> a) {
    return a.re * a.re + a.im * a.im;
}

// Returns a / b as a times conj(b) over |b|^2 (no scaling: the models keep
// their magnitudes far from overflow).
template <typename T>
ORVIK_HD inline Complex<T> operator/(Complex<T> a, Complex<T> b) {
    const T d = norm2(b);
    const Complex<T> n = a * conj(b);
    return {n.re / d, n.im / d};
}

template <typename T>
ORVIK_HD inline Complex<T> operator/(Complex<T> a, T s) {
    return {a.re / s, a.im / s};
}

// Returns s / a.
template <typename T>
ORVIK_HD inline Complex<T> operator/(T s, Complex<T> a) {
    return Complex<T>{s, T(0)} / a;
}

}  // namespace orvik::surface
