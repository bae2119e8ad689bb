/*
 * Picks a video encoder backend for a capture session and answers which codecs this machine can
 * encode. Adapter enumeration and the stored preference yield a preferred backend, which goes
 * ahead of an order derived from the capture adapter's vendor. ChooseEncoderBackends walks that
 * order until one encoder initialises, while QueryEncoderCaps learns the same facts beforehand by
 * opening small trial encoders. Trial results live in two maps for the life of the process, both
 * guarded by one mutex; the preference and the probe counter are atomics outside it.
 */
#include "host/cast/encode/video_encoder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "host/cast/encode/encoder_hw.h"
#include "host/cast/encode/ffmpeg_encoders.h"
#include "host/process_log.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace host {

namespace {

// -1 means automatic, 0 to 2 name a backend. SetEncoderGpuPreference turns every other value into
// -1, so readers see only these four.
std::atomic<int32_t> gPreference{-1};
std::atomic<int> gProbes{0};

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Opens a 256x256 encoder and throws it away; success means the codec really initialises with this
// input format, not merely that its name is registered. The count goes up only once the name
// resolves, so a missing encoder does not add to EncoderProbeCount.
bool OpenProbe(const std::string& name, AVPixelFormat format, bool main10) {
  const AVCodec* codec = FindEncoderByName(name);
  if (!codec) return false;
  // The encoders' notes go to the log as warnings or not at all, never to the console.
  InstallFfmpegLogBridge();
  ++gProbes;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return false;
  ctx->width = 256;
  ctx->height = 256;
  ctx->time_base = {1, 30};
  ctx->framerate = {30, 1};
  ctx->pix_fmt = EncoderInputFormat(codec, format);
  ctx->bit_rate = 1000000;
  if (main10) av_opt_set(ctx->priv_data, "profile", "main10", 0);
  ApplySoftwareTuning(ctx);
  // A format the encoder cannot take shows up as AV_PIX_FMT_NONE, which is tested first so that no
  // open is attempted with it. The context is freed on both outcomes; the flush applies only to an
  // encoder that opened.
  const bool ok = ctx->pix_fmt != AV_PIX_FMT_NONE && avcodec_open2(ctx, codec, nullptr) >= 0;
  if (ok) FlushEncoder(ctx);
  avcodec_free_context(&ctx);
  return ok;
}

// -1 stands for a vendor without a backend here; callers test for a negative value and move on to
// the next adapter.
EncoderBackend BackendOfVendor(uint32_t vendor) {
  switch (vendor) {
    case kVendorAmd: return kBackendAmf;
    case kVendorNvidia: return kBackendNvenc;
    case kVendorIntel: return kBackendQsv;
    default: return -1;
  }
}

// The accepted range is also the row range of the table in EncoderNameFor, so a new backend needs
// both changed together.
bool IsBackend(int32_t b) { return b >= 0 && b <= 2; }

uint32_t VendorOfBackend(EncoderBackend b) {
  switch (b) {
    case kBackendNvenc: return kVendorNvidia;
    case kBackendAmf: return kVendorAmd;
    case kBackendQsv: return kVendorIntel;
    default: return 0;
  }
}

}  // namespace

bool EncoderGpuPresent(EncoderBackend b) {
  platform::gpu::AdapterDesc1 d;
  for (uint32_t i = 0; platform::gpu::EnumAdapters1(i, &d) == platform::S_OK; ++i)
    if (!(d.flags & platform::gpu::kAdapterDescFlagSoftware) && d.vendorId == VendorOfBackend(b)) return true;
  return false;
}

// The lookup may resolve a vendor's encoder name to another encoder, so the name is read back from
// the codec found. When nothing is found the requested name is returned, which keeps log lines
// meaningful.
std::string EncoderInUse(EncoderBackend b, VideoCodec c) {
  const AVCodec* codec = FindEncoderByName(EncoderNameFor(b, c));
  return codec ? codec->name : EncoderNameFor(b, c);
}

void NoteSoftwareEncodingOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Returning from the lambda also uses up the once flag: on a machine with a vendor GPU, later
    // calls skip the enumeration and stay silent.
    for (EncoderBackend b : {kBackendNvenc, kBackendAmf, kBackendQsv})
      if (EncoderGpuPresent(b)) return;
    Log().Line("[encoder] May nay khong co GPU ma hoa NVIDIA, AMD hay Intel: video duoc ma hoa bang phan mem (" +
               EncoderInUse(kBackendNvenc, kCodecH264) + ", " + EncoderInUse(kBackendNvenc, kCodecH265) + ", " +
               EncoderInUse(kBackendNvenc, kCodecAv1) + ")");
  });
}

const char* EncoderBackendLongName(EncoderBackend b) {
  switch (b) {
    case kBackendNvenc: return "NVENC (NVIDIA)";
    case kBackendAmf: return "AMF (AMD)";
    case kBackendQsv: return "QSV (Intel)";
    default: return "?";
  }
}

const char* EncoderBackendShortName(EncoderBackend b) {
  switch (b) {
    case kBackendNvenc: return "nvenc";
    case kBackendAmf: return "amf";
    case kBackendQsv: return "qsv";
    default: return "auto";
  }
}

const char* VideoCodecName(VideoCodec c) {
  switch (c) {
    case kCodecH264: return "H.264";
    case kCodecH265: return "H.265";
    case kCodecAv1: return "AV1";
    default: return "?";
  }
}

const char* EncoderNameFor(EncoderBackend b, VideoCodec c) {
  // Rows follow the backend constants and columns the codec constants, so (2, 1) gives "hevc_qsv".
  // An invalid backend falls to the NVENC row, and any codec other than H.264 or H.265 to the AV1
  // column, so the index stays inside the table.
  static const char* const kNames[3][3] = {{"h264_nvenc", "hevc_nvenc", "av1_nvenc"},
                                           {"h264_amf", "hevc_amf", "av1_amf"},
                                           {"h264_qsv", "hevc_qsv", "av1_qsv"}};
  const int row = IsBackend(b) ? b : 0;
  const int col = c == kCodecH264 ? 0 : c == kCodecH265 ? 1 : 2;
  return kNames[row][col];
}

// The match is exact and case-sensitive; on false, *out is left untouched.
bool ParseEncoderBackend(const std::string& text, int32_t* out) {
  static const std::pair<const char*, int32_t> kTexts[] = {{"auto", -1}, {"nvenc", 0}, {"amf", 1}, {"qsv", 2}};
  for (const auto& [t, v] : kTexts)
    if (text == t) {
      *out = v;
      return true;
    }
  return false;
}

void SetEncoderGpuPreference(int32_t value) { gPreference.exchange(IsBackend(value) ? value : -1); }
int32_t GetEncoderGpuPreference() { return gPreference.load(); }

// Each order holds all three backends exactly once, starting with the vendor's own. An unknown
// vendor, including 0, gets the NVIDIA order.
std::vector<EncoderBackend> BackendOrderForVendor(uint32_t vendorId) {
  if (vendorId == kVendorAmd) return {kBackendAmf, kBackendNvenc, kBackendQsv};
  if (vendorId == kVendorIntel) return {kBackendQsv, kBackendAmf, kBackendNvenc};
  return {kBackendNvenc, kBackendAmf, kBackendQsv};
}

EncoderBackend HighPerformanceGpuBackend() {
  // The stand-in's adapter list is already in high-performance order.
  platform::gpu::AdapterDesc1 d;
  for (uint32_t i = 0; platform::gpu::EnumAdapters1(i, &d) == platform::S_OK; ++i) {
    if (d.flags & platform::gpu::kAdapterDescFlagSoftware) continue;
    const EncoderBackend b = BackendOfVendor(d.vendorId);
    if (b >= 0) return b;
  }
  return -1;
}

