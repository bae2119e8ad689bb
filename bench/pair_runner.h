#pragma once
// Runs a project path and its bare baseline in turn, round after round, and prints
// the median time of each and their ratio (baseline time / project time: 1.0 means
// as fast as the baseline, 0.5 half as fast).
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Pair {
  std::string name;
  double bytesPerRound = 0;  // for a throughput figure; 0 prints none
  std::function<void()> project;
  std::function<void()> baseline;
  std::function<void()> setUp;  // run once before the rounds, untimed
  double linesPerRound = 0;      // for a rate in lines per second instead
  // Run after the rounds, untimed: true when both sides' last results are right
  // (and agree where they compute the same thing). Every pair has one.
  std::function<bool()> check = nullptr;
};

// Registered pairs, in order.
std::vector<Pair>& pairs();
struct Register {
  explicit Register(std::function<void()> add) { add(); }
};

// Keeps a value from being optimised away.
inline void keep(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

}  // namespace bench
