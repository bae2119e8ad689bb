#pragma once
// A private PulseAudio server for one test: its own folder, runtime and home, its own socket,
// never the user's server. The server starts from a script with a few null sinks and a sine
// source (no hardware detection); while the fixture is up, this process's audio calls use it
// (QEL_AUDIO_BACKEND=pulse, PULSE_SERVER on the private socket).
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class PrivatePulse {
 public:
  // What the server starts with.
  struct Sink {
    std::string name;
    std::string description;
    int rate = 48000;
  };
  struct Options {
    std::vector<Sink> sinks = {{"test_out", "Test Output", 48000}, {"test_out2", "Second Output", 48000}};
    std::string defaultSink = "test_out";
    bool sineSource = true;  // "test_in" ("Test Microphone"), a 440 Hz sine at 48 kHz
  };

  PrivatePulse() = default;
  ~PrivatePulse() { Stop(); }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // False with the reason when pulseaudio is missing or the server does not answer.
  bool Start(std::string* why);
  bool Start(const Options& options, std::string* why);
  // Ends the server and puts this process's audio back on the stand-in.
  void Stop();
  // The server address for PULSE_SERVER ("unix:<socket>"), and its environment for children.
  std::string server() const { return server_; }
  std::vector<std::string> env() const;
  // What the server logged.
  std::string Log() const;
  pid_t pid() const { return pid_; }
  // The last Start failed because pulseaudio is not installed.
  bool missing() const { return missing_; }

 private:
  std::filesystem::path dir_;
  std::string server_;
  pid_t pid_ = -1;
  std::optional<std::string> savedServer_;
  std::optional<std::string> savedBackend_;
  bool active_ = false;
  bool missing_ = false;
};

// A test fixture that runs a private server for each test and skips (with the reason) where
// pulseaudio is missing.
class PrivatePulseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual PrivatePulse::Options ServerOptions() const { return {}; }
  PrivatePulse pulse_;
  std::filesystem::path root_;  // a private system root too

 private:
  std::filesystem::path dir_;
  std::optional<std::string> savedRoot_;
};

}  // namespace testing_support
