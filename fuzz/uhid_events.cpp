// Events read from /dev/uhid, of any content and length: only the kernel's report requests are
// answered, each with its own request id; a feature report is sent only when asked for one, the
// device's function gave it and it fits, and a set request is always refused.
#include "fuzz/fuzz_support.h"
#include "platform/wdf/vhf_uhid.h"

#include <cerrno>
#include <cstring>
#include <memory>

using platform::vhf::internal::UhidDevice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool answers = in.ConsumeBool();
  const size_t reportSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 64)
                                             : in.ConsumeIntegralInRange<size_t>(0, UHID_DATA_MAX + 16);
  int asked = 0;
  uint8_t askedId = 0;
  UhidDevice::FeatureFn feature = [&](uint8_t id, std::vector<uint8_t>* report) {
    ++asked;
    askedId = id;
    report->assign(reportSize, 0xA5);
    return answers;
  };
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  auto ev = std::make_unique<uhid_event>();
  std::memset(ev.get(), 0, sizeof *ev);
  std::memcpy(ev.get(), bytes.data(), std::min(bytes.size(), sizeof *ev));
  const uhid_event request = *ev;
  const size_t n = std::min(bytes.size(), sizeof *ev);

  auto reply = std::make_unique<uhid_event>();
  // Answered in place, as the reader does, and into a separate event: the same reply.
  const bool separate = UhidDevice::Answer(request, n, feature, reply.get());
  const int askedSeparately = asked;
  const bool inPlace = UhidDevice::Answer(*ev, n, feature, ev.get());
  FUZZ_CHECK(separate == inPlace);
  if (!separate) {
    FUZZ_CHECK(askedSeparately == 0);
    return 0;
  }
  FUZZ_CHECK(std::memcmp(reply.get(), ev.get(), sizeof *ev) == 0);
  if (request.type == UHID_GET_REPORT) {
    FUZZ_CHECK(reply->type == UHID_GET_REPORT_REPLY);
    FUZZ_CHECK(reply->u.get_report_reply.id == request.u.get_report.id);
    const bool isFeature = request.u.get_report.rtype == UHID_FEATURE_REPORT;
    FUZZ_CHECK(askedSeparately == (isFeature ? 1 : 0));
    if (isFeature) FUZZ_CHECK(askedId == request.u.get_report.rnum);
    const bool ok = isFeature && answers && reportSize <= UHID_DATA_MAX;
    FUZZ_CHECK(reply->u.get_report_reply.err == (ok ? 0 : EIO));
    FUZZ_CHECK(reply->u.get_report_reply.size == (ok ? reportSize : 0));
  } else {
    FUZZ_CHECK(request.type == UHID_SET_REPORT);
    FUZZ_CHECK(reply->type == UHID_SET_REPORT_REPLY && reply->u.set_report_reply.err == EIO);
    FUZZ_CHECK(reply->u.set_report_reply.id == request.u.set_report.id);
    FUZZ_CHECK(askedSeparately == 0);
  }
  return 0;
}
