/*
 * Exercises the INF reader, the device node calls and the driver update that joins the two. The
 * reader tests write edited copies of one good INF to d.inf and check the parsed fields, or a
 * fragment of the error text. The node tests follow instance numbers, registration and removal
 * through what ListNodes reports. The driver tests lay out an INF with its library beside it,
 * create nodes that should or should not match, and then check which of them received the driver.
 */
#include "platform/setup/device_nodes.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/base/win_error.h"
#include "tests/setup/inf_fixture.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::setup;

// Only the first match is replaced. A pattern that is not found fails the test, so a case cannot
// pass unnoticed on an INF that was never edited.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

using InfTest = TempRootTest;

TEST_F(InfTest, ReadsTheSubset) {
  struct Case {
    const char* name;
    std::string text;
    // The string expected from the HKR,,Security line. It is empty for the case whose hardware
    // section has no AddReg, since leaving out device security is allowed and not an error.
    std::string security;
  } cases[] = {
      {"as shipped", kDisplayInf, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"},
      {"undecorated models", Replaced(Replaced(kDisplayInf, "[Standard.NTamd64]", "[Standard]"), "Standard,NTamd64",
                                      "Standard"),
       "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"},
      {"decorated list, plain section", Replaced(kDisplayInf, "[Standard.NTamd64]", "[Standard]"),
       "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"},
      {"names in other case",
       Replaced(Replaced(Replaced(kDisplayInf, "[Version]", "[VERSION]"), "UmdfService=", "umdfservice="),
                "[QelVDD_Install_UmdfService]", "[qelvdd_install_umdfservice]"),
       "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"},
      {"no device security", Replaced(kDisplayInf, "AddReg=QelVDD_HW_AddReg", ""), ""},
      {"CRLF and a byte-order mark", "\xEF\xBB\xBF" + Replaced(kDisplayInf, "\n[Manufacturer]\n", "\r\n[Manufacturer]\r\n"),
       "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"},
  };
  // In the case with a decorated list and a plain section, the manufacturer line still names
  // NTamd64 but only [Standard] exists, so the reader has to fall back to the undecorated name.
  // The last case mixes CRLF and LF in one file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir_ / "d.inf", c.text);
    InfInfo info;
    std::string error;
    ASSERT_TRUE(ReadInf((dir_ / "d.inf").string(), &info, &error)) << error;
    EXPECT_EQ(info.className, "Display");
    EXPECT_EQ(info.classGuid, "{4d36e968-e325-11ce-bfc1-08002be10318}");
    // An ASSERT, because the checks below index models[0].
    ASSERT_EQ(info.models.size(), 1u);
    // The INF spells this Root\QelVDD; the reader hands it out in upper case.
    EXPECT_EQ(info.models[0].hardwareId, "ROOT\\QELVDD");
    EXPECT_EQ(info.models[0].service, "QelVDD");
    // The %13% directory token stays as written; it is not turned into a path at this stage.
    EXPECT_EQ(info.models[0].binary, "%13%\\QelVDD.dll");
    EXPECT_EQ(info.models[0].security, c.security);
  }
}

// The added line has three fields after its name: install section, hardware id and compatible id.
// It must give one more model, not two, and Root\Compat must not take the place of the hardware
// id. Its name is a quoted literal instead of a %string% reference.
TEST_F(InfTest, SeveralModelsAndCompatibleIds) {
  WriteText(dir_ / "d.inf", Replaced(kDisplayInf, "%DeviceName%=QelVDD_Install, Root\\QelVDD",
                                     "%DeviceName%=QelVDD_Install, Root\\QelVDD\n"
                                     "\"Second\"=QelVDD_Install, Root\\QelVDD2, Root\\Compat"));
  InfInfo info;
  std::string error;
  ASSERT_TRUE(ReadInf((dir_ / "d.inf").string(), &info, &error)) << error;
  ASSERT_EQ(info.models.size(), 2u);
  EXPECT_EQ(info.models[1].hardwareId, "ROOT\\QELVDD2");
}

