// The library as the camera service loads it: its exports, its class object and when it may be
// unloaded; and class creation through the registry.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <fstream>
#include <iterator>
#include <set>

#include "camera_source/src/server.h"
#include "platform/mf/pipeline/source.h"
#include "platform/stores/registry.h"
#include "tests/camera_source/vcam_fixture.h"
#include "tests/support/temp_env.h"

namespace vcamtest {
namespace {

using platform::S_OK;
using platform::com::IClassFactory;
using platform::S_FALSE;

// The defined global symbols of a shared library's dynamic symbol table.
std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The whole file is read into memory, and the headers and names below are pointers into this
  // string. A file that cannot be opened gives an empty string and so an empty set.
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::set<std::string> out;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return out;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  // Checks that the section header table lies within the file before the loop walks it.
  if (eh->e_shoff + size_t(eh->e_shnum) * sizeof(Elf64_Shdr) > bytes.size()) return out;
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section that holds its names.
    const Elf64_Shdr& strtab = sh[sh[i].sh_link];
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh[i].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym& s = syms[k];
      const int bind = ELF64_ST_BIND(s.st_info);
      // Undefined entries are imports, and local ones are invisible to other modules. Weak
      // definitions are kept, because the dynamic linker exports them like global ones.
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      out.insert(bytes.data() + strtab.sh_offset + s.st_name);
    }
  }
  return out;
}

using GetClassObjectFn = HResult (*)(const Guid&, const Guid&, void**);
using CanUnloadNowFn = HResult (*)();

class ModuleTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // RTLD_NOW resolves every symbol at once, so a missing dependency fails here and not in the
    // middle of a test. RTLD_LOCAL keeps the library's symbols out of later lookups by others.
    lib_ = ::dlopen(QEL_VCAM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << ::dlerror();
    getClassObject_ = reinterpret_cast<GetClassObjectFn>(::dlsym(lib_, "DllGetClassObject"));
    canUnloadNow_ = reinterpret_cast<CanUnloadNowFn>(::dlsym(lib_, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject_, nullptr);
    ASSERT_NE(canUnloadNow_, nullptr);
  }
  void TearDown() override {
    // The handle is null when loading failed or when a test has closed the library itself.
    if (lib_) ::dlclose(lib_);
    TempRootTest::TearDown();
  }
  void* lib_ = nullptr;
  GetClassObjectFn getClassObject_ = nullptr;
  CanUnloadNowFn canUnloadNow_ = nullptr;
};

TEST_F(ModuleTest, ExportsOnlyTheTwoEntries) {
  // Comparing whole sets catches an extra export as well as a missing one.
  EXPECT_EQ(ExportedSymbols(QEL_VCAM_LIBRARY), (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject"}));
}

TEST_F(ModuleTest, HandsOutOnlyTheCameraClassAndCountsItsObjects) {
  // The pointer starts as a non-null value, so the test can see that a refused request sets it to
  // null.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(getClassObject_(mf::MF_MT_SUBTYPE, IClassFactory::kIid, &out), platform::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(getClassObject_(qelvcam::kCameraClassId, IClassFactory::kIid, nullptr), platform::E_POINTER);
  EXPECT_EQ(canUnloadNow_(), S_OK);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject_(qelvcam::kCameraClassId, IClassFactory::kIid, factory.PutVoid()), S_OK);
  // The factory is itself an object of the library and keeps it from being unloaded.
  EXPECT_EQ(canUnloadNow_(), S_FALSE);
  EXPECT_EQ(factory->CreateInstance(nullptr, mf::IMFActivate::kIid, nullptr), platform::E_POINTER);
  // No matching unlock follows, and the library still reports S_OK at the end, so this lock does
  // not count as a reason to stay loaded.
  EXPECT_EQ(factory->LockServer(true), S_OK);

  ComPtr<mf::IMFActivate> activate;
  ASSERT_EQ(factory->CreateInstance(nullptr, mf::IMFActivate::kIid, activate.PutVoid()), S_OK);
  factory = nullptr;
  EXPECT_EQ(canUnloadNow_(), S_FALSE);
  uint32_t provide = 0;
  EXPECT_EQ(activate->GetUINT32(mf::MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, &provide), S_OK);
  EXPECT_EQ(provide, 1u);

  ComPtr<mf::IMFMediaSource> source;
  ASSERT_EQ(activate->ActivateObject(mf::IMFMediaSource::kIid, source.PutVoid()), S_OK);
  // The activation object lets go of the source here, so from the next line on the source alone
  // keeps the library in use.
  activate->DetachObject();
  activate = nullptr;
  EXPECT_EQ(canUnloadNow_(), S_FALSE);  // the source and its stream live on
  // Shutdown has to come before the last release: the source and its stream would otherwise hold
  // each other, and the count would never reach zero.
  source->Shutdown();
  source = nullptr;
  EXPECT_EQ(canUnloadNow_(), S_OK);
}

bool Loaded(const char* path) {
  // RTLD_NOLOAD gives a handle if the library is already in memory and loads nothing. That handle
  // is a new reference, so it must be closed or the probe itself would keep the library loaded.
  void* h = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

TEST_F(ModuleTest, ClassCreationLoadsTheRegisteredLibraryAndUnloadsItWhenUnused) {
  ::dlclose(lib_);
  // Cleared so that TearDown does not close the handle a second time.
  lib_ = nullptr;
  // The later checks mean something only if the fixture held the last reference, so the test stops
  // here if the library is still loaded.
  ASSERT_FALSE(Loaded(QEL_VCAM_LIBRARY));
  ComPtr<mf::IMFActivate> activate;
  EXPECT_EQ(platform::com::CreateInstance(qelvcam::kCameraClassId, &activate), platform::REGDB_E_CLASSNOTREG);

  testing_support::EnvGuard admin("QEL_IDENTITY", "admin");
  const std::string key = platform::com::ClassKey(qelvcam::kCameraClassId) + "\\InprocServer32";
  // A class that is registered with a missing file gives a different error from one that is not
  // registered at all.
  ASSERT_TRUE(platform::WriteString(platform::Hive::LocalMachine, key, "", (dir_ / "missing.so").string()));
  EXPECT_EQ(platform::com::CreateInstance(qelvcam::kCameraClassId, &activate), platform::CO_E_DLLNOTFOUND);

  ASSERT_TRUE(platform::WriteString(platform::Hive::LocalMachine, key, "", QEL_VCAM_LIBRARY));
  ASSERT_TRUE(platform::WriteString(platform::Hive::LocalMachine, key, "ThreadingModel", "Both"));
  ASSERT_EQ(platform::com::CreateInstance(qelvcam::kCameraClassId, &activate), S_OK);
  EXPECT_TRUE(Loaded(QEL_VCAM_LIBRARY));
  platform::com::FreeUnusedLibraries();
  EXPECT_TRUE(Loaded(QEL_VCAM_LIBRARY));  // an object of it is alive
  uint32_t provide = 0;
  EXPECT_EQ(activate->GetUINT32(mf::MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, &provide), S_OK);
  // The object's code lives in the library, so it has to be released before the library may go.
  activate = nullptr;
  platform::com::FreeUnusedLibraries();
  EXPECT_FALSE(Loaded(QEL_VCAM_LIBRARY));
}

}  // namespace
}  // namespace vcamtest
