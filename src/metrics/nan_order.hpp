// The NaN a sum ends in, whichever instructions computed it.
//
// An x86 addition, subtraction or multiplication of two NaNs returns its first
// operand's NaN, sign and payload included (a signalling NaN quieted). The
// compiler may swap the operands of an addition or a multiplication, since
// they commute for every other value, and it does: one loop can add term + s
// in its tail and s + term in its vector body. So which NaN a kernel's sum
// ends in is not fixed by the source, and not the same on every path.
//
// The kernels therefore compute their sums as fast as they can and recompute
// every sum that comes out NaN (whether a sum is NaN does not depend on the
// operand order) with the functions below, which choose the NaN explicitly, as
// the loop `s = s + (q[j] - x[j]) * (q[j] - x[j])` (or `s = s + q[j] * x[j]`)
// does with every operand in its written position: each step passes on its
// first operand's NaN, else its second's, both quieted; a NaN that a step
// makes from numbers (inf - inf, 0 * inf) is the one the hardware makes. The
// query is the first operand, the row the second. Once a sum is NaN it keeps
// that NaN, so a NaN sum is the NaN of the first step that made one.
#pragma once

#include <cstddef>

namespace kelpra::metrics::nan_order {

// sum over j < n of (q[j * q_step] - x[j])^2
double sq_diff(const double* q, std::size_t q_step, const double* x, std::size_t n) noexcept;
// sum over j < n of q[j * q_step] * x[j]
double dot(const double* q, std::size_t q_step, const double* x, std::size_t n) noexcept;
// The same over a row of float32, each x[j] widened exactly to double (a
// NaN as the hardware widens it: quieted, its payload kept).
double sq_diff(const double* q, std::size_t q_step, const float* x, std::size_t n) noexcept;
double dot(const double* q, std::size_t q_step, const float* x, std::size_t n) noexcept;
// sum over j < n of double(x[j]) * double(x[j])
double squares(const float* x, std::size_t n) noexcept;

}  // namespace kelpra::metrics::nan_order
