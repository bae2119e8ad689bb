#pragma once
// Shared pieces of the store tests: an in-memory secret store that can fail or hold
// its answers, an application object, and private folders per test.
#include "app/core/data/secret_storage.h"
#include "app/core/data/shared_wait.h"

#include <QCoreApplication>
#include <QTemporaryDir>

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

// One application object for the whole test program; every test gets its own folders
// and environment (the tests of a program run in separate processes under ctest).
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "test_stores";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path().toStdString();
    setenv("QEL_SYSTEM_ROOT", (root_ + "/system").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
    setenv("QEL_SECRET_BACKEND", "file", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  std::string root_;

 private:
  QTemporaryDir dir_;
};

}  // namespace stores_test
