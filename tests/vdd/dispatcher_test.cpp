// The dispatcher's checks, in their order, through a buffer fake and
// recording handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/display/control/dispatcher.h"
#include "drivers/display/driver_state.h"
#include "platform/display/desktop_backend.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::vdd;
using qelvdd::Driver;
using qelvdd::VddDispatchIoctl;

// Buffered request: input bytes as given, an output buffer of the given length.
struct FakeRequest : qelvdd::RequestBuffers {
  // Run passes the sizes of these two vectors as the request's lengths, so a test sets the length
  // the dispatcher sees by resizing them.
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  // Anything but success is returned by both retrievals before the size check, with the caller's
  // pointer and length left unset.
  NTSTATUS retrieveStatus = STATUS_SUCCESS;
  // Makes a retrieval succeed with a null pointer and the real length, so the dispatcher has to
  // check the pointer as well as the status.
  bool nullBuffer = false;
  NTSTATUS RetrieveInput(size_t minimum, void** buffer, size_t* length) override {
    if (retrieveStatus != STATUS_SUCCESS) return retrieveStatus;
    // Only a shorter buffer is refused. A longer one passes and its full length is reported, not
    // the minimum.
    if (in.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = nullBuffer ? nullptr : in.data();
    *length = in.size();
    return STATUS_SUCCESS;
  }
  NTSTATUS RetrieveOutput(size_t minimum, void** buffer, size_t* length) override {
    if (retrieveStatus != STATUS_SUCCESS) return retrieveStatus;
    if (out.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = nullBuffer ? nullptr : out.data();
    *length = out.size();
    return STATUS_SUCCESS;
  }
};

// Stands in for the driver behind the dispatcher. Handlers log their names in call order, so a
// test can tell a request refused by the dispatcher from one refused by a handler.
struct RecordingHandlers : qelvdd::ControlHandlers {
  std::vector<std::string> calls;
  // Returned by the handlers that have a status. The void ones log their call and drop it.
  NTSTATUS status = STATUS_SUCCESS;
  bool captureOn = false;
  NTSTATUS Plug() override { return Note("Plug"); }
  NTSTATUS Unplug() override { return Note("Unplug"); }
  NTSTATUS SetModes(const VddModeListRequest&) override { return Note("SetModes"); }
  void GetState(VddStateReply* r) override {
    Note("GetState");
    // Only this field is written, so the rest of the reply shows whatever the dispatcher left in
    // the buffer.
    r->version = kCapabilityLevel;
  }
  NTSTATUS SetEdid(const VddEdidRequest&) override { return Note("SetEdid"); }
  NTSTATUS SetCatalog(const VddCatalogRequest&) override { return Note("SetCatalog"); }
  NTSTATUS SetRenderAdapter(const VddRenderAdapterRequest&) override { return Note("SetRenderAdapter"); }
  void GetInfo(VddInfoReply* r) override {
    Note("GetInfo");
    r->flags = kInfoAdapterReady;
  }
  NTSTATUS SetLease(const VddLeaseRequest&) override { return Note("SetLease"); }
  NTSTATUS StartCapture() override { return Note("StartCapture"); }
  NTSTATUS StopCapture() override { return Note("StopCapture"); }
  void GetCapture(VddCaptureInfo*) override { Note("GetCapture"); }
  // Not logged, so a query of the capture flag doesn't disturb tests that compare the call list
  // exactly.
  bool CaptureOn() const override { return captureOn; }
  void GetCursor(VddCursorInfo*) override { Note("GetCursor"); }
  NTSTATUS GetCursorShape(VddCursorShape*) override { return Note("GetCursorShape"); }
  NTSTATUS Note(const char* n) {
    calls.push_back(n);
    return status;
  }
};

// Lays 32-bit words out in host byte order in a buffer of exactly the given size, cutting or
// zero-padding as needed: {1, 0} at 263 gives 8 bytes of words and 255 zeros, while {1, 1} at 7
// would lose the last byte.
std::vector<uint8_t> Words(std::vector<uint32_t> words, size_t size) {
  std::vector<uint8_t> b(size, 0);
  std::memcpy(b.data(), words.data(), std::min(size, words.size() * 4));
  return b;
}

class Dispatcher : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // Driver() outlives a single test, so its counters, colour and callback flag are reset here.
    // The exact counter checks below depend on it.
    Driver().Reset();
    qelvdd::Trace().Register();
    platform::trace::EnableInProcess(qelvdd::kTraceProviderName, platform::trace::kInformation);
    // Cleared last, so that the event list holds only what the test itself causes. One test
    // expects exactly two events.
    platform::trace::ClearEvents(qelvdd::kTraceProviderName);
  }
  void TearDown() override {
    platform::trace::EnableInProcess(qelvdd::kTraceProviderName, 0);
    TempRootTest::TearDown();
  }
  qelvdd::IoctlResult Run(uint32_t code) {
    // The output length goes before the input length. Both are size_t, so swapping them would
    // still compile.
    return VddDispatchIoctl(req, req.out.size(), req.in.size(), code, h);
  }
  FakeRequest req;
  RecordingHandlers h;
};

