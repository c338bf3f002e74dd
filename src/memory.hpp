// Memory advice for the large result matrices of the core, and the check of sizes
// that cannot fit in the memory a call may take.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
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

// An allocation refused before it was made: std::bad_alloc (Python's MemoryError)
// with a message that names the operation and the size it needed.
class memory_refusal : public std::bad_alloc {
public:
    explicit memory_refusal(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The first number of a one-line file such as /proc/self/statm or a cgroup's
// memory.max, or -1 when it has none ("max", or no such file).
inline double read_first_number(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) return -1.0;
    double value = -1.0;
    if (std::fscanf(file, "%lf", &value) != 1) value = -1.0;
    std::fclose(file);
    return value;
}

// Bytes that one call may still take: four fifths of the machine's physical memory
// (or of the control group's limit, if lower), leaving room for the interpreter and
// everything else the process holds, and no more than what is left below the
// process's address-space and data-size limits. Infinity where nothing can be told.
inline double usable_memory() {
    double usable = std::numeric_limits<double>::infinity();
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    double physical = pages > 0 && page > 0 ? double(pages) * double(page) : -1.0;
    const double group = read_first_number("/sys/fs/cgroup/memory.max");
    if (group > 0 && (physical < 0 || group < physical)) physical = group;
    if (physical > 0) usable = 0.8 * physical;
#endif
#if defined(__linux__)
    // statm: total program size, resident, shared, text, library, data+stack (pages).
    long page_size = sysconf(_SC_PAGE_SIZE);
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    double size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    const bool have_statm = statm && std::fscanf(statm, "%lf %lf %lf %lf %lf %lf", &size,
                                                 &resident, &shared, &text, &lib, &data) == 6;
    if (statm) std::fclose(statm);
    const std::pair<int, double> limits[] = {{RLIMIT_AS, size}, {RLIMIT_DATA, data}};
    for (const auto& [resource, used_pages] : limits) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        const double used = have_statm && page_size > 0 ? used_pages * double(page_size) : 0.0;
        usable = std::min(usable, std::max(0.0, double(limit.rlim_cur) - used));
    }
#endif
    return usable;
}

// Memory is handed out on promise and only taken when first written, so an allocation
// larger than the machine's memory succeeds and the process is killed while filling
// it. Every allocation whose size a caller controls is checked here first, with the
// call's peak: what it builds and, for results, the caller's copy of them.
inline void require_memory(const std::string& operation, double peak_bytes) {
    // Below this a failed allocation is still an exception, and asking the system what
    // is left would cost more than the call.
    constexpr double always_tried = 64.0 * 1024 * 1024;
    if (peak_bytes < always_tried) return;
    const double usable = usable_memory();
    if (!(peak_bytes > usable)) return;
    const auto gib = [](double bytes) {
        char text[32];
        // Two decimals below 1 GiB, where one would round distinct sizes alike.
        const double value = bytes / 1073741824.0;
        std::snprintf(text, sizeof text, value < 1.0 ? "%.2f GiB" : "%.1f GiB", value);
        return std::string(text);
    };
    throw memory_refusal(operation + ": needs about " + gib(peak_bytes) +
                         " of memory at its peak, more than the " + gib(usable) +
                         " this process can use");
}

}  // namespace zu::detail
