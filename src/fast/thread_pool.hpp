// A small pool of persistent worker threads for the fast engine's element passes.
//
// parallel_for splits an index range into one contiguous piece per thread; every piece
// writes only its own outputs, so what a pass computes never depends on how many threads
// ran it. The calling thread takes the first piece itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Fast {

class ThreadPool {
  public:
    // `threads` counts the calling thread: 1 runs everything on the caller.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls body(begin, end) on disjoint ranges covering [0, count). Ranges shorter than
    // `grain` are not split further; with one thread (or a short range) the caller runs
    // body(0, count) alone. The first exception thrown by any range is rethrown here, after
    // every range has finished.
    void parallel_for(int64_t count, const std::function<void(int64_t, int64_t)>& body,
                      int64_t grain = 256);

  private:
    void worker_loop(int index);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(int64_t, int64_t)>* body_ = nullptr;
    int64_t count_ = 0;
    int pieces_ = 0;
    int64_t generation_ = 0;
    int pending_ = 0;
    bool stopping_ = false;
    std::vector<std::exception_ptr> failures_;
};

}  // namespace Fast
