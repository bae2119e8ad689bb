#pragma once
// A private folder for one test, with the stand-in system root and the user's folders in it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// Whether this process is a test's child (a death test, the program run again as a helper): the
// test program that started it named its folder (QEL_TEST_GUARD) and is another process.
bool InTestsChild();
// Where a test's folders go: in a test's child, the folder of the test program that started it,
// which goes with it however the child ends.
std::filesystem::path TempBase();

class TempEnv {
 public:
  // Sets QEL_SYSTEM_ROOT, HOME, XDG_* and LOCALAPPDATA below a fresh folder; restores on exit.
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path systemRoot() const { return dir_ / "system"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  // The variables as NAME=VALUE lines, for child processes.
  std::map<std::string, std::string> vars() const { return vars_; }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const char* name, const char* value) { Set(name, value); }
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // A null value unsets the variable.
  void Set(const char* name, const char* value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string ReadAll(const std::filesystem::path& p);

}  // namespace testing_support
