/*
 * Runs a job over a range of rows on several threads, which take bands from a shared counter under
 * one mutex. Run publishes the job, wakes the workers, drains bands itself and waits until the
 * finished rows add up to the total.
 */
#include "host/cast/gpu/filters/row_workers.h"

#include <algorithm>

namespace host {

RowWorkers::RowWorkers(unsigned threads) {
  if (threads == 0) threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  threads_ = threads;
}

RowWorkers::~RowWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void RowWorkers::Run(uint32_t rows, uint32_t grain, const std::function<void(uint32_t, uint32_t)>& band) {
  grain = std::max(grain, 1u);
  if (threads_ <= 1 || rows <= grain) {
    if (rows > 0) band(0, rows);
    return;
  }
  if (workers_.empty())
    for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
  {
    std::lock_guard lock(mu_);
    band_ = &band;
    rows_ = rows;
    grain_ = grain;
    next_ = 0;
    finished_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  Drain();
  std::unique_lock lock(mu_);
  // Waiting for finished rows, not handed-out ones, keeps band alive until its last call returns,
  // since workers hold only a pointer to it.
  done_.wait(lock, [this] { return finished_ == rows_; });
  // A worker that wakes late finds no job and goes back to waiting.
  band_ = nullptr;
}

void RowWorkers::Drain() {
  std::unique_lock lock(mu_);
  while (band_ && next_ < rows_) {
    const uint32_t begin = next_;
    const uint32_t end = std::min(rows_, begin + grain_);
    next_ = end;
    const auto* band = band_;
    lock.unlock();
    (*band)(begin, end);
    lock.lock();
    finished_ += end - begin;
    if (finished_ == rows_) done_.notify_all();
  }
}

void RowWorkers::Work() {
  // The first job is generation 1, so a thread that starts after it was posted still sees it as
  // new.
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    lock.unlock();
    Drain();
    lock.lock();
  }
}

}  // namespace host
