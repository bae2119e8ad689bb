/*
 * Builds a three-level chain of a root node, a HID device and a collection beneath it, and follows
 * it through lookup, disabling and removal. Each child names its parent by instance id, so the
 * parent has to exist first. Removing the children of the root node takes the whole chain below it
 * but leaves the node itself.
 */
#include "platform/setup/device_tree.h"

#include <gtest/gtest.h>

#include "platform/base/win_error.h"
#include "platform/setup/device_nodes.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::setup;

using DeviceTreeTest = TempRootTest;

TEST_F(DeviceTreeTest, ChildrenHangBeneathARootNodeAndGoWithIt) {
  DeviceNode root;
  int error = 0;
  ASSERT_TRUE(CreateNode("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", &root, &error));
  ASSERT_TRUE(SetHardwareIds(root.instanceId, {"Root\\QelHid"}, &error));

  const std::string vhf = "HID\\HID_DEVICE_SYSTEM_VHF\\1&2&0";
  const std::string col = "HID\\HID_DEVICE_SYSTEM_VHF&COL01\\2&3&0000";
  EXPECT_FALSE(AddChildNode({col, vhf, {}}, &error)) << "the parent is not there yet";
  EXPECT_EQ(error, ERROR_NO_SUCH_DEVINST);
  ASSERT_TRUE(AddChildNode({vhf, root.instanceId, {"HID_DEVICE_SYSTEM_VHF"}}, &error));
  ASSERT_TRUE(AddChildNode({col, vhf, {"HID_DEVICE_UP:000D_U:0004"}}, &error));

  // The enumerator is matched without regard to case, and the parent is listed before its child.
  EXPECT_EQ(ListDeviceIds("hid"), (std::vector<std::string>{vhf, col}));
  EXPECT_EQ(ListDeviceIds("").front(), root.instanceId);
  EXPECT_EQ(ParentOf(col), vhf);
  EXPECT_EQ(ParentOf(vhf), root.instanceId);
  // A node made by CreateNode hangs from the fixed tree root.
  EXPECT_EQ(ParentOf(root.instanceId), std::string(kTreeRootId));
  EXPECT_EQ(HardwareIdsOf(root.instanceId)->front(), "Root\\QelHid");
  EXPECT_FALSE(ParentOf("HID\\NOPE\\0"));

  // The 7 is there to be overwritten: a working node must report problem 0.
  uint32_t status = 0, problem = 7;
  ASSERT_TRUE(NodeStatus(col, &status, &problem));
  EXPECT_EQ(problem, 0u);
  EXPECT_EQ(status & DN_HAS_PROBLEM, 0u);
  ASSERT_TRUE(SetNodeEnabled(col, false, &error));
  ASSERT_TRUE(NodeStatus(col, &status, &problem));
  EXPECT_EQ(problem, CM_PROB_DISABLED);
  EXPECT_NE(status & DN_HAS_PROBLEM, 0u);
  // A device that comes up again keeps the node's disabled state.
  ASSERT_TRUE(AddChildNode({col, vhf, {"HID_DEVICE_UP:000D_U:0004"}}, &error));
  ASSERT_TRUE(NodeStatus(col, &status, &problem));
  EXPECT_EQ(problem, CM_PROB_DISABLED);
  EXPECT_FALSE(SetNodeEnabled("HID\\NOPE\\0", true, &error));

  ASSERT_TRUE(RemoveChildrenOf(root.instanceId, &error));
  // The collection goes too, although its direct parent is vhf and not the root node.
  EXPECT_TRUE(ListDeviceIds("HID").empty());
  EXPECT_TRUE(LocateNode(root.instanceId));
}

}  // namespace
