/*
 * Sets the contract between a display driver and the host, with calls going both ways. The driver
 * hands over its callbacks in IDD_CX_CLIENT_CONFIG while its device is being set up, then creates
 * an adapter, a monitor on it, and announces the monitor's arrival. During arrival the host calls
 * back for modes, and afterwards it hands over a swap chain from another thread. The driver must
 * set a device on that chain before it can acquire frames, and it loses the chain on a mode change
 * or departure. Entry points beyond what the configured extension offers refuse to work.
 */
#pragma once
// The indirect display class extension as the display driver calls it: our
// own declarations with the extension's names (source shape only). The
// driver host plays the operating system's part: adapter initialisation
// completes on another thread, a monitor's arrival adds a display to the
// shared display topology (platform/display/topology.h) after querying the
// driver's modes, swap chains are fed by the compositor at the mode's refresh
// rate, and the hardware cursor follows the shared pointer.
#include <cstdint>
#include <memory>

#include "platform/gpu/device.h"
#include "platform/sync/event.h"
#include "platform/wdf/wdf.h"

using IDDCX_ADAPTER = WDFOBJECT;
using IDDCX_MONITOR = WDFOBJECT;
using IDDCX_SWAPCHAIN = WDFOBJECT;
using HRESULT = platform::HResult;
using BOOL = int32_t;
using UINT = uint32_t;
using INT = int32_t;
using BYTE = uint8_t;
// A local event of the driver host (next-surface, new-cursor-data).
using HANDLE = platform::Event*;

// ---- the running class extension ----

inline constexpr uint32_t IDDCX_VERSION_1_10 = 0x1A00;  // what the drivers are built against

// What the running extension offers; the host's configuration can make it an older one.
struct IDDCX_EXTENSION_INFO {
  // Below IDDCX_VERSION_1_10, IddCxDeviceInitConfig refuses a client configuration whose Size
  // exceeds ClientConfigSize.
  uint32_t Version;          // what IddCxGetVersion answers
  uint32_t StructureCount;   // structures it knows
  uint32_t ClientConfigSize; // its size of IDD_CX_CLIENT_CONFIG
  // One more than the highest ordinal on offer: 24 gives ordinals 0 to 23 and so no
  // IddCxAdapterSetRenderAdapter, while IddCxMonitorQueryHardwareCursor2 needs 31.
  uint32_t FunctionCount;    // functions it offers, in the order of IDDCX_FUNCTION
};
const IDDCX_EXTENSION_INFO& IddCxRunningExtension();

// The values are compared with FunctionCount, so they are part of the contract: closing a gap or
// reordering the names would change which functions an older extension appears to have.
enum class IDDCX_FUNCTION : uint32_t {
  IddCxDeviceInitConfig = 0,
  IddCxDeviceInitialize,
  IddCxAdapterInitAsync,
  IddCxMonitorCreate,
  IddCxMonitorArrival,
  IddCxMonitorDeparture,
  IddCxSwapChainSetDevice,
  IddCxSwapChainReleaseAndAcquireBuffer,
  IddCxSwapChainFinishedProcessingFrame,
  IddCxMonitorSetupHardwareCursor,
  IddCxMonitorQueryHardwareCursor,
  IddCxMonitorUpdateModes,
  IddCxGetVersion,
  IddCxAdapterSetRenderAdapter = 24,
  IddCxMonitorUpdateModes2 = 28,
  IddCxSwapChainReleaseAndAcquireBuffer2 = 29,
  IddCxMonitorQueryHardwareCursor2 = 30,
};
bool IddCxFunctionAvailable(IDDCX_FUNCTION f);
// Pastes the name into the enum, so a misspelled function, or one without an ordinal, does not
// compile.
#define IDD_IS_FUNCTION_AVAILABLE(name) IddCxFunctionAvailable(IDDCX_FUNCTION::name)

