#pragma once
// Shared pieces of the store tests: an in-memory secret store that can fail or hold
// its answers, an application object, and private folders per test.
#include "app/common/store/secret_storage.h"
#include "app/common/shared_wait.h"

#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace stores_test {

class FakeSecretStorage : public app::SecretStorage {
 public:
  std::map<QString, QByteArray> entries;
  bool failReads = false;
  bool failWrites = false;
  int reads = 0;
  int writes = 0;
  int removes = 0;

  // While held, every operation waits until release().
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    auto gate = std::move(gate_);
    gate_.reset();
    if (gate) gate->finish();
  }

  QCoro::Task<app::SecretRead> read(QString key) override {
    ++reads;
    co_await gate();
    app::SecretRead r;
    if (failReads) {
      r.status = app::SecretRead::Status::failed;
      r.error = QStringLiteral("store offline");
    } else if (auto it = entries.find(key); it != entries.end()) {
      r.status = app::SecretRead::Status::found;
      r.value = it->second;
    } else {
      r.status = app::SecretRead::Status::absent;
    }
    co_return r;
  }

  QCoro::Task<app::SecretWrite> write(QString key, QByteArray value) override {
    ++writes;
    co_await gate();
    if (failWrites) co_return app::SecretWrite{false, QStringLiteral("disk full")};
    entries[key] = value;
    co_return app::SecretWrite{true, {}};
  }

  QCoro::Task<app::SecretWrite> remove(QString key) override {
    ++removes;
    co_await gate();
    if (failWrites) co_return app::SecretWrite{false, QStringLiteral("disk full")};
    entries.erase(key);
    co_return app::SecretWrite{true, {}};
  }

 private:
  QCoro::Task<void> gate() {
    if (!held_) co_return;
    if (!gate_) gate_ = std::make_shared<app::SharedWait>();
    auto gate = gate_;
    co_await *gate;
  }
  bool held_ = false;
  std::shared_ptr<app::SharedWait> gate_;
};

// The shared Qt application, and private folders and environment per test (see
// TempEnv; the file back-end of the secret store is forced there). No session bus is
// reachable, so no test can touch a real keyring.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::qtApp();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  void SetUp() override {
    env_ = std::make_unique<testing_support::TempEnv>();
    root_ = env_->dir().string();
    setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
  }
  void TearDown() override { env_.reset(); }

  std::string root_;
  std::unique_ptr<testing_support::TempEnv> env_;
};

}  // namespace stores_test
