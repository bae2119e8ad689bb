// The injector's channel, its settings and lifetime, the target rectangle with the drag
// threshold, and the caption rule that drags a window by its title bar with the mouse.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/input/hid_health.h"
#include "host/input/input_injector_plugin.h"
#include "host/input/touch_keyboard.h"
#include "host/process_log.h"
#include "platform/desktop/pointer/mutter_input.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/monitor_info.h"

namespace host {
namespace {

namespace desk = platform::desktop;
using engine::EncodableMap;
using engine::EncodableValue;

// The tick callback is a static function without an object and finds the injector here. Set at the
// end of the constructor, cleared by the destructor.
InputInjectorPlugin* g_injector = nullptr;

// An environment value, empty when unset or longer than maxLen.
std::string Setting(const char* name, size_t maxLen = 7) {
  const char* v = std::getenv(name);
  if (!v || std::strlen(v) > maxLen) return {};
  return v;
}

// Reads leading blanks, a sign and digits, and ignores what follows: " -12ms" gives -12, text
// without digits gives 0. Clamping at each digit keeps the 64-bit product from overflowing.
int32_t LeadingInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (s[i] - '0'), INT32_MAX);
  return static_cast<int32_t>(negative ? -v : v);
}

// Takes either integer width. A 64-bit value keeps its low 32 bits, so 4294967295 becomes -1; a
// missing key or another type gives 0.
int32_t MapInt(const EncodableMap& args, const char* key) {
  const EncodableValue* v = engine::Find(args, key);
  if (!v) return 0;
  if (const auto* i = v->get_if<int32_t>()) return *i;
  if (const auto* l = v->get_if<int64_t>()) return static_cast<int32_t>(static_cast<uint32_t>(*l));
  return 0;
}

}  // namespace

void InputInjectorPlugin::Register(engine::PluginRegistrar* registrar) {
  auto channel = std::make_unique<engine::MethodChannel>(registrar->messenger(), kInputInjectorChannel);
  registrar->AddPlugin(std::make_unique<InputInjectorPlugin>(std::move(channel)));
}

InputInjectorPlugin::InputInjectorPlugin(std::unique_ptr<engine::MethodChannel> channel, InjectorOptions options)
    : channel_(std::move(channel)),
      options_(std::move(options)),
      hid_([this](const std::string& l) { Log(l); }, [this] { return Now(); }) {
  // The callbacks handed to hid_ go through Now and Log, which call these functions, so both must
  // be filled even when the caller gives none.
  if (!options_.nowMs) {
    options_.nowMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options_.log) options_.log = [](const std::string& line) { host::Log().Line(line); };
  timer_ = options_.timer ? std::move(options_.timer) : MakePlatformThreadTimer();

  logging_ = Setting("QEL_INPUT_LOG").starts_with('1');
  useDriverInput_ = !Setting("QEL_HID_INPUT").starts_with('0');
  // "300" sets 300 ms. A value that starts without a number reads as 0, which turns long presses
  // off, while an unset one leaves the default of 500.
  if (const std::string hold = Setting("QEL_HOLD_MS", 15); !hold.empty()) holdMs_ = LeadingInt(hold);
  captionMouse_ = Setting("QEL_CAPTION_MOUSE").starts_with('1');
  touchDefer_ = !Setting("QEL_TOUCH_DEFER").starts_with('0');

  if (logging_) {
    int error = 0;
    hook_ = desk::MouseHook::Install(
        [this](int code, uint32_t message, const desk::MouseHookData& data) { MouseLogHook(code, message, data); },
        &error);
  }
  if (channel_) {
    channel_->SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
      HandleMethodCall(call, std::move(r));
    });
  }
  g_injector = this;
}

// Hook and timer go first so that neither calls into an object being taken apart. Held system
// input is released before the synthetic pen's device is destroyed, as the release covers that pen
// too.
InputInjectorPlugin::~InputInjectorPlugin() {
  hook_.reset();
  timer_->Stop();
  ReleaseSystemInput(path_ == Path::kSystem);
  if (g_injector == this) g_injector = nullptr;
  if (synthPen_.device && synthPen_.fns.destroy) synthPen_.fns.destroy(synthPen_.device);
  synthPen_.device = 0;
  hid_.Close();
  if (channel_) channel_->SetMethodCallHandler(nullptr);
}

void InputInjectorPlugin::InjectTimerProc() {
  if (g_injector) g_injector->Tick();
}

