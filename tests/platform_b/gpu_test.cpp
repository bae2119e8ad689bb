/*
 * Checks that a device stays bound to the adapter it was created on and reports when that adapter
 * is lost. The gpu:: calls change the adapter state, Make creates a device from it, and
 * GetDeviceRemovedReason tells what has happened to that device since. Order therefore matters:
 * set the table, create, change the table, then ask the old device.
 */
#include "platform/gpu/adapters.h"

#include <filesystem>

#include "tests/support/temp_root.h"

using namespace platform;

namespace {

class GpuTest : public TempRootTest {};

std::shared_ptr<GpuDevice> Make() {
  int hr = -1;
  auto d = CreateDevice(&hr);
  // Not an ASSERT, which cannot be used in a function that returns a value; callers check the
  // pointer themselves.
  EXPECT_EQ(hr, S_OK);
  return d;
}

TEST_F(GpuTest, StandInAdapterWithoutStateFile) {
  auto d = Make();
  ASSERT_TRUE(d);
  EXPECT_NE(d->Adapter().luid, 0u);
  EXPECT_EQ(d->Adapter().flags & kAdapterFlagSoftware, 0u);
  EXPECT_NE(d->Adapter().vendorId, kBasicRenderVendorId);
  EXPECT_FALSE(d->Adapter().description.empty());
  EXPECT_EQ(d->GetDeviceRemovedReason(), 0);
  // Creating a device on defaults must not write any state to disk.
  EXPECT_FALSE(std::filesystem::exists(root_ / "gpu"));
}

TEST_F(GpuTest, LossSeenByExistingDeviceOnly) {
  auto old = Make();
  ASSERT_TRUE(old);
  gpu::LoseDevice(static_cast<uint32_t>(DXGI_ERROR_DEVICE_HUNG));
  EXPECT_EQ(old->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_HUNG);
  EXPECT_EQ(old->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_HUNG);  // stays lost

  auto fresh = Make();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Adapter().luid, old->Adapter().luid);
  EXPECT_EQ(fresh->GetDeviceRemovedReason(), 0);

  // A loss given without a reason is reported as DXGI_ERROR_DEVICE_REMOVED, not as 0, which would
  // read as still working.
  gpu::LoseDevice(0);
  EXPECT_EQ(fresh->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
}

TEST_F(GpuTest, TableChangesAndTheDevicesTheyEnd) {
  const AdapterDesc a{0x100000002ull, "GPU A", 0x10DE, 0, 0};
  const AdapterDesc b{0x300000004ull, "GPU B", 0x1002, 0, 0};
  struct Case {
    const char* name;
    std::vector<AdapterDesc> next;
    int nextDefault;
    HResult expected;
  };
  AdapterDesc aRemoved = a;
  aRemoved.removedReason = DXGI_ERROR_DRIVER_INTERNAL_ERROR;
  AdapterDesc aNewLuid = a;
  aNewLuid.luid = 0x500000006ull;
  // nextDefault is an index into next, so 1 picks b in the second row. The device survives as long
  // as its own luid stays listed and unmarked; which adapter is the default does not matter to it.
  const Case cases[] = {
      {"another adapter added", {a, b}, 0, 0},
      {"default moved to another adapter", {a, b}, 1, 0},
      {"adapter left the table", {b}, 0, DXGI_ERROR_DEVICE_REMOVED},
      {"adapter replaced under a new luid", {aNewLuid}, 0, DXGI_ERROR_DEVICE_REMOVED},
      {"adapter marked removed", {aRemoved, b}, 1, DXGI_ERROR_DRIVER_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the table back to A alone, so each row starts with a working device.
    gpu::SetAdapters({a}, 0);
    auto d = Make();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Adapter().description, "GPU A");
    gpu::SetAdapters(c.next, c.nextDefault);
    EXPECT_EQ(d->GetDeviceRemovedReason(), c.expected);
  }

  // An adapter that came back under the same luid does not revive old devices.
  gpu::SetAdapters({a}, 0);
  auto d = Make();
  // Nobody asks the device during this step, yet its reason must be the one that sticks after the
  // adapter returns.
  gpu::SetAdapters({aRemoved}, 0);
  gpu::SetAdapters({a}, 0);
  EXPECT_EQ(d->GetDeviceRemovedReason(), DXGI_ERROR_DRIVER_INTERNAL_ERROR);
}

TEST_F(GpuTest, NoDeviceWithoutUsableDefaultAdapter) {
  AdapterDesc gone{0x42, "GPU", 0x10DE, 0, DXGI_ERROR_DEVICE_REMOVED};
  int hr = 0;
  gpu::SetAdapters({gone}, 0);
  EXPECT_FALSE(CreateDevice(&hr));
  EXPECT_EQ(hr, DXGI_ERROR_DEVICE_REMOVED);

  gone.removedReason = 0;
  gpu::SetAdapters({gone}, -1);
  // Cleared so that the failure left by the previous call cannot pass for this one.
  hr = 0;
  EXPECT_FALSE(CreateDevice(&hr));
  EXPECT_TRUE(Failed(hr));
}

TEST_F(GpuTest, SoftwareOnlyAdapter) {
  gpu::SetOnlySoftwareAdapter();
  auto d = Make();
  ASSERT_TRUE(d);
  EXPECT_NE(d->Adapter().flags & kAdapterFlagSoftware, 0u);
  EXPECT_EQ(d->Adapter().vendorId, kBasicRenderVendorId);
  EXPECT_EQ(d->GetDeviceRemovedReason(), 0);

  gpu::SetAdapters({{0x77, "GPU back", 0x10DE, 0, 0}}, 0);
  auto hw = Make();
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->Adapter().flags & kAdapterFlagSoftware, 0u);
  EXPECT_EQ(hw->Adapter().luid, 0x77u);
}

}  // namespace
