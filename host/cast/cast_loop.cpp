/*
 * Runs the cast: captures frames, grades, scales and converts them as needed, encodes them and
 * sends them to the device, with the cursor on a second stream and thread. CastSupervisor starts
 * one CastSession after another while running is set; a session is Setup, then Loop, then End,
 * with Release in its destructor. Setup starts the servers first, then the frame source, the
 * cursor thread and the encoder, and a failure on the way undoes what was started. Loop keeps the
 * encoder through short capture losses and leaves the rest to a new session. The flags running and
 * sessionLive in CastSettings tie the threads together: clearing sessionLive ends one session,
 * clearing running ends the cast.
 */
#include "host/cast/cast_loop.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "host/cast/capture/capture_driver.h"
#include "host/cast/capture/capture_dxgi.h"
#include "host/cast/cast_priority.h"
#include "host/cast/cursor/cursor_streamer.h"
#include "host/cast/cursor/desktop_settle.h"
#include "host/cast/gpu/filters/color_grade.h"
#include "host/cast/gpu/filters/down_scaler.h"
#include "host/cast/gpu/filters/frame_rotator.h"
#include "host/cast/gpu/convert/colour_mode.h"
#include "host/cast/gpu/convert/p010_converter.h"
#include "host/cast/pacing/frame_pacer.h"
#include "host/links/link_counters.h"
#include "host/links/media/stream_server.h"
#include "host/links/mux/mux_link.h"
#include "host/process_log.h"
#include "platform/base/free_memory.h"
#include "platform/display/display_config.h"

