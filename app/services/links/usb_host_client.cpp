/*
 * Talks to the USB plugin over one method channel: lists devices, filters them into candidates and
 * asks the plugin to connect one. autoCandidates() turns the listDevices reply into an ordered
 * list, from which pick() takes one. connectAndroidDevice() chains these steps and, for vendor
 * 0x18D1, adds a re-plug with polling before the connect call. The two connect methods turn
 * exceptions into a false flag with a text, while findAutoCandidates() lets ChannelError through
 * and status() answers none.
 */
#include "app/services/links/usb_host_client.h"

#include "app/common/channel_call.h"

#include <exception>
#include <optional>

namespace app {
namespace {

// Pads to four digits, so 0x5 reads "0005" and 6353 reads "18D1".
QString hex4(int value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper(); }

engine::EncodableValue idArgs(const UsbCandidate& c) {
  return engine::EncodableMap{{engine::EncodableValue("vid"), engine::EncodableValue(int32_t(c.vid))},
                              {engine::EncodableValue("pid"), engine::EncodableValue(int32_t(c.pid))}};
}

// The first accessory-mode device, else the first candidate.
std::optional<UsbCandidate> pick(const QList<UsbCandidate>& candidates) {
  for (const auto& c : candidates) {
    if (c.isAccessory()) return c;
  }
  if (candidates.isEmpty()) return std::nullopt;
  return candidates.first();
}

// An error reply shows only its code; other kinds of failure show the full text.
QString failureText(const ChannelError& e) {
  return QStringLiteral("USB lỗi: %1").arg(e.kind() == ChannelReply::Kind::error ? e.code() : e.text());
}

QCoro::Task<QList<UsbCandidate>> listCandidates(engine::AppChannel& channel) {
  const engine::EncodableValue devices = co_await callChannelOrThrow(channel, "listDevices");
  co_return UsbHostClient::autoCandidates(devices);
}

// No value gives 0, which stays a usable id; a value outside 0 to 0xFFFF gives -1, which
// autoCandidates() skips. Example: 70000 becomes -1.
int clampedId(std::optional<qint64> v) {
  if (!v || *v < 0 || *v > 0xFFFF) return v ? -1 : 0;
  return static_cast<int>(*v);
}

}  // namespace

bool UsbCandidate::isAccessory() const {
  return vid == UsbHostClient::kGoogleVendorId && (pid == 0x2D00 || pid == 0x2D01);
}

// Decimal, unlike the hex of handshakeText(): 0x18D1 with 0x2D01 gives "6353:11521".
QString UsbCandidate::key() const { return QString::number(vid) + QLatin1Char(':') + QString::number(pid); }

UsbHostClient::UsbHostClient(engine::BinaryMessenger* messenger, Clock& clock)
    : channel_(messenger, kChannel), clock_(clock) {}

QString UsbHostClient::handshakeText(int vid, int pid) {
  return QStringLiteral("Đang bắt tay USB với thiết bị %1:%2…").arg(hex4(vid), hex4(pid));
}

QList<UsbCandidate> UsbHostClient::autoCandidates(const engine::EncodableValue& devices) {
  QList<UsbCandidate> android;
  QList<UsbCandidate> accessory;
  const auto* list = devices.get_if<engine::EncodableList>();
  if (!list) return {};
  for (const auto& entry : *list) {
    const auto* device = engine::AsMap(entry);
    if (!device) continue;
    const UsbCandidate c{clampedId(mapInt(*device, "vid")), clampedId(mapInt(*device, "pid"))};
    // Ids outside 16 bits name no USB device.
    if (c.vid < 0 || c.pid < 0) continue;
    // Tested before the "android" flag, so a device that has both lands in the accessory list
    // alone. A device with neither is left out.
    if (c.isAccessory()) {
      if (!accessory.contains(c)) accessory << c;
    } else if (mapFlag(*device, "android")) {
      if (!android.contains(c)) android << c;
    }
  }
  return android + accessory;
}

QCoro::Task<std::optional<engine::EncodableMap>> UsbHostClient::status() {
  const ChannelReply reply = co_await callChannel(channel_, "status");
  if (!reply.ok()) co_return std::nullopt;
  const engine::EncodableMap* map = replyMap(reply.value);
  co_return map ? *map : engine::EncodableMap{};
}

QCoro::Task<QList<UsbCandidate>> UsbHostClient::findAutoCandidates() {
  co_return co_await listCandidates(channel_);
}

QCoro::Task<std::pair<bool, QString>> UsbHostClient::connectDevice(int vid, int pid) {
  // The coroutine keeps its own channel and uses no member after the wait.
  engine::AppChannel channel = channel_;
  try {
    co_await callChannelOrThrow(channel, "connect", idArgs({vid, pid}));
    co_return std::pair{true, handshakeText(vid, pid)};
  } catch (const ChannelError& e) {
    co_return std::pair{false, failureText(e)};
  } catch (const std::exception& e) {
    co_return std::pair{false, QStringLiteral("USB lỗi: %1").arg(QString::fromUtf8(e.what()))};
  }
}

QString UsbHostClient::noDeviceText() { return QStringLiteral("Không thấy thiết bị Android trên USB — kiểm tra cáp."); }

QString UsbHostClient::noReturnText() {
  return QStringLiteral("Thiết bị không xuất hiện lại sau rút-cắm mềm — thử rút cáp thật.");
}

QCoro::Task<std::pair<bool, QString>> UsbHostClient::connectAndroidDevice() {
  // Copies: the steps span several waits.
  engine::AppChannel channel = channel_;
  Clock& clock = clock_;
  try {
    auto picked = pick(co_await listCandidates(channel));
    if (!picked) co_return std::pair{false, noDeviceText()};
    // Wider than isAccessory(): any device of this vendor is cycled, whatever its product id.
    if (picked->vid == kGoogleVendorId) {
      // A soft re-plug, then wait for the device to come back.
      co_await callChannelOrThrow(channel, "cycleDevice", idArgs(*picked));
      // Emptied so that the loop runs and the ids from before the re-plug are not used to connect.
      picked.reset();
      // Up to 12 waits of 500 ms, so about 6 s plus the time of the listings. Each round waits
      // before it lists, which gives the device time to leave the bus.
      for (int i = 0; i < kReplugTries && !picked; ++i) {
        co_await sleepOn(clock, kReplugPollMs);
        // Picks afresh, as the device may return under another product id; connect below gets the
        // new ids.
        picked = pick(co_await listCandidates(channel));
      }
      if (!picked) {
        co_return std::pair{false, noReturnText()};
      }
    }
    co_await callChannelOrThrow(channel, "connect", idArgs(*picked));
    co_return std::pair{true, handshakeText(picked->vid, picked->pid)};
  } catch (const ChannelError& e) {
    co_return std::pair{false, failureText(e)};
  } catch (const std::exception& e) {
    co_return std::pair{false, QStringLiteral("USB lỗi: %1").arg(QString::fromUtf8(e.what()))};
  }
}

}  // namespace app
