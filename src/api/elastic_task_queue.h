#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vexilo {

// The connection threads of an API server. Each keep-alive connection holds a thread for as
// long as it stays open, so the pool must be able to grow far (idle connections must never
// starve a request); but a desktop program should not keep dozens of threads around while
// nobody calls it. Threads are started when a connection finds none free, up to the limit,
// and end after they have had nothing to do for the idle time.
class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  ElasticTaskQueue(size_t max_threads, std::chrono::milliseconds idle_time);
  ~ElasticTaskQueue() override;
  ElasticTaskQueue(const ElasticTaskQueue&) = delete;
  ElasticTaskQueue& operator=(const ElasticTaskQueue&) = delete;

  void enqueue(std::function<void()> fn) override;
  // Lets the queued work run, then waits until every thread has ended.
  void shutdown() override;

  size_t threads() const;

 private:
  void Work();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vexilo
