// Loading the AMF runtime: only from the system's library folder or a full path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "host/cast/encode/amf/amf_runtime.h"
#include "tests/cast_amf/amf_fixture.h"

namespace amf_test {
namespace {

using host::OpenAmfRuntime;

class AmfRuntimeTest : public AmfFixture {
 protected:
  void SetUp() override {
    AmfFixture::SetUp();
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
  }
  void TearDown() override {
    // Goes back before the base class cleans up, so later tests in this process don't start in
    // this test's folder.
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    AmfFixture::TearDown();
  }
  std::filesystem::path Installed() const { return platform::SystemLibraryFolder() / "amfrt64.dll"; }
  std::string oldCwd_;
};

TEST_F(AmfRuntimeTest, VersionAndResultTexts) {
  EXPECT_EQ(host::FormatAmfVersion(amf::AmfMakeVersion(1, 4, 36, 2)), "1.4.36.2");
  EXPECT_EQ(host::FormatAmfVersion(amf::AMF_FULL_VERSION), "1.5.3.0");
  // A version packs four 16-bit fields, the major one highest: FFFF, 0001, 0002 and 0003 read as
  // 65535.1.2.3.
  EXPECT_EQ(host::FormatAmfVersion(0xFFFF000100020003ull), "65535.1.2.3");
  EXPECT_EQ(host::FormatAmfVersion(0), "0.0.0.0");

  const host::AmfRuntime rt = OpenAmfRuntime(Installed().string());
  ASSERT_NE(rt.trace, nullptr);
  // Without a trace object only the number can be given; with one, the runtime's own text follows
  // in brackets.
  EXPECT_EQ(host::AmfResultText(nullptr, 25), "AMF_RESULT=25");
  EXPECT_EQ(host::AmfResultText(rt.trace, amf::AMF_INPUT_FULL), "AMF_RESULT=25 (AMF_INPUT_FULL)");
  EXPECT_EQ(host::AmfResultText(rt.trace, fake_amf::kNotSupported), "AMF_RESULT=7 (kh?ng h? tr?)");
  EXPECT_EQ(host::AmfResultText(rt.trace, 1234), "AMF_RESULT=1234");  // no text from the runtime
}

// The runtime is asked for 1.5.3.0 and its trace writers are switched off.
TEST_F(AmfRuntimeTest, LoadsFromTheSystemFolder) {
  const host::AmfRuntime rt = OpenAmfRuntime();
  ASSERT_NE(rt.factory, nullptr) << rt.error;
  EXPECT_TRUE(rt.error.empty());
  EXPECT_EQ(rt.version, amf::AmfMakeVersion(1, 4, 36, 2));
  const fake_amf::Record r = Record();
  EXPECT_EQ(r.initCalls, 1);
  EXPECT_EQ(r.requestedVersion, 0x0001000500030000ull);
  EXPECT_EQ(r.writers, (std::vector<std::string>{"Console=0", "DebugOutput=0"}));
}

// Never from the working folder, a relative path or the loader's search path.
TEST_F(AmfRuntimeTest, RefusesLibrariesOutsideTheSystemFolder) {
  std::filesystem::remove(Installed());
  const auto work = dir_ / "work";
  std::filesystem::create_directories(work / "sub");
  // Loadable copies lie exactly where a careless search would look, so an error below means the
  // path was refused, not that nothing was there.
  std::filesystem::create_symlink(QEL_FAKE_AMF_PATH, work / "amfrt64.dll");
  std::filesystem::create_symlink(QEL_FAKE_AMF_PATH, work / "sub" / "amfrt64.dll");
  ASSERT_EQ(::chdir(work.c_str()), 0);
  // Error 126 is a module that was not found, 123 an invalid name: the default call looks and
  // finds nothing, while relative and empty paths are rejected as names.
  const std::string missing = "khong tai duoc amfrt64.dll (may khong co driver AMD?) err=126";
  const std::string badName = "khong tai duoc amfrt64.dll (may khong co driver AMD?) err=123";
  EXPECT_EQ(OpenAmfRuntime().error, missing);
  EXPECT_EQ(OpenAmfRuntime("./amfrt64.dll").error, badName);
  EXPECT_EQ(OpenAmfRuntime("sub/amfrt64.dll").error, badName);
  EXPECT_EQ(OpenAmfRuntime("").error, badName);
  EXPECT_EQ(Record().initCalls, 0);
  // A full path is taken as given.
  EXPECT_NE(OpenAmfRuntime((work / "amfrt64.dll").string()).factory, nullptr);
}

struct LoadCase {
  const char* what;
  std::function<void(const std::filesystem::path& installed)> prepare;
  std::function<void(fake_amf::Script&)> script;
  std::string error;
  uint64_t version;
};

TEST_F(AmfRuntimeTest, LoadFailures) {
  // Yields the file of a real library that lacks the AMF entry points, for the "no entries" case.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&platform::SystemLibraryFolder), &info), 0);
  const std::string platformLib = info.dli_fname;
  // The version is queried before init, so a refused init still reports 1.4.36.2. A failed version
  // query is no error: the factory is there and the version stays 0.
  const LoadCase cases[] = {
      {"not a library",
       [](const auto& p) {
         std::filesystem::remove(p);
         std::ofstream(p) << "MZ";
       },
       [](auto&) {}, "khong tai duoc amfrt64.dll (may khong co driver AMD?) err=193", 0},
      {"no entries",
       [&](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(platformLib, p);
       },
       [](auto&) {}, "amfrt64.dll thieu AMFInit/AMFQueryVersion", 0},
      {"init refused", [](const auto&) {}, [](auto& s) { s.initResult = fake_amf::kFail; },
       "AMFInit that bai, AMF_RESULT=1", amf::AmfMakeVersion(1, 4, 36, 2)},
      {"no version", [](const auto&) {}, [](auto& s) { s.versionFails = true; }, "", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder per case: the loader knows a library by every path it was opened under.
    const auto path = dir_ / ("case" + std::to_string(n++)) / "amfrt64.dll";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(QEL_FAKE_AMF_PATH, path);
    // Runs after the link is made, as two of the cases replace it.
    c.prepare(path);
    Script([&](auto& s) {
      s = {};
      c.script(s);
    });
    const host::AmfRuntime rt = OpenAmfRuntime(path.string());
    EXPECT_EQ(rt.error, c.error);
    EXPECT_EQ(rt.factory != nullptr, c.error.empty());
    EXPECT_EQ(rt.version, c.version);
  }
}

}  // namespace
}  // namespace amf_test