TEST_F(Dispatcher, InputRequestChecksInOrder) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> in;
    NTSTATUS want;
    const char* handler;  // called handler, or empty
  };
  // The short and accepted sizes sit one byte apart where the limit matters: 779 bytes fail on
  // size, while 780 get as far as the version check.
  const Case cases[] = {
      {"modes short", kIoctlSetModes, Words({1, 1}, 779), STATUS_BUFFER_TOO_SMALL, ""},
      {"modes version 2", kIoctlSetModes, Words({2, 1}, 780), STATUS_REVISION_MISMATCH, ""},
      {"modes version 0", kIoctlSetModes, Words({0, 1}, 780), STATUS_REVISION_MISMATCH, ""},
      {"modes ok, longer input", kIoctlSetModes, Words({1, 1}, 900), STATUS_SUCCESS, "SetModes"},
      {"edid short", kIoctlSetEdid, Words({1, 0}, 263), STATUS_BUFFER_TOO_SMALL, ""},
      {"edid ok", kIoctlSetEdid, Words({1, 0}, 264), STATUS_SUCCESS, "SetEdid"},
      {"catalog short", kIoctlSetCatalog, Words({1, 0}, 6151), STATUS_BUFFER_TOO_SMALL, ""},
      {"catalog ok", kIoctlSetCatalog, Words({1, 0}, 6152), STATUS_SUCCESS, "SetCatalog"},
      {"render short", kIoctlSetRenderAdapter, Words({1, 0}, 11), STATUS_BUFFER_TOO_SMALL, ""},
      {"render ok", kIoctlSetRenderAdapter, Words({1, 0, 0}, 12), STATUS_SUCCESS, "SetRenderAdapter"},
      {"lease version", kIoctlSetDisplayLease, Words({3, 3000}, 8), STATUS_REVISION_MISMATCH, ""},
      {"lease ok", kIoctlSetDisplayLease, Words({1, 3000}, 8), STATUS_SUCCESS, "SetLease"},
      {"start reserved 1", kIoctlStartCapture, Words({1, 1}, 8), STATUS_INVALID_PARAMETER, ""},
      {"start ok", kIoctlStartCapture, Words({1, 0}, 8), STATUS_SUCCESS, "StartCapture"},
      {"stop reserved", kIoctlStopCapture, Words({1, 0x80000000u}, 8), STATUS_INVALID_PARAMETER, ""},
      {"stop short", kIoctlStopCapture, Words({1}, 4), STATUS_BUFFER_TOO_SMALL, ""},
      {"stop ok", kIoctlStopCapture, Words({1, 0}, 8), STATUS_SUCCESS, "StopCapture"},
      {"color short", kIoctlSetColor, Words({1}, 7), STATUS_BUFFER_TOO_SMALL, ""},
      {"color 2", kIoctlSetColor, Words({1, 2}, 8), STATUS_INVALID_PARAMETER, ""},
      {"color 1 without newer callbacks", kIoctlSetColor, Words({1, 1}, 8), STATUS_NOT_SUPPORTED, ""},
      {"unknown function 0x80B", 0x22A02C, Words({1, 0}, 8), STATUS_INVALID_DEVICE_REQUEST, ""},
      {"unknown device type", 0x12A004, {}, STATUS_INVALID_DEVICE_REQUEST, ""},
  };
  // Counts the rows that expect a refusal, 15 of the 22, to match against the driver's own failure
  // counter after the loop.
  uint32_t failures = 0;
  for (const auto& c : cases) {
    h.calls.clear();
    req.in = c.in;
    req.out.clear();
    auto r = Run(c.code);
    EXPECT_EQ(c.want, r.status) << c.name;
    // These requests return no data, so the byte count is zero on success too.
    EXPECT_EQ(0u, r.bytes) << c.name;
    // The whole list is compared, so a second handler call fails the row just as a wrong one does.
    if (*c.handler)
      EXPECT_EQ(std::vector<std::string>{c.handler}, h.calls) << c.name;
    else
      EXPECT_TRUE(h.calls.empty()) << c.name;
    if (c.want != STATUS_SUCCESS) ++failures;
  }
  EXPECT_EQ(failures, Driver().counters.ioctlFailed.load());
}