namespace host {

namespace gpu = platform::gpu;

namespace {

constexpr uint8_t kVideoChannel = 1;
constexpr uint8_t kCursorChannel = 2;
// Loop ends the session at the eighth capture loss within 10 s of the first one counted. A loss
// after that time starts a new window.
constexpr int64_t kLossWindowUs = 10'000'000;
constexpr int kLossLimit = 8;
// Counts failures in a row; one encoded frame sets the count back to 0.
constexpr int kEncodeFailureLimit = 3;
constexpr int kProbeFrames = 120;
// Repeats after a new picture that are encoded in full, so that the encoder sharpens it; later
// repeats of the same picture are sent without converting or encoding it.
constexpr int kSharpeningRepeats = 2;

// Wall-clock time, used for the frame's time stamp in the packets and for pacing. Durations such
// as encode and send times use SteadyUs, which clock changes do not move.
int64_t SystemUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Line(const std::string& text) { Log().Line(text); }

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

std::string LocalClock() {
  const time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// A pass's output handed on without owning it; the pass outlives every use.
std::shared_ptr<gpu::Texture2D> Borrow(gpu::Texture2D* texture) {
  // The aliasing constructor with an empty owner gives a pointer that counts no references and
  // deletes nothing.
  return std::shared_ptr<gpu::Texture2D>(std::shared_ptr<gpu::Texture2D>(), texture);
}

// The cursor thread's view of the frame source.
class SourceCursor final : public ICursorSource {
 public:
  explicit SourceCursor(FrameSource& s) : s_(s) {}
  // Moves the bytes out of a local copy, so the source keeps its own shape for a resend. When
  // there is no new shape, out stays as it was.
  bool TakeCursorShape(RawCursorShape* out) override {
    CursorShape c;
    if (!s_.TakeCursorShape(&c)) return false;
    out->bytes = std::move(c.bytes);
    out->width = c.width;
    out->height = c.height;
    out->hotX = c.hotX;
    out->hotY = c.hotY;
    out->type = c.type;
    out->pitch = c.pitch;
    return true;
  }
  bool ResendCursorShape() override { return s_.ResendCursorShape(); }
  bool PollDriverCursor(bool* visible, int32_t* x, int32_t* y) override {
    // Start at 0 so that a source that writes no position, such as CaptureDXGI, still gives
    // defined values.
    int ix = 0, iy = 0;
    const bool ok = s_.PollDriverCursor(visible, &ix, &iy);
    *x = ix;
    *y = iy;
    return ok;
  }
  int32_t DesktopLeft() const override { return s_.DesktopLeft(); }
  int32_t DesktopTop() const override { return s_.DesktopTop(); }
  int32_t DesktopWidth() const override { return s_.DesktopWidth(); }
  int32_t DesktopHeight() const override { return s_.DesktopHeight(); }

 private:
  FrameSource& s_;
};

// The settle step's view of the frame source.
class SourceSettle final : public ISettleSource {
 public:
  explicit SourceSettle(FrameSource& s) : s_(s) {}
  bool FrameWasUpdated() const override { return s_.FrameWasUpdated(); }
  int DirtyPercent() const override { return s_.DirtyPercent(); }
  int BlackEdgePercent() const override { return s_.BlackEdgePercent(); }
  int32_t DesktopLeft() const override { return s_.DesktopLeft(); }
  int32_t DesktopTop() const override { return s_.DesktopTop(); }
  int32_t DesktopWidth() const override { return s_.DesktopWidth(); }
  int32_t DesktopHeight() const override { return s_.DesktopHeight(); }

 private:
  FrameSource& s_;
};

// Desktop duplication's rotation pass.
class PassRotator final : public IFrameRotator {
 public:
  bool Init(gpu::Device* device, gpu::DeviceContext* context, int nativeWidth, int nativeHeight, int width,
            int height, int rotation, gpu::Texture2D* frame) override {
    // Sizes must be positive because they are cast to unsigned below, where a negative one would
    // become huge.
    if (!device || !frame || nativeWidth <= 0 || nativeHeight <= 0 || width <= 0 || height <= 0) return false;
    // shared_from_this needs a device that is already held by a shared_ptr. The frame is only
    // borrowed, so the caller must keep it alive for as long as this rotator draws.
    return rotator_.Init(device->shared_from_this(), context, static_cast<uint32_t>(nativeWidth),
                         static_cast<uint32_t>(nativeHeight), static_cast<uint32_t>(width),
                         static_cast<uint32_t>(height), static_cast<uint32_t>(rotation), Borrow(frame));
  }
  bool Draw(gpu::Texture2D* native) override { return rotator_.Draw(native); }

 private:
  FrameRotator rotator_;
};

// Gathers the grade into one value, so that a frame is drawn with a single set of numbers and Loop
// can compare it with the set of the previous frame.
ColorGradeSettings GradeOf(const CastSettings& s) {
  ColorGradeSettings g;
  g.brR = s.brR, g.brG = s.brG, g.brB = s.brB;
  g.coR = s.coR, g.coG = s.coG, g.coB = s.coB;
  g.gaR = s.gaR, g.gaG = s.gaG, g.gaB = s.gaB;
  g.vibR = s.vibR, g.vibG = s.vibG, g.vibB = s.vibB;
  g.hue = s.hue;
  return g;
}

// One cast from server start to teardown. It is built for a single Run: its settings and deps are
// held by reference and must outlive it.
class CastSession {
 public:
  CastSession(CastSettings& s, const CastDeps& deps) : s_(s), deps_(deps) {}
  // Also runs when Setup or Loop throws, which matters because destroying a cursor thread that was
  // not joined would end the process.
  ~CastSession() { Release(); }

  void Run() {
    // A Setup that returns false has already stopped its servers, so End belongs only to a session
    // that reached Loop.
    if (Setup()) {
      Loop();
      End();
    }
  }

 private:
  bool Setup();
  // A set-up that ends before the cursor thread (a stop came, or a server did not start): the
  // servers stop.
  bool EndBeforeCapture();
  bool Pause(std::chrono::milliseconds time) { return s_.PauseWhileRunning(time); }
  void Loop();
  // False when the session ends.
  bool OnAccessLoss();
  void EndEarly();
  void End();
  void Release();
  int64_t LossClock() const { return deps_.lossClockUs ? deps_.lossClockUs() : SteadyUs(); }

  CastSettings& s_;
  // Held by reference. The CastDeps{} temporaries of the short overloads live until the call
  // returns, which is long enough.
  const CastDeps& deps_;
  bool verbose_ = false;
  bool clientRotates_ = false;
  bool driverSession_ = false;
  std::unique_ptr<StreamServer> video_, cursor_;
  std::unique_ptr<FrameSource> source_;
  std::unique_ptr<SourceCursor> cursorSource_;
  std::unique_ptr<StreamServerCursorSink> cursorSink_;
  std::unique_ptr<CursorStreamer> streamer_;
  std::thread cursorThread_;
  std::unique_ptr<IVideoEncoder> encoder_;
  DownScaler scaler_;
  ColorGrade grade_;
  P010Converter p010_;
  // The frame size the scaler, converter and encoder were built for. A source that comes back with
  // another size ends the session.
  int w_ = 0, h_ = 0;
  // The pixel format is fixed in the same way: Loop accepts a rebuilt source only if this still
  // matches.
  bool fp16AtStart_ = false;
  EncodeSize enc_;
  // tenBit_ means that the encoder is fed P010. fp16TenBit_ adds that the source frames are FP16,
  // which takes them through the converter alone, without the grade and scale passes.
  bool tenBit_ = false, fp16TenBit_ = false;
  std::atomic<bool> keyFrameWanted_{false};  // set by the video server's senders
};

// Builds the session in a fixed order and returns true only when an encoder is ready. Before the
// cursor thread starts, a failure stops both servers and clears sessionLive; afterwards it goes
// through EndEarly, which also joins the thread. A stop is looked for after the waits, so it does
// not count as a failed run.
bool CastSession::Setup() {
  // 1: a stop that came after the supervisor's check clears running before sessionLive, so
  // either it is seen here or it clears the flag set here.
  s_.sessionLive = true;
  if (!s_.running) {
    s_.sessionLive = false;
    return false;
  }
  // True for 0, 20, 40 failed runs and so on, so a long series of failures logs in full only on
  // every twentieth attempt.
  verbose_ = s_.failedRuns % 20 == 0;
  if (verbose_) Line("Starting CastLoop...");
  clientRotates_ = s_.clientRotates;

  // 2
  video_ = std::make_unique<StreamServer>(s_.videoPort);
  cursor_ = std::make_unique<StreamServer>(s_.cursorPort);
  video_->SetBytesSentCounter(&BytesSentCounter);
  // A frame the device did not get leaves it without a reference: the next one is a key frame.
  video_->SetKeyFrameRequest([this] { keyFrameWanted_ = true; });
  const bool usb = s_.transportUsb;
  if (usb) {
    MuxSendFn send = [](uint8_t channel, const uint8_t* data, size_t size) {
      return MuxLink::Instance().Send(channel, data, size);
    };
    MuxUpFn up = [] { return MuxLink::Instance().up(); };
    video_->UseMux(kVideoChannel, send, up);
    cursor_->UseMux(kCursorChannel, send, up);
  }
  if (verbose_)
    Line(std::string("CastLoop transport: ") + (usb ? "USB(mux)" : "TCP") +
         ", muxUp=" + (MuxLink::Instance().up() ? "1" : "0"));

  // 3
  {
    // Held while the keys, the peer and the listeners are handed to the servers.
    std::lock_guard lock(s_.keyMu);
    // Without both 32-byte keys nothing may be streamed. The servers have not started yet, so
    // clearing sessionLive is enough.
    if (s_.keyScreen.size() != 32 || s_.keyCursor.size() != 32) {
      Line("CastLoop: thieu khoa ma hoa -> khong stream");
      s_.sessionLive = false;
      return false;
    }
    video_->SetKey(s_.keyScreen.data(), kVideoChannel);
    cursor_->SetKey(s_.keyCursor.data(), kCursorChannel);
    video_->SetAllowedPeer(s_.peerIp);
    cursor_->SetAllowedPeer(s_.peerIp);
    // A listener that already exists serves the TCP transport only; over USB the data goes through
    // the mux link.
    if (!usb && s_.videoListener) video_->UseListener(s_.videoListener);
    if (!usb && s_.cursorListener) cursor_->UseListener(s_.cursorListener);
  }
  // A stream whose port cannot be served sends nothing: the session ends and the next one tries
  // again, rather than show a cast that reaches no device.
  for (StreamServer* server : {video_.get(), cursor_.get()}) {
    if (server->Start()) continue;
    // The count is raised before the test, so the first failure of a series is logged even when
    // verbose_ is false.
    const int runs = ++s_.failedRuns;
    if (runs == 1 || verbose_) Line("CastLoop: stream server khong chay (" + server->LastError() + ") -> khong stream");
    return EndBeforeCapture();
  }

  // 4
  const auto pause = [this](std::chrono::milliseconds time) { return Pause(time); };
  // All three conditions are needed: FP16 capture works only with a rotating client, and H.264
  // sessions are encoded in 8 bits here.
  const bool wideColour = s_.bitDepth == 10 && clientRotates_ && s_.codec != kCodecH264;
  const int colourMode = ApplyVirtualMonitorColour(wideColour ? 1 : 0, pause);
  if (!s_.running) return EndBeforeCapture();
  // The request alone is not enough; FP16 is captured only when the colour call reports mode 1.
  const bool wantFp16 = wideColour && colourMode == 1;

  // 5
  const bool requireVirtual = s_.requireVirtual;
  // The wait also returns false when casting stops, so running is tested first and a stop is not
  // counted as a missing monitor.
  if (requireVirtual && !WaitForVirtualMonitor(2500, pause)) {
    if (!s_.running) return EndBeforeCapture();
    const int runs = ++s_.failedRuns;
    if (runs == 1 || verbose_)
      Line("[capture] chua thay man ao QEL (luot " + std::to_string(runs) + ") -> CHO, khong lui sang man vat ly");
    video_->Stop();
    cursor_->Stop();
    s_.sessionLive = false;
    return false;
  }

  // 6
  if (s_.driverCapture && !s_.driverFailed) {
    auto driver = std::make_unique<CaptureDriver>();
    driver->SetClientRotates(clientRotates_);
    driver->SetWantFp16(wantFp16);
    driver->SetPause(pause);
    // A driver source that fails falls through to desktop duplication within the same session.
    // driverSession_ is set only on success and later selects the driver's timeouts and log texts.
    if (driver->Initialize(verbose_)) {
      source_ = std::move(driver);
      driverSession_ = true;
    } else if (!s_.running) {
      return EndBeforeCapture();
    } else if (verbose_) {
      Line("[capture] driver QelVDD khong dung duoc -> phien nay dung DXGI");
    }
  }

  // 7
  if (!source_) {
    // The switches, the factory and the pause must be set before Initialize, which reads them
    // while it opens the output.
    auto dxgi = std::make_unique<CaptureDXGI>();
    dxgi->SetClientRotates(clientRotates_);
    dxgi->SetWantFp16(wantFp16);
    dxgi->SetRequireVirtual(requireVirtual);
    dxgi->SetRotatorFactory([] { return std::make_unique<PassRotator>(); });
    dxgi->SetPause(pause);
    if (!dxgi->Initialize(verbose_)) {
      if (!s_.running) return EndBeforeCapture();
      const int runs = ++s_.failedRuns;
      if (runs == 1)
        Line("Khong the khoi tao DXGI Desktop Duplication! (man bao mat UAC / khoa may? -> thu lai moi ~3 s, log "
             "thua)");
      else if (verbose_)
        Line("Van chua chup duoc man hinh (" + std::to_string(runs) + " luot lien tiep)");
      video_->Stop();
      cursor_->Stop();
      s_.sessionLive = false;
      return false;
    }
    source_ = std::move(dxgi);
  }

  // 8
  if (verbose_) Line(std::string("[capture] nguon khung: ") + source_->Name());
  // A working source ends the series of failed runs. Later failures, such as a missing encoder, do
  // not add to this count.
  if (s_.failedRuns > 0) {
    Line("Chup lai duoc man hinh sau " + std::to_string(s_.failedRuns.load()) + " luot hong");
    s_.failedRuns = 0;
  }

  // 9
  cursorSource_ = std::make_unique<SourceCursor>(*source_);
  cursorSink_ = std::make_unique<StreamServerCursorSink>(*cursor_);
  // The streamer holds references to the adapter and the sink made above, so Release destroys it
  // before them. It gets sessionLive, the flag that is cleared before each join.
  streamer_ = std::make_unique<CursorStreamer>(s_.sessionLive, s_.resyncCursor, *cursorSource_, *cursorSink_);
  // The thread uses a plain pointer; streamer_ stays alive until the thread is joined. Exceptions
  // are caught inside because one that left the thread function would end the process, and so the
  // video goes on without cursor updates.
  cursorThread_ = std::thread([streamer = streamer_.get()] {
    RaiseCastThread("qel-cursor", "con tro");
    try {
      streamer->Run();
    } catch (const std::exception& e) {
      Line(std::string("[cursor] loi ngoai le: ") + e.what() + " -> ngung gui con tro phien nay");
    } catch (...) {
      Line("[cursor] loi ngoai le khong ro -> ngung gui con tro phien nay");
    }
  });

  // 10
  w_ = source_->FrameWidth();
  h_ = source_->FrameHeight();
  // A size of 0 could not be scaled or encoded. The cursor thread runs by now, so this and later
  // failures use EndEarly.
  if (w_ == 0 || h_ == 0) {
    Line("Invalid capture resolution: " + std::to_string(w_) + "x" + std::to_string(h_));
    EndEarly();
    return false;
  }
  fp16AtStart_ = source_->IsFp16();
  std::shared_ptr<gpu::Device> device = source_->Device()->shared_from_this();
  gpu::DeviceContext* context = source_->Context();

  // 11, 12
  enc_ = ComputeEncodeSize(w_, h_, s_.panelW, s_.panelH);
  if (enc_.scaled && !scaler_.Init(device, context, static_cast<uint32_t>(w_), static_cast<uint32_t>(h_),
                                   static_cast<uint32_t>(enc_.width), static_cast<uint32_t>(enc_.height))) {
    Line("DownScaler init FAILED ");
    // Without a scaler the encoder takes the source size instead of ending the session.
    enc_ = {w_, h_, false};
  }

  // 13
  int fps = 60;
  // The rate stays at 60 when the mode cannot be read or reports 0 or 1, which stand for the
  // hardware default. Rates above 360 are cut to 360.
  platform::display::DevMode dm;
  if (platform::display::EnumDisplaySettingsEx(source_->DisplayDeviceName(), platform::display::kEnumCurrentSettings,
                                               &dm) &&
      dm.displayFrequency > 1)
    fps = static_cast<int>(std::min<uint32_t>(dm.displayFrequency, 360));
  // A cap of 0 means none: a 144 Hz monitor runs at 144, with a cap of 60 at 60, and a cap of 240
  // changes nothing.
  if (const int cap = s_.cap; cap > 0) fps = std::min(fps, cap);

  // 14, 15
  const int pct = s_.pct;
  const VideoCodec codec = s_.codec;
  const int kbps = ComputeSessionKbps(enc_.width, enc_.height, fps, pct, codec, s_.kbps);
  std::string line = "Initializing encoder: source " + std::to_string(w_) + "x" + std::to_string(h_) + " -> encode " +
                     std::to_string(enc_.width) + "x" + std::to_string(enc_.height) +
                     (enc_.scaled ? " (transport-cap)" : " (native)") + " @ " + std::to_string(fps) + " FPS, " +
                     std::to_string(kbps) + " kbps";
  if (pct > 0) line += " (chat luong " + std::to_string(pct) + "%)";
  Line(line);

  // Opens an encoder through the injected function if there is one, else through the regular
  // backends. The 10-bit attempt passes the converter's output texture, the 8-bit one passes null.
  auto open = [&](bool tenBit, std::shared_ptr<gpu::Texture2D> p010) {
    if (deps_.openEncoder)
      return deps_.openEncoder(enc_.width, enc_.height, fps, kbps, codec, device, context, tenBit, std::move(p010));
    return ChooseEncoderBackends(enc_.width, enc_.height, fps, kbps, codec, device, context, tenBit,
                                 std::move(p010));
  };

  // 16
  if (s_.bitDepth == 10 && codec != kCodecH264) {
    const bool fp16 = source_->IsFp16();
    // The converter takes FP16 frames at the source size and scales them itself. BGRA frames reach
    // it after the scaler, so its input is then the encode size: for a 2560x1440 source encoded at
    // 1920x1080, 2560x1440 against 1920x1080.
    const int inW = fp16 ? w_ : enc_.width, inH = fp16 ? h_ : enc_.height;
    if (p010_.Init(device, context, enc_.width, enc_.height, inW, inH,
                   fp16 ? P010Input::ScRgbFp16 : P010Input::Bgra8))
      encoder_ = open(true, Borrow(p010_.Output()));
    // Still null when either the converter or the 10-bit encoder failed; tenBit_ then stays false
    // and the 8-bit branch below takes over.
    if (encoder_) {
      tenBit_ = true;
      fp16TenBit_ = fp16;
      // For BGRA input the grade pass has already changed the colours, so the converter must not
      // grade again.
      if (!fp16) p010_.SetGrade(std::nullopt);
    } else {
      Line("[10bit] khong dung duoc encoder 10-bit / P010Converter -> lui ve 8-bit");
    }
  }

  // 17
  if (!tenBit_) {
    if (source_->IsFp16()) {
      Line("[color] khung FP16 nhung phien 8-bit -> chup lai BGRA8");
      // The 8-bit path works on BGRA8, so the source is opened again without FP16. The size must
      // not change, as enc_ and the scaler were set from it.
      source_->SetWantFp16(false);
      if (!source_->Reinitialize(1500) || source_->FrameWidth() != w_ || source_->FrameHeight() != h_) {
        if (!s_.running) {
          EndEarly();
          return false;
        }
        Line("[color] chup lai BGRA8 that bai - thoat phien");
        if (driverSession_) {
          // Makes later sessions skip the driver source; otherwise each of them would meet the
          // same FP16 frames without a 10-bit encoder.
          s_.driverFailed = true;
          Line("[capture] khung driver FP16 ma khong co duong 10-bit -> cac phien sau dung DXGI");
        }
        EndEarly();
        return false;
      }
      // The format changed on purpose here, so the value that Loop compares with is taken anew.
      fp16AtStart_ = source_->IsFp16();
    }
    encoder_ = open(false, nullptr);
  }

  // 18
  s_.bits = tenBit_ ? 10 : 8;
  if (tenBit_)
    Line(std::string("[10bit] phien 10-bit: ") +
         (fp16TenBit_ ? "Windows mau rong FP16 scRGB (desktop 10-bit) -> OETF sRGB" : "BGRA 8-bit") +
         " -> P010 BT.709 -> " + VideoCodecName(codec) + " 10-bit");

  // 19
  if (!encoder_) {
    Line(std::string("Khong khoi tao duoc encoder nao (NVENC/AMF) cho codec ") + VideoCodecName(codec) +
         " — xem log [encoder] ben tren!");
    // No backend took the codec. The supervisor tries again with a new session after its pause.
    EndEarly();
    return false;
  }

  // The encoder's threads came with it.
  RaiseThreadsStartedHere("ma hoa");

  // 20
  grade_.Init(device, context, static_cast<uint32_t>(w_), static_cast<uint32_t>(h_));
  // What the encoders tried and let go is given back before the cast settles in.
  platform::ReturnFreeMemory();
  Line("CastLoop ready. Entering capture loop.");
  return true;
}

// Each pass acquires, updates pacing and settling, looks after key frames, and then perhaps
// encodes and sends. The early continues leave the frame counters alone, so only frames that reach
// the encoder are counted.
void CastSession::Loop() {
  FramePacer pacer(s_, LastMouseMoveTime);
  DesktopSettle settle(clientRotates_);
  const SourceSettle settleSource(*source_);
  const PaceClock& clock = SystemPaceClock();

  uint64_t frameNumber = 0;
  // Starts at 0, so the first client seen already counts as new and gets a key frame.
  int lastClients = 0;
  int encodeFailures = 0;
  int lossCount = 0;
  int64_t lossStart = 0;
  int64_t lastNewFrameUs = 0;
  int repeatsEncoded = 0;  // repeats since the last new picture
  ColorGradeSettings lastGrade = GradeOf(s_);
  // The measurement window.
  int64_t grabSum = 0, grabMax = 0, grabCount = 0;
  int64_t encSum = 0, encMax = 0, sendSum = 0, sendMax = 0, timedFrames = 0;

  while (s_.sessionLive && s_.running) {
    // 1, 2
    const int timeoutMs = pacer.Bookkeeping();
    const int r = source_->AcquireFrame(timeoutMs);
    // The encoder and the passes live on the lost device as well, so rebuilding the source alone
    // would not help.
    if (r == kFrameDeviceLost) {
      Line("GPU device mat (TDR / driver reset) -> thoat phien ngay, CastSupervisor dung lai device + encoder");
      break;
    }
    if (r == kFramePathLost) {
      // The window is kept here so that the limit counts the loss in hand.
      const int64_t now = LossClock();
      // With losses at 0 s and 9 s the count is 2; one at 11 s is more than 10 s after the first,
      // so it starts a new window with a count of 1.
      if (lossCount > 0 && now - lossStart > kLossWindowUs) lossCount = 0;
      if (lossCount == 0) lossStart = now;
      ++lossCount;
      const std::string exitLine =
          std::string(driverSession_ ? "Mat nguon khung driver" : "DXGI Access Lost") + ". Exiting CastLoop.";
      // Rebuilding in place is done only for a client that rotates. For it a turned screen keeps
      // the frame size and only the rotation value changes, whereas a picture rotated here can
      // change its size.
      if (!clientRotates_) {
        Line(exitLine);
        break;
      }
      if (lossCount >= kLossLimit) {
        Line("Nguon khung mat lai " + std::to_string(lossCount) +
             " lan trong 10 s (GPU reset / man ao doi adapter?) -> thoat phien, chon lai adapter");
        Line(exitLine);
        break;
      }
      const int64_t t = SteadyUs();
      // 800 ms is the floor for DXGI, which extends it to 2.5 s when it was on the virtual
      // monitor. A changed size or format no longer fits the encoder, and the session ends.
      if (!source_->Reinitialize(driverSession_ ? 3000 : 800) || source_->FrameWidth() != w_ ||
          source_->FrameHeight() != h_ || source_->IsFp16() != fp16AtStart_) {
        if (!s_.running) break;
        Line(exitLine);
        break;
      }
      // The encoder was kept, so a key frame makes the picture after the gap independent of those
      // before it.
      encoder_->RequestKeyFrame();
      settle.RestartAsRotationEvent();
      std::string line = std::string(driverSession_ ? "Driver doi texture / huong man" : "DXGI Access Lost") +
                         " -> dung lai nguon khung trong phien (" + std::to_string((SteadyUs() - t) / 1000) +
                         " ms, q" + std::to_string(source_->Rotation()) + "), giu encoder";
      if (lossCount > 1) line += " (lan " + std::to_string(lossCount) + " lien tiep)";
      Line(line);
      continue;
    }

    // 3
    const bool fresh = r == kFrameCopied;
    const int64_t acquireUs = SystemUs();
    if (fresh) {
      // The first frame has no predecessor and adds no gap. Timeouts do not touch lastNewFrameUs,
      // so a gap runs from one new frame to the next.
      if (lastNewFrameUs != 0) {
        const int64_t gap = acquireUs - lastNewFrameUs;
        grabSum += gap;
        grabMax = std::max(grabMax, gap);
        ++grabCount;
      }
      lastNewFrameUs = acquireUs;
    }
    pacer.NoteAcquired(fresh, acquireUs);

    // 4
    settle.Step(r, clock.SteadyUs(), settleSource);

    // 5, 6
    const int clients = video_->ClientCount();
    // A new client has no earlier picture to decode from, so it needs a key frame. The exchange
    // clears the request as it reads it.
    if (clients > lastClients || s_.forceIdr.exchange(false)) {
      encoder_->RequestKeyFrame();
      Line("ForceIDR (client moi / REQUEST_IDR)");
    }
    if (keyFrameWanted_.exchange(false)) encoder_->RequestKeyFrame();
    lastClients = clients;
    // Without a client nothing is converted or encoded. The loop still acquires, so the source
    // does not fall behind and a capture loss is noticed.
    if (clients == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      continue;
    }

    // 7, 8
    if (!pacer.SendDecision(fresh, acquireUs)) continue;

    // 9, 10
    const ColorGradeSettings g = GradeOf(s_);
    // Read before MarkEncoded, which moves the pacer on to the next state.
    const bool pendingRepeat = pacer.NextIsRepeat();
    // After a new picture the count is 0, so repeats one and two are encoded in full and the third
    // is the first cheap one. A changed grade forces a full pass, because the last encoded picture
    // has the old colours.
    const bool cheapRepeat = pendingRepeat && repeatsEncoded >= kSharpeningRepeats && g == lastGrade &&
                             encoder_->CanRepeatLastPicture();
    std::shared_ptr<gpu::Texture2D> texture;
    if (!cheapRepeat) {
      texture = source_->GetTexture();
      const bool neutral = g.IsNeutral();
      if (tenBit_ && fp16TenBit_) {
        // The converter grades, scales and converts FP16 frames in one pass, so the grade is set
        // on it for each frame and taken off when neutral.
        p010_.SetGrade(neutral ? std::nullopt : std::optional<ColorGradeSettings>(g));
        texture = p010_.Convert(texture) ? Borrow(p010_.Output()) : nullptr;
      } else {
        if (!neutral && texture) {
          grade_.SetGrade(g);
          // A failed grade pass leaves the ungraded texture in use: colours may be off for a
          // frame, but the picture goes on.
          if (grade_.Apply(texture.get())) texture = Borrow(grade_.Output());
        }
        if (enc_.scaled && texture && scaler_.Draw(texture.get())) texture = Borrow(scaler_.Output());
        if (tenBit_ && texture) texture = p010_.Convert(texture) ? Borrow(p010_.Output()) : nullptr;
      }
      // No texture means nothing to encode. The frame is skipped before the counters, lastGrade
      // and the pacer's mark change.
      if (!texture) continue;
    }
    // Counts cheap repeats too, so it stays at or above the limit until a new picture sets it to
    // 0.
    repeatsEncoded = pendingRepeat ? repeatsEncoded + 1 : 0;
    lastGrade = g;

    // 11, 12
    ++frameNumber;
    ++s_.framesSent;
    if (frameNumber % 120 == 0) Line("Encoded 120 frames...");
    // The converter's threads start with the first frame.
    if (frameNumber == 2) RaiseThreadsStartedHere("ma hoa");
    const bool repeat = pacer.MarkEncoded(acquireUs);
    // Fixed once per frame, so that all units the encoder delivers for it carry the same flags.
    const uint8_t flags = VideoPacketFlags(clientRotates_, settle.Settling(), repeat, source_->Rotation());

    // 13
    int64_t sendUs = 0;
    StreamServer* video = video_.get();
    std::atomic<uint64_t>& bytesEnc = s_.bytesEnc;
    // Captures locals by reference, so the encoder must call it before the encode call returns. It
    // adds up its sending time, which is taken off the encode time below.
    const EncodedPacketCallback onUnit = [&](const uint8_t* data, uint64_t length, int64_t) {
      bytesEnc += length;
      const int64_t t = SteadyUs();
      video->SendVideoPacket(data, length, static_cast<uint64_t>(acquireUs), flags);
      sendUs += SteadyUs() - t;
    };
    const int64_t t0 = SteadyUs();
    // A cheap repeat has no texture and asks the encoder for its last picture again; both ways
    // deliver through onUnit.
    const bool ok =
        cheapRepeat ? encoder_->RepeatLastPicture(onUnit) : encoder_->EncodeFrame(std::move(texture), onUnit);

    // 14
    if (!ok) {
      ++encodeFailures;
      const uint32_t reason = static_cast<uint32_t>(source_->Device()->GetDeviceRemovedReason());
      // A removed device ends the session at the first failure. Other errors are tolerated twice
      // and end it at the third in a row.
      if (reason != 0 || encodeFailures >= kEncodeFailureLimit) {
        std::string out = "Encoder loi " + std::to_string(encodeFailures) + " khung lien tiep";
        if (reason != 0) out += " (GPU device mat, reason 0x" + Hex(reason) + ")";
        Line(out + " -> thoat phien ngay, CastSupervisor dung lai");
        break;
      }
    } else {
      encodeFailures = 0;
    }

    // 15
    const int64_t encodeUs = (SteadyUs() - t0) - sendUs;
    // Sending happens inside the encode call, so its share was subtracted: 9000 us in total with
    // 2000 us of sending counts as 7000 us of encoding.
    encSum += encodeUs;
    encMax = std::max(encMax, encodeUs);
    sendSum += sendUs;
    sendMax = std::max(sendMax, sendUs);
    ++timedFrames;
    // Averages over the current window so far, refreshed after each frame; after a reset they
    // start again from a single frame.
    s_.encUs = static_cast<int32_t>(encSum / timedFrames);
    s_.sendUs = static_cast<int32_t>(sendSum / timedFrames);
    if (timedFrames >= kProbeFrames) {
      // The grab average is guarded because a window of repeats alone has no gap between new
      // frames and would divide by 0.
      Line("[PROBE] " + LocalClock() + " grab avg=" + std::to_string(grabCount ? grabSum / grabCount : 0) +
           "us max=" + std::to_string(grabMax) + "us | enc avg=" + std::to_string(encSum / timedFrames) +
           "us max=" + std::to_string(encMax) + "us | send avg=" + std::to_string(sendSum / timedFrames) +
           "us max=" + std::to_string(sendMax) + "us /" + std::to_string(timedFrames) + "f");
      grabSum = grabMax = grabCount = 0;
      encSum = encMax = sendSum = sendMax = timedFrames = 0;
    }
  }
}

bool CastSession::EndBeforeCapture() {
  video_->Stop();
  cursor_->Stop();
  s_.sessionLive = false;
  return false;
}

// A session that started its cursor thread but never entered the loop.
void CastSession::EndEarly() {
  // Must come before the join: the cursor thread watches this flag, and the join would otherwise
  // wait for a thread that goes on running.
  s_.sessionLive = false;
  if (cursorThread_.joinable()) cursorThread_.join();
  video_->Stop();
}

void CastSession::End() {
  s_.sessionLive = false;
  if (cursorThread_.joinable()) cursorThread_.join();
  video_->Stop();
  // Three ways to end: a stopped cast asks for an input reset, a changed device has its flag
  // consumed without one, and an internal rebuild keeps the current touches so that a drag
  // survives it.
  if (!s_.running) {
    InputResetRequest = true;
  } else if (s_.clientChanged.exchange(false)) {
    // What the last device held went when the device changed; the new one's contacts stay.
  } else {
    Line("[hid-inject] giu diem cham qua lan dung lai phien noi bo");
  }
  Line("CastLoop ended.");
}

void CastSession::Release() {
  // Still joinable only when neither End nor EndEarly ran, as after an exception.
  if (cursorThread_.joinable()) {
    s_.sessionLive = false;
    cursorThread_.join();
  }
  // The encoder may hold the converter's output: it goes first.
  encoder_.reset();
  p010_ = P010Converter();
  scaler_ = DownScaler();
  grade_ = ColorGrade();
  // Goes from user to used: the streamer refers to the sink and the adapter, these refer to
  // cursor_ and source_, and the video callback refers to this session.
  streamer_.reset();
  cursorSink_.reset();
  cursorSource_.reset();
  source_.reset();
  video_.reset();
  cursor_.reset();
}

}  // namespace

EncodeSize ComputeEncodeSize(int w, int h, int panelW, int panelH) {
  EncodeSize out{w, h, false};
  if (panelW <= 0 || panelH <= 0 || w <= 0 || h <= 0) return out;
  // Short side is compared with short side and long with long, so the panel's orientation does not
  // matter. The 1.0 prevents enlarging: 2560x1440 on a 1200x1920 panel gives min(1200/1440,
  // 1920/2560, 1) = 0.75, hence 1920x1080.
  const double s = std::min({static_cast<double>(std::min(panelW, panelH)) / std::min(w, h),
                             static_cast<double>(std::max(panelW, panelH)) / std::max(w, h), 1.0});
  if (s < 1.0) {
    // Clearing the lowest bit makes the size even, as video with halved chroma needs, and 16 is
    // the smallest side. This applies only when scaling down; an unscaled size is kept as it is,
    // even if odd.
    out.width = std::max(16, static_cast<int>(std::lround(w * s)) & ~1);
    out.height = std::max(16, static_cast<int>(std::lround(h * s)) & ~1);
  }
  out.scaled = out.width != w || out.height != h;
  return out;
}

int ComputeSessionKbps(int encW, int encH, int fps, int pct, VideoCodec codec, int kbps) {
  // Without a quality percentage the configured rate is used unchanged, outside the limits below.
  if (pct <= 0) return kbps;
  const double factor = codec == kCodecH265 ? 0.7 : codec == kCodecAv1 ? 0.6 : 1.0;
  // A tenth of a bit per pixel at 100 percent, less for the newer codecs. 1920x1080 at 60 fps and
  // 100 percent with H.265 gives 124416000 * 0.1 * 0.7 / 1000, about 8709 kbps.
  const double v = static_cast<double>(encW) * encH * fps * 0.1 * (pct / 100.0) * factor / 1000.0;
  // Keeps the result between 2000 and 120000 kbps: 640x480 at 30 fps and 50 percent with H.264
  // comes to about 461 and is raised to 2000.
  return static_cast<int>(std::clamp(v, 2000.0, 120000.0));
}

uint8_t VideoPacketFlags(bool clientRotates, bool settling, bool repeat, int rotation) {
  // 0x20 marks a repeat, 0x80 a rotating client, 0x40 a picture still settling, and the low two
  // bits hold the quarter turns. A settling frame at rotation 1 gives 0xC1, a repeat at rotation 3
  // gives 0xA3; without client rotation only the repeat bit can be set.
  uint8_t f = repeat ? 0x20 : 0;
  if (clientRotates) {
    f |= 0x80;
    if (settling) f |= 0x40;
    f |= static_cast<uint8_t>(rotation & 3);
  }
  return f;
}

// Looks before it waits, so a monitor that is already there returns true at once, even with ms =
// 0. False means either a timeout or a stop, and the caller has to tell them apart.
bool WaitForVirtualMonitor(int ms, const std::function<bool(std::chrono::milliseconds)>& pause) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!FindVirtualDisplayName().empty()) return true;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(ms)) return false;
    if (!pause(std::chrono::milliseconds(50))) return false;
  }
}

