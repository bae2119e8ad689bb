/*
 * Test fixture that makes a fresh folder in SetUp, points QEL_SYSTEM_ROOT at a path below it and
 * undoes both in TearDown. A derived fixture that overrides either method must call this one.
 */
#pragma once
// A private QEL_SYSTEM_ROOT (and scratch folder) for one test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_env.h"

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (testing_support::TempBase() / "qel-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only the path is set here. The folder itself is not created.
    root_ = dir_ / "root";
    // Stays empty when the variable was unset, which tells TearDown to unset it again.
    if (const char* old = std::getenv("QEL_SYSTEM_ROOT")) saved_ = old;
    ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("QEL_SYSTEM_ROOT", saved_->c_str(), 1);
    } else {
      ::unsetenv("QEL_SYSTEM_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;   // scratch space
  std::filesystem::path root_;  // the system root
  std::optional<std::string> saved_;
};
