#include "app/main/background_work.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>

#include "app/main/guard.hpp"

namespace kelmora::app {

int Progress::permille() const {
  const std::uint64_t total = total_.load(std::memory_order_relaxed);
  if (total == 0) return -1;
  const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total);
  return static_cast<int>(done * 1000 / total);
}

std::string failure_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unbekannter Fehler";
}

BackgroundWork::BackgroundWork(std::string thread_name, QObject* parent)
    : QObject(parent), worker_(std::move(thread_name)) {}

BackgroundWork::~BackgroundWork() {
  cancel();
  // ~Worker then waits for the running job; a delivery it posts meanwhile is dropped with this object.
}

void BackgroundWork::post(std::function<Outcome(std::stop_token, Progress&)> job) {
  auto stop = std::make_shared<std::stop_source>();
  stops_.push_back(stop);
  ++pending_;
  worker_.post([this, stop, progress = progress_, job = std::move(job)](std::stop_token worker_stop) {
    // The worker's own stop (this object ends) reaches the job through the job's token.
    const std::stop_callback forward(worker_stop, [stop] { stop->request_stop(); });
    progress->set(0, 0);
    Outcome outcome = job(stop->get_token(), *progress);
    deliver(stop, std::move(outcome));
  });
}

void BackgroundWork::deliver(const std::shared_ptr<std::stop_source>& stop, Outcome outcome) {
  // Runs on the worker's thread; `this` is alive (its destructor waits for the job), but the call is
  // made on the owner's thread, where this object may be gone by the time it comes.
  const QPointer<BackgroundWork> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, stop, outcome = std::move(outcome)] {
        if (!self) return;
        --self->pending_;
        std::erase(self->stops_, stop);
        // An outcome that throws must not cross the event loop, nor leave the commands waiting for good.
        if (outcome && !stop->stop_requested()) run_guarded("Hintergrundarbeit", outcome);
        // The outcome may have opened a box with an event loop of its own, and this object may be gone.
        if (self && self->settled_) self->settled_();
      },
      Qt::QueuedConnection);
}

void BackgroundWork::chore(std::function<void()> chore) {
  worker_.post([chore = std::move(chore)](std::stop_token) mutable {
    chore();
    chore = nullptr;  // what it holds goes here, on this thread
  });
}

void BackgroundWork::cancel() {
  for (const auto& stop : stops_) stop->request_stop();
}

void BackgroundWork::wait() {
  while (pending_ > 0) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace kelmora::app