struct IDARG_OUT_GETVERSION {
  ULONG IddCxVersion;
};
NTSTATUS IddCxGetVersion(IDARG_OUT_GETVERSION* out);

// ---- modes ----

struct DISPLAYCONFIG_RATIONAL {
  uint32_t Numerator;
  uint32_t Denominator;
};
struct DISPLAYCONFIG_2DREGION {
  uint32_t cx;
  uint32_t cy;
};
// The host builds a display mode from activeSize and vSyncFreq alone. A target mode with a side
// outside 1 to 16384 or a rate below 1 Hz after rounding is dropped.
struct DISPLAYCONFIG_VIDEO_SIGNAL_INFO {
  uint64_t pixelRate;
  DISPLAYCONFIG_RATIONAL hSyncFreq;
  DISPLAYCONFIG_RATIONAL vSyncFreq;
  DISPLAYCONFIG_2DREGION activeSize;
  DISPLAYCONFIG_2DREGION totalSize;
  // The three fields fill one 32-bit word: 16 + 6 + 10.
  struct {
    uint32_t videoStandard : 16;
    uint32_t vSyncFreqDivider : 6;
    uint32_t reserved : 10;
  } AdditionalSignalInfo;
  uint32_t scanLineOrdering;
};
inline constexpr uint32_t DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE = 1;
inline constexpr uint32_t DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5;

enum IDDCX_MONITOR_MODE_ORIGIN : uint32_t {
  IDDCX_MONITOR_MODE_ORIGIN_UNINITIALIZED = 0,
  IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR = 1,
  IDDCX_MONITOR_MODE_ORIGIN_DRIVER = 2,
};

// Single bits, so depths combine in one mask: 8 and 10 bits together are 0x6.
enum IDDCX_BITS_PER_COMPONENT : uint32_t {
  IDDCX_BITS_PER_COMPONENT_NONE = 0,
  IDDCX_BITS_PER_COMPONENT_8 = 0x2,
  IDDCX_BITS_PER_COMPONENT_10 = 0x4,
};
struct IDDCX_WIRE_BITS_PER_COMPONENT {
  uint32_t Rgb;
  uint32_t YCbCr444;
  uint32_t YCbCr422;
  uint32_t YCbCr420;
};

// The host sets Size in each element before it passes the buffer for filling.
struct IDDCX_MONITOR_MODE {
  UINT Size;
  IDDCX_MONITOR_MODE_ORIGIN Origin;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO MonitorVideoSignalInfo;
};
// The first form with the bit depths added at the end: 56 + 16 = 72 bytes.
struct IDDCX_MONITOR_MODE2 {
  UINT Size;
  IDDCX_MONITOR_MODE_ORIGIN Origin;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO MonitorVideoSignalInfo;
  IDDCX_WIRE_BITS_PER_COMPONENT BitsPerComponent;
};
struct DISPLAYCONFIG_TARGET_MODE {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO targetVideoSignalInfo;
};
struct IDDCX_TARGET_MODE {
  UINT Size;
  DISPLAYCONFIG_TARGET_MODE TargetVideoSignalInfo;
  uint64_t RequiredBandwidth;
};
struct IDDCX_TARGET_MODE2 {
  UINT Size;
  DISPLAYCONFIG_TARGET_MODE TargetVideoSignalInfo;
  uint64_t RequiredBandwidth;
  IDDCX_WIRE_BITS_PER_COMPONENT BitsPerComponent;
};
static_assert(sizeof(DISPLAYCONFIG_VIDEO_SIGNAL_INFO) == 48);
static_assert(sizeof(IDDCX_MONITOR_MODE) == 56);
static_assert(sizeof(IDDCX_MONITOR_MODE2) == 72);
// Size takes 4 bytes and 4 of padding, the signal 48 and the bandwidth 8, which makes 64. A field
// added or moved by mistake stops the build here.
static_assert(sizeof(IDDCX_TARGET_MODE) == 64);
static_assert(sizeof(IDDCX_TARGET_MODE2) == 80);

