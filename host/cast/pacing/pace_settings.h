#pragma once
// The pacing inputs of the screen caster's settings: the caps and tuning the application
// layer and the override file set, and the device's playback feedback. Every field is one
// atomic; the channel handler writes them on the platform thread, the cast loop reads them.
#include <atomic>
#include <cstdint>

namespace host {

struct PaceSettings {
  std::atomic<int32_t> cap{0};   // frames per second, 0 = no cap
  std::atomic<int32_t> idle{33};  // acquire time-out while idle, ms
  std::atomic<int32_t> fresh{1};
  std::atomic<int32_t> lock{1};
  std::atomic<int32_t> target{4000};
  std::atomic<int32_t> gain{50};
  std::atomic<int32_t> kick{1};
  std::atomic<int32_t> kickpct{75};
  std::atomic<int32_t> kickms{3000};
  std::atomic<int32_t> kickrest{10000};

  std::atomic<int32_t> age{-1};
  std::atomic<int32_t> ageP95{-1};
  std::atomic<int32_t> dup{0};
  std::atomic<int32_t> skip{0};
  std::atomic<int32_t> vs{0};
  std::atomic<int32_t> dec{-1};
  std::atomic<uint32_t> feedbackSeq{0};

  // One feedback report: the six fields, then the sequence.
  void SetPaceFeedback(int32_t ageUs, int32_t ageP95Us, int32_t dupFrames, int32_t skipFrames, int32_t vsyncs,
                       int32_t decUs) {
    age = ageUs;
    ageP95 = ageP95Us;
    dup = dupFrames;
    skip = skipFrames;
    vs = vsyncs;
    dec = decUs;
    feedbackSeq.fetch_add(1);
  }
};

}  // namespace host
