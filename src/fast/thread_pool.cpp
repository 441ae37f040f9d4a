/*
 * Runs one function over pieces of an index range on persistent workers and the calling thread
 * together. parallel_for publishes the body, the count and the number of pieces under the mutex
 * and raises generation_. A woken worker sees the new generation, copies the job, runs its piece
 * if it has one and lowers pending_, on which the caller waits before it rethrows a stored
 * exception.
 */
#include "fast/thread_pool.hpp"

#include <algorithm>

namespace Fast {

ThreadPool::ThreadPool(int threads) {
    const int extra = std::max(threads, 1) - 1;
    // One slot per thread, slot 0 for the caller, so pieces store their exceptions without sharing
    // a slot.
    failures_.resize(static_cast<std::size_t>(extra) + 1);
    workers_.reserve(static_cast<std::size_t>(extra));
    for (int i = 0; i < extra; ++i) {
        workers_.emplace_back([this, i] { worker_loop(i + 1); });
    }
}

ThreadPool::~ThreadPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

namespace {

// Range of piece `index` of `pieces` equal pieces of [0, count).
std::pair<int64_t, int64_t> piece_range(int64_t count, int pieces, int index) {
    // Neighbouring pieces share a bound, so nothing is skipped or repeated: 10 in 3 pieces gives
    // [0, 3), [3, 6), [6, 10).
    const int64_t begin = count * index / pieces;
    const int64_t end = count * (index + 1) / pieces;
    return {begin, end};
}

}  // namespace

void ThreadPool::worker_loop(int index) {
    int64_t seen = 0;
    for (;;) {
        const std::function<void(int64_t, int64_t)>* body = nullptr;
        int64_t count = 0;
        int pieces = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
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
            // Workers without a piece count down too, because pending_ starts at the number of
            // workers, not of pieces.
            if (--pending_ == 0) {
                done_.notify_one();
            }
        }
    }
}

void ThreadPool::parallel_for(int64_t count, const std::function<void(int64_t, int64_t)>& body,
                              int64_t grain) {
    if (count <= 0) {
        return;
    }
    // With count 1000 and grain 256 this allows 3 pieces, however many threads there are.
    const int64_t by_grain = std::max<int64_t>(1, count / std::max<int64_t>(grain, 1));
    const int pieces = static_cast<int>(std::min<int64_t>(size(), by_grain));
    if (pieces <= 1) {
        body(0, count);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        body_ = &body;
        count_ = count;
        pieces_ = pieces;
        pending_ = static_cast<int>(workers_.size());
        std::fill(failures_.begin(), failures_.end(), nullptr);
        ++generation_;
    }
    start_.notify_all();
    const auto [begin, end] = piece_range(count, pieces, 0);
    try {
        body(begin, end);
    } catch (...) {
        failures_[0] = std::current_exception();
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        body_ = nullptr;
    }
    for (const std::exception_ptr& failure : failures_) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace Fast
