#include "core/tasks.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace kelmora::tasks {

void run_side_by_side(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::vector<std::exception_ptr> errors(tasks.size());
  const auto guarded = [&](std::size_t i) {
    try {
      tasks[i]();
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(tasks.size() - 1);
  std::vector<std::size_t> in_turn;  // tasks that found no thread, run on this one after the first
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    try {
      helpers.emplace_back(guarded, i);
    } catch (const std::system_error&) {
      in_turn.push_back(i);
    }
  }
  guarded(0);
  for (const std::size_t i : in_turn) guarded(i);
  for (auto& helper : helpers) helper.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

unsigned processors() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

bool worth_splitting(std::size_t count, std::size_t threshold) {
  return count >= threshold && processors() > 1;
}

void name_this_thread(std::string_view name) { platform::name_current_thread(name); }

void start_detached(std::string name, std::function<void()> job) {
  // Shared, so that the job is still at hand here when the thread cannot be started (std::thread may
  // have moved its argument into state it then threw away).
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  const auto run_guarded = [](const std::function<void()>& work) noexcept {
    try {
      work();
    } catch (...) {
      // The job reports through its own channels; nothing may escape a thread's top.
    }
  };
  try {
    std::thread([name = std::move(name), shared, run_guarded]() noexcept {
      name_this_thread(name);
      run_guarded(*shared);
    }).detach();
  } catch (const std::system_error&) {
    run_guarded(*shared);
  }
}

Worker::Worker(std::string name) : name_(std::move(name)) {}

Worker::~Worker() {
  {
    const std::lock_guard lock(mutex_);
    queue_.clear();
    current_.request_stop();
  }
  // std::jthread asks the loop to stop and joins it; the condition variable wakes on the request.
}

bool Worker::start_locked() {
  if (!thread_.joinable() && !start_failed_) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    } catch (const std::system_error&) {
      start_failed_ = true;
    }
  }
  return !start_failed_;
}

bool Worker::try_post(Job job) {
  std::unique_lock lock(mutex_);
  if (!start_locked()) return false;
  queue_.push_back(std::move(job));
  changed_.notify_all();
  return true;
}

void Worker::post(Job job) {
  std::unique_lock lock(mutex_);
  if (!start_locked()) {
    // No thread to be had: run it here, with a stop source of its own that cancel() can reach.
    std::stop_source source;
    current_ = source;
    running_ = true;
    lock.unlock();
    try {
      job(source.get_token());
    } catch (...) {
    }
    lock.lock();
    running_ = false;
    changed_.notify_all();
    return;
  }
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void Worker::cancel() {
  const std::lock_guard lock(mutex_);
  queue_.clear();
  current_.request_stop();
  changed_.notify_all();
}

bool Worker::busy() const {
  const std::lock_guard lock(mutex_);
  return running_ || !queue_.empty();
}

void Worker::wait_until_idle() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !running_ && queue_.empty(); });
}

void Worker::run(std::stop_token stop) {
  name_this_thread(name_);
  std::unique_lock lock(mutex_);
  while (true) {
    if (!changed_.wait(lock, stop, [this] { return !queue_.empty(); })) break;  // asked to stop
    Job job = std::move(queue_.front());
    queue_.pop_front();
    current_ = std::stop_source();
    const std::stop_token token = current_.get_token();
    running_ = true;
    lock.unlock();
    try {
      job(token);
    } catch (...) {
      // A job reports its own failures (to the window, say); one that escapes must not end the thread.
    }
    job = nullptr;  // whatever the job holds goes before the next one starts
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
  running_ = false;
  changed_.notify_all();
}

}  // namespace kelmora::tasks