TEST_F(Dispatcher, ReplySizesAndClearing) {
  const struct {
    uint32_t code;
    size_t size;
  } replies[] = {{kIoctlGetState, 784},  {kIoctlGetInfo, 104},   {kIoctlGetCapture, 184},
                 {kIoctlGetCursor, 200}, {kIoctlGetCursorShape, 65576}};
  for (const auto& c : replies) {
    req.out.assign(c.size - 1, 0xAA);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, Run(c.code).status) << std::hex << c.code;
    // The extra 16 bytes show that the reported count is the reply's size, not the buffer's, and
    // leave a filled byte after the reply to check.
    req.out.assign(c.size + 16, 0xAA);
    auto r = Run(c.code);
    EXPECT_EQ(STATUS_SUCCESS, r.status) << std::hex << c.code;
    EXPECT_EQ(c.size, r.bytes) << std::hex << c.code;
    // The whole reply is cleared before the handler writes; nothing past it is touched.
    size_t nonZero = 0;
    // Starts past the first word, which may hold a version, and skips byte 12 of the info reply,
    // where the fake's flags land. Any other nonzero byte is leftover 0xAA fill.
    for (size_t i = 4; i < c.size; ++i) nonZero += (req.out[i] != 0 && !(c.code == kIoctlGetInfo && i == 12));
    EXPECT_EQ(0u, nonZero) << std::hex << c.code;
    EXPECT_EQ(0xAA, req.out[c.size]);
  }
  req.out.assign(784, 0);
  Run(kIoctlGetState);
  uint32_t first;
  std::memcpy(&first, req.out.data(), 4);
  // The version written by the fake's GetState survives, so the clearing happens before the
  // handler and not after it. The literal also pins the value of kCapabilityLevel.
  EXPECT_EQ(6u, first);
}

TEST_F(Dispatcher, BufferRetrievalFailures) {
  req.in = Words({1, 0}, 8);
  // Input and output are both large enough here, so only the retrieval outcome can cause the
  // refusals below.
  req.out.assign(200, 0);
  req.retrieveStatus = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Run(kIoctlStartCapture).status);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Run(kIoctlGetCursor).status);
  // Must be restored first, or the fake would return the error before it looks at nullBuffer.
  req.retrieveStatus = STATUS_SUCCESS;
  req.nullBuffer = true;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Run(kIoctlStartCapture).status);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Run(kIoctlGetCursor).status);
  // Checked before the plug requests, which do reach the handlers and add to the list.
  EXPECT_TRUE(h.calls.empty());
  // PLUG and UNPLUG ignore buffers entirely.
  EXPECT_EQ(STATUS_SUCCESS, Run(kIoctlPlug).status);
  EXPECT_EQ(STATUS_SUCCESS, Run(kIoctlUnplug).status);
}