enum IDDCX_MONITOR_DESCRIPTION_TYPE : uint32_t { IDDCX_MONITOR_DESCRIPTION_TYPE_EDID = 1 };
// The bytes are borrowed. IddCxMonitorCreate copies them, refuses more than 32768 or a size
// without a pointer, and later callbacks are shown that copy. With DataSize 0 the host asks for
// the default description modes instead of parsing.
struct IDDCX_MONITOR_DESCRIPTION {
  UINT Size;
  IDDCX_MONITOR_DESCRIPTION_TYPE Type;
  UINT DataSize;
  const void* pData;
};

// Used in two passes: first with count 0 and a null buffer to learn the number of modes, then with
// a buffer of that many. The driver must answer the first pass with success and a count of at most
// 4096.
struct IDARG_IN_PARSEMONITORDESCRIPTION {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT MonitorModeBufferInputCount;
  IDDCX_MONITOR_MODE* pMonitorModes;
};
// When the driver supplies both parse callbacks, the host calls the one taking this form and
// ignores the older.
struct IDARG_IN_PARSEMONITORDESCRIPTION2 {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT MonitorModeBufferInputCount;
  IDDCX_MONITOR_MODE2* pMonitorModes;
};
// On the second pass the host reads no more modes than its buffer holds, even if the count is
// larger. An index past the modes read means no preference, and a preferred mode that is not among
// the target modes gives way to the first target mode.
struct IDARG_OUT_PARSEMONITORDESCRIPTION {
  UINT MonitorModeBufferOutputCount;
  UINT PreferredMonitorModeIdx;
};
struct IDARG_IN_GETDEFAULTDESCRIPTIONMODES {
  UINT DefaultMonitorModeBufferInputCount;
  IDDCX_MONITOR_MODE* pDefaultMonitorModes;
};
struct IDARG_OUT_GETDEFAULTDESCRIPTIONMODES {
  UINT DefaultMonitorModeBufferOutputCount;
  UINT PreferredMonitorModeIdx;
};
struct IDARG_IN_QUERYTARGETMODES {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT TargetModeBufferInputCount;
  IDDCX_TARGET_MODE* pTargetModes;
};
struct IDARG_IN_QUERYTARGETMODES2 {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT TargetModeBufferInputCount;
  IDDCX_TARGET_MODE2* pTargetModes;
};
// Arrival fails when no usable target mode is left, whatever the monitor modes were.
struct IDARG_OUT_QUERYTARGETMODES {
  UINT TargetModeBufferOutputCount;
};

struct IDARG_IN_COMMITMODES {
  UINT PathCount;
};
struct IDARG_IN_COMMITMODES2 {
  UINT PathCount;
};

inline constexpr uint32_t IDDCX_UPDATE_REASON_OTHER = 4;
// The list replaces the modes on offer. The current mode stays if it is listed, otherwise the
// first usable one takes over; a list without a usable mode is refused.
struct IDARG_IN_UPDATEMODES {
  uint32_t Reason;
  UINT TargetModeCount;
  IDDCX_TARGET_MODE* pTargetModes;
};
struct IDARG_IN_UPDATEMODES2 {
  uint32_t Reason;
  UINT TargetModeCount;
  IDDCX_TARGET_MODE2* pTargetModes;
};
// On success the swap chain has been unassigned, through the driver's callback on the calling
// thread, and a new one follows from another thread. The caller should hold no lock that its
// unassign callback needs.
NTSTATUS IddCxMonitorUpdateModes(IDDCX_MONITOR monitor, const IDARG_IN_UPDATEMODES* in);
NTSTATUS IddCxMonitorUpdateModes2(IDDCX_MONITOR monitor, const IDARG_IN_UPDATEMODES2* in);

// ---- adapter ----

