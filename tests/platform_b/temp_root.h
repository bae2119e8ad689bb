/*
 * Creates a fresh temporary folder, points QEL_SYSTEM_ROOT at it and undoes both afterwards.
 */
#pragma once
// Each test gets its own stand-in system root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelpb-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the string must be writable.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QEL_SYSTEM_ROOT");
    std::error_code ec;
    // With an error code, a failed removal does not throw.
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};
