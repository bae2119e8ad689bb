// QELVCamRegistrar run as a program against a private system root, as an administrator or a user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/known_folders.h"
#include "platform/mf/system/virtual_camera.h"
#include "platform/stores/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::ToolRun;

namespace {

const std::string kClassKey = "SOFTWARE\\Classes\\CLSID\\{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}";
const std::string kServerKey = kClassKey + "\\InprocServer32";
const std::string kUsage = "Dung: QELVCamRegistrar.exe register [duong_dan_DLL] | unregister\n";
const std::string kRegistered = "DANG KY OK: \"QEL Camera\" da xuat hien thuong truc (System lifetime).\n";
const std::string kRefused = "TU CHOI: DLL phai nam trong Program Files (thu muc chi admin ghi duoc): ";

fs::path ToolExe() {
  // Built beside the test programs.
  const char* bin = std::getenv("QEL_BIN_DIR");
  // An empty QEL_BIN_DIR counts as unset. Without the *bin test the result would be the bare
  // relative name, which would depend on the working folder that Run changes.
  return (bin && *bin ? fs::path(bin) : *platform::ProgramFolder()) / "QELVCamRegistrar";
}

class RegistrarTest : public ::testing::Test {
 protected:
  // The library is a text file holding one word, and registering it still succeeds, so these tests
  // depend on where the file is and not on its being loadable.
  void SetUp() override {
    pf_ = *platform::ProgramFilesFolder();
    lib_ = pf_ / "QEL" / "libQELVirtualCamera.so";
    fs::create_directories(lib_.parent_path());
    std::ofstream(lib_) << "library";
    runs_ = env_.dir() / "runs";
    fs::create_directories(runs_);
  }

  // Runs the tool as who (QEL_IDENTITY) in the working folder cwd.
  ToolRun Run(const std::vector<std::string>& args, const char* who = "admin", const fs::path& cwd = {},
              const fs::path& exe = ToolExe()) {
    // The guard lasts until Run returns, so the identity covers this one launch and not the checks
    // that follow.
    EnvGuard id("QEL_IDENTITY", who);
    // The working folder belongs to the whole process, so it is put back before returning;
    // otherwise later relative paths would resolve elsewhere.
    const fs::path back = fs::current_path();
    if (!cwd.empty()) fs::current_path(cwd);
    ToolRun run = testing_support::RunCaptured(exe, args, runs_);
    fs::current_path(back);
    return run;
  }

  // Gives nullopt when no server path is stored, which lets a test tell an unregistered class from
  // a wrong path.
  static std::optional<std::string> Server() {
    return platform::ReadString(platform::Hive::LocalMachine, kServerKey, "");
  }
  // Probes by deleting: "not found" means the key was absent. If the key is there, the call
  // removes it and returns false, so use it after any check that still needs the registration. It
  // takes the administrator identity itself, because a refused deletion would also read as false.
  static bool ClassKeyGone() {
    // Deleting what is absent says so without changing anything.
    EnvGuard id("QEL_IDENTITY", "admin");
    platform::RegStatus st;
    platform::DeleteTree(platform::Hive::LocalMachine, kClassKey, &st);
    return st.code == platform::ERROR_FILE_NOT_FOUND;
  }
  // Counts by friendly name and checks the other properties of each match on the way, so a count
  // of 1 also vouches for its source, lifetime and access.
  static int QelCameras() {
    int n = 0;
    for (const auto& c : platform::mf::ListVirtualCameras())
      if (c.friendlyName == "QEL Camera") {
        // The same identifier as in kClassKey; the two literals have to change together.
        EXPECT_EQ(c.sourceId, "{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}");
        EXPECT_EQ(c.lifetime, platform::mf::MFVirtualCameraLifetime_System);
        EXPECT_EQ(c.access, platform::mf::MFVirtualCameraAccess_AllUsers);
        ++n;
      }
    return n;
  }

