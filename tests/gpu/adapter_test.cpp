/*
 * These tests check that three views of one adapter table agree: the enumeration calls, the
 * kernel-mode type query and device creation. They are tied together by the LUID, which the tests
 * take from enumeration or from their own table and pass to the other calls. SetAdapters replaces
 * the table, and a device created earlier then reports what the new table says about its adapter.
 */
#include <gtest/gtest.h>

#include "platform/gpu/adapters.h"
#include "platform/gpu/device.h"
#include "tests/support/temp_root.h"

using namespace platform;
using namespace platform::gpu;

namespace {

class AdapterTest : public TempRootTest {};

TEST_F(AdapterTest, DefaultTable) {
  AdapterDesc1 first, second, none;
  ASSERT_EQ(EnumAdapters1(0, &first), S_OK);
  ASSERT_EQ(EnumAdapters1(1, &second), S_OK);
  EXPECT_EQ(EnumAdapters1(2, &none), DXGI_ERROR_NOT_FOUND);
  EXPECT_EQ(first.flags & kAdapterDescFlagSoftware, 0u);
  EXPECT_EQ(first.dedicatedVideoMemory, 2ull << 30);
  // LUID 0 is what CreateDevice takes below to mean the default adapter, so a real adapter must
  // not carry it.
  EXPECT_NE(first.luid, 0u);
  EXPECT_EQ(second.vendorId, kBasicRenderVendorId);
  EXPECT_EQ(second.flags & kAdapterDescFlagSoftware, kAdapterDescFlagSoftware);

  AdapterDesc1 byLuid;
  ASSERT_EQ(EnumAdapterByLuid(second.luid, &byLuid), S_OK);
  EXPECT_EQ(byLuid.description, second.description);
  EXPECT_EQ(EnumAdapterByLuid(0x999, &byLuid), DXGI_ERROR_NOT_FOUND);

  uint32_t type = 0;
  ASSERT_EQ(QueryKmtAdapterType(first.luid, &type), STATUS_SUCCESS);
  // Both bits are masked but only one is expected, so this also requires the software bit to be
  // clear.
  EXPECT_EQ(type & (kKmtRenderSupported | kKmtSoftwareDevice), kKmtRenderSupported);
  ASSERT_EQ(QueryKmtAdapterType(second.luid, &type), STATUS_SUCCESS);
  EXPECT_EQ(type & (kKmtRenderSupported | kKmtSoftwareDevice), kKmtRenderSupported | kKmtSoftwareDevice);
  EXPECT_EQ(QueryKmtAdapterType(0x999, &type), STATUS_INVALID_PARAMETER);

  std::shared_ptr<Device> d;
  ASSERT_EQ(CreateDevice(0, 0x20, &d), S_OK);
  EXPECT_EQ(d->AdapterLuid(), first.luid);
  EXPECT_EQ(d->CreationFlags(), 0x20u);
  ASSERT_EQ(CreateDevice(second.luid, 0, &d), S_OK);
  EXPECT_EQ(d->AdapterLuid(), second.luid);
  EXPECT_EQ(CreateDevice(0x999, 0, &d), DXGI_ERROR_NOT_FOUND);
  // The pointer still held the second adapter's device before this call, so a failed creation must
  // also clear its output.
  EXPECT_FALSE(d);
}

TEST_F(AdapterTest, TableFromTheFileAndRemoval) {
  AdapterDesc hw{0x100000002ull, "GPU A", 0x10DE, 0, 0, 0x2204, 8ull << 30, false};
  AdapterDesc idd{0x300000004ull, "Indirect", 0x1234, 0, 0, 0x1, 0, true};
  AdapterDesc gone{0x500000006ull, "Gone", 0x1002, 0, DXGI_ERROR_DEVICE_REMOVED, 0, 0, false};
  // The second argument is the index of the default adapter in the list. Index 2 is hw, so it is
  // enumerated first although it stands last.
  SetAdapters({idd, gone, hw}, 2);
  AdapterDesc1 a;
  ASSERT_EQ(EnumAdapters1(0, &a), S_OK);  // the default adapter first
  EXPECT_EQ(a.luid, hw.luid);
  EXPECT_EQ(a.deviceId, 0x2204u);
  EXPECT_EQ(a.dedicatedVideoMemory, 8ull << 30);
  ASSERT_EQ(EnumAdapters1(1, &a), S_OK);
  EXPECT_EQ(a.luid, idd.luid);
  EXPECT_EQ(EnumAdapters1(2, &a), DXGI_ERROR_NOT_FOUND);  // a removed adapter is not listed
  uint32_t type = 0;
  ASSERT_EQ(QueryKmtAdapterType(idd.luid, &type), STATUS_SUCCESS);
  EXPECT_EQ(type & (kKmtIndirectDisplayDevice | kKmtRenderSupported), kKmtIndirectDisplayDevice);
  EXPECT_EQ(QueryKmtAdapterType(gone.luid, &type), STATUS_INVALID_PARAMETER);

  std::shared_ptr<Device> d;
  // Opening a removed adapter returns the reason stored in its entry, while the type query treats
  // its LUID as unknown.
  EXPECT_EQ(CreateDevice(gone.luid, 0, &d), DXGI_ERROR_DEVICE_REMOVED);
  ASSERT_EQ(CreateDevice(hw.luid, 0, &d), S_OK);
  std::shared_ptr<Texture2D> t;
  TextureDesc desc;
  desc.width = desc.height = 4;
  desc.format = FORMAT_R8_UNORM;
  EXPECT_EQ(d->CreateTexture2D(desc, nullptr, 0, &t), S_OK);
  EXPECT_EQ(d->GetDeviceRemovedReason(), S_OK);

  hw.removedReason = DXGI_ERROR_DEVICE_HUNG;
  // The list is shorter now, so hw is the default at index 1.
  SetAdapters({idd, hw}, 1);
  EXPECT_EQ(d->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_HUNG);
  // The live device names the specific reason only through GetDeviceRemovedReason; its other calls
  // return the general removed code. Creating a new device returns the specific reason directly.
  EXPECT_EQ(d->CreateTexture2D(desc, nullptr, 0, &t), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(CreateDevice(0, 0, &d), DXGI_ERROR_DEVICE_HUNG);
}

}  // namespace
