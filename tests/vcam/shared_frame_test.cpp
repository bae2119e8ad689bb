// The webcam's shared frame: the camera source's reader against the main program's feed, in one
// process on an injected counter, and across processes on the real one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_source/src/shared_frame_reader.h"
#include "host/media/camera/vcam/vcam_feed.h"
#include "host/process_log.h"
#include "platform/base/perf_counter.h"
#include "platform/gpu/device.h"
#include "platform/media/shared_camera_frame.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"
#include "platform/sync/named_section.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

namespace cf = platform::camframe;
using host::VCamFeed;
using qelvcam::SharedFrameReader;

constexpr int64_t kMs = 1000000;  // counter ticks per millisecond
// Starts at 1000 ms rather than 0, so that a stamp taken from it differs from the zero a new
// header holds for "not read yet".
std::atomic<int64_t> gNow{1000 * kMs};
int64_t FakeCounter() { return gNow.load(); }

// A whole section as another process sees it.
struct Peek {
  std::unique_ptr<platform::NamedSection> section;
  std::unique_ptr<platform::SectionView> view;
  bool Open() {
    // Opens only and never creates, so it fails until a reader has made the section. A Peek is a
    // holder too: while it lives, the section stays.
    section = platform::NamedSection::Open(cf::kSectionName,
                                           platform::security::kGenericRead | platform::security::kGenericWrite, nullptr);
    if (section) view = section->Map(0, true);
    return bool(view);
  }
  // Valid only after Open() succeeded and while the view lives; there is no null check here.
  cf::SharedFrameHeader* h() const { return reinterpret_cast<cf::SharedFrameHeader*>(view->data()); }
  uint8_t* slot(uint32_t i) const { return view->data() + cf::SlotOffset(i); }
};

// An NV12 frame whose bytes tell where they came from.
std::vector<uint8_t> Pattern(int w, int h, uint8_t seed) {
  // NV12 has one luma byte per pixel and half as many chroma bytes again: 64x48 gives 3072 + 1536
  // = 4608.
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  // i * 7 repeats every 256 bytes as a byte value, so in a picture 1280 wide each row would look
  // the same. The i / 251 term shifts the pattern, and a row in the wrong place shows.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return f;
}

std::vector<uint8_t> Uniform(int w, int h, uint8_t v) { return std::vector<uint8_t>(size_t(w) * h * 3 / 2, v); }

