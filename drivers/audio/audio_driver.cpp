/*
 * Connects the virtual audio device to the driver framework. Device add sets up the callbacks, the
 * VirtualAudioDevice in the device's context, a parallel queue and the control link, in that
 * order; power-up and power-down then start and stop the audio device. Each accepted open gets a
 * Reader, kept in the file object's context until cleanup. Control requests are parsed, handed to
 * the audio device and completed here with its status, except READ_SPEAKER, whose completion
 * passes to VirtualAudioDevice::Read.
 */
#include "drivers/audio/audio_driver.h"

#include "drivers/audio/audio_trace.h"
#include "drivers/audio/control_requests.h"
#include "platform/devices/qel_devices.h"

using platform::trace::kError;

namespace qelaudio {

// Generates AudioGetContext and AudioGetFile, the typed accessors that the callbacks below use to
// get from a framework handle to its state.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QEL_AUDIO_CONTEXT, AudioGetContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QEL_AUDIO_FILE, AudioGetFile)

platform::trace::Provider& Trace() {
  // Built on the first call, so it is ready for AudioDriverEntry, which registers it before any
  // device exists.
  static platform::trace::Provider provider(kTraceProviderName, kTraceProviderGuid);
  return provider;
}

namespace {

void Failed(const char* event, NTSTATUS status) {
  Trace().Write(event, kError, {{"Status", uint64_t(status), true}});
}

// Null until device add has stored the object and again after AudioEvtDeviceCleanup, so callers
// check it before use.
VirtualAudioDevice* AudioOf(WDFDEVICE device) {
  QEL_AUDIO_CONTEXT* ctx = AudioGetContext(device);
  return ctx ? ctx->audio : nullptr;
}

// Finds the reader through the handle the request came in on. Null once AudioEvtFileCleanup has
// cleared it.
Reader* ReaderOf(WDFREQUEST request) {
  QEL_AUDIO_FILE* file = AudioGetFile(WdfRequestGetFileObject(request));
  return file ? file->reader : nullptr;
}

// Falls back to Current whenever the value can't be had: no key, no value, or a number other than
// 1 and 2 (3, say, takes the default case). It runs at every open, so a changed value affects new
// handles, while open ones keep the mode stored in their reader.
HandleMode ReadMode(WDFDEVICE device) {
  WDFKEY key = nullptr;
  ULONG value = 0;
  if (NT_SUCCESS(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY, KEY_READ,
                                          nullptr, &key))) {
    // A failed query counts as 0, whatever it left in value.
    if (!NT_SUCCESS(WdfRegistryQueryULong(key, kTestModeValue, &value))) value = 0;
    WdfRegistryClose(key);
  }
  switch (value) {
    case 1: return HandleMode::Old;
    case 2: return HandleMode::Refused;
    default: return HandleMode::Current;
  }
}

// ---- file objects ----

void AudioEvtFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject) {
  // Every path below completes the create request exactly once, and its status decides whether the
  // open succeeds. A reader is made only after the refusal check, so a refused open leaves nothing
  // behind to close.
  VirtualAudioDevice* audio = AudioOf(device);
  QEL_AUDIO_FILE* file = AudioGetFile(fileObject);
  if (!audio || !file) {
    WdfRequestComplete(request, STATUS_DEVICE_NOT_READY);
    return;
  }
  const HandleMode mode = ReadMode(device);
  if (mode == HandleMode::Refused) {
    WdfRequestComplete(request, STATUS_ACCESS_DENIED);
    return;
  }
  file->reader = audio->OpenReader(mode);
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void AudioEvtFileCleanup(WDFFILEOBJECT fileObject) {
  QEL_AUDIO_FILE* file = AudioGetFile(fileObject);
  VirtualAudioDevice* audio = AudioOf(WdfFileObjectGetDevice(fileObject));
  if (!file || !file->reader) return;
  // Has to come before the pointer is cleared: CloseReader completes the reads still waiting on
  // this handle. Without an audio device the reader has gone with its owner, and only the pointer
  // is dropped.
  if (audio) audio->CloseReader(file->reader);
  file->reader = nullptr;
}

// ---- control requests ----

void AudioEvtRequestCancel(WDFREQUEST request) {
  // Once this callback runs, the request still has to be completed by someone: Cancel does it, or
  // the line below when there is no audio device left.
  VirtualAudioDevice* audio = AudioOf(WdfFileObjectGetDevice(WdfRequestGetFileObject(request)));
  if (audio)
    audio->Cancel(ReaderOf(request), request);
  else
    WdfRequestComplete(request, STATUS_CANCELLED);
}

NTSTATUS HandleSetVisible(VirtualAudioDevice* audio, WDFREQUEST request) {
  void* buffer = nullptr;
  size_t length = 0;
  // Asks for the same 8 bytes that ParseSetVisible requires, so a shorter input already fails
  // here.
  NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 8, &buffer, &length);
  if (!NT_SUCCESS(status)) return status;
  VisibleRequest req;
  status = ParseSetVisible(static_cast<const uint8_t*>(buffer), length, &req);
  if (!NT_SUCCESS(status)) return status;
  return audio->SetVisible(req.endpoint, req.visible);
}

