#include "host/display/display_work.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace host {

using Clock = std::chrono::steady_clock;

struct DisplayWork::State {
  struct Job {
    Work work;
    engine::EncodableValue late;
    std::unique_ptr<engine::MethodResult> result;  // null once answered
    Clock::time_point deadline;
  };

  std::chrono::milliseconds bound{0};
  std::mutex mu;
  std::condition_variable workCv;   // work queued, or the owner gone
  std::condition_variable watchCv;  // a new deadline, or the owner gone
  std::deque<std::shared_ptr<Job>> waiting;
  std::shared_ptr<Job> running;
  bool started = false;
  bool ownerGone = false;

  // Takes the call's result to answer it; null when it was answered already. Under mu.
  static std::unique_ptr<engine::MethodResult> Claim(Job& job) { return std::move(job.result); }

  static void Answer(std::unique_ptr<engine::MethodResult> result, engine::EncodableValue value) {
    if (!result) return;
    std::shared_ptr<engine::MethodResult> shared(std::move(result));
    engine::PostToPlatformThread([shared, value = std::move(value)]() mutable { shared->Success(std::move(value)); });
  }

  static void RunWorker(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->workCv.wait(lock, [&] { return s->ownerGone || !s->waiting.empty(); });
      if (s->ownerGone) return;
      std::shared_ptr<Job> job = std::move(s->waiting.front());
      s->waiting.pop_front();
      if (!job->result) continue;  // answered late already: never started
      // Its bound counts from its start: calls queued behind answered ones are no failure.
      job->deadline = std::max(job->deadline, Clock::now() + s->bound);
      s->running = job;
      s->watchCv.notify_all();
      lock.unlock();
      std::optional<engine::EncodableValue> value;
      try {
        value = job->work();
      } catch (...) {
      }
      lock.lock();
      s->running.reset();
      // Past its bound the call has its answer, or has it now: the late one.
      const bool inTime = value && Clock::now() < job->deadline;
      auto result = Claim(*job);
      Answer(std::move(result), inTime ? std::move(*value) : std::move(job->late));
    }
  }

  static void RunWatch(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    while (!s->ownerGone) {
      // Waiting calls are answered late only while the running one is past its bound (the
      // desktop does not answer), or when nothing runs.
      const bool stuck = !s->running || Clock::now() >= s->running->deadline;
      std::optional<Clock::time_point> next;
      auto consider = [&](const std::shared_ptr<Job>& job) {
        if (job && job->result && (!next || job->deadline < *next)) next = job->deadline;
      };
      consider(s->running);
      if (stuck)
        for (const auto& job : s->waiting) consider(job);
      else if (s->running && (!next || s->running->deadline < *next))
        next = s->running->deadline;  // it may come to be stuck
      if (!next) {
        s->watchCv.wait(lock);
        continue;
      }
      if (Clock::now() < *next) {
        s->watchCv.wait_until(lock, *next);
        continue;
      }
      const auto now = Clock::now();
      auto lateOne = [&](const std::shared_ptr<Job>& job) {
        if (!job || !job->result || now < job->deadline) return false;
        Answer(Claim(*job), job->late);
        return true;
      };
      lateOne(s->running);
      if (stuck) s->waiting.erase(std::remove_if(s->waiting.begin(), s->waiting.end(), lateOne), s->waiting.end());
    }
  }
};

DisplayWork::DisplayWork(std::chrono::milliseconds bound) : state_(std::make_shared<State>()) {
  state_->bound = bound;
}

DisplayWork::~DisplayWork() {
  std::deque<std::shared_ptr<State::Job>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->ownerGone = true;
    dropped.swap(state_->waiting);
  }
  state_->workCv.notify_all();
  state_->watchCv.notify_all();
  // The dropped calls' results go here, on the owner's thread.
}

void DisplayWork::Run(Work work, engine::EncodableValue late, std::unique_ptr<engine::MethodResult> result) {
  auto job = std::make_shared<State::Job>();
  job->work = std::move(work);
  job->late = std::move(late);
  job->deadline = Clock::now() + state_->bound;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiting.size() >= kMaxWaiting) {
      State::Answer(std::move(result), std::move(job->late));
      return;
    }
    job->result = std::move(result);
    state_->waiting.push_back(std::move(job));
    if (!state_->started) {
      state_->started = true;
      std::thread(&State::RunWorker, state_).detach();
      std::thread(&State::RunWatch, state_).detach();
    }
  }
  state_->workCv.notify_one();
  state_->watchCv.notify_one();
}

}  // namespace host
