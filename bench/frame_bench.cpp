// qel_frame_bench [frames] [baseline preset] [desktop|busy]: the host's cost per 1920x1080
// frame, stage by stage, on a desktop that changes every frame. The project path runs the host's own pieces
// as the cast loop strings them: desktop-duplication capture, the colour grade, the encoder
// ChooseEncoderBackends picks handed the BGRA frame (it converts to NV12 itself), the media sealer
// and the stream server sending to a reader on loopback. The baseline does the same work the plain
// way: paint and memcpy, the grade's maths in a bare loop, libswscale to NV12 and libx264 opened
// directly with the project encoder's settings (another preset when given), the bare AEAD call and
// plain socket sends. Both run
// frame by frame in turn (the order swapped every frame); the table gives median and 99th
// percentile per stage and for the whole frame. "busy" writes a textured picture that moves
// every frame over each captured frame (untimed), as a video or a scrolling page would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "host/cast/capture/capture_dxgi.h"
#include "host/cast/encode/video_encoder.h"
#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "host/cast/gpu/filters/color_grade.h"
#include "host/links/media/media_frame.h"
#include "host/links/media/stream_server.h"
#include "bench/bench_figures.h"
#include "bench/loopback_link.h"
#include "platform/display/topology.h"
#include "platform/gpu/adapters.h"
#include "platform/gpu/device.h"

namespace {

namespace gpu = platform::gpu;
namespace disp = platform::display;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr int kKbps = 20000;
constexpr int kWarmUp = 10;
constexpr uint64_t kLuid = 0x30000003ull;
const char* kMonitorId = "MONITOR\\QEL0001\\{b2c3d4e5-f6a7-4890-8b1c-2d3e4f5a6b7c}\\0001";
const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k{};
  k.fill(0x42);
  return k;
}();
constexpr uint8_t kVideoChannel = 1;

enum Stage { kCapture, kGrade, kEncode, kSeal, kSend, kStages };
enum Total { kWhole = kStages, kWholeNoGrade, kRows };
const char* const kStageNames[kStages] = {"capture (acquire + copy)", "colour grade", "NV12 + encode (H.264)",
                                          "seal alone", "seal + send to the reader"};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "qel_frame_bench: %s\n", what);
  std::exit(1);
}

// The device on loopback and the plain sender of the baselines.
using Reader = bench::LoopbackReader;
using PlainLink = bench::PlainLoopbackLink;

// The 8-byte video header the stream server puts in front of an access unit.
void VideoHeader(uint8_t* out, uint64_t timestamp, uint8_t flags) {
  const uint64_t head = (uint64_t{flags} << 56) | (timestamp & 0x00FFFFFFFFFFFFFFull);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(head >> (56 - 8 * i));
}

// A blocky textured picture larger than the frame; each frame shows a window of it moved
// by a few pixels.
class BusyScene {
 public:
  static constexpr int kMargin = 512;
  BusyScene() : pixels_(size_t{kWidth + kMargin} * (kHeight + kMargin) * 4) {
    for (int y = 0; y < kHeight + kMargin; ++y)
      for (int x = 0; x < kWidth + kMargin; ++x) {
        uint32_t h = uint32_t(x / 4) * 0x9E3779B1u ^ uint32_t(y / 4) * 0x85EBCA77u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        uint8_t* p = &pixels_[(size_t(y) * (kWidth + kMargin) + x) * 4];
        const int wave = int(96 + 64 * std::sin(x * 0.01) * std::cos(y * 0.013));
        p[0] = uint8_t(wave + (h & 63));
        p[1] = uint8_t(wave + ((h >> 8) & 63));
        p[2] = uint8_t(wave + ((h >> 16) & 63));
        p[3] = 255;
      }
  }
  void Draw(uint64_t frame, uint8_t* bgra, uint32_t pitch) const {
    const size_t ox = (frame * 7) % kMargin, oy = (frame * 3) % kMargin;
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(bgra + size_t(y) * pitch, &pixels_[((oy + y) * (kWidth + kMargin) + ox) * 4], size_t{kWidth} * 4);
  }