struct IDDCX_ENDPOINT_VERSION {
  UINT Size;
  UINT MajorVer;
  UINT MinorVer;
  UINT Build;
  uint64_t SKU;
};
inline constexpr uint32_t IDDCX_TRANSMISSION_TYPE_WIRED_OTHER = 3;
inline constexpr uint32_t IDDCX_FEATURE_IMPLEMENTATION_NONE = 1;
struct IDDCX_ENDPOINT_DIAGNOSTIC_INFO {
  UINT Size;
  uint32_t TransmissionType;
  const char* pEndPointFriendlyName;
  const char* pEndPointModelName;
  const char* pEndPointManufacturerName;
  IDDCX_ENDPOINT_VERSION* pHardwareVersion;
  IDDCX_ENDPOINT_VERSION* pFirmwareVersion;
  uint32_t GammaSupport;
};
inline constexpr uint32_t IDDCX_ADAPTER_FLAGS_CAN_PROCESS_FP16 = 0x40;
struct IDDCX_ADAPTER_CAPS {
  UINT Size;
  uint32_t Flags;
  uint64_t MaxDisplayPipelineRate;
  // Must not be 0. Connector indexes run below it: with 4, monitors may use 0 to 3.
  UINT MaxMonitorsSupported;
  IDDCX_ENDPOINT_DIAGNOSTIC_INFO EndPointDiagnostics;
  UINT StaticDesktopReencodeFrameCount;
};
struct IDARG_IN_ADAPTER_INIT {
  WDFDEVICE WdfDevice;
  IDDCX_ADAPTER_CAPS* pCaps;
  WDF_OBJECT_ATTRIBUTES* ObjectAttributes;
};
struct IDARG_OUT_ADAPTER_INIT {
  IDDCX_ADAPTER AdapterObject;
};
// The adapter object (with the attributes' context) exists on return;
// EvtIddCxAdapterInitFinished follows on another thread.
NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out);

// Tells the real outcome, which can be a failure although IddCxAdapterInitAsync returned success.
struct IDARG_IN_ADAPTER_INIT_FINISHED {
  NTSTATUS AdapterInitStatus;
};

struct IDARG_IN_ADAPTERSETRENDERADAPTER {
  LUID PreferredRenderAdapter;
};
// Returns nothing, so an unavailable function, a null argument or a wrong handle passes without
// notice; ask IDD_IS_FUNCTION_AVAILABLE first.
void IddCxAdapterSetRenderAdapter(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTERSETRENDERADAPTER* in);

inline constexpr uint32_t IDDCX_TARGET_CAPS_HIGH_COLOR_SPACE = 0x1;
inline constexpr uint32_t IDDCX_TARGET_CAPS_WIDE_COLOR_SPACE = 0x2;
struct IDARG_IN_QUERYTARGET_INFO {
  UINT ConnectorIndex;
};
struct IDARG_OUT_QUERYTARGET_INFO {
  uint32_t TargetCaps;
  IDDCX_WIRE_BITS_PER_COMPONENT DitheringSupport;
};

// ---- monitor ----

struct IDDCX_MONITOR_INFO {
  UINT Size;
  uint32_t MonitorType;
  UINT ConnectorIndex;
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  GUID MonitorContainerId;
};
struct IDARG_IN_MONITORCREATE {
  WDF_OBJECT_ATTRIBUTES* ObjectAttributes;
  IDDCX_MONITOR_INFO* pMonitorInfo;
};
struct IDARG_OUT_MONITORCREATE {
  IDDCX_MONITOR MonitorObject;
};
// Creates the object and its worker thread; nothing shows on the desktop before
// IddCxMonitorArrival.
NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in, IDARG_OUT_MONITORCREATE* out);

// The LUID is that of the indirect display adapter, not of the GPU that renders. The target id
// counts up from 1 over the host's arrivals and is unrelated to ConnectorIndex.
struct IDARG_OUT_MONITORARRIVAL {
  LUID OsAdapterLuid;
  UINT OsTargetId;
};
// The system asks the driver for the monitor's modes, adds the display and
// assigns a swap chain (asynchronously) before this returns success.
NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out);
// Unassigns the swap chain, removes the display and deletes the monitor object.
NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR monitor);

