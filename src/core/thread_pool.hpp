// A small pool of persistent worker threads for element passes, shared by both engines: a
// run starts its threads once and every pass of the run (assembly, each energy evaluation of
// a line search, the planarity measure) hands them work instead of starting threads anew.
// The threads start with the first pass that is split (a small mesh, whose passes are all
// shorter than their grain, never pays for starting and joining them).
//
// parallel_for splits an index range into one contiguous piece per thread; every piece must
// write only its own outputs, so that what a pass computes never depends on how many
// threads ran it. The calling thread takes the first piece itself. Calls from several
// threads are taken one after another; a body must not call parallel_for of its own pool.
//
// Passes come in quick succession (a triangular solve hands out its levels one after
// another, conjugate gradients a few vector passes per iteration): a worker that has
// finished its piece, and the caller waiting for the pieces, watch for the next step for
// up to `spin_` before they sleep, as waking a sleeping thread costs a system call and the
// scheduler's latency, more than many of these passes take.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Diff {

namespace detail {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Calls ready() until it is true or `limit` has passed; whether it became true.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) {
                return true;
            }
            spin_pause();
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
}

}  // namespace detail

class ThreadPool {
  public:
    using Body = std::function<void(int64_t, int64_t)>;

    // `threads` counts the calling thread: 1 (or less) runs everything on the caller.
    explicit ThreadPool(int threads) : threads_(std::max(threads, 1)) {
        failures_.resize(static_cast<std::size_t>(threads_));
    }

    ~ThreadPool() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        start_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return threads_; }

    // Calls body(begin, end) on disjoint ranges covering [0, count). Ranges shorter than
    // `grain` are not split further; with one thread (or a short range) the caller runs
    // body(0, count) alone. The first exception thrown by any range (in range order) is
    // rethrown here, after every range has finished.
    void parallel_for(int64_t count, const Body& body, int64_t grain = 256) {
        if (count <= 0) {
            return;
        }
        const int64_t by_grain = std::max<int64_t>(1, count / std::max<int64_t>(grain, 1));
        const int pieces = static_cast<int>(std::min<int64_t>(size(), by_grain));
        if (pieces <= 1) {
            body(0, count);
            return;
        }
        const std::lock_guard<std::mutex> call(call_mutex_);
        start_workers();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            count_ = count;
            pieces_ = pieces;
            pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
            std::fill(failures_.begin(), failures_.end(), nullptr);
            generation_.store(generation_.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
        }
        start_.notify_all();
        const auto run_piece = [&](int index) {
            const auto [begin, end] = piece_range(count, pieces, index);
            try {
                body(begin, end);
            } catch (...) {
                failures_[static_cast<std::size_t>(index)] = std::current_exception();
            }
        };
        // The caller's piece, and those of threads that could not be started.
        run_piece(0);
        for (int index = static_cast<int>(workers_.size()) + 1; index < pieces; ++index) {
            run_piece(index);
        }
        detail::spin_until([&] { return pending_.load(std::memory_order_acquire) == 0; }, spin_);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return pending_.load(std::memory_order_relaxed) == 0; });
            body_ = nullptr;
        }
        for (const std::exception_ptr& failure : failures_) {
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
    }

  private:
    // Starts the worker threads (once; under call_mutex_). Each waits for the first pass.
    // Where the system refuses a thread, the pieces of the missing ones run on the caller
    // (the same results, later).
    void start_workers() {
        if (started_) {
            return;
        }
        started_ = true;
        workers_.reserve(static_cast<std::size_t>(threads_) - 1);
        try {
            for (int i = 1; i < threads_; ++i) {
                workers_.emplace_back([this, i] { worker_loop(i); });
            }
        } catch (const std::system_error&) {
        }
    }

    // Range of piece `index` of `pieces` equal pieces of [0, count).
    static std::pair<int64_t, int64_t> piece_range(int64_t count, int pieces, int index) {
        return {count * index / pieces, count * (index + 1) / pieces};
    }

    void worker_loop(int index) {
        int64_t seen = 0;
        for (;;) {
            const Body* body = nullptr;
            int64_t count = 0;
            int pieces = 0;
            detail::spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; },
                               spin_);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                start_.wait(lock, [&] {
                    return stopping_ || generation_.load(std::memory_order_relaxed) != seen;
                });
                if (stopping_) {
                    return;
                }
                seen = generation_.load(std::memory_order_relaxed);
                body = body_;
                count = count_;
                pieces = pieces_;
            }
            if (index < pieces) {
                const auto [begin, end] = piece_range(count, pieces, index);
                try {
                    (*body)(begin, end);
                } catch (...) {
                    failures_[static_cast<std::size_t>(index)] = std::current_exception();
                }
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (pending_.fetch_sub(1, std::memory_order_release) == 1) {
                    done_.notify_one();
                }
            }
        }
    }

    int threads_;
    std::vector<std::thread> workers_;  // threads_ - 1 once started, empty before
    bool started_ = false;
    std::mutex call_mutex_;  // one parallel_for at a time
    std::mutex mutex_;       // guards everything below
    std::condition_variable start_;
    std::condition_variable done_;
    const Body* body_ = nullptr;
    int64_t count_ = 0;
    int pieces_ = 0;
    // Written under mutex_, read without it by the threads that watch for them.
    std::atomic<int64_t> generation_{0};
    std::atomic<int> pending_{0};
    // How long a thread watches for the next step before it sleeps.
    const std::chrono::microseconds spin_{50};
    bool stopping_ = false;
    std::vector<std::exception_ptr> failures_;  // one slot per piece, written by its thread
};

}  // namespace Diff
