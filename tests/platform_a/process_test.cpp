/*
 * Checks that a started program gets its arguments and working folder but none of the parent's
 * other descriptors, and that failures come back as Win32 codes. The child is a shell script that
 * writes what it saw to a file, which the test polls for.
 */
#include "platform/process/process.h"

#include "platform/base/atomic_file.h"
#include "tests/support/temp_root.h"

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace platform;

using ProcessTest = TempRootTest;

TEST_F(ProcessTest, StartedProcessGetsArgumentsButNoExtraDescriptors) {
  // A descriptor this process would leak if descriptors were inherited.
  int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off for the copy, so only the start routine can keep 57 from the
  // child.
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);

  const auto out = dir_ / "out";
  // Writing to a .tmp name and moving it means the poll finds either no file or the whole answer.
  // The argument "sh" becomes $0, so "two words" is $1 and the output path is $2.
  const std::string script =
      "if [ -e /proc/self/fd/57 ]; then r=leaked; else r=closed; fi; "
      "printf '%s|%s|%s' \"$r\" \"$1\" \"$(pwd)\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"";
  int error = -1;
  ASSERT_TRUE(StartProcess("/bin/sh", {"-c", script, "sh", "two words", out.string()}, &error));
  EXPECT_EQ(error, 0);
  ::close(57);

  // Wait for the child's answer (it needs milliseconds; the bound only stops a broken run).
  std::optional<std::string> text;
  for (int i = 0; i < 1000 && !(text = ReadFile(out)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "closed|two words|" + std::filesystem::current_path().string());
}

TEST_F(ProcessTest, FailuresCarryWin32Errors) {
  int error = 0;
  EXPECT_FALSE(StartProcess(dir_ / "missing", {}, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  const auto notExe = dir_ / "data.txt";
  // The file exists but may not be executed, which separates this error from the missing file
  // above.
  ASSERT_TRUE(WriteFileAtomic(notExe, "x"));
  EXPECT_FALSE(StartProcess(notExe, {}, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);

  EXPECT_FALSE(SetWorkingFolder(dir_ / "missing", &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}