 private:
  std::vector<uint8_t> pixels_;
};

host::ColorGradeSettings Grade() {
  host::ColorGradeSettings s;
  s.brR = s.brG = s.brB = 55;
  s.coR = s.coG = s.coB = 60;
  s.gaR = s.gaG = s.gaB = 90;
  s.vibR = s.vibG = s.vibB = 20;
  s.hue = 10;
  return s;
}

// The host's pieces, as the cast loop strings them together.
struct ProjectPath {
  host::CaptureDXGI source;
  std::shared_ptr<gpu::Device> device;
  host::ColorGrade grade;
  std::unique_ptr<host::IVideoEncoder> encoder;
  host::MediaFrameSealer sealer;
  std::unique_ptr<host::StreamServer> server;
  std::unique_ptr<Reader> reader;
  std::vector<uint8_t> unit, packet, sealed;
  uint64_t wire = 0, unitBytes = 0;
  int64_t index = 0;
  const BusyScene* busy = nullptr;

  void SetUp() {
    source.SetRequireVirtual(true);
    if (!source.Initialize(false)) Die("capture did not start");
    if (source.FrameWidth() != kWidth || source.FrameHeight() != kHeight) Die("unexpected capture size");
    device = source.Device()->shared_from_this();
    if (!grade.Init(device, source.Context(), kWidth, kHeight)) Die("colour grade init failed");
    grade.SetGrade(Grade());
    encoder = host::ChooseEncoderBackends(kWidth, kHeight, kFps, kKbps, host::kCodecH264, device, source.Context(),
                                          false, nullptr);
    if (!encoder) Die("no encoder");
    sealer.SetKey(kKey.data(), kVideoChannel);
    server = std::make_unique<host::StreamServer>(0);
    server->SetKey(kKey.data(), kVideoChannel);
    server->SetAllowedPeer("127.0.0.1");
    if (!server->Start()) Die("stream server did not start");
    reader = std::make_unique<Reader>(server->BoundPort());
    while (server->ClientCount() < 1) std::this_thread::yield();
  }

  void Frame(double* t) {
    disp::RequestRedraw();  // the desktop changes: the compositor presents a new image
    const auto t0 = Clock::now();
    if (source.AcquireFrame(1000) != host::kFrameCopied || !source.FrameWasUpdated()) Die("no new frame");
    const auto captured = Clock::now();
    if (busy) {
      const gpu::MappedSubresource frame = gpu::RawAccess(source.GetTexture().get());
      busy->Draw(uint64_t(index), frame.data, frame.rowPitch);
    }
    const auto t1 = Clock::now();
    if (!grade.Apply(source.GetTexture().get())) Die("grade failed");
    const auto t2 = Clock::now();
    // The grade keeps its output; the encoder gets a reference that owns nothing.
    std::shared_ptr<gpu::Texture2D> input(std::shared_ptr<void>{}, grade.Output());
    unit.clear();
    const auto collect = [this](const uint8_t* p, uint64_t n, int64_t) { unit.insert(unit.end(), p, p + n); };
    if (!encoder->EncodeFrame(std::move(input), collect) || unit.empty()) Die("encode failed");
    const auto t4 = Clock::now();
    packet.resize(unit.size() + 8);
    VideoHeader(packet.data(), uint64_t(index), 0);
    std::memcpy(packet.data() + 8, unit.data(), unit.size());
    sealer.Seal(packet.data(), packet.size(), sealed, 4);
    const auto t5 = Clock::now();
    // Until the frame is at the reader: the server seals and queues it, its sender sends it.
    if (!server->SendVideoPacket(unit.data(), unit.size(), uint64_t(index), 0)) Die("stream server dropped a frame");
    wire += 4 + 8 + unit.size() + host::kMediaFrameOverhead;
    reader->WaitFor(wire);
    const auto t6 = Clock::now();
    unitBytes += unit.size();
    ++index;
    t[kCapture] = bench::Ms(t0, captured);
    t[kGrade] = bench::Ms(t1, t2);
    t[kEncode] = bench::Ms(t2, t4);
    t[kSeal] = bench::Ms(t4, t5);
    t[kSend] = bench::Ms(t5, t6);
  }