// Runs reader and feed in one process on a counter that moves only when a test sets gNow, so age
// limits can be checked to the millisecond.
class SharedFrameTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    host::Log().OpenAt(dir_ / "qel.log", false);
    // gNow is global and keeps what the previous test left, so it is set back before the counter
    // is installed.
    gNow = 1000 * kMs;
    platform::SetPerformanceCounterForTest(&FakeCounter);
  }
  void TearDown() override {
    // Reader, feed and Peek are locals of the test body and already destroyed, so by now the
    // section must have gone with its last holder.
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + platform::ShmNameFor(cf::kSectionName)));
    platform::SetPerformanceCounterForTest(nullptr);
    host::Log().CloseForTest();
    TempRootTest::TearDown();
  }

  // The reader stamps a read; the feed takes a picture of its size.
  std::unique_ptr<VCamFeed> FeedingWriter(SharedFrameReader& reader, int w, int h) {
    // The order matters: the feed opens only while some reader has stamped a recent read, so the
    // stamp comes first. The reader must already have its view, or ReportRead records nothing.
    reader.ReportRead(uint32_t(w), uint32_t(h), false);
    auto feed = std::make_unique<VCamFeed>();
    if (!feed->OpenForWrite(w, h)) return nullptr;
    return feed;
  }

  // Writes one frame through the GPU readback path.
  void Feed(VCamFeed& feed, int w, int h, const std::vector<uint8_t>& nv12) {
    if (!device_) {
      // Created on the first frame and kept for the rest of the test. A failed ASSERT leaves only
      // this helper, not the calling test.
      ASSERT_GE(platform::gpu::CreateDevice(0, 0, &device_), 0);
    }
    platform::gpu::TextureDesc desc;
    desc.width = uint32_t(w);
    desc.height = uint32_t(h);
    desc.format = platform::gpu::FORMAT_NV12;
    desc.bindFlags = platform::gpu::kBindShaderResource;
    std::shared_ptr<platform::gpu::Texture2D> tex;
    // The row pitch equals the width, since the NV12 bytes are packed without padding.
    ASSERT_GE(device_->CreateTexture2D(desc, nv12.data(), uint32_t(w), &tex), 0);
    feed.FeedNV12(device_.get(), device_->ImmediateContext(), tex.get(), w, h);
  }

  std::string LogText() const {
    std::ifstream f(dir_ / "qel.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::shared_ptr<platform::gpu::Device> device_;
};

TEST_F(SharedFrameTest, FirstCreationWritesTheHeaderAndAnotherReaderKeepsIt) {
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  Peek p;
  ASSERT_TRUE(p.Open());
  // 120 + 3 * 3110400 bytes, where 3110400 = 1920 * 1080 * 3 / 2 is one NV12 frame of the largest
  // size.
  EXPECT_EQ(p.section->Size(), 9331320u);
  cf::SharedFrameHeader* h = p.h();
  // Compares bytes and not a number, so the order of the letters in memory is fixed as well.
  EXPECT_EQ(std::memcmp(&h->magic, "QELV", 4), 0);
  EXPECT_EQ(h->version, 2u);
  EXPECT_EQ(h->maxWidth, 1920u);
  EXPECT_EQ(h->maxHeight, 1080u);
  EXPECT_EQ(h->slotCount, 3u);
  EXPECT_EQ(h->slotSize, 3110400u);
  EXPECT_EQ(h->latestSeq, 0u);
  EXPECT_EQ(h->writerActive, 0u);
  EXPECT_EQ(h->lastReadQpc, 0);
  EXPECT_EQ(h->readCount + h->readRealCount + h->wantW + h->wantH, 0u);
  EXPECT_EQ(h->qpcFrequency, 1000000000);

  // A second camera application's reader finds a valid header and leaves every field alone.
  h->latestSeq = 41;
  h->readCount = 7;
  h->lastReadQpc = 99;
  SharedFrameReader second;
  ASSERT_TRUE(second.OpenOrCreate());
  EXPECT_EQ(h->latestSeq, 41u);
  EXPECT_EQ(h->readCount, 7u);
  EXPECT_EQ(h->lastReadQpc, 99);
}

TEST_F(SharedFrameTest, AnOldOrForeignHeaderIsReplacedAndTheLastReaderTakesTheSectionAlong) {
  // Each round breaks one thing only: first the right magic with version 1, then a foreign magic
  // with the right version 2. So both checks are shown to work on their own.
  for (const uint32_t magic : {cf::kMagic, 0x12345678u}) {
    const uint32_t version = magic == cf::kMagic ? 1u : 2u;
    int err = 0;
    auto other = platform::NamedSection::Create(cf::kSectionName, cf::kSectionSddl, cf::kSectionSize, &err);
    ASSERT_TRUE(other);
    auto v = other->Map(0, true);
    auto* h = reinterpret_cast<cf::SharedFrameHeader*>(v->data());
    h->magic = magic;
    h->version = version;
    h->latestSeq = 5;
    h->slotCount = 9;
    // A marker at the start of the first slot, to tell a rewritten header from a wiped section.
    v->data()[cf::SlotOffset(0)] = 0xAB;
    {
      // The reader lives only in this scope while other still holds the section, so h and v stay
      // valid for the checks.
      SharedFrameReader reader;
      ASSERT_TRUE(reader.OpenOrCreate());
      EXPECT_EQ(h->magic, cf::kMagic);
      EXPECT_EQ(h->version, 2u);
      EXPECT_EQ(h->latestSeq, 0u);
      EXPECT_EQ(h->slotCount, 3u);
      EXPECT_EQ(v->data()[cf::SlotOffset(0)], 0xAB) << "the data area is not touched";
    }
    // View and handle must both go here. Otherwise the next round, or the last part of the test,
    // would open this section instead of creating a new one.
    v.reset();
    other.reset();
  }
  // With every holder gone the next reader starts over, on zeroed memory.
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  SharedFrameReader().ReportRead(1, 1, true);  // a reader without a view records nothing
  Peek p;
  ASSERT_TRUE(p.Open());
  EXPECT_EQ(p.h()->latestSeq, 0u);
  EXPECT_EQ(p.h()->readCount, 0u);
  // Zero and not 0xAB: this is new memory, not the old section with a new header.
  EXPECT_EQ(p.view->data()[cf::SlotOffset(0)], 0);
}

TEST_F(SharedFrameTest, FramesGoRoundTheSlotsAndReachTheReader) {
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  auto feed = FeedingWriter(reader, 64, 48);
  ASSERT_TRUE(feed);
  // Opened but nothing written: no writer yet.
  EXPECT_EQ(reader.LatestSequence(), 0u);
  // Large enough for any slot, so the same buffer serves the small frames and the 1920x1080 one
  // below.
  std::vector<uint8_t> dst(cf::kSlotSize);
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(reader.ReadLatest(dst.data(), dst.size(), &w, &h));

  Peek p;
  ASSERT_TRUE(p.Open());
  // Frame n goes to slot (n - 1) % 3, so the fourth overwrites slot 0. Sequence numbers begin at
  // 1, which leaves 0 free to mean "no frame".
  const uint32_t expectedSlot[] = {0, 1, 2, 0};
  for (uint32_t seq = 1; seq <= 4; ++seq) {
    const auto frame = Pattern(64, 48, uint8_t(seq));
    Feed(*feed, 64, 48, frame);
    EXPECT_EQ(reader.LatestSequence(), seq);
    EXPECT_EQ(p.h()->slots[expectedSlot[seq - 1]].sequence, seq);
    // Looks at the slot itself, before the reader's copy is checked, so that an error can be
    // placed on the writing or the reading side.
    EXPECT_EQ(std::memcmp(p.slot(expectedSlot[seq - 1]), frame.data(), frame.size()), 0) << seq;
    ASSERT_TRUE(reader.ReadLatest(dst.data(), dst.size(), &w, &h)) << seq;
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 48u);
    EXPECT_EQ(std::memcmp(dst.data(), frame.data(), frame.size()), 0) << seq;
  }
  EXPECT_EQ(p.h()->writerActive, 1u);

  // Slot sizes: a full-size frame fills its slot; 640x480 is 460,800 bytes.
  for (const auto& [fw, fh, bytes] : {std::tuple{1920, 1080, 3110400u}, std::tuple{640, 480, 460800u}}) {
    reader.ReportRead(uint32_t(fw), uint32_t(fh), true);
    // The same feed changes size without being closed. The sequence runs on, so these frames are
    // numbers 5 and 6, in slots 1 and 2.
    ASSERT_TRUE(feed->OpenForWrite(fw, fh));
    Feed(*feed, fw, fh, Uniform(fw, fh, 0x33));
    const cf::SharedFrameSlot& s = p.h()->slots[(p.h()->latestSeq - 1) % 3];
    EXPECT_EQ(s.byteLength, bytes);
    ASSERT_TRUE(reader.ReadLatest(dst.data(), dst.size(), &w, &h));
    EXPECT_EQ(w, uint32_t(fw));
  }

  // A closed writer: no frame, however young the last one is.
  feed->Close();
  EXPECT_EQ(p.h()->writerActive, 0u);
  EXPECT_EQ(reader.LatestSequence(), 0u);
  EXPECT_FALSE(reader.ReadLatest(dst.data(), dst.size(), &w, &h));
}

