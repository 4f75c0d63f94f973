/*
 * Runs queued jobs on detached threads that share one mutex-guarded state. enqueue() adds a job
 * and may start a thread, which loops in Work() until it idles out or the queue stops. Since
 * detached threads can't be joined, shutdown() waits for their count to reach zero.
 */
#include "api/elastic_task_queue.h"

#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

namespace vexilo {

ElasticTaskQueue::ElasticTaskQueue(size_t max_threads, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_time_(idle_time) {}

ElasticTaskQueue::~ElasticTaskQueue() { shutdown(); }

void ElasticTaskQueue::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(fn));
  // A notified thread stays in idle_ until it wakes, so idle threads are weighed against waiting
  // jobs: with one idle, a second quick job gives 1 < 2 and starts another.
  if (idle_ < jobs_.size() && threads_ < max_threads_ && !stopping_) {
    try {
      std::thread(&ElasticTaskQueue::Work, this).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      // The threads that run take the job in turn.
      std::cerr << "start connection thread: " << e.what() << std::endl;
    }
  }
  work_.notify_one();
}

void ElasticTaskQueue::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

size_t ElasticTaskQueue::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ElasticTaskQueue::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    bool woken = work_.wait_for(lock, idle_time_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty() && (stopping_ || !woken)) break;
    if (jobs_.empty()) continue;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captures while the mutex is still free.
    job = nullptr;
    lock.lock();
  }
  // The last touch of this object: shutdown() may destroy it as soon as the lock is free.
  --threads_;
  ended_.notify_all();
}

}  // namespace vexilo