NTSTATUS HandleInjectMic(VirtualAudioDevice* audio, WDFREQUEST request) {
  void* buffer = nullptr;
  size_t length = 0;
  NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &buffer, &length);
  if (!NT_SUCCESS(status)) return status;
  // The samples are copied out of the request, so InjectMic gets properly aligned 16-bit values. A
  // one-byte input passes both checks and arrives as zero samples.
  std::vector<int16_t> samples;
  status = ParseInjectMic(static_cast<const uint8_t*>(buffer), length, &samples);
  if (!NT_SUCCESS(status)) return status;
  return audio->InjectMic(samples.data(), samples.size());
}

// A case that breaks leaves its status to the completion at the end; a case that gives the request
// away must return instead, or the request would be completed twice.
void AudioEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                             ULONG code) {
  VirtualAudioDevice* audio = AudioOf(WdfIoQueueGetDevice(queue));
  Reader* reader = ReaderOf(request);
  NTSTATUS status;
  if (!audio || !reader) {
    status = STATUS_DEVICE_NOT_READY;
  } else {
    switch (code) {
      case platform::kIoctlAudioSetEndpointVisible: status = HandleSetVisible(audio, request); break;
      case platform::kIoctlAudioInjectMic: status = HandleInjectMic(audio, request); break;
      case platform::kIoctlAudioReadSpeaker: {
        // An older driver knows no such request.
        if (reader->mode == HandleMode::Old) {
          status = STATUS_INVALID_DEVICE_REQUEST;
          break;
        }
        void* in = nullptr;
        size_t inLength = 0;
        // Only the input is fetched here. The output side is checked by its length alone, against
        // the size of a block header.
        status = WdfRequestRetrieveInputBuffer(request, 4, &in, &inLength);
        bool first = false;
        if (NT_SUCCESS(status))
          status = ParseReadSpeaker(static_cast<const uint8_t*>(in), inLength, outputLength, &first);
        if (!NT_SUCCESS(status)) break;
        // The request may already be completed when Read comes back, so nothing after this call
        // may touch it.
        audio->Read(reader, request, first);  // completes it or keeps it
        return;
      }
      default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
  }
  WdfRequestComplete(request, status);
}

// ---- device ----

NTSTATUS AudioEvtD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  VirtualAudioDevice* audio = AudioOf(device);
  if (!audio) return STATUS_DEVICE_NOT_READY;
  audio->Start();
  return STATUS_SUCCESS;
}

NTSTATUS AudioEvtD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  if (VirtualAudioDevice* audio = AudioOf(device)) audio->Stop();
  return STATUS_SUCCESS;
}

// Runs when the framework deletes the device, which includes a device add that fails after
// WdfDeviceCreate. That is why the error returns there delete nothing themselves.
void AudioEvtDeviceCleanup(WDFOBJECT device) {
  QEL_AUDIO_CONTEXT* ctx = AudioGetContext(device);
  if (!ctx) return;
  delete ctx->audio;
  ctx->audio = nullptr;
}

NTSTATUS AudioEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  // Power callbacks and file object settings go into init, so they must be set before
  // WdfDeviceCreate, which consumes it.
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDeviceD0Entry = AudioEvtD0Entry;
  pnp.EvtDeviceD0Exit = AudioEvtD0Exit;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

  WDF_FILEOBJECT_CONFIG fileConfig;
  WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, AudioEvtFileCreate, nullptr, AudioEvtFileCleanup);
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, QEL_AUDIO_FILE);
  WdfDeviceInitSetFileObjectConfig(init, &fileConfig, &fileAttributes);

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QEL_AUDIO_CONTEXT);
  attributes.EvtCleanupCallback = AudioEvtDeviceCleanup;
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    Failed("DeviceCreateFailed", status);
    return status;
  }
  // Made before the queue and the link, so the object is in place by the time a request can reach
  // a handler.
  AudioGetContext(device)->audio = new VirtualAudioDevice(AudioEvtRequestCancel);

  WDF_IO_QUEUE_CONFIG queueConfig;
  // Parallel dispatch lets a waiting READ_SPEAKER stay open while other requests go on. It also
  // means the handlers can run at the same time, so shared state belongs behind the audio device's
  // lock.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
  queueConfig.EvtIoDeviceControl = AudioEvtIoDeviceControl;
  WDFQUEUE queue = nullptr;
  status = WdfIoQueueCreate(device, &queueConfig, nullptr, &queue);
  if (!NT_SUCCESS(status)) {
    Failed("QueueCreateFailed", status);
    return status;
  }
  status = WdfDeviceCreateSymbolicLink(device, kControlDeviceLink);
  if (!NT_SUCCESS(status)) {
    Failed("SymbolicLinkFailed", status);
    return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AudioDriverEntry(PDRIVER_OBJECT driverObject, const char* registryPath) {
  Trace().Register();
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, AudioEvtDeviceAdd);
  return WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
}

}  // namespace qelaudio
