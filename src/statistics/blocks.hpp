// How the permutation kernels cut their work: the permutations multiplied at once, the
// units taken at once, and the threads that build the contrasts.
#pragma once

#include <armadillo>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int);

namespace zu::detail {

// One product of a permutation kernel: values.t() (k x n) times `columns` contrast
// columns, taken `rows` units at a time.
struct ProductBlocks {
    arma::uword columns = 1;  // permutations per product
    arma::uword rows = 0;     // units per chunk of the contrasts; n when they fit at once
};

// The contrast chunk is written by the building threads and read at once by the
// product (32 MiB of float64: large enough that the BLAS threads share long products,
// few enough that the chunk is not a copy of the whole contrast block). Each product reads
// the values once, so a block of fewer than 64 permutations would make it a matrix-vector
// product bound by memory; 256 keep it bound by arithmetic. A block's group memberships,
// one bit per unit and permutation, are held while its chunks are built: fewer
// permutations a block (never fewer than 64) where those would pass 64 MiB.
constexpr double contrast_chunk_bytes = 32.0 * 1024 * 1024;
constexpr double membership_bytes = 64.0 * 1024 * 1024;
constexpr arma::uword fewest_columns = 64, wide_columns = 256, most_columns = 2048;

inline ProductBlocks product_blocks(arma::uword n, arma::uword count) {
    ProductBlocks blocks;
    const double unit_bytes = 8.0 * static_cast<double>(std::max<arma::uword>(n, 1));
    const double fitting = contrast_chunk_bytes / unit_bytes;
    if (fitting >= static_cast<double>(wide_columns)) {
        blocks.columns = std::min<arma::uword>(most_columns, static_cast<arma::uword>(fitting));
        blocks.rows = n;
    } else {
        const double words = static_cast<double>((n + 63) / 64);
        const double by_bits = membership_bytes / (8.0 * words);
        blocks.columns = static_cast<arma::uword>(
            std::max<double>(fewest_columns, std::min<double>(wide_columns, by_bits)));
        // A multiple of 64 units, so that a chunk starts at a word of the memberships.
        const arma::uword rows = static_cast<arma::uword>(
            contrast_chunk_bytes / (8.0 * static_cast<double>(blocks.columns)));
        blocks.rows = std::min<arma::uword>(n, std::max<arma::uword>(64, rows / 64 * 64));
    }
    blocks.columns = std::max<arma::uword>(1, std::min(blocks.columns, count));
    return blocks;
}

// The threads a kernel may use for its own work: as many as the BLAS library is allowed
// (OPENBLAS_NUM_THREADS, or a limit set from Python with threadpoolctl), at most the
// machine's processors.
inline unsigned allowed_threads() {
    const int blas = openblas_get_num_threads();
    const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
    return std::max(1u, std::min(machine, static_cast<unsigned>(std::max(1, blas))));
}

// The BLAS library held to one thread while it lives: for a team whose members each run
// products of their own, so that the library's threads, which wait for work by spinning,
// do not compete with the members for the processors. Calls that overlap share one hold;
// the last to end gives the library back its count.
class OneBlasThread {
public:
    OneBlasThread() {
        std::lock_guard<std::mutex> lock(mutex());
        if (depth()++ == 0) {
            saved() = openblas_get_num_threads();
            if (saved() > 1) openblas_set_num_threads(1);
        }
    }
    ~OneBlasThread() {
        std::lock_guard<std::mutex> lock(mutex());
        if (--depth() == 0 && saved() > 1) openblas_set_num_threads(saved());
    }
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& depth() {
        static int d = 0;
        return d;
    }
    static int& saved() {
        static int s = 1;
        return s;
    }
};

// A team of threads kept for the length of a call: run(task) calls task(member, size)
// on every member at once, the calling thread being member 0, and returns when all
// have finished. A task must not throw. Where the system starts fewer threads than
// asked, the team is smaller; with none started the caller does all the work.
class Team {
public:
    explicit Team(unsigned wanted) {
        for (unsigned id = 1; id < wanted; ++id) {
            try {
                helpers_.emplace_back(&Team::serve, this, id);
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    ~Team() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        start_.notify_all();
        for (std::thread& helper : helpers_) helper.join();
    }

    unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

    template <class Task>
    void run(Task& task) {
        if (helpers_.empty()) {
            task(0u, 1u);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = [](void* context, unsigned member, unsigned size) {
                (*static_cast<Task*>(context))(member, size);
            };
            context_ = &task;
            pending_ = static_cast<unsigned>(helpers_.size());
            ++generation_;
        }
        start_.notify_all();
        task(0u, size());
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    void serve(unsigned id) {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            start_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            void (*task)(void*, unsigned, unsigned) = task_;
            void* context = context_;
            const unsigned size = static_cast<unsigned>(helpers_.size()) + 1;
            lock.unlock();
            task(context, id, size);
            lock.lock();
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    std::uint64_t generation_ = 0;
    unsigned pending_ = 0;
    bool stop_ = false;
    void (*task_)(void*, unsigned, unsigned) = nullptr;
    void* context_ = nullptr;
};

}  // namespace zu::detail
