// The BLAS library's working buffer, counted in the memory check of every kernel that
// reaches the library.
#pragma once

#include <armadillo>
#include <atomic>
#include <string>

#include "memory.hpp"

namespace zu::detail {

// OpenBLAS maps a working buffer of 128 MiB (and a page) the first time one of its
// level-3 routines runs (products of matrices, and through them the SVD and the
// solvers) and keeps it for the life of the process; its threads share it. Where the
// mapping fails its allocator retries forever, so a call without room for the buffer
// would spin at full load instead of failing. The bytes counted here are that buffer
// with a margin for the library's smaller mappings.
constexpr double blas_buffer_bytes = 136.0 * 1024 * 1024;

inline std::atomic<bool>& blas_buffer_taken() {
    static std::atomic<bool> taken{false};
    return taken;
}

// require_memory for a call that reaches the BLAS library: until the library's buffer
// exists, its bytes count toward the peak, and once the check has passed the buffer is
// taken at once, by a small product through the level-3 routine, so that no later step
// of the call can be the first to need it.
inline void require_memory_with_blas(const std::string& operation, double peak_bytes) {
    if (blas_buffer_taken().load(std::memory_order_acquire)) {
        require_memory(operation, peak_bytes);
        return;
    }
    require_memory(operation, peak_bytes + blas_buffer_bytes);
    // Large enough that the matrix library hands the product to BLAS (dsyrk) rather
    // than multiplying it itself.
    const arma::mat probe(16, 16, arma::fill::ones);
    const arma::mat product = probe.t() * probe;
    if (product(0, 0) == 16.0) blas_buffer_taken().store(true, std::memory_order_release);
}

}  // namespace zu::detail