TEST_F(SharedFrameTest, AgesDecideWhatCounts) {
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  auto feed = FeedingWriter(reader, 32, 16);
  ASSERT_TRUE(feed);
  Feed(*feed, 32, 16, Uniform(32, 16, 9));
  // The fake counter stands still during Feed, so this is exactly the stamp the frame carries.
  const int64_t written = gNow.load();
  std::vector<uint8_t> dst(cf::kSlotSize);
  uint32_t w = 0, h = 0;

  // The reader's limit includes its edge: a frame 1000 ms old still counts, one of 1001 ms does
  // not.
  gNow = written + 1000 * kMs;
  EXPECT_TRUE(reader.ReadLatest(dst.data(), dst.size(), &w, &h));
  gNow = written + 1001 * kMs;
  EXPECT_FALSE(reader.ReadLatest(dst.data(), dst.size(), &w, &h));
  gNow = written - 5 * kMs;  // a stamp from the future passes
  EXPECT_TRUE(reader.ReadLatest(dst.data(), dst.size(), &w, &h));

  gNow = written;
  reader.ReportRead(640, 480, true);
  // The feed has its own, longer limit, counted from the last reported read: 1500 ms still counts
  // as an active consumer, 1501 ms does not.
  gNow = written + 1500 * kMs;
  EXPECT_TRUE(feed->OpenForWrite(32, 16));
  auto st = host::ReadVirtualCameraStatus();
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.wantW, 640u);
  EXPECT_EQ(st.wantH, 480u);
  // Two reads, one of them real: FeedingWriter reported the first with real = false, and the
  // 640x480 report above is the second.
  EXPECT_EQ(st.readCount, 2u);
  EXPECT_EQ(st.readRealCount, 1u);
  // The age is counted from the frame written at "written", in milliseconds: 1500 counter steps of
  // kMs.
  EXPECT_EQ(st.lastWriteAgeMs, 1500);

  gNow = written + 1501 * kMs;
  EXPECT_FALSE(feed->OpenForWrite(32, 16));
  EXPECT_FALSE(host::ReadVirtualCameraStatus().active);
  const std::string log = LogText();
  EXPECT_NE(log.find("[VCamFeed] consumer dang lay khung -> feed 32x16"), std::string::npos) << log;
  EXPECT_NE(log.find("[VCamFeed] consumer ngung lay khung -> dung readback"), std::string::npos) << log;
  // Not reading any more: writerActive keeps its value.
  Peek p;
  ASSERT_TRUE(p.Open());
  EXPECT_EQ(p.h()->writerActive, 1u);
}