  // A member, so it is constructed before SetUp asks for the Program Files folder.
  testing_support::TempEnv env_;
  fs::path pf_, lib_, runs_;
};

}  // namespace

TEST_F(RegistrarTest, RegistersARelativePathInsideProgramFilesAsItsFullPath) {
  // Run from pf_, the relative argument becomes the full path of lib_, and that full path is what
  // gets printed and stored.
  ToolRun r = Run({"register", "QEL/libQELVirtualCamera.so"}, "admin", pf_);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "COM InprocServer32 -> " + lib_.string() + " : OK\n" + kRegistered);
  EXPECT_EQ(platform::ReadString(platform::Hive::LocalMachine, kClassKey, ""), "QEL Camera");
  EXPECT_EQ(Server(), lib_.string());
  EXPECT_EQ(platform::ReadString(platform::Hive::LocalMachine, kServerKey, "ThreadingModel"), "Both");
  EXPECT_EQ(QelCameras(), 1);

  // Again: the same values, still one camera.
  r = Run({"REGISTER", lib_.string()});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Server(), lib_.string());
  EXPECT_EQ(QelCameras(), 1);

  // Together with "REGISTER" above, this shows that the command word is matched without regard to
  // letter case.
  r = Run({"Unregister"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "IMFVirtualCamera::Remove hr=0x00000000\nXoa COM reg: OK (r=0)\n");
  EXPECT_EQ(QelCameras(), 0);
  EXPECT_TRUE(ClassKeyGone());

  // Nothing left to remove is no failure.
  r = Run({"unregister"});
  EXPECT_EQ(r.code, 0) << r.out;
  // 0x80070490 is "element not found" and r=2 is "file not found"; both are printed, yet the exit
  // code stays 0.
  EXPECT_EQ(r.out, "IMFVirtualCamera::Remove hr=0x80070490\nXoa COM reg: khong co/loi (r=2)\n");
}

TEST_F(RegistrarTest, RefusedLibrariesWriteNothing) {
  const fs::path home = env_.home() / "lib";
  fs::create_directories(home);
  std::ofstream(home / "libQELVirtualCamera.so") << "library";
  // A folder that only looks like Program Files on a file system that tells case apart.
  const fs::path lookalike = pf_.parent_path() / "PROGRAM FILES";
  // It holds a real file, so a check that merely compared names without regard to case would let
  // this separate folder through.
  fs::create_directories(lookalike);
  std::ofstream(lookalike / "x.so") << "library";
  // 260 characters in all, one more than fits in MAX_PATH with its terminator. It is reported as
  // invalid, not as outside Program Files.
  const std::string tooLong = "/" + std::string(259, 'a');
  struct Case {
    std::string path;
    std::string out;
  };
  // The ".." case begins with the Program Files path but resolves to its parent, so the folder
  // test has to work on the resolved path. A folder given as the library counts as missing.
  const Case cases[] = {
      {(home / "libQELVirtualCamera.so").string(), kRefused + (home / "libQELVirtualCamera.so").string() + "\n"},
      {(pf_ / "QEL/../../outside.so").string(), kRefused + (pf_.parent_path() / "outside.so").string() + "\n"},
      {(pf_ / "QEL").string(), "Khong thay DLL: " + (pf_ / "QEL").string() + "\n"},
      {(pf_ / "QEL/missing.so").string(), "Khong thay DLL: " + (pf_ / "QEL/missing.so").string() + "\n"},
      {pf_.string() + "/", "Khong thay DLL: " + pf_.string() + "/\n"},
      {(lookalike / "x.so").string(), kRefused + (lookalike / "x.so").string() + "\n"},
      {tooLong, "Duong dan DLL khong hop le: " + tooLong + "\n"},
      {"", "Duong dan DLL khong hop le: \n"},
  };
  // The file exists, so its refusal comes from where it is and not from its absence.
  std::ofstream(pf_.parent_path() / "outside.so") << "library";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ToolRun r = Run({"register", c.path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(ClassKeyGone());
    EXPECT_EQ(QelCameras(), 0);
  }
  // A relative path is refused under its full name.
  ToolRun r = Run({"register", "../outside.so"}, "admin", pf_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kRefused + (pf_.parent_path() / "outside.so").string() + "\n");
}

TEST_F(RegistrarTest, ALetterCaseVariantOfProgramFilesIsAccepted) {
  // The same folder reached under another spelling.
  const fs::path variant = pf_.parent_path() / "program FILES";
  // Unlike the lookalike folder, this link leads to the real one. The path is stored as it was
  // spelled, not as the link resolves.
  fs::create_directory_symlink(pf_, variant);
  const std::string path = (variant / "QEL" / "libQELVirtualCamera.so").string();
  ToolRun r = Run({"register", path});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Server(), path);
  EXPECT_EQ(QelCameras(), 1);
}

