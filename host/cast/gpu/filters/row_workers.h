#pragma once
// Splits the rows of a pass over a few worker threads. The owner's thread
// takes part in every run, and bands are handed out one at a time, so a run
// finishes even while the workers are descheduled.
//
// Lifetimes: the workers are started on the first run with more than one band
// and stopped and joined by the destructor; one run at a time, from the
// owner's thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class RowWorkers {
 public:
  // threads 0: one per CPU, at most 8 (the caller's thread counts as one).
  explicit RowWorkers(unsigned threads = 0);
  ~RowWorkers();
  RowWorkers(const RowWorkers&) = delete;
  RowWorkers& operator=(const RowWorkers&) = delete;

  // Calls band(begin, end) for consecutive ranges that cover [0, rows) once,
  // each at most grain rows long; returns when every call has returned.
  void Run(uint32_t rows, uint32_t grain, const std::function<void(uint32_t, uint32_t)>& band);

  unsigned Threads() const { return threads_; }

 private:
  void Work();
  // Takes and runs bands of the current job until none is left.
  void Drain();

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  bool stop_ = false;
  uint64_t generation_ = 0;
  // The current job, set under mu_ before a generation starts.
  const std::function<void(uint32_t, uint32_t)>* band_ = nullptr;
  uint32_t rows_ = 0, grain_ = 1, next_ = 0, finished_ = 0;
};

}  // namespace host