  std::string EncoderText() const {
    const AVCodecContext* ctx = encoder->CodecContext();
    std::string text = std::string(host::EncoderBackendLongName(encoder->Backend())) + " -> " + ctx->codec->name;
    for (const char* name : {"preset", "tune", "intra-refresh"}) {
      uint8_t* value = nullptr;
      if (av_opt_get(ctx->priv_data, name, 0, &value) >= 0 && value)
        text += std::string(" ") + name + "=" + reinterpret_cast<char*>(value);
      av_free(value);
    }
    return text;
  }

  ~ProjectPath() {
    if (server) server->Stop();
    reader.reset();
  }
};

// The same work done the plain way.
struct BaselinePath {
  disp::Display display;
  uint64_t counter = 0;
  std::vector<uint8_t> painted, frame, graded, sealed;
  host::ColorGradeParams params = host::MakeColorGradeParams(Grade());
  SwsContext* sws = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFrame* picture = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<uint8_t> unit, packet;
  std::unique_ptr<PlainLink> link;
  uint64_t wire = 0, unitBytes = 0, nonceCounter = 0;
  int64_t index = 0;
  std::string preset;
  const BusyScene* busy = nullptr;

  explicit BaselinePath(std::string presetName) : preset(std::move(presetName)) {}

  // libx264 with the project encoder's settings; preset "same" keeps its preset too.
  void SetUp(const disp::Display& d, const AVCodecContext* like) {
    display = d;
    const size_t bytes = size_t{kWidth} * kHeight * 4;
    painted.assign(bytes, 0);
    frame.assign(bytes, 0);
    graded.assign(bytes, 0);
    sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
    if (!sws) Die("sws_getContext failed");
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) Die("libx264 missing");
    ctx = avcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->time_base = {1, kFps};
    ctx->framerate = {kFps, 1};
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->bit_rate = like->bit_rate;
    ctx->rc_max_rate = like->rc_max_rate;
    ctx->rc_buffer_size = like->rc_buffer_size;
    ctx->gop_size = like->gop_size;
    ctx->refs = like->refs;
    ctx->max_b_frames = like->max_b_frames;
    ctx->flags = like->flags;
    ctx->color_primaries = like->color_primaries;
    ctx->color_trc = like->color_trc;
    ctx->colorspace = like->colorspace;
    ctx->color_range = like->color_range;
    for (const char* name : {"preset", "tune", "intra-refresh", "profile", "forced-idr", "nal-hrd"}) {
      uint8_t* value = nullptr;
      if (av_opt_get(like->priv_data, name, 0, &value) >= 0 && value && *value)
        av_opt_set(ctx->priv_data, name, reinterpret_cast<char*>(value), 0);
      av_free(value);
    }
    if (preset != "same") av_opt_set(ctx->priv_data, "preset", preset.c_str(), 0);
    uint8_t* used = nullptr;
    if (av_opt_get(ctx->priv_data, "preset", 0, &used) >= 0 && used) preset = reinterpret_cast<char*>(used);
    av_free(used);
    if (avcodec_open2(ctx, codec, nullptr) < 0) Die("libx264 did not open");
    picture = av_frame_alloc();
    pkt = av_packet_alloc();
    picture->format = AV_PIX_FMT_NV12;
    picture->width = kWidth;
    picture->height = kHeight;
    if (av_frame_get_buffer(picture, 0) < 0) Die("av_frame_get_buffer failed");
    link = std::make_unique<PlainLink>();
  }

  ~BaselinePath() {
    link.reset();
    av_packet_free(&pkt);
    av_frame_free(&picture);
    avcodec_free_context(&ctx);
    if (sws) sws_freeContext(sws);
  }

  // Bare XChaCha20-Poly1305 in the media frame's layout, after `headroom` bytes.
  void Seal(const uint8_t* plain, size_t n, size_t headroom) {
    sealed.resize(headroom + host::kMediaFrameOverhead + n);
    uint8_t* nonce = sealed.data() + headroom;
    std::memset(nonce, 0, 16);
    const uint64_t c = nonceCounter++;
    for (int b = 0; b < 8; ++b) nonce[16 + b] = static_cast<uint8_t>(c >> (56 - 8 * b));
    const uint8_t ad[5] = {'Q', 'E', 'L', '2', kVideoChannel};
    unsigned long long tagLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(nonce + 24, nonce + 24 + n, &tagLen, plain, n, ad, sizeof ad,
                                                        nullptr, nonce, kKey.data());
  }

  void SealUnit() {
    packet.resize(unit.size() + 8);
    VideoHeader(packet.data(), uint64_t(index), 0);
    std::memcpy(packet.data() + 8, unit.data(), unit.size());
    Seal(packet.data(), packet.size(), 4);
  }

  void Frame(double* t) {
    ++counter;
    const auto t0 = Clock::now();
    disp::PaintDesktop(display, counter, painted.data(), kWidth * 4, kWidth, kHeight);
    std::memcpy(frame.data(), painted.data(), frame.size());
    const auto captured = Clock::now();
    if (busy) busy->Draw(uint64_t(index), frame.data(), kWidth * 4);
    const auto t1 = Clock::now();
    for (size_t i = 0; i < frame.size(); i += 4) {
      const host::Rgb c = host::GradePixel(params, {frame[i + 2] / 255.f, frame[i + 1] / 255.f, frame[i] / 255.f});
      graded[i] = host::ToUnorm8(c.b);
      graded[i + 1] = host::ToUnorm8(c.g);
      graded[i + 2] = host::ToUnorm8(c.r);
      graded[i + 3] = 255;
    }
    const auto t2 = Clock::now();
    if (av_frame_make_writable(picture) < 0) Die("frame not writable");
    const uint8_t* src[1] = {graded.data()};
    const int srcStride[1] = {kWidth * 4};
    sws_scale(sws, src, srcStride, 0, kHeight, picture->data, picture->linesize);
    picture->pts = index;
    if (avcodec_send_frame(ctx, picture) < 0) Die("avcodec_send_frame failed");
    unit.clear();
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      unit.insert(unit.end(), pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
    if (unit.empty()) Die("libx264 gave no packet");
    const auto t4 = Clock::now();
    SealUnit();
    const auto t5 = Clock::now();
    // As the stream server does: header, seal, length prefix, send.
    SealUnit();
    const uint32_t body = static_cast<uint32_t>(sealed.size() - 4);
    for (int b = 0; b < 4; ++b) sealed[b] = static_cast<uint8_t>(body >> (24 - 8 * b));
    link->SendAll(sealed.data(), sealed.size());
    wire += sealed.size();
    link->reader->WaitFor(wire);
    const auto t6 = Clock::now();
    unitBytes += unit.size();
    ++index;
    t[kCapture] = bench::Ms(t0, captured);
    t[kGrade] = bench::Ms(t1, t2);
    t[kEncode] = bench::Ms(t2, t4);
    t[kSeal] = bench::Ms(t4, t5);
    t[kSend] = bench::Ms(t5, t6);
  }
};

