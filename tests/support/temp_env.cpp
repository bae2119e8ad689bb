/*
 * Keeps a test away from the user's real folders by pointing environment variables into a
 * temporary directory and putting them back at the end. The environment belongs to the whole
 * process, so objects that change the same variable must end in the reverse order of their making.
 */
#include "tests/support/temp_env.h"

#include "app/common/async.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testing_support {

bool InTestsChild() {
  const char* guard = std::getenv("QEL_TEST_GUARD");
  const char* owner = std::getenv("QEL_TEST_GUARD_PID");
  // The test program itself has the owner's process id and gets false. A guard folder that no
  // longer exists also gives false, so TempBase falls back to the system's temporary folder.
  return guard && *guard && owner && std::to_string(::getpid()) != owner && std::filesystem::is_directory(guard);
}

std::filesystem::path TempBase() {
  return InTestsChild() ? std::filesystem::path(std::getenv("QEL_TEST_GUARD")) : std::filesystem::temp_directory_path();
}

TempEnv::TempEnv() {
  std::string tmpl = (TempBase() / "qel-test-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so the template must be a writable
  // string.
  char* d = mkdtemp(tmpl.data());
  dir_ = d ? std::filesystem::path(d) : std::filesystem::temp_directory_path() / "qel-test-fallback";
  std::filesystem::create_directories(dir_ / "system");
  std::filesystem::create_directories(dir_ / "home");
  vars_ = {
      {"QEL_SYSTEM_ROOT", (dir_ / "system").string()},
      {"HOME", (dir_ / "home").string()},
      {"XDG_DATA_HOME", (dir_ / "home/.local/share").string()},
      {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
      {"XDG_STATE_HOME", (dir_ / "home/.local/state").string()},
      {"XDG_CACHE_HOME", (dir_ / "home/.cache").string()},
      {"LOCALAPPDATA", (dir_ / "home/localappdata").string()},
      {"QEL_SECRET_BACKEND", "file"},
  };
  for (const auto& [k, v] : vars_) {
    const char* old = std::getenv(k.c_str());
    // nullopt means the variable was not set, which differs from set but empty. The destructor
    // unsets the first and restores the second.
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(k.c_str(), v.c_str(), 1);
  }
}

// The wait ends after about ten seconds, 1000 turns of 10 ms, even if a worker still runs. It
// comes before the variables are restored and the folder is removed, because workers may use both.
TempEnv::~TempEnv() {
  // A request still on a worker of the test's controller reaches the test's own folders.
  for (int i = 0; i < 1000 && app::runningWorkers().load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto& [k, v] : saved_) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which matters in a destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string ReadAll(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void EnvGuard::Set(const char* name, const char* value) {
  // Only the first Set of a name saves its value: after A is set to B and then C, the destructor
  // restores A.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace testing_support