void CastLoop(CastSettings& settings) { CastLoop(settings, CastDeps{}); }

// Runs one session to its end on the calling thread; the teardown happens when session leaves this
// scope, also on an exception.
void CastLoop(CastSettings& settings, const CastDeps& deps) {
  CastSession session(settings, deps);
  session.Run();
}

void CastSupervisor(CastSettings& settings) { CastSupervisor(settings, CastDeps{}); }

void CastSupervisor(CastSettings& settings, const CastDeps& deps) {
  RaiseCastThread("qel-cast", "cast");
  while (settings.running) {
    // A session that throws ends like a failed one; the process goes on.
    try {
      CastLoop(settings, deps);
    } catch (const std::exception& e) {
      // A throwing session may have skipped End, so the flag is cleared here before the next
      // session starts.
      settings.sessionLive = false;
      Line(std::string("CastLoop loi ngoai le: ") + e.what() + " -> ket thuc phien");
    } catch (...) {
      settings.sessionLive = false;
      Line("CastLoop loi ngoai le khong ro -> ket thuc phien");
    }
    if (!settings.running) break;
    if (settings.failedRuns % 20 == 0) Line("Restarting cast session...");
    // Spaces out the attempts, so that a fault that ends each session at once does not make this
    // loop spin.
    settings.PauseWhileRunning(std::chrono::milliseconds(500));
  }
}

}  // namespace host