TEST_F(SharedFrameTest, SwitchingTheFeedOffClearsWriterActiveAtOnce) {
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  auto feed = FeedingWriter(reader, 32, 16);
  ASSERT_TRUE(feed);
  Feed(*feed, 32, 16, Uniform(32, 16, 1));
  ASSERT_EQ(reader.LatestSequence(), 1u);
  // No feed call follows before the check, so SetEnabled itself has to clear the flag.
  feed->SetEnabled(false);
  Peek p;
  ASSERT_TRUE(p.Open());
  EXPECT_EQ(p.h()->writerActive, 0u);
  // A fresh stamp, so the missing consumer cannot be the reason for the refusal below; only the
  // switch can.
  reader.ReportRead(32, 16, true);
  EXPECT_FALSE(feed->OpenForWrite(32, 16));
  Feed(*feed, 32, 16, Uniform(32, 16, 2));
  // The frame given while switched off took no sequence number, so the next accepted one is 2 and
  // not 3.
  EXPECT_EQ(p.h()->latestSeq, 1u);
  feed->SetEnabled(true);
  // Works without another OpenForWrite: switching off did not cost the feed its view of the
  // section.
  Feed(*feed, 32, 16, Uniform(32, 16, 3));
  EXPECT_EQ(p.h()->latestSeq, 2u);
}

TEST_F(SharedFrameTest, FlipsMirrorLumaRowsAndChromaPairs) {
  // 4x2: luma rows "0 1 2 3" and "4 5 6 7", one chroma row of pairs (U0 V0)(U1 V1).
  const std::vector<uint8_t> src = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 20, 21};
  struct Case {
    bool h, v;
    std::vector<uint8_t> want;
  };
  // Mirroring left to right swaps whole chroma pairs, so 10 11 20 21 becomes 20 21 10 11 and U
  // stays before V. With a single chroma row, the vertical flip changes nothing in the chroma.
  const Case cases[] = {
      {true, false, {3, 2, 1, 0, 7, 6, 5, 4, 20, 21, 10, 11}},
      {false, true, {4, 5, 6, 7, 0, 1, 2, 3, 10, 11, 20, 21}},
      {true, true, {7, 6, 5, 4, 3, 2, 1, 0, 20, 21, 10, 11}},
      {false, false, src},
  };
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  auto feed = FeedingWriter(reader, 4, 2);
  ASSERT_TRUE(feed);
  std::vector<uint8_t> dst(cf::kSlotSize);
  for (const auto& c : cases) {
    feed->SetFlip(c.h, c.v);
    Feed(*feed, 4, 2, src);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(reader.ReadLatest(dst.data(), dst.size(), &w, &h));
    // A 4x2 frame has 4 * 2 * 3 / 2 = 12 bytes; the rest of dst is not part of it.
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 12), c.want) << c.h << c.v;
  }
  // The first luma byte with flipH is the last byte of the source's first row (at a real size).
  feed->SetFlip(true, false);
  reader.ReportRead(1280, 720, true);
  ASSERT_TRUE(feed->OpenForWrite(1280, 720));
  const auto big = Pattern(1280, 720, 5);
  Feed(*feed, 1280, 720, big);
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(reader.ReadLatest(dst.data(), dst.size(), &w, &h));
  // Row 0 covers offsets 0 to 1279, so after mirroring its last byte comes first.
  EXPECT_EQ(dst[0], big[1279]);
}