TEST_F(Dispatcher, HandlerStatusAndByteCounts) {
  h.status = STATUS_NOT_FOUND;
  // Exactly the shape reply's size, so the failure can only come from the handler. The byte count
  // must then be zero although the buffer was valid.
  req.out.assign(65576, 0);
  auto r = Run(kIoctlGetCursorShape);
  EXPECT_EQ(STATUS_NOT_FOUND, r.status);
  EXPECT_EQ(0u, r.bytes);
  h.status = STATUS_DEVICE_NOT_READY;
  r = Run(kIoctlPlug);
  EXPECT_EQ(STATUS_DEVICE_NOT_READY, r.status);
  EXPECT_EQ(2u, Driver().counters.ioctlFailed.load());

  auto events = platform::trace::Events(qelvdd::kTraceProviderName);
  // One event for each failed request, in order, so index 1 belongs to the plug request.
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("IoctlFailed", events[1].name);
  EXPECT_EQ(platform::trace::kWarning, events[1].level);
  ASSERT_EQ(2u, events[1].fields.size());
  EXPECT_EQ("Code", events[1].fields[0].name);
  // std::get throws if the field was stored as another type, so this checks the stored type along
  // with the value.
  EXPECT_EQ(uint64_t(kIoctlPlug), std::get<uint64_t>(events[1].fields[0].value));
  EXPECT_EQ(uint64_t(STATUS_DEVICE_NOT_READY), std::get<uint64_t>(events[1].fields[1].value));

  h.status = STATUS_SUCCESS;
  Run(kIoctlUnplug);
  events = platform::trace::Events(qelvdd::kTraceProviderName);
  // A success is traced under another name and at a lower severity, visible here because SetUp
  // enabled the information level.
  EXPECT_EQ("Ioctl", events.back().name);
  EXPECT_EQ(platform::trace::kInformation, events.back().level);
}

TEST_F(Dispatcher, ColourModeAndCaptureFlag) {
  req.in = Words({1, 1}, 8);
  EXPECT_EQ(STATUS_NOT_SUPPORTED, Run(kIoctlSetColor).status);
  // A refused request must leave the stored colour mode as it was.
  EXPECT_EQ(0u, Driver().color.load());
  // The same request bytes are now accepted, so the answer depends on this flag and not on the
  // input alone.
  Driver().modes2 = true;
  EXPECT_EQ(STATUS_SUCCESS, Run(kIoctlSetColor).status);
  EXPECT_EQ(1u, Driver().color.load());
  req.in = Words({1, 0}, 8);
  EXPECT_EQ(STATUS_SUCCESS, Run(kIoctlSetColor).status);
  EXPECT_EQ(0u, Driver().color.load());

  req.in.clear();
  req.out.assign(104, 0);
  Run(kIoctlGetInfo);
  VddInfoReply info;
  std::memcpy(&info, req.out.data(), sizeof info);
  EXPECT_EQ(kInfoAdapterReady, info.flags);
  h.captureOn = true;
  Run(kIoctlGetInfo);
  std::memcpy(&info, req.out.data(), sizeof info);
  // The fake's GetInfo assigns only the ready flag, so the capture bit has to be added by the
  // dispatcher after the handler returns, from CaptureOn.
  EXPECT_EQ(kInfoAdapterReady | kInfoCaptureActive, info.flags);
}

}  // namespace

namespace {

// The driver names the desktop its monitors join, as this process chose it.
TEST_F(Dispatcher, DesktopReplyNamesTheDesktopOfTheProcess) {
  req.out.assign(sizeof(VddDesktopReply) - 1, 0);
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, Run(kIoctlGetDesktop).status);
  // Filled with a nonzero pattern so the zero check on the name's tail can't pass by accident.
  req.out.assign(sizeof(VddDesktopReply), 0xAA);
  const auto r = Run(kIoctlGetDesktop);
  ASSERT_EQ(STATUS_SUCCESS, r.status);
  EXPECT_EQ(sizeof(VddDesktopReply), r.bytes);
  VddDesktopReply reply;
  std::memcpy(&reply, req.out.data(), sizeof reply);
  EXPECT_EQ(1u, reply.version);
  // Asserted rather than expected, because the length bounds the string read from the name just
  // below.
  ASSERT_LE(reply.length, sizeof reply.name);
  // Built from pointer and length, since a name that fills the array would have no terminator.
  EXPECT_EQ(platform::display::DesktopIdentity(), std::string(reply.name, reply.length));
  for (size_t i = reply.length; i < sizeof reply.name; ++i) EXPECT_EQ(0, reply.name[i]) << i;
}

}  // namespace