// An explicit user choice wins outright. In automatic mode -1 means the capture order needs no
// change: with an Intel capture adapter (QSV first) and an NVIDIA card listed first, the result is
// NVENC, but with an NVIDIA capture adapter the same card gives -1, as NVENC already leads.
EncoderBackend PreferredEncoderBackend(uint32_t captureVendorId) {
  const int32_t pref = GetEncoderGpuPreference();
  if (IsBackend(pref)) return pref;
  const EncoderBackend hp = HighPerformanceGpuBackend();
  if (hp < 0) return -1;
  return hp == BackendOrderForVendor(captureVendorId).front() ? -1 : hp;
}

uint32_t AdapterVendorOfDevice(const platform::gpu::Device* device) {
  if (!device) return 0;
  platform::gpu::AdapterDesc1 d;
  if (platform::gpu::EnumAdapterByLuid(device->AdapterLuid(), &d) != platform::S_OK) return 0;
  return d.vendorId;
}

std::unique_ptr<IVideoEncoder> ChooseEncoderBackends(int width, int height, int fps, int kbps, VideoCodec codec,
                                                     std::shared_ptr<platform::gpu::Device> device,
                                                     platform::gpu::DeviceContext* context, bool tenBit,
                                                     std::shared_ptr<platform::gpu::Texture2D> p010) {
  const uint32_t vendor = AdapterVendorOfDevice(device.get());
  const std::string tenBitText = tenBit ? " 10-bit" : "";
  const std::string codecName = VideoCodecName(codec);
  std::vector<EncoderBackend> order = BackendOrderForVendor(vendor);
  const bool automatic = GetEncoderGpuPreference() < 0;
  EncoderBackend preferred = PreferredEncoderBackend(vendor);
  if (IsBackend(preferred)) {
    // Erasing before inserting moves the backend rather than duplicating it: {QSV, AMF, NVENC}
    // with NVENC preferred becomes {NVENC, QSV, AMF}.
    std::erase(order, preferred);
    order.insert(order.begin(), preferred);
    Log().Line(std::string("[encoder] ") +
               (automatic ? "Tu dong - uu tien card hieu nang cao: " : "GPU ma hoa nguoi dung chon: ") +
               EncoderBackendLongName(preferred) + " (thu truoc, hong thi lui ve thu tu theo card chup)");
  }
  bool forced = false;
  char force[16] = {};
  // The length test leaves room for the terminator, so at most 15 characters are copied; an empty
  // or longer value is ignored. Accepted text other than "qsv" or "amf" selects NVENC.
  if (const char* env = std::getenv("QEL_FORCE_ENCODER"); env && *env && std::strlen(env) < sizeof force) {
    std::strcpy(force, env);
    const EncoderBackend b = std::strcmp(force, "qsv") == 0   ? kBackendQsv
                             : std::strcmp(force, "amf") == 0 ? kBackendAmf
                                                              : kBackendNvenc;
    // A forced backend replaces the whole order, so there is no fallback if it fails and the
    // function returns null.
    order = {b};
    forced = true;
    Log().Line(std::string("[encoder] QEL_FORCE_ENCODER=") + force + " -> ep backend " + EncoderBackendLongName(b));
  }
  NoteSoftwareEncodingOnce();
  // A backend without its GPU is named by the software encoder that plays it.
  const auto named = [codec](EncoderBackend b) {
    return EncoderGpuPresent(b) ? std::string(EncoderBackendLongName(b))
                                : "ma hoa phan mem " + EncoderInUse(b, codec);
  };
  Log().Line("[encoder] GPU VendorId=0x" + Hex(vendor) + ", codec yeu cau: " + codecName +
             " -> thu encoder uu tien: " + named(order.front()));
  // Under a forced backend the preference no longer explains the choice, so the log lines below
  // leave it out.
  const bool havePreferred = IsBackend(preferred) && !forced;
  for (EncoderBackend b : order) {
    auto enc = std::make_unique<EncoderHW>(b, codec);
    // device and p010 are passed without being moved, because a failed attempt leaves them needed
    // for the next backend. The failed encoder is destroyed at the end of its iteration, before
    // another is created.
    if (enc->Init(width, height, fps, kbps, device, context, tenBit, p010)) {
      std::string origin;
      if (havePreferred)
        origin = b == preferred ? (automatic ? " (Tu dong: card hieu nang cao)" : " (GPU nguoi dung chon)")
                                : " (lui ve thu tu theo card chup)";
      Log().Line("[encoder] DUNG encoder: " + named(b) + " / " + codecName + tenBitText + origin);
      return enc;
    }
    if (havePreferred && b == preferred)
      Log().Line(std::string("[encoder] GPU ma hoa da chon (") + EncoderBackendLongName(b) + ") khong dung duoc voi " +
                 codecName + tenBitText + " -> lui ve Tu dong");
    else
      Log().Line("[encoder] " + named(b) + " khong dung duoc, thu backend ke tiep...");
  }
  Log().Line("[encoder] KHONG backend nao chay duoc voi codec " + codecName + tenBitText + "!");
  return nullptr;
}