struct IDARG_IN_MONITOR_SET_DEFAULT_HDR_METADATA {
  uint32_t Type;
};
struct IDARG_IN_SET_GAMMARAMP {
  uint32_t Type;
};

// ---- swap chains ----

struct IDARG_IN_SETSWAPCHAIN {
  IDDCX_SWAPCHAIN hSwapChain;
  LUID RenderAdapterLuid;
  HANDLE hNextSurfaceAvailable;
};
struct IDARG_IN_SWAPCHAINSETDEVICE {
  platform::gpu::Device* pDevice;
};
// Refuses a device of another adapter than RenderAdapterLuid, or a removed one. It comes first:
// until then no frame is painted and acquiring fails with E_FAIL. The host keeps a shared
// reference, so the device must be owned by a shared_ptr.
HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN swapChain, const IDARG_IN_SWAPCHAINSETDEVICE* in);

// Describes the newest frame, so numbers can jump: a driver that held 5 while 6, 7 and 8 were
// presented gets 8 next. A reference kept to pSurface also keeps the compositor from painting into
// that surface again.
struct IDDCX_METADATA {
  UINT Size;
  uint64_t PresentationFrameNumber;
  // The host leaves this and MoveRegionCount at 0, so they say nothing about what changed.
  UINT DirtyRectCount;
  UINT MoveRegionCount;
  // Read when the driver acquires the frame, not when it was painted.
  int64_t PresentDisplayQPCTime;
  std::shared_ptr<platform::gpu::Texture2D> pSurface;
};
struct IDARG_OUT_RELEASEANDACQUIREBUFFER {
  IDDCX_METADATA MetaData;
};
struct IDARG_IN_RELEASEANDACQUIREBUFFER2 {
  UINT Size;
  BOOL AcquireSystemMemoryBuffer;
};
struct IDARG_OUT_RELEASEANDACQUIREBUFFER2 {
  IDDCX_METADATA MetaData;
};
// E_PENDING until the compositor presents the next frame; the surface lives
// on the swap chain's render adapter, in the display's size and format.
HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN swapChain, IDARG_OUT_RELEASEANDACQUIREBUFFER* out);
HRESULT IddCxSwapChainReleaseAndAcquireBuffer2(IDDCX_SWAPCHAIN swapChain, const IDARG_IN_RELEASEANDACQUIREBUFFER2* in,
                                               IDARG_OUT_RELEASEANDACQUIREBUFFER2* out);
// Counts the frame for the host and leaves the surface with the driver; the next acquire releases
// it, even when that one answers E_PENDING. After an unassign it fails with E_INVALIDARG.
HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN swapChain);

// ---- hardware cursor ----

enum IDDCX_XOR_CURSOR_SUPPORT : uint32_t {
  IDDCX_XOR_CURSOR_SUPPORT_UNINITIALIZED = 0,
  IDDCX_XOR_CURSOR_SUPPORT_NONE = 1,
  IDDCX_XOR_CURSOR_SUPPORT_FULL = 2,
  IDDCX_XOR_CURSOR_SUPPORT_EMULATION = 3,
};
struct IDDCX_CURSOR_CAPS {
  UINT Size;
  IDDCX_XOR_CURSOR_SUPPORT ColorXorCursorSupport;
  BOOL AlphaCursorSupport;
  UINT MaxX;
  UINT MaxY;
};
// The host keeps the event's pointer, not a copy, so the driver must keep the event alive while
// the monitor exists.
struct IDARG_IN_SETUP_HWCURSOR {
  IDDCX_CURSOR_CAPS CursorInfo;
  HANDLE hNewCursorDataAvailable;
};
// Makes the watcher signal soon after, even if the pointer rests. Later signals follow a change of
// the cursor or of the monitor's place, since either alters the reported position.
NTSTATUS IddCxMonitorSetupHardwareCursor(IDDCX_MONITOR monitor, const IDARG_IN_SETUP_HWCURSOR* in);

