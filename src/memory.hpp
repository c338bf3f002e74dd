// Memory advice for the large result matrices of the core, and the check of sizes
// that cannot fit in memory at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace zu::detail {

// Asks the kernel to back a large, not yet touched buffer with huge pages: writing a
// result of hundreds of megabytes then costs a few hundred page faults instead of
// hundreds of thousands. Only advice: where it is not available nothing changes.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t page = 4096, worth_it = std::size_t(4) << 20;
    if (bytes < worth_it) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Memory is handed out on promise and only taken when first written, so an allocation
// larger than the machine's memory succeeds and the process is killed while filling it.
// A size known before anything is allocated is checked here and refused as the
// allocation failure it would be. Where the memory size cannot be told, nothing is checked.
inline void require_physical_memory(double bytes) {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0 && bytes > static_cast<double>(pages) * static_cast<double>(page))
        throw std::bad_alloc();
#else
    (void)bytes;
#endif
}

}  // namespace zu::detail