bool ProbeEncoder(const std::string& name) { return OpenProbe(name, AV_PIX_FMT_NV12, false); }
bool ProbeEncoder10Bit(const std::string& name, bool main10) { return OpenProbe(name, AV_PIX_FMT_P010LE, main10); }
int EncoderProbeCount() { return gProbes.load(); }

namespace {
// One mutex covers both maps. It is not recursive, so code already holding it must use the Locked
// helpers; calling BackendCaps there would deadlock.
std::mutex& CapsMutex() {
  static std::mutex mu;
  return mu;
}
std::map<EncoderBackend, EncoderCaps>& BackendCache() {
  static std::map<EncoderBackend, EncoderCaps> cache;
  return cache;
}
std::map<std::pair<uint32_t, EncoderBackend>, EncoderCaps>& QueryCache() {
  static std::map<std::pair<uint32_t, EncoderBackend>, EncoderCaps> cache;
  return cache;
}

// Caller holds CapsMutex().
EncoderCaps BackendCapsLocked(EncoderBackend b) {
  auto& cache = BackendCache();
  // Failures are cached like successes, so a backend that did not open is not tried again in this
  // process.
  if (auto it = cache.find(b); it != cache.end()) return it->second;
  EncoderCaps caps;
  caps.backend = b;
  caps.h264 = ProbeEncoder(EncoderNameFor(b, kCodecH264));
  // H.264 is the gate: if it fails, the other probes are skipped and their flags stay false.
  if (caps.h264) {
    caps.h265 = ProbeEncoder(EncoderNameFor(b, kCodecH265));
    caps.av1 = ProbeEncoder(EncoderNameFor(b, kCodecAv1));
    // Only NVENC is probed for 10-bit, and either codec is enough. HEVC is opened with the main10
    // profile, AV1 without a profile option.
    if (b == kBackendNvenc)
      caps.bit10 = (caps.h265 && ProbeEncoder10Bit("hevc_nvenc", true)) || (caps.av1 && ProbeEncoder10Bit("av1_nvenc", false));
  }
  cache[b] = caps;
  return caps;
}

EncoderCaps FirstWorkingLocked(const std::vector<EncoderBackend>& order) {
  for (EncoderBackend b : order) {
    EncoderCaps c = BackendCapsLocked(b);
    if (c.h264) return c;
  }
  // The default value still names NVENC as its backend, so callers must read h264 to tell that
  // nothing worked.
  return EncoderCaps{};
}
}  // namespace

EncoderCaps BackendCaps(EncoderBackend b) {
  std::lock_guard lock(CapsMutex());
  return BackendCapsLocked(b);
}

EncoderCaps FirstWorkingBackendCaps(const std::vector<EncoderBackend>& order) {
  std::lock_guard lock(CapsMutex());
  return FirstWorkingLocked(order);
}