TEST_F(SharedFrameTest, StatusIsEmptyWithoutAValidSection) {
  auto st = host::ReadVirtualCameraStatus();
  EXPECT_FALSE(st.active);
  EXPECT_EQ(st.lastWriteAgeMs, -1);

  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  reader.ReportRead(1280, 720, true);
  st = host::ReadVirtualCameraStatus();
  // Active means that a reader has stamped recently. No feed has written here, so the write age
  // remains -1 although the status is active.
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.wantW, 1280u);
  EXPECT_EQ(st.lastWriteAgeMs, -1);

  Peek p;
  ASSERT_TRUE(p.Open());
  // The read stamp and the wanted size are still in the header, but with a wrong version the
  // status must come back empty rather than half filled.
  p.h()->version = 1;
  st = host::ReadVirtualCameraStatus();
  EXPECT_FALSE(st.active);
  EXPECT_EQ(st.wantW + st.wantH + st.readCount + st.readRealCount, 0u);
  EXPECT_EQ(st.lastWriteAgeMs, -1);
}

// Headers another process wrote: the reader finds no frame and writes nothing outside its
// buffer; the feed writes no byte of frame data.
TEST_F(SharedFrameTest, HostileHeadersGiveNoFrameAndNoStrayWrite) {
  struct Case {
    const char* what;
    void (*spoil)(cf::SharedFrameHeader*);
    bool readerRefuses;  // the reader trusts only the magic and the slot's own values
    // False means "not asserted": damage in one slot's values leaves the writer free to write, and
    // the test then demands nothing of it.
    bool writerRefuses;
  };
  // The spoiled slot is slot 0 because the first frame of each round lands there. That frame has
  // 64 * 32 * 3 / 2 = 3072 bytes, so 100 is too short for its size, 3110400 fits a slot but not
  // the reader's buffer, and 0xFFFFFFF0 would wrap if 16 or more were added in 32 bits.
  const Case cases[] = {
      {"version 1", [](cf::SharedFrameHeader* h) { h->version = 1; }, false, true},
      {"bad magic", [](cf::SharedFrameHeader* h) { h->magic = 0x4C455151; }, true, true},
      {"slotCount 0", [](cf::SharedFrameHeader* h) { h->slotCount = 0; }, true, true},
      {"slotCount 9", [](cf::SharedFrameHeader* h) { h->slotCount = 9; }, true, true},
      {"slotSize large", [](cf::SharedFrameHeader* h) { h->slotSize = 8000000; }, false, true},
      {"slot 1921 wide", [](cf::SharedFrameHeader* h) { h->slots[0].width = 1921; }, true, false},
      {"slot 1081 high", [](cf::SharedFrameHeader* h) { h->slots[0].height = 1081; }, true, false},
      {"slot short", [](cf::SharedFrameHeader* h) { h->slots[0].byteLength = 100; }, true, false},
      {"slot oversized", [](cf::SharedFrameHeader* h) { h->slots[0].byteLength = 0xFFFFFFF0u; }, true, false},
      {"slot past capacity", [](cf::SharedFrameHeader* h) { h->slots[0].byteLength = 3110400; }, true, false},
      {"slot empty", [](cf::SharedFrameHeader* h) { h->slots[0].width = 0; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedFrameReader reader;
    ASSERT_TRUE(reader.OpenOrCreate());
    auto feed = FeedingWriter(reader, 64, 32);
    ASSERT_TRUE(feed);
    Feed(*feed, 64, 32, Uniform(64, 32, 0x11));
    Peek p;
    ASSERT_TRUE(p.Open());
    // Done after a good frame was written, so the spoiled field is the only thing that can keep
    // the reader from delivering it.
    c.spoil(p.h());

    // The reader's buffer is exactly one 64x32 frame: anything past it is caught by the sanitizer.
    const size_t capacity = 64 * 32 * 3 / 2;
    std::vector<uint8_t> dst(capacity);
    // A value no case produces. After a refused read, both must still hold it, since ReadLatest
    // may not touch its outputs when it finds no frame.
    uint32_t w = 77, h = 77;
    EXPECT_EQ(reader.ReadLatest(dst.data(), dst.size(), &w, &h), !c.readerRefuses);
    if (c.readerRefuses) {
      EXPECT_EQ(w, 77u);
      EXPECT_EQ(h, 77u);
    }

    // The writer: the data area (sentinel-filled) and the sequence stay as they were.
    std::memset(p.view->data() + cf::kHeaderSize, 0xEE, cf::kSectionSize - cf::kHeaderSize);
    const uint32_t seq = p.h()->latestSeq;
    reader.ReportRead(64, 32, true);
    const bool open = feed->OpenForWrite(64, 32);
    if (c.writerRefuses) {
      EXPECT_FALSE(open);
    }
    // Called even when OpenForWrite has refused: both ways of writing must hold back on their own
    // and not rely on the caller to check.
    Feed(*feed, 64, 32, Uniform(64, 32, 0x22));
    feed->WriteFrame(64, 32);
    if (c.writerRefuses) {
      EXPECT_EQ(p.h()->latestSeq, seq);
      size_t changed = 0;
      // Counts over the whole data area, not just slot 0, so a write misplaced by a wrong
      // slotCount or slotSize would be found too.
      for (size_t i = cf::kHeaderSize; i < cf::kSectionSize; ++i) changed += p.view->data()[i] != 0xEE;
      EXPECT_EQ(changed, 0u);
    }
  }
}

TEST_F(SharedFrameTest, TheFeedSkipsOversizedAndMissingSections) {
  VCamFeed feed;
  EXPECT_FALSE(feed.OpenForWrite(0, 720));
  // Just one pixel over the largest width; it is this call that leaves the log line checked below.
  EXPECT_FALSE(feed.OpenForWrite(1921, 1080));
  EXPECT_FALSE(feed.OpenForWrite(1280, 720));  // no camera application
  EXPECT_FALSE(feed.OpenForWrite(1280, 720));  // and no new attempt within 250 ms
  const std::string log = LogText();
  EXPECT_NE(log.find("[VCamFeed] BO QUA: 1921x1080 > 1080p (dat camera <=1080p)"), std::string::npos) << log;
  // A write without a view leaves nothing behind.
  feed.WriteFrame(1280, 720);
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  // Neither the failed opens nor the write may have created a section with a frame in it: the
  // first reader starts at 0.
  EXPECT_EQ(reader.LatestSequence(), 0u);
}

// ---- in a fresh process: log lines limited per process ----

TEST_F(SharedFrameTest, DISABLED_FreshProcessLogLimits) {
  // SetUp installed the fake counter, which would stand still here. The pause between attempts has
  // to pass in real time.
  platform::SetPerformanceCounterForTest(nullptr);
  VCamFeed feed;
  // Attempts for 1.2 s without a section: three failure lines, then none.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1200)) {
    // With one attempt per 250 ms, 1.2 s holds about five, more than the three failure lines
    // allowed. The calls in between must return false as well.
    EXPECT_FALSE(feed.OpenForWrite(64, 32));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The attempts go on: once a camera application has the section, the feed opens it.
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  reader.ReportRead(64, 32, false);
  // Polls because the last failed attempt may be up to 250 ms in the past, and until that pause is
  // over the feed does not look for the section.
  EXPECT_TRUE(testing_support::WaitFor([&] { return feed.OpenForWrite(64, 32); }, 5000));
  // Five frames against a limit of three lines for the feed and one for the first write.
  for (int i = 0; i < 5; ++i) {
    reader.ReportRead(64, 32, false);
    Feed(feed, 64, 32, Uniform(64, 32, uint8_t(i)));
  }
  feed.Close();
  // The lines must be in the file before LogText reads it back.
  host::Log().Flush();
  // The variable must be set, as the test below does. It names a file in the parent's folder,
  // where the parent finds the copy after this process has ended.
  std::ofstream(std::getenv("QEL_VCAM_LOG")) << LogText();
}

TEST_F(SharedFrameTest, LogLinesAreLimitedPerProcess) {
  const auto logCopy = dir_ / "fresh.log";
  ::setenv("QEL_VCAM_LOG", logCopy.c_str(), 1);
  // Starts this same test program again. The line limits hold per process, and earlier tests in
  // this one may have used them up, so the count needs a process that has logged nothing yet.
  const auto run = testing_support::RunCaptured(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests", "--gtest_filter=SharedFrameTest.DISABLED_FreshProcessLogLimits"}, dir_);
  ::unsetenv("QEL_VCAM_LOG");
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  std::ifstream f(logCopy);
  std::stringstream s;
  s << f.rdbuf();
  const std::string log = s.str();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Goes on one character after each hit until find reports no more, so every occurrence is
    // counted.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[VCamFeed] OpenForWrite FAIL (chua co consumer mo QEL Camera?)"), 3u) << log;
  EXPECT_EQ(count("[VCamFeed] OpenForWrite OK -> bat dau feed 64x32"), 1u) << log;
  EXPECT_EQ(count("[VCamFeed] FeedNV12(D3D11) w=64 h=32"), 3u) << log;
  EXPECT_EQ(count("[VCamFeed] WriteFrame OK lan dau 64x32 -> vcam co hinh that"), 1u) << log;
}

// ---- across processes, on the real counter ----

class SharedFrameProcessTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // No fake counter here: gNow would be a separate copy in each forked process, so stamps from
    // one would mean nothing to another.
    host::Log().OpenAt(dir_ / "qel.log", false);
  }
  void TearDown() override {
    for (pid_t pid : kids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A killed last holder leaves its name to the sweep.
    platform::RemoveAbandonedSections();
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + platform::ShmNameFor(cf::kSectionName)));
    host::Log().CloseForTest();
    TempRootTest::TearDown();
  }
  void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Forgets the reaped child, so that TearDown does not signal a number the system may have
    // given to another process by then.
    std::erase(kids_, pid);
  }
  // A writer that feeds uniform frames of a changing value as fast as it may, until killed.
  pid_t StartWriter() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      VCamFeed feed;
      std::shared_ptr<platform::gpu::Device> device;
      if (platform::gpu::CreateDevice(0, 0, &device) < 0) ::_exit(3);
      constexpr int w = 320, h = 240;
      // Eight textures made in advance, so the loop below spends its time on writing, which makes
      // a clash with the reader more likely.
      std::vector<std::shared_ptr<platform::gpu::Texture2D>> tex(8);
      for (int i = 0; i < 8; ++i) {
        platform::gpu::TextureDesc desc;
        desc.width = w;
        desc.height = h;
        desc.format = platform::gpu::FORMAT_NV12;
        // Values 1, 31, 61 and so on up to 211: each differs from the others, so a frame mixed
        // from two neighbours cannot look uniform.
        const auto bytes = Uniform(w, h, uint8_t(i * 30 + 1));
        if (device->CreateTexture2D(desc, bytes.data(), w, &tex[size_t(i)]) < 0) ::_exit(3);
      }
      for (uint32_t n = 0;; ++n) {
        // Refuses until a reader has stamped, and again when the stamps stop; the short sleep
        // keeps the child from spinning meanwhile.
        if (feed.OpenForWrite(w, h)) {
          feed.FeedNV12(device.get(), device->ImmediateContext(), tex[n % 8].get(), w, h);
        } else {
          ::usleep(1000);
        }
      }
    }
    kids_.push_back(pid);
    return pid;
  }
  // A reader that reads and stamps at about 100 frames a second, until killed.
  pid_t StartReader() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      SharedFrameReader reader;
      std::vector<uint8_t> dst(cf::kSlotSize);
      for (;;) {
        // Called on each pass with the result unused: a failed attempt is simply tried again 10 ms
        // later, and the read then finds no frame.
        reader.OpenOrCreate();
        uint32_t w = 0, h = 0;
        const bool real = reader.ReadLatest(dst.data(), dst.size(), &w, &h);
        // Passes on whether the read gave a frame, so the parent can tell real frames from mere
        // requests by readRealCount.
        reader.ReportRead(320, 240, real);
        ::usleep(10000);
      }
    }
    kids_.push_back(pid);
    return pid;
  }
  std::vector<pid_t> kids_;
};

