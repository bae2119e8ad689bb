/*
 * While an object lives, the capture code's log lines go into one process-wide list, which tests
 * read through static methods under a shared mutex.
 */
#pragma once
// Collects the capture code's log lines for one test.
#include <mutex>
#include <string>
#include <vector>

#include "host/cast/capture/frame_source.h"

class CaptureLines {
 public:
  CaptureLines() {
    // The list is static and outlives each object, so it is emptied before the sink is attached.
    Clear();
    host::SetCaptureLogSink(&CaptureLines::Add);
  }
  ~CaptureLines() { host::SetCaptureLogSink(nullptr); }
  static std::vector<std::string> All() {
    std::lock_guard lock(Mu());
    return Lines();
  }
  static bool Has(const std::string& part) {
    // All() returns a copy, so the lock is not held during the search.
    for (const auto& l : All())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static void Clear() {
    std::lock_guard lock(Mu());
    Lines().clear();
  }

 private:
  static void Add(const std::string& line) {
    std::lock_guard lock(Mu());
    Lines().push_back(line);
  }
  static std::mutex& Mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> l;
    return l;
  }
};
