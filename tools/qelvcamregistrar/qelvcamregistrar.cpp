// QELVCamRegistrar: writes the camera source's class registration and creates the
// system-wide virtual camera "QEL Camera" backed by it, or removes both again.
// Everything goes to standard output; exit code 0 done, 1 usage or failure.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/full_path.h"
#include "platform/base/known_folders.h"
#include "platform/base/text_case.h"
#include "platform/base/win_error.h"
#include "platform/mf/errors.h"
#include "platform/mf/system/startup.h"
#include "platform/mf/system/virtual_camera.h"
#include "platform/process/com.h"
#include "platform/stores/registry.h"

namespace {

namespace mf = platform::mf;
using platform::Hive;
using platform::HResult;
using platform::RegStatus;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

constexpr const char* kClassId = "{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}";
constexpr const char* kFriendlyName = "QEL Camera";
constexpr const char* kLibraryName = "libQELVirtualCamera.so";

std::string ClassKey() { return std::string("SOFTWARE\\Classes\\CLSID\\") + kClassId; }
std::string ServerKey() { return ClassKey() + "\\InprocServer32"; }

unsigned HexCode(HResult hr) { return static_cast<unsigned>(static_cast<uint32_t>(hr)); }

// The camera source beside this program.
std::string DefaultLibraryPath() {
  auto exe = platform::ProgramPath();
  const std::string path = exe ? exe->string() : std::string();
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return kLibraryName;
  return path.substr(0, slash + 1) + kLibraryName;
}

// The path as the folder's own, when both name the same folder.
bool SameFolder(const std::string& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// The library's full path, or false after printing why it is refused.
bool CheckDllPath(const std::string& given, std::string* full) {
  if (!platform::FullPathName(given, full)) {
    std::printf("Duong dan DLL khong hop le: %s\n", given.c_str());
    return false;
  }
  std::error_code ec;
  const auto st = std::filesystem::status(*full, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) {
    std::printf("Khong thay DLL: %s\n", full->c_str());
    return false;
  }
  // Only administrators write below Program Files, so the camera service never loads a library
  // that anyone else could have replaced. On a file system that tells letter case apart, a
  // look-alike folder is another folder: the prefix must also be the Program Files folder itself.
  bool inside = false;
  std::string folder;
  if (auto pf = platform::ProgramFilesFolder(); pf && platform::FullPathName(pf->string(), &folder, 4096)) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string prefix = folder + "/";
    inside = full->size() > prefix.size() && platform::StartsWithNoCase(*full, prefix) &&
             SameFolder(full->substr(0, folder.size()), *pf);
  }
  if (!inside) {
    std::printf("TU CHOI: DLL phai nam trong Program Files (thu muc chi admin ghi duoc): %s\n", full->c_str());
    return false;
  }
  return true;
}

// Removes the class key with everything below it; the registry's code (0 done, 2 absent).
int DeleteComClass() {
  RegStatus st;
  platform::DeleteTree(Hive::LocalMachine, ClassKey(), &st);
  return st.code;
}

// Takes back a registration that cannot stand, so the camera does not show as installed.
void UndoComClass() {
  const int r = DeleteComClass();
  if (r != platform::ERROR_SUCCESS && r != platform::ERROR_FILE_NOT_FOUND)
    std::printf("Xoa COM reg: khong co/loi (r=%ld)\n", static_cast<long>(r));
}

bool SetValue(const std::string& key, const char* what, const char* name, const std::string& data) {
  RegStatus st;
  if (platform::WriteString(Hive::LocalMachine, key, name, data, &st)) return true;
  std::printf("RegSetValue %s loi=%ld\n", what, static_cast<long>(st.code));
  return false;
}

bool RegisterComClass(const std::string& library) {
  RegStatus st;
  if (!platform::CreateKey(Hive::LocalMachine, ClassKey(), &st)) {
    std::printf("RegCreateKey CLSID loi=%ld (can admin?)\n", static_cast<long>(st.code));
    return false;
  }
  if (!SetValue(ClassKey(), "CLSID", "", kFriendlyName)) {
    UndoComClass();
    return false;
  }
  if (!platform::CreateKey(Hive::LocalMachine, ServerKey(), &st)) {
    std::printf("RegCreateKey InprocServer32 loi=%ld\n", static_cast<long>(st.code));
    UndoComClass();
    return false;
  }
  if (!SetValue(ServerKey(), "InprocServer32", "", library) ||
      !SetValue(ServerKey(), "ThreadingModel", "ThreadingModel", "Both")) {
    UndoComClass();
    return false;
  }
  std::printf("COM InprocServer32 -> %s : OK\n", library.c_str());
  return true;
}

HResult CreateCamera(platform::com::ComPtr<mf::IMFVirtualCamera>* camera) {
  return mf::MFCreateVirtualCamera(mf::MFVirtualCameraType_SoftwareCameraSource, mf::MFVirtualCameraLifetime_System,
                                   mf::MFVirtualCameraAccess_AllUsers, kFriendlyName, kClassId, nullptr, 0,
                                   camera->Put());
}

int RegisterCamera(const std::string& given) {
  std::string library;
  if (!CheckDllPath(given, &library)) return kExitFailed;
  if (!RegisterComClass(library)) return kExitFailed;

  HResult hr = mf::MFStartup(mf::MF_VERSION, mf::MFSTARTUP_FULL);
  if (platform::Failed(hr)) {
    std::printf("MFStartup loi=0x%08X\n", HexCode(hr));
    UndoComClass();
    return kExitFailed;
  }
  platform::com::ComPtr<mf::IMFVirtualCamera> camera;
  hr = CreateCamera(&camera);
  if (platform::Failed(hr) || !camera) {
    std::printf("MFCreateVirtualCamera loi=0x%08X\n", HexCode(platform::Failed(hr) ? hr : platform::E_POINTER));
    mf::MFShutdown();
    UndoComClass();
    return kExitFailed;
  }
  hr = camera->Start(nullptr);
  if (platform::Failed(hr)) {
    std::printf("IMFVirtualCamera::Start loi=0x%08X (xem Troubleshooting Access Denied)\n", HexCode(hr));
    camera.Reset();
    mf::MFShutdown();
    UndoComClass();
    return kExitFailed;
  }
  std::printf("DANG KY OK: \"%s\" da xuat hien thuong truc (System lifetime).\n", kFriendlyName);
  camera.Reset();  // a system-lifetime camera stays registered
  mf::MFShutdown();
  return kExitOk;
}

// Absent is as good as removed; anything else that stops a step is a failure.
bool Absent(HResult hr) {
  return hr == platform::E_NOTFOUND || hr == platform::HResultFromWin32(platform::ERROR_FILE_NOT_FOUND);
}

int UnregisterCamera() {
  HResult hr = mf::MFStartup(mf::MF_VERSION, mf::MFSTARTUP_FULL);
  if (platform::Failed(hr)) {
    std::printf("MFStartup loi=0x%08X\n", HexCode(hr));
    return kExitFailed;
  }
  bool failed = false;
  platform::com::ComPtr<mf::IMFVirtualCamera> camera;
  hr = CreateCamera(&camera);
  if (platform::Succeeded(hr) && camera) {
    const HResult removed = camera->Remove();
    std::printf("IMFVirtualCamera::Remove hr=0x%08X\n", HexCode(removed));
    if (platform::Failed(removed) && !Absent(removed)) failed = true;
    camera.Reset();
  } else {
    std::printf("Khong mo duoc vcam de Remove (hr=0x%08X)\n", HexCode(hr));
    failed = true;
  }
  mf::MFShutdown();

  const int r = DeleteComClass();
  std::printf("Xoa COM reg: %s (r=%ld)\n", r == platform::ERROR_SUCCESS ? "OK" : "khong co/loi", static_cast<long>(r));
  if (r != platform::ERROR_SUCCESS && r != platform::ERROR_FILE_NOT_FOUND) failed = true;
  return failed ? kExitFailed : kExitOk;
}

int RegistrarMain(int argc, char** argv) {
  if (argc >= 2 && argc <= 3 && platform::SameText(argv[1], "register"))
    return RegisterCamera(argc == 3 ? std::string(argv[2]) : DefaultLibraryPath());
  if (argc == 2 && platform::SameText(argv[1], "unregister")) return UnregisterCamera();
  std::printf("Dung: QELVCamRegistrar.exe register [duong_dan_DLL] | unregister\n");
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ProgramPath();  // resolved while the program file is surely there
  int code;
  {
    platform::ComScope com(platform::Apartment::Mta);
    code = RegistrarMain(argc, argv);
  }
  std::fflush(stdout);
  return code;
}