EncoderCaps QueryEncoderCaps(uint32_t captureVendorId) {
  uint32_t vendor = captureVendorId;
  // With no capture vendor given, a default device is created just to learn its adapter's vendor.
  // If that fails, vendor stays 0 and the NVIDIA order applies.
  if (vendor == 0) {
    std::shared_ptr<platform::gpu::Device> dev;
    if (platform::gpu::CreateDevice(0, 0, &dev) == platform::S_OK) vendor = AdapterVendorOfDevice(dev.get());
  }
  const EncoderBackend preferred = PreferredEncoderBackend(vendor);
  std::lock_guard lock(CapsMutex());
  auto& cache = QueryCache();
  // The key includes the preferred backend, so changing the preference leads to a fresh answer,
  // while the per-backend probes behind it are reused. A hit also skips the log line below.
  if (auto it = cache.find({vendor, preferred}); it != cache.end()) return it->second;
  EncoderCaps caps = FirstWorkingLocked(BackendOrderForVendor(vendor));
  if (IsBackend(preferred)) {
    const EncoderCaps pc = BackendCapsLocked(preferred);
    if (pc.h264 && pc.backend != caps.backend) {
      if (!caps.h264) {
        caps = pc;
      } else {
        // An encoder session may fall back from the preferred backend to the capture order, so a
        // flag stays set only if both have it. If the preferred NVENC has AV1 and the first
        // working QSV does not, the answer is backend NVENC with av1=0.
        caps.backend = preferred;
        caps.h265 = caps.h265 && pc.h265;
        caps.av1 = caps.av1 && pc.av1;
        caps.bit10 = caps.bit10 && pc.bit10;
      }
    }
  }
  NoteSoftwareEncodingOnce();
  std::string line = "[encoder] Caps (vendor 0x" + Hex(vendor);
  if (IsBackend(preferred)) line += std::string(", GPU chon ") + EncoderBackendLongName(preferred);
  // Without a working H.264 encoder there is no software encoder to name, so the plain backend
  // name is logged.
  const std::string backendName = !caps.h264 || EncoderGpuPresent(caps.backend)
                                      ? std::string(EncoderBackendLongName(caps.backend))
                                      : "ma hoa phan mem " + EncoderInUse(caps.backend, kCodecH264);
  line += "): backend=" + backendName + " h264=" + (caps.h264 ? "1" : "0") +
          " h265=" + (caps.h265 ? "1" : "0") + " av1=" + (caps.av1 ? "1" : "0") + " bit10=" + (caps.bit10 ? "1" : "0");
  Log().Line(line);
  cache[{vendor, preferred}] = caps;
  return caps;
}

std::vector<EncoderGpuEntry> ListEncoderGpus(uint32_t captureVendorId) {
  std::vector<EncoderGpuEntry> list;
  platform::gpu::AdapterDesc1 d;
  for (uint32_t i = 0; platform::gpu::EnumAdapters1(i, &d) == platform::S_OK; ++i) {
    if (d.flags & platform::gpu::kAdapterDescFlagSoftware) continue;
    const EncoderBackend b = BackendOfVendor(d.vendorId);
    if (b < 0) continue;
    // One entry per backend: further adapters of the same vendor join the existing entry, giving a
    // name like "A + B". A description already contained in the name is not added, so two
    // identical cards show once.
    auto it = std::find_if(list.begin(), list.end(), [&](const EncoderGpuEntry& e) { return e.backend == b; });
    if (it == list.end()) {
      // The capture mark compares vendors, not adapters, so it tells that the entry shares the
      // capture adapter's vendor.
      list.push_back({b, d.description, d.vendorId, captureVendorId != 0 && captureVendorId == d.vendorId});
    } else if (!d.description.empty() && it->name.find(d.description) == std::string::npos) {
      it->name += " + " + d.description;
    }
  }
  return list;
}

}  // namespace host