TEST_F(RegistrarTest, DefaultLibraryIsBesideTheProgram) {
  // Outside Program Files (the build folder) it is refused, or missing.
  ToolRun r = Run({"register"});
  EXPECT_EQ(r.code, 1);
  const std::string beside = (ToolExe().parent_path() / "libQELVirtualCamera.so").string();
  EXPECT_TRUE(r.out == kRefused + beside + "\n" || r.out == "Khong thay DLL: " + beside + "\n") << r.out;

  // Installed in Program Files with the library, it takes its neighbour.
  const fs::path installed = lib_.parent_path() / "QELVCamRegistrar";
  fs::copy_file(ToolExe(), installed);
  fs::create_symlink(ToolExe().parent_path() / "libqel_platform.so", installed.parent_path() / "libqel_platform.so");
  // The working folder is not the install folder, so the default can only have come from the
  // program's own location.
  r = Run({"register"}, "admin", env_.dir(), installed);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Server(), lib_.string());
}

TEST_F(RegistrarTest, UsageForAnythingElse) {
  // No command, an unknown one, an empty one and surplus arguments all end in the usage text.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"install"}, {""}, {"unregister", "x"}, {"register", lib_.string(), "extra"}}) {
    ToolRun r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kUsage);
  }
  EXPECT_TRUE(ClassKeyGone());
}

TEST_F(RegistrarTest, WithoutAdministratorRightsNothingChanges) {
  ToolRun r = Run({"register", lib_.string()}, "user");
  EXPECT_EQ(r.code, 1);
  // The one line, before the media platform is started.
  EXPECT_EQ(r.out, "RegCreateKey CLSID loi=5 (can admin?)\n");
  EXPECT_TRUE(ClassKeyGone());
  EXPECT_EQ(QelCameras(), 0);

  // Registered as administrator first, so that the user's attempt has something to fail on.
  ASSERT_EQ(Run({"register", lib_.string()}).code, 0);
  r = Run({"unregister"}, "user:bob");
  EXPECT_EQ(r.code, 1);
  // Both steps are tried even though the first fails; 0x80070005 and r=5 both mean access denied.
  EXPECT_EQ(r.out, "Khong mo duoc vcam de Remove (hr=0x80070005)\nXoa COM reg: khong co/loi (r=5)\n");
  EXPECT_EQ(Server(), lib_.string());
  EXPECT_EQ(QelCameras(), 1);
}

TEST_F(RegistrarTest, ACameraThatCannotBeMadeTakesItsRegistrationBack) {
  // The camera store cannot be written.
  const fs::path store = env_.systemRoot() / "media" / "virtual_cameras.json";
  // A folder standing where the store file belongs makes writing that file fail.
  fs::create_directories(store);
  ToolRun r = Run({"register", lib_.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "COM InprocServer32 -> " + lib_.string() +
                       " : OK\nIMFVirtualCamera::Start loi=0x80070780 (xem Troubleshooting Access Denied)\n");
  // The class key was written before Start failed, as the first printed line shows, so its absence
  // means the tool removed it again.
  EXPECT_TRUE(ClassKeyGone());
  EXPECT_FALSE(Server().has_value());
}