struct Series {
  std::vector<double> v;
  double Median() const { return Pick(0.5); }
  double P99() const { return Pick(0.99); }
  double Pick(double q) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const size_t i = static_cast<size_t>(std::ceil(q * double(s.size())));
    return s[std::min(s.size() - 1, i == 0 ? 0 : i - 1)];
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The stream server and the plain sender listen on loopback only.
  setenv("QEL_NET_SCOPE", "loopback", 1);
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const std::string baselinePreset = argc > 2 ? argv[2] : "same";
  const bool busyScene = argc > 3 && std::strcmp(argv[3], "busy") == 0;
  // The table goes to the original standard output; the stream server's own lines, to nowhere.
  FILE* out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) Die("cannot set up the output");
  if (sodium_init() < 0) Die("sodium_init failed");

  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-frame-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Die("mkdtemp failed");
  const std::filesystem::path root = tmpl;
  ::setenv("QEL_SYSTEM_ROOT", (root / "root").c_str(), 1);

  double mean[2] = {};
  std::string encoderText, baselineText;
  Series series[2][kRows];
  {
    // One Intel adapter showing the virtual monitor: the encoder order starts with QSV, which
    // takes the GPU's NV12 frames. The desktop presents once per redraw request.
    gpu::SetAdapters({{kLuid, "Iris Bench", 0x8086, 0, 0, 0x9A49, 0, false}}, 0);
    disp::Display d;
    d.adapterLuid = kLuid;
    d.monitorId = kMonitorId;
    d.friendlyName = "QEL virtual";
    d.mode = {kWidth, kHeight, kFps};
    d.modes = {d.mode};
    d.virtualMonitor = true;
    d.primary = true;
    const std::string name = disp::AddDisplay(d);
    disp::SetDesktopStill(true);
    for (const auto& shown : disp::Read().displays)
      if (shown.deviceName == name) d = shown;

    std::unique_ptr<BusyScene> scene;
    if (busyScene) scene = std::make_unique<BusyScene>();
    ProjectPath project;
    project.busy = scene.get();
    project.SetUp();
    BaselinePath baseline(baselinePreset);
    baseline.busy = scene.get();
    baseline.SetUp(d, project.encoder->CodecContext());
    encoderText = project.EncoderText();
    baselineText = baseline.preset;

    double t[kStages];
    for (int i = 0; i < kWarmUp + frames; ++i) {
      double tp[kStages], tb[kStages];
      if (i % 2 == 0) {
        project.Frame(tp);
        baseline.Frame(tb);
      } else {
        baseline.Frame(tb);
        project.Frame(tp);
      }
      if (i < kWarmUp) continue;
      for (int side = 0; side < 2; ++side) {
        std::memcpy(t, side == 0 ? tp : tb, sizeof t);
        double whole = 0;
        for (int s = 0; s < kStages; ++s) {
          series[side][s].v.push_back(t[s]);
          if (s != kSeal) whole += t[s];  // sealing alone is measured again inside the send
        }
        series[side][kWhole].v.push_back(whole);
        series[side][kWholeNoGrade].v.push_back(whole - t[kGrade]);
      }
    }
    // Every frame of each side reached its reader as one record.
    if (project.reader->records.load() != uint64_t(project.index) ||
        baseline.link->reader->records.load() != uint64_t(baseline.index))
      Die("a reader did not get every frame");
    mean[0] = double(project.unitBytes) / double(project.index);
    mean[1] = double(baseline.unitBytes) / double(baseline.index);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  std::fprintf(out, "%dx%d, %d frames after %d warm-up, %d fps, %d kbps, %s picture; %u CPUs, %s, load average %s\n",
               kWidth, kHeight, frames, kWarmUp, kFps, kKbps, busyScene ? "busy" : "test-desktop",
               std::thread::hardware_concurrency(), bench::CpuModel().c_str(), bench::LoadAverage().c_str());
  std::fprintf(out, "project encoder: %s; mean access unit %.0f B\n", encoderText.c_str(), mean[0]);
  std::fprintf(out, "baseline encoder: libx264 with the project encoder's settings, preset=%s; mean access unit %.0f B\n",
               baselineText.c_str(), mean[1]);
  std::fprintf(out, "%-26s %12s %12s %12s %12s %8s\n", "stage (ms per frame)", "project med", "project p99", "base med",
               "base p99", "ratio");
  for (int s = 0; s < kRows; ++s) {
    const Series& p = series[0][s];
    const Series& b = series[1][s];
    std::fprintf(out, "%-26s %12.3f %12.3f %12.3f %12.3f %7.2fx\n",
                 s == kWhole          ? "whole frame"
                 : s == kWholeNoGrade ? "whole frame, no grade"
                                      : kStageNames[s],
                 p.Median(), p.P99(), b.Median(), b.P99(), b.Median() / p.Median());
  }
  std::fprintf(out,
               "(whole frame: every stage but \"seal alone\", which the send does again; no grade: as with a neutral "
               "grade, which skips the pass; ratio: baseline median / project median)\n");
  return 0;
}