TEST_F(SharedFrameProcessTest, AWriterProcessFeedsAReaderAndDiesWithoutHarm) {
  SharedFrameReader reader;
  ASSERT_TRUE(reader.OpenOrCreate());
  std::vector<uint8_t> dst(cf::kSlotSize);
  const pid_t writer = StartWriter();
  ASSERT_GT(writer, 0);

  // Every frame the reader accepts is whole: one value throughout.
  int whole = 0;
  const bool fed = testing_support::WaitFor(
      [&] {
        // The test itself plays the camera application here. It has to go on stamping, or the
        // writer would stop after 1.5 s.
        reader.ReportRead(320, 240, false);
        // Many reads for each stamp, to meet the writer in the middle of a frame as often as
        // possible.
        for (int k = 0; k < 20; ++k) {
          uint32_t w = 0, h = 0;
          if (!reader.ReadLatest(dst.data(), dst.size(), &w, &h)) continue;
          EXPECT_EQ(w, 320u);
          const size_t n = size_t(w) * h * 3 / 2;
          for (size_t i = 1; i < n; ++i)
            if (dst[i] != dst[0]) {
              ADD_FAILURE() << "torn frame at byte " << i;
              // Ends the wait at once. The test still fails, since ADD_FAILURE has already
              // recorded it, even though fed comes out true.
              return true;
            }
          ++whole;
        }
        return whole >= 200;
      },
      20000);
  EXPECT_TRUE(fed) << whole;

  // Killed while writing: its last frame ages out; the reader never waits on it.
  Kill(writer);
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        uint32_t w = 0, h = 0;
        // The stamps go on, so it is not a missing consumer that ends the frames but their age:
        // past 1000 ms, well inside the 5 s allowed.
        reader.ReportRead(320, 240, false);
        return !reader.ReadLatest(dst.data(), dst.size(), &w, &h);
      },
      5000));
  // A new writer picks up where it stopped.
  const uint32_t before = reader.LatestSequence();
  ASSERT_GT(StartWriter(), 0);
  // This reader has held the section all along, so the second writer opens the same one. It writes
  // only if the stamps continue.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        reader.ReportRead(320, 240, false);
        return reader.LatestSequence() > before;
      },
      10000));
}