enum IDDCX_CURSOR_SHAPE_TYPE : uint32_t {
  IDDCX_CURSOR_SHAPE_TYPE_UNINITIALIZED = 0,
  IDDCX_CURSOR_SHAPE_TYPE_MASKED_COLOR = 1,
  IDDCX_CURSOR_SHAPE_TYPE_ALPHA = 2,
};
// The shape takes Pitch * Height bytes: a pitch of 128 and 32 rows need 4096.
struct IDDCX_CURSOR_SHAPE_INFO {
  UINT Size;
  UINT ShapeId;
  IDDCX_CURSOR_SHAPE_TYPE CursorType;
  UINT Width;
  UINT Height;
  UINT Pitch;
  UINT XHot;
  UINT YHot;
};
// LastShapeId should name the shape the driver last copied; passing a newer id would make the host
// hold the bits back.
struct IDARG_IN_QUERY_HWCURSOR {
  UINT LastShapeId;
  UINT ShapeBufferSizeInBytes;
  BYTE* pShapeBuffer;
};
// The position is the pointer's minus the monitor's corner: a pointer at 2000 on a monitor
// starting at 1920 gives X = 80. It is not clamped, so it can be negative while IsCursorVisible is
// 0. The shape's sizes are filled in even when its bytes did not fit, which lets the driver
// provide a larger buffer.
struct IDARG_OUT_QUERY_HWCURSOR {
  BOOL IsCursorVisible;
  INT X;  // position on the monitor
  INT Y;
  BOOL IsCursorShapeUpdated;
  IDDCX_CURSOR_SHAPE_INFO CursorShapeInfo;
};
struct IDARG_OUT_QUERY_HWCURSOR2 {
  BOOL IsCursorVisible;
  INT X;
  INT Y;
  BOOL IsCursorShapeUpdated;
  IDDCX_CURSOR_SHAPE_INFO CursorShapeInfo;
  // Set to 1 by each successful query; a failed one leaves the whole structure zeroed.
  UINT PositionValid;  // the position is taken only when non-zero
};
// The shape bytes are copied into the buffer only when the shape changed since LastShapeId and fits.
NTSTATUS IddCxMonitorQueryHardwareCursor(IDDCX_MONITOR monitor, const IDARG_IN_QUERY_HWCURSOR* in,
                                         IDARG_OUT_QUERY_HWCURSOR* out);
NTSTATUS IddCxMonitorQueryHardwareCursor2(IDDCX_MONITOR monitor, const IDARG_IN_QUERY_HWCURSOR* in,
                                          IDARG_OUT_QUERY_HWCURSOR2* out);

// ---- the driver's callbacks ----

using EVT_IDD_CX_DEVICE_IO_CONTROL = void(WDFDEVICE device, WDFREQUEST request, size_t outputBufferLength,
                                          size_t inputBufferLength, ULONG ioControlCode);
using EVT_IDD_CX_ADAPTER_INIT_FINISHED = NTSTATUS(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTER_INIT_FINISHED* in);
using EVT_IDD_CX_ADAPTER_COMMIT_MODES = NTSTATUS(IDDCX_ADAPTER adapter, const IDARG_IN_COMMITMODES* in);
using EVT_IDD_CX_ADAPTER_COMMIT_MODES2 = NTSTATUS(IDDCX_ADAPTER adapter, const IDARG_IN_COMMITMODES2* in);
using EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION = NTSTATUS(const IDARG_IN_PARSEMONITORDESCRIPTION* in,
                                                      IDARG_OUT_PARSEMONITORDESCRIPTION* out);
using EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION2 = NTSTATUS(const IDARG_IN_PARSEMONITORDESCRIPTION2* in,
                                                       IDARG_OUT_PARSEMONITORDESCRIPTION* out);