void InputInjectorPlugin::HandleMethodCall(const engine::MethodCall& call,
                                           std::unique_ptr<engine::MethodResult> result) {
  const std::string& method = call.method;
  if (method == "setTarget") {
    const EncodableMap* args = call.arguments.get_if<EncodableMap>();
    if (!args) return result->Error("bad_args", "thiếu rect");
    SetTarget(*args);
    return result->Success();
  }
  if (method == "inject") {
    if (const auto* text = call.arguments.get_if<std::string>()) Inject(*text);
    return result->Success();
  }
  if (method == "setUseDriverInput") {
    if (const auto* on = call.arguments.get_if<bool>()) {
      // Takes effect at the next Inject, which chooses the path again and drops the state held on
      // the old one.
      useDriverInput_ = *on;
      Log(std::string("[input] setUseDriverInput: ") + (*on ? "driver HID" : "SendInput"));
    }
    return result->Success();
  }
  if (method == "liftAll") {
    // The device's link dropped: nothing it holds stays down while it may come back.
    LiftAll(Now());
    return result->Success();
  }
  if (method == "hidHealth") return result->Success(EncodableValue(HidHealthMap(HidHealthReport())));
  if (method == "setTouchKeyboardAuto") {
    const auto* on = call.arguments.get_if<bool>();
    if (!on) return result->Success(EncodableValue(false));
    const bool ok = SetTouchKeyboardAuto(*on, UserRegistry(), [this](const std::string& l) { Log(l); });
    return result->Success(EncodableValue(ok));
  }
  result->NotImplemented();
}

void InputInjectorPlugin::SetTarget(const EncodableMap& args) {
  target_ = {MapInt(args, "x"), MapInt(args, "y"), MapInt(args, "w"), MapInt(args, "h")};
  // Set before the checks below, so a return at one of them leaves the default and not the
  // previous target's threshold.
  dragThreshold_ = kDefaultDragThreshold;
  if (!target_.Set()) return;
  // On GNOME the input session is made now, before the first record needs it.
  if (platform::display::DesktopBackend() == platform::display::Desktop::Mutter)
    platform::desktop::mutter_input::Prepare();
  // The centre is computed in 64 bits, since x + w / 2 of two large values can exceed an int32_t;
  // the monitor under it gives the physical width.
  const int64_t cx = int64_t{target_.x} + target_.w / 2;
  const int64_t cy = int64_t{target_.y} + target_.h / 2;
  if (cx > INT32_MAX || cy > INT32_MAX) return;
  const auto monitor = platform::display::MonitorFromPoint(static_cast<int32_t>(cx), static_cast<int32_t>(cy));
  if (!monitor) return;
  const auto widthMm = platform::display::DisplayHorizontalSizeMm(*monitor);
  if (!widthMm) return;
  // The threshold is 1.27 mm of travel in the target's pixels, but at least 4. 2560 px on 600 mm
  // give about 5.4 px; 1920 px on 800 mm give about 3.05, raised to 4. A width of 0 mm keeps the
  // default.
  if (*widthMm > 0) dragThreshold_ = std::max(target_.w * 1.27 / *widthMm, 4.0);
  std::ostringstream t;
  t << dragThreshold_;
  Log("[hid-inject] nguong truot " + t.str() + " px (man ao " + std::to_string(target_.w) + " px / " +
      std::to_string(*widthMm) + " mm)");
}

// True means the record is used up and HandleTouch must not see it. Once a drag runs, this holds
// for all records of its finger up to the lift; other fingers are passed on as ordinary touches.
bool InputInjectorPlugin::CaptionRule(const InjectRecord& r, const std::optional<DesktopPoint>& at) {
  if (captionDrag_ && r.id == captionDragId_) {
    if (at && r.action != 'h' && r.action != 'x') SendMouseInput(r, at->x, at->y);
    if (r.action == 'u' || r.action == 'c') {
      captionDrag_ = false;
      captionDragId_ = -1;
    }
    return true;
  }
  if (r.action != 'd' || !at || captionDrag_ || AnySlotActive()) return false;
  const desk::WindowHandle window = desk::WindowFromPoint(at->x, at->y);
  const desk::WindowHandle root = window ? desk::GetAncestor(window, desk::kGaRoot) : 0;
  if (!root) return false;
  // The hit test takes x in the low 16 bits and y in the high 16: (300, 20) gives 20 * 65536 + 300
  // = 1311020. The mask keeps a negative x from spilling into y.
  const int64_t lParam = static_cast<int64_t>((static_cast<uint32_t>(at->x) & 0xFFFF) |
                                              ((static_cast<uint32_t>(at->y) & 0xFFFF) << 16));
  intptr_t answer = 0;
  int error = 0;
  // A window that doesn't answer within 100 ms counts as no caption, so a hung program delays the
  // touch but doesn't block it.
  if (!desk::SendMessageTimeout(root, desk::kWmNcHitTest, 0, lParam, desk::kSmtoAbortIfHung, 100, &answer, &error) ||
      answer != desk::kHtCaption)
    return false;
  captionDrag_ = true;
  captionDragId_ = r.id;
  SendMouseInput(r, at->x, at->y);
  if (logging_) Log("[hid-inject] ngon tren thanh tieu de -> keo bang chuot");
  return true;
}

}  // namespace host