TEST_F(SharedFrameProcessTest, AReaderProcessKilledLeavesTheWriterIdleAndTheSectionGoesWithIt) {
  const pid_t readerPid = StartReader();
  ASSERT_GT(readerPid, 0);
  VCamFeed feed;
  // The child creates the section, and this feed can only open it, so the attempts are repeated
  // until the child has made it and stamped a read.
  ASSERT_TRUE(testing_support::WaitFor([&] { return feed.OpenForWrite(320, 240); }, 10000));
  feed.SetFlip(false, false);
  std::vector<uint8_t> frame = Uniform(320, 240, 3);
  // The readers see real frames.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        // WriteFrame is called directly, without FeedNV12, so this test needs no GPU device.
        // OpenForWrite comes first on each pass, to renew the check for a consumer.
        if (feed.OpenForWrite(320, 240)) feed.WriteFrame(320, 240);
        // The count comes from the other process through the section: more than three reads there
        // have delivered a frame.
        return host::ReadVirtualCameraStatus().readRealCount > 3;
      },
      10000));

  Kill(readerPid);
  // The stamps stop: within 1.5 s (and a margin) the feed stops reading back.
  EXPECT_TRUE(testing_support::WaitFor([&] { return !feed.OpenForWrite(320, 240); }, 5000));
  EXPECT_FALSE(host::ReadVirtualCameraStatus().active);
  // The writer is the last holder: closing it removes the section.
  feed.Close();
  // The killed child no longer counts as a holder, so Close gives up the last hold and the name
  // must be gone.
  EXPECT_FALSE(platform::NamedSection::Open(cf::kSectionName, platform::security::kGenericRead, nullptr));
  SharedFrameReader fresh;
  ASSERT_TRUE(fresh.OpenOrCreate());
  // The earlier count was above 3, so 0 shows that the new reader got a new section and not the
  // old one.
  EXPECT_EQ(host::ReadVirtualCameraStatus().readCount, 0u);
}

}  // namespace