using EVT_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES = NTSTATUS(IDDCX_MONITOR monitor,
                                                                  const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                                                  IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out);
using EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES = NTSTATUS(IDDCX_MONITOR monitor, const IDARG_IN_QUERYTARGETMODES* in,
                                                       IDARG_OUT_QUERYTARGETMODES* out);
using EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES2 = NTSTATUS(IDDCX_MONITOR monitor, const IDARG_IN_QUERYTARGETMODES2* in,
                                                        IDARG_OUT_QUERYTARGETMODES* out);
using EVT_IDD_CX_ADAPTER_QUERY_TARGET_INFO = NTSTATUS(IDDCX_ADAPTER adapter, IDARG_IN_QUERYTARGET_INFO* in,
                                                      IDARG_OUT_QUERYTARGET_INFO* out);
using EVT_IDD_CX_MONITOR_SET_DEFAULT_HDR_METADATA = NTSTATUS(IDDCX_MONITOR monitor,
                                                             const IDARG_IN_MONITOR_SET_DEFAULT_HDR_METADATA* in);
using EVT_IDD_CX_MONITOR_SET_GAMMA_RAMP = NTSTATUS(IDDCX_MONITOR monitor, const IDARG_IN_SET_GAMMARAMP* in);
using EVT_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN = NTSTATUS(IDDCX_MONITOR monitor, const IDARG_IN_SETSWAPCHAIN* in);
using EVT_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN = NTSTATUS(IDDCX_MONITOR monitor);

// A null entry means the driver lacks that callback. For parsing descriptions and querying target
// modes the host takes the version 2 entry if set, else the first version, and arrival fails when
// neither is there.
struct IDD_CX_CLIENT_CONFIG {
  ULONG Size;
  EVT_IDD_CX_DEVICE_IO_CONTROL* EvtIddCxDeviceIoControl;
  EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION* EvtIddCxParseMonitorDescription;
  EVT_IDD_CX_ADAPTER_INIT_FINISHED* EvtIddCxAdapterInitFinished;
  EVT_IDD_CX_ADAPTER_COMMIT_MODES* EvtIddCxAdapterCommitModes;
  EVT_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES* EvtIddCxMonitorGetDefaultDescriptionModes;
  EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES* EvtIddCxMonitorQueryTargetModes;
  EVT_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN* EvtIddCxMonitorAssignSwapChain;
  EVT_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN* EvtIddCxMonitorUnassignSwapChain;
  // Newer set.
  EVT_IDD_CX_ADAPTER_QUERY_TARGET_INFO* EvtIddCxAdapterQueryTargetInfo;
  EVT_IDD_CX_MONITOR_SET_DEFAULT_HDR_METADATA* EvtIddCxMonitorSetDefaultHdrMetaData;
  EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION2* EvtIddCxParseMonitorDescription2;
  EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES2* EvtIddCxMonitorQueryTargetModes2;
  EVT_IDD_CX_ADAPTER_COMMIT_MODES2* EvtIddCxAdapterCommitModes2;
  EVT_IDD_CX_MONITOR_SET_GAMMA_RAMP* EvtIddCxMonitorSetGammaRamp;
};
// A declared number, not sizeof: on a 64-bit build the fields here take 8 + 14 * 8 = 120 bytes.
// Copy the structure by assignment and never by Size, which would read past its end.
inline constexpr ULONG IDD_CX_CLIENT_CONFIG_SIZE_1_10 = 184;  // the driver's own size of the structure
inline void IDD_CX_CLIENT_CONFIG_INIT(IDD_CX_CLIENT_CONFIG* c) {
  *c = {};
  c->Size = IDD_CX_CLIENT_CONFIG_SIZE_1_10;
}

// Comes before the device exists, as the configuration travels in its init block;
// IddCxDeviceInitialize follows on the created device.
NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT init, const IDD_CX_CLIENT_CONFIG* config);
NTSTATUS IddCxDeviceInitialize(WDFDEVICE device);
