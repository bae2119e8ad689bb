#pragma once
// The virtual HID framework as a driver calls it (our own declarations, with
// the framework's names), and what the system does with a virtual HID device:
// the report descriptor is checked by the system's own descriptor reader
// (platform/hid/report_descriptor.h), a started device brings up its device
// nodes beneath the driver's device (platform/setup/device_tree.h), and every
// input report it submits is checked against the descriptor and kept in the
// report sink below, which any process can read. Where /dev/uhid can be
// opened the reports also go to a real Linux HID device with the same descriptor; on
// the X desktop that device is bound to the virtual monitor, and without uhid the
// touch and pen reports become the X server's pointer there (platform/desktop/x11/x_digitizer.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wdf/wdf.h"

struct VhfDeviceImpl;
using VHFHANDLE = VhfDeviceImpl*;
struct VhfOperationImpl;
using VHFOPERATIONHANDLE = VhfOperationImpl*;

struct HID_XFER_PACKET {
  UCHAR* reportBuffer;
  ULONG reportBufferLen;
  UCHAR reportId;
};

using PFN_VHF_READY_FOR_NEXT_READ_REPORT = void (*)(void* vhfClientContext);
using PFN_VHF_ASYNC_OPERATION = void (*)(void* vhfClientContext, VHFOPERATIONHANDLE vhfOperationHandle,
                                         void* vhfOperationContext, HID_XFER_PACKET* hidTransferPacket);
using PFN_VHF_CLEANUP = void (*)(void* vhfClientContext);

struct VHF_CONFIG {
  ULONG Size;
  void* VhfClientContext;
  ULONG OperationContextSize;
  void* FileHandle;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
  GUID ContainerID;
  USHORT InstanceIDLength;
  const char16_t* InstanceID;
  USHORT ReportDescriptorLength;
  const UCHAR* ReportDescriptor;
  PFN_VHF_READY_FOR_NEXT_READ_REPORT EvtVhfReadyForNextReadReport;
  PFN_VHF_ASYNC_OPERATION EvtVhfAsyncOperationGetFeature;
  PFN_VHF_ASYNC_OPERATION EvtVhfAsyncOperationSetFeature;
  PFN_VHF_ASYNC_OPERATION EvtVhfAsyncOperationWriteReport;
  PFN_VHF_ASYNC_OPERATION EvtVhfAsyncOperationGetInputReport;
  PFN_VHF_CLEANUP EvtVhfCleanup;
  USHORT HardwareIDsLength;
  const char16_t* HardwareIDs;
};

inline void VHF_CONFIG_INIT(VHF_CONFIG* c, void* fileHandle, USHORT reportDescriptorLength,
                            const UCHAR* reportDescriptor) {
  *c = {};
  c->Size = sizeof(VHF_CONFIG);
  c->FileHandle = fileHandle;
  c->ReportDescriptorLength = reportDescriptorLength;
  c->ReportDescriptor = reportDescriptor;
}

// Validates the configuration: the file handle of an opened target of the
// driver's device, a descriptor the system can read, and (this system's rule
// for its one virtual HID device) the reports input 1 of 102 bytes, feature 1
// of 2, input 2 of 12 and input 3 of 9 and no others.
NTSTATUS VhfCreate(VHF_CONFIG* config, VHFHANDLE* vhfHandle);
NTSTATUS VhfStart(VHFHANDLE vhfHandle);
// wait: returns once every callback has returned and no more will come.
void VhfDelete(VHFHANDLE vhfHandle, BOOLEAN wait);
// The packet's buffer starts with the report id when the descriptor uses ids;
// its length must be that input report's length.
NTSTATUS VhfReadReportSubmit(VHFHANDLE vhfHandle, HID_XFER_PACKET* hidTransferPacket);
NTSTATUS VhfAsyncOperationComplete(VHFOPERATIONHANDLE vhfOperationHandle, NTSTATUS completionStatus);

namespace platform::vhf {

// One input report a virtual HID device delivered to the system.
struct SinkReport {
  uint64_t sequence = 0;  // position in the sink, from 0
  uint32_t device = 0;    // the virtual HID device's number (from 1, per system)
  uint64_t tickMs = 0;    // the host's tick count when it was delivered
  std::vector<uint8_t> bytes;  // report id first
};

// Reports in the system's sink (SystemRoot()/vhf/reports.bin), from the
// sequence number on; works from any process. A sink past 32 MiB is moved
// aside as reports.old.bin and starts again from sequence 0.
std::vector<SinkReport> ReadSink(uint64_t fromSequence = 0);
// Empties the sink.
void ClearSink();

// What serves the input of the started virtual HID device, from any process: "device" (a HID
// device of the kernel through uhid, on the X desktop bound to the virtual monitor), "pointer"
// (no uhid: on the X desktop its touch and pen are the server's pointer on the virtual
// monitor), or empty (none started, or its reports stay in the sink).
std::string Delivery();

// A started virtual HID device, as the system sees it.
struct DeviceInfo {
  uint32_t number = 0;
  std::string parentInstanceId;  // the driver's device
  std::string instanceId;        // its own device node
  std::vector<std::string> collectionIds;
  USHORT vendorId = 0, productId = 0, version = 0;
  GUID containerId{};
  size_t descriptorLength = 0;
};
// The virtual HID devices of this process that are started.
std::vector<DeviceInfo> StartedDevices();

// The system asks the started device number (0: the first) for a feature
// report through the driver's get-feature callback. Returns the status the
// driver completed the operation with (STATUS_NOT_SUPPORTED without a
// callback, STATUS_NO_SUCH_DEVICE without the device, STATUS_UNSUCCESSFUL
// when the driver returned without completing); *report gets the bytes.
NTSTATUS RequestFeature(uint32_t number, uint8_t reportId, size_t bufferLength, std::vector<uint8_t>* report);

}  // namespace platform::vhf
