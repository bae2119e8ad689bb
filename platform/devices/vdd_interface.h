/*
 * Defines the binary contract between the virtual display driver and the programs that control it.
 * Each request code pairs with a packed struct whose size, and in three cases field offset, is
 * asserted at compile time, so a layout change stops the build instead of shifting bytes between
 * the two sides. Modes, EDID, colour and lease go to the driver as requests; state, counters,
 * capture and cursor details come back as replies. The capture and cursor replies also have room
 * for the names of shared objects, whose patterns stand at the end.
 */
#pragma once
// The virtual display driver's control interface: request codes and payloads,
// little-endian and packed. Every payload begins with a version word; inputs
// carry 1, GET_STATE answers the driver's capability level.
#include <cstddef>
#include <cstdint>

namespace platform::vdd {

inline constexpr const char* kInterfaceGuid = "{A422AA4F-6F1E-49C2-A415-F64C47AC6E87}";

// Codes that change something lie in the 0x22A000 range, while the Get codes lie in 0x226000. Both
// sides compile these numbers in, so an existing code cannot be renumbered on one side alone.
inline constexpr uint32_t kIoctlPlug = 0x22A004;
inline constexpr uint32_t kIoctlUnplug = 0x22A008;
inline constexpr uint32_t kIoctlSetModes = 0x22A00C;
inline constexpr uint32_t kIoctlGetState = 0x226010;
inline constexpr uint32_t kIoctlSetEdid = 0x22A014;
inline constexpr uint32_t kIoctlSetCatalog = 0x22A018;
inline constexpr uint32_t kIoctlSetColor = 0x22A01C;
inline constexpr uint32_t kIoctlSetRenderAdapter = 0x22A020;
inline constexpr uint32_t kIoctlGetInfo = 0x226024;
inline constexpr uint32_t kIoctlSetDisplayLease = 0x22A028;
inline constexpr uint32_t kIoctlStartCapture = 0x22A040;
inline constexpr uint32_t kIoctlStopCapture = 0x22A044;
inline constexpr uint32_t kIoctlGetCapture = 0x226048;
inline constexpr uint32_t kIoctlGetCursor = 0x22604C;
inline constexpr uint32_t kIoctlGetCursorShape = 0x226050;
// The desktop the driver's monitor joins (a request of this system's driver host only).
inline constexpr uint32_t kIoctlGetDesktop = 0x226054;

inline constexpr uint32_t kCapabilityLevel = 6;
inline constexpr uint32_t kMaxModes = 64;
inline constexpr uint32_t kMaxCatalogModes = 512;
inline constexpr uint32_t kMaxModeSide = 16384;
inline constexpr uint32_t kMaxRefreshHz = 1000;
// Large enough for a 128 x 128 image at 4 bytes per pixel: 128 * 128 * 4 = 65536.
inline constexpr uint32_t kCursorShapeBytes = 65536;

// GET_INFO flags.
inline constexpr uint32_t kInfoAdapterReady = 0x01;
inline constexpr uint32_t kInfoModes2 = 0x02;
inline constexpr uint32_t kInfoFp16 = 0x04;
inline constexpr uint32_t kInfoPlugged = 0x08;
inline constexpr uint32_t kInfoRenderOverride = 0x10;
inline constexpr uint32_t kInfoCustomEdid = 0x20;
inline constexpr uint32_t kInfoCaptureActive = 0x40;

// GET_CURSOR flags.
inline constexpr uint32_t kCursorSupported = 0x01;
inline constexpr uint32_t kCursorVisible = 0x02;
inline constexpr uint32_t kCursorShapePresent = 0x04;

// Capture states.
inline constexpr uint32_t kCaptureOff = 0;
inline constexpr uint32_t kCaptureWaiting = 1;
inline constexpr uint32_t kCaptureReady = 2;

// Keyed-mutex keys of the shared capture texture.
inline constexpr uint64_t kKeyFreeForDriver = 0;
// Acquiring a keyed mutex waits until it was last released with the same key. Each side therefore
// acquires with its own key and releases with the other's, and releasing with the wrong one leaves
// the other side waiting.
inline constexpr uint64_t kKeyFrameReady = 1;

#pragma pack(push, 1)

struct VddMode {
  uint32_t width;
  uint32_t height;
  uint32_t refresh;
};

// The array travels at full length whatever modeCount says: 3 * 4 + 64 * 12 = 780 bytes. A count
// above kMaxModes would index past the payload.
struct VddModeListRequest {
  uint32_t version;
  uint32_t modeCount;
  uint32_t nativeIdx;
  VddMode modes[kMaxModes];
};

struct VddStateReply {
  uint32_t version;
  uint32_t plugged;
  uint32_t nativeIdx;
  uint32_t modeCount;
  VddMode modes[kMaxModes];
};

// EDID data comes in 128-byte blocks, so the buffer holds a base block and one extension; size
// tells a 128-byte EDID from a 256-byte one.
struct VddEdidRequest {
  uint32_t version;
  uint32_t size;
  uint8_t edid[256];
};

struct VddCatalogRequest {
  uint32_t version;
  uint32_t modeCount;
  VddMode modes[kMaxCatalogModes];
};

struct VddColorRequest {
  uint32_t version;
  uint32_t mode;  // 0 8-bit SDR, 1 10-bit HDR
};

struct VddRenderAdapterRequest {
  uint32_t version;
  // An adapter LUID split into an unsigned low and a signed high half, as in the Windows LUID
  // type.
  uint32_t luidLow;
  int32_t luidHigh;
};

struct VddLeaseRequest {
  uint32_t version;
  uint32_t leaseMs;  // 0 or 3000..120000
};

struct VddCaptureRequest {
  uint32_t version;
  uint32_t reserved;
};

struct VddInfoReply {
  uint32_t version;
  uint32_t caps;
  uint32_t iddcx;
  uint32_t flags;
  uint32_t color;
  uint32_t renderSetLow;
  int32_t renderSetHigh;
  uint32_t catalog;
  uint32_t plug;
  uint32_t unplug;
  uint32_t assigned;
  uint32_t setDeviceFailed;
  uint32_t acquireFailed;
  uint32_t hotUpdateOk;
  uint32_t fallback;
  uint32_t ioctlFailed;
  uint32_t lastAdapterInit;
  uint32_t lastPlug;
  uint32_t d0Entry;
  uint32_t adapterInitFinished;
  uint32_t monitorCreated;
  uint32_t monitorDestroyed;
  uint32_t swapChainGpuLow;
  int32_t swapChainGpuHigh;
  uint32_t d0Exit;
  uint32_t leaseExpired;
};

struct VddCaptureInfo {
  uint32_t version;
  uint32_t state;
  uint32_t gen;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t gpuLow;
  int32_t gpuHigh;
  // Eight 4-byte fields precede this one, so it starts at offset 32 and stays 8-byte aligned even
  // though the struct is packed.
  uint64_t frames;
  uint64_t lastFrameQpc;
  uint32_t droppedBusy;
  uint32_t lastError;
  char16_t name[64];
};

struct VddCursorInfo {
  uint32_t version;
  uint32_t flags;
  int32_t x;
  int32_t y;
  uint32_t shapeId;
  uint32_t type;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t hotX;
  uint32_t hotY;
  // Rounds the leading fields up to 48 bytes, which puts updates on an 8-byte boundary; reserved1
  // does the same for the event name at offset 72.
  uint32_t reserved0;
  uint64_t updates;
  uint64_t lastQueryQpc;
  uint32_t lastStatus;
  uint32_t reserved1;
  char16_t event[64];
};

struct VddCursorShape {
  uint32_t version;
  uint32_t shapeId;
  uint32_t type;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t hotX;
  uint32_t hotY;
  uint32_t byteCount;
  uint32_t reserved;
  uint8_t bytes[kCursorShapeBytes];
};

// GET_DESKTOP reply: the desktop as platform::display::DesktopIdentity names it, UTF-8,
// `length` bytes of `name` (the rest zero).
struct VddDesktopReply {
  uint32_t version;
  uint32_t length;
  char name[120];
};

#pragma pack(pop)

// Changing kMaxModes, kMaxCatalogModes or kCursorShapeBytes also changes a payload size and trips
// one of these checks.
static_assert(sizeof(VddMode) == 12);
static_assert(sizeof(VddModeListRequest) == 780);
static_assert(sizeof(VddStateReply) == 784);
static_assert(sizeof(VddEdidRequest) == 264);
static_assert(sizeof(VddCatalogRequest) == 6152);
static_assert(sizeof(VddColorRequest) == 8);
static_assert(sizeof(VddRenderAdapterRequest) == 12);
static_assert(sizeof(VddLeaseRequest) == 8);
static_assert(sizeof(VddCaptureRequest) == 8);
static_assert(sizeof(VddInfoReply) == 104);
static_assert(sizeof(VddCaptureInfo) == 184);
static_assert(sizeof(VddCursorInfo) == 200);
static_assert(sizeof(VddCursorShape) == 65576);
static_assert(sizeof(VddDesktopReply) == 128);
static_assert(offsetof(VddCaptureInfo, name) == 56);
static_assert(offsetof(VddCursorInfo, event) == 72);
static_assert(offsetof(VddCursorShape, bytes) == 40);

// Names of the shared capture texture and the cursor event (UTF-16 on the wire).
inline constexpr const char* kCaptureTextureNameFormat = "Global\\QelVddFrame_%08X_%u";
// Takes one 32-bit token printed as eight hex digits: 0x1A2B gives a name ending in 00001A2B. The
// result is 28 characters, and the texture name is at most 38, so both fit the 64-unit fields with
// their terminator.
inline constexpr const char* kCursorEventNameFormat = "Global\\QelVddCursor_%08X";
// The driver's cursor state, kept for readers that map it (platform/devices/vdd_cursor_state.h);
// the token is the cursor event's.
inline constexpr const char* kCursorStateNameFormat = "Global\\QelVddCursorState_%08X";

}  // namespace platform::vdd