TEST_F(InfTest, MalformedFilesSayWhy) {
  struct Case {
    const char* name;
    std::string text;
    // A fragment the error must contain, which ties each failure to its intended cause. With
    // =Other,NTamd64 in the manufacturer line, for example, the text has to mention "models
    // section Other".
    const char* reason;
  } cases[] = {
      {"no version", Replaced(kDisplayInf, "[Version]", "[Versions]"), "[Version]"},
      {"foreign signature", Replaced(kDisplayInf, "$Windows NT$", "$Other$"), "signature"},
      {"no class", Replaced(kDisplayInf, "Class=Display\n", ""), "Class"},
      {"bad class guid", Replaced(kDisplayInf, "{4d36e968-e325-11ce-bfc1-08002be10318}", "{4d36e968}"), "ClassGuid"},
      {"open section name", Replaced(kDisplayInf, "[Strings]", "[Strings"), "']'"},
      {"open quote", Replaced(kDisplayInf, "\"QEL Virtual Display\"", "\"QEL Virtual Display"), "quote"},
      {"text before sections", std::string("Signature=\"$Windows NT$\"\n") + kDisplayInf, "before the first section"},
      {"models section missing", Replaced(kDisplayInf, "=Standard,NTamd64", "=Other,NTamd64"), "models section Other"},
      {"install section missing", Replaced(kDisplayInf, "=QelVDD_Install, Root", "=Gone_Install, Root"),
       "install section Gone_Install"},
      {"model without hardware id", Replaced(kDisplayInf, "=QelVDD_Install, Root\\QelVDD", "=QelVDD_Install"),
       "hardware id"},
      {"no UMDF service", Replaced(kDisplayInf, "UmdfService=QelVDD,QelVDD_Install_UmdfService", ""), "UMDF service"},
      {"no service binary", Replaced(kDisplayInf, "ServiceBinary=%13%\\QelVDD.dll", ""), "ServiceBinary"},
      {"AddReg section missing", Replaced(kDisplayInf, "AddReg=QelVDD_HW_AddReg", "AddReg=Nowhere"), "Nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir_ / "d.inf", c.text);
    InfInfo info;
    std::string error;
    EXPECT_FALSE(ReadInf((dir_ / "d.inf").string(), &info, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // A file that cannot be opened must fail with some text as well; its wording is left open here.
  InfInfo info;
  std::string error;
  EXPECT_FALSE(ReadInf((dir_ / "absent.inf").string(), &info, &error));
  EXPECT_FALSE(error.empty());
}

using DeviceNodeTest = TempRootTest;

TEST_F(DeviceNodeTest, CreateRegisterRemove) {
  DeviceNode a, b, h;
  // Starts at -1 so that the 0 checked below proves a successful call writes the error too.
  int err = -1;
  ASSERT_TRUE(CreateNode("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", &a, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(a.instanceId, "ROOT\\DISPLAY\\0000");
  EXPECT_EQ(a.enumerator, "ROOT");
  EXPECT_FALSE(a.registered);
  // Numbers run per class: the second Display node gets 0001, while the first HIDClass node starts
  // again at 0000.
  ASSERT_TRUE(CreateNode("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", &b, &err));
  EXPECT_EQ(b.instanceId, "ROOT\\DISPLAY\\0001");
  ASSERT_TRUE(CreateNode("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", &h, &err));
  EXPECT_EQ(h.instanceId, "ROOT\\HIDCLASS\\0000");

  // The instance id is given in lower case on purpose: lookups ignore case, and the node found is
  // b.
  EXPECT_TRUE(SetHardwareIds("root\\display\\0001", {"Root\\QelVDD", "Other"}, &err));
  EXPECT_TRUE(RegisterNode(b.instanceId, &err));
  auto nodes = ListNodes("ROOT");
  // The order is DISPLAY\0000, DISPLAY\0001, HIDCLASS\0000, so index 1 below is b, the one node
  // that was registered.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_TRUE(nodes[1].registered);
  EXPECT_EQ(nodes[1].hardwareIds, (std::vector<std::string>{"Root\\QelVDD", "Other"}));
  EXPECT_EQ(nodes[1].className, "Display");
  EXPECT_TRUE(ListNodes("PCI").empty());

  // Set to true first, so the false below shows that RemoveNode filled it in.
  bool restart = true;
  EXPECT_TRUE(RemoveNode(a.instanceId, &restart, &err));
  EXPECT_FALSE(restart);
  // An empty enumerator lists the nodes of all enumerators.
  EXPECT_EQ(ListNodes("").size(), 2u);
  // The freed number is given out again.
  ASSERT_TRUE(CreateNode("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", &a, &err));
  EXPECT_EQ(a.instanceId, "ROOT\\DISPLAY\\0000");

  struct Bad {
    const char* name;
    // Takes the place to put the error, so that calls with different signatures fit in one table.
    std::function<bool(int*)> call;
    int error;
  } bad[] = {
      {"register unknown", [](int* e) { return RegisterNode("ROOT\\DISPLAY\\0009", e); }, ERROR_NO_SUCH_DEVINST},
      {"ids of unknown", [](int* e) { return SetHardwareIds("ROOT\\DISPLAY\\0009", {"x"}, e); }, ERROR_NO_SUCH_DEVINST},
      {"remove unknown", [](int* e) { return RemoveNode("ROOT\\DISPLAY\\0009", nullptr, e); }, ERROR_NO_SUCH_DEVINST},
      {"empty class", [](int* e) { return CreateNode("", "", nullptr, e); }, ERROR_INVALID_CLASS},
      {"class with a path", [](int* e) { return CreateNode("..\\x", "", nullptr, e); }, ERROR_INVALID_CLASS},
  };
  for (const auto& c : bad) {
    int e = 0;
    EXPECT_FALSE(c.call(&e)) << c.name;
    EXPECT_EQ(e, c.error) << c.name;
  }
  // The refused calls added and removed nothing: b, h and the recreated a are left.
  EXPECT_EQ(ListNodes("").size(), 3u);
}

class DriverInstallTest : public TempRootTest {
 protected:
  // The INF names QelVDD.dll, but the update looks for libQelVDD.so in the INF's own folder. An
  // empty file is enough, as these tests only compare its path.
  void SetUp() override {
    TempRootTest::SetUp();
    inf_ = dir_ / "drv" / "QelVDD.inf";
    WriteText(inf_, kDisplayInf);
    WriteText(dir_ / "drv" / "libQelVDD.so", "");
  }
  // The ids are set before registration, and an unregistered node can be asked for to show that
  // updates pass it by.
  std::string Node(const std::vector<std::string>& ids, bool registered) {
    DeviceNode n;
    int err = 0;
    EXPECT_TRUE(CreateNode("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", &n, &err));
    EXPECT_TRUE(SetHardwareIds(n.instanceId, ids, &err));
    if (registered) {
      EXPECT_TRUE(RegisterNode(n.instanceId, &err));
    }
    return n.instanceId;
  }
  std::filesystem::path inf_;
};

// Nodes 0 and 1 match, the second through a later entry of its id list and in other case. Node 2
// has the id but is not registered, and node 3 is registered under another id.
TEST_F(DriverInstallTest, InstallsOnEveryRegisteredNodeWithTheId) {
  Node({"Root\\QelVDD"}, true);
  Node({"Other", "ROOT\\QELVDD"}, true);
  Node({"Root\\QelVDD"}, false);
  Node({"Root\\Else"}, true);

  bool reboot = true;
  int err = -1;
  ASSERT_TRUE(UpdateDriverForPlugAndPlayDevices("root\\qelvdd", inf_.string(), true, &reboot, &err));
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(reboot);
  auto nodes = ListNodes("ROOT");
  ASSERT_EQ(nodes.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(nodes[i].infPath, inf_.string());
    EXPECT_EQ(nodes[i].service, "QelVDD");
    EXPECT_EQ(nodes[i].driverLibrary, (dir_ / "drv" / "libQelVDD.so").string());
    EXPECT_EQ(nodes[i].security, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");
  }
  for (int i : {2, 3}) EXPECT_EQ(nodes[i].driverLibrary, "") << nodes[i].instanceId;

  // Without force the same driver is no better one; with force it is installed again.
  EXPECT_FALSE(UpdateDriverForPlugAndPlayDevices("Root\\QelVDD", inf_.string(), false, &reboot, &err));
  EXPECT_EQ(err, 259);
  EXPECT_TRUE(UpdateDriverForPlugAndPlayDevices("Root\\QelVDD", inf_.string(), true, &reboot, &err));
}

// The cases fail at different stages: finding a node, reading the INF, choosing a model, finding
// the library. Both ids used with an INF fault or a missing model belong to registered nodes, so
// the node lookup cannot fail first.
TEST_F(DriverInstallTest, ResolutionErrors) {
  Node({"Root\\QelVDD"}, true);
  Node({"Root\\Else"}, true);
  WriteText(dir_ / "nolib" / "QelVDD.inf", kDisplayInf);
  // Has a signature but no class, which the reader rejects.
  WriteText(dir_ / "bad" / "QelVDD.inf", "[Version]\nSignature=\"$Windows NT$\"\n");
  struct Case {
    const char* name;
    std::string id;
    std::filesystem::path inf;
    int error;
  } cases[] = {
      {"no node has the id", "Root\\Nobody", inf_, ERROR_NO_SUCH_DEVINST},
      {"no model for the id", "Root\\Else", inf_, ERROR_NO_DRIVER_SELECTED},
      {"library missing beside the INF", "Root\\QelVDD", dir_ / "nolib" / "QelVDD.inf", platform::ERROR_FILE_NOT_FOUND},
      {"INF missing", "Root\\QelVDD", dir_ / "none.inf", platform::ERROR_FILE_NOT_FOUND},
      {"INF malformed", "Root\\QelVDD", dir_ / "bad" / "QelVDD.inf", ERROR_GENERAL_SYNTAX},
  };
  for (const auto& c : cases) {
    bool reboot = true;
    int err = 0;
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevices(c.id, c.inf.string(), true, &reboot, &err)) << c.name;
    // Setup codes such as 0xE0000203 have the top bit set and turn negative in an int, so both
    // sides are compared as unsigned.
    EXPECT_EQ(static_cast<uint32_t>(err), static_cast<uint32_t>(c.error)) << c.name;
    EXPECT_FALSE(reboot);
  }
  // No failed update may leave a driver on a node, not even on the one whose model was found.
  for (const auto& n : ListNodes("")) EXPECT_EQ(n.driverLibrary, "") << n.instanceId;
}

}  // namespace
