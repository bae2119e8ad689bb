// The emulator's sound against scripted ends built from the wire format: the player opens the cast's
// frames, follows its headers and formats and measures its tone; the microphone's blocks open under
// the microphone key on both routes; the faults of both look as they should.
#include "tests/emulator/emu_frames.h"
#include "tests/emulator/media/audio/audio_peer.h"
#include "tests/emulator/media/audio/audio_receiver.h"
#include "tests/emulator/media/audio/audio_wire.h"
#include "tests/emulator/media/audio/mic_sender.h"
#include "tests/emulator/media/media_peer.h"
#include "tests/emulator/mux/mux_peer.h"
#include "tests/emulator/mux/mux_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using emu::Bytes;
using namespace emu::media;

// Checks about every 10 ms, then evaluates cond once more for the result, so cond runs again after
// it has already come true. A condition with side effects, such as collect() in the mux test, must
// bear the extra call.
bool Eventually(const std::function<bool()>& cond, int ms = 20000) {
  for (int i = 0; i < ms / 10 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// Big-endian, as TestMicPort::Run reads it back: 1000 becomes 00 00 03 E8.
Bytes LengthWord(uint32_t n) {
  return Bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Interleaved PCM of a sine on every channel, from sample `first` on.
Bytes Sine(const AudioFormat& f, double hz, double dbfs, size_t frames, size_t first = 0) {
  Bytes out;
  // The level is that of the peak, not the RMS: -6 dBFS gives about 0.501 of one step below
  // FullScale.
  const double amp = std::pow(10.0, dbfs / 20.0) * (FullScale(f.bits) - 1);
  for (size_t i = 0; i < frames; ++i) {
    // The phase comes from the absolute sample index, so calls with `first` moved on by the
    // previous frame count join without a jump.
    const auto v = static_cast<int32_t>(std::lround(amp * std::sin(2 * std::numbers::pi * hz * double(first + i) / f.rate)));
    // Each channel gets the same value, low byte first. The cast to unsigned keeps the two's
    // complement bits of a negative sample, and 24 bits write three bytes.
    for (int c = 0; c < f.channels; ++c)
      for (int b = 0; b < f.bits / 8; ++b) out += static_cast<char>((static_cast<uint32_t>(v) >> (8 * b)) & 0xFF);
  }
  return out;
}

// Checks nothing, so the tests can also build headers that no device should play.
Bytes Header(uint32_t rate, uint8_t bits, uint8_t channels, uint8_t version = 1) {
  AudioHeader h;
  h.version = version;
  h.bits = bits;
  h.channels = channels;
  h.rate = rate;
  return EncodeAudioHeader(h);
}

// The address leaves sin_port at 0, so the kernel picks a free port, which is read back after the
// bind. The caller closes the descriptor.
int Listen(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Gives -1 when nobody dials in time, which lets a test fail instead of hanging in accept.
int AcceptWithin(int lfd, int ms) {
  pollfd p{lfd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Repeats because send may take part of the data. MSG_NOSIGNAL turns a connection closed by the
// other end into false where SIGPIPE would end the test program. On a non-blocking socket a full
// buffer also gives false.
bool SendAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A microphone port as the host keeps it: records of a length and a sealed frame; a length of 0
// is skipped, one above 1 MiB or a frame that does not open ends the connection.
class TestMicPort {
 public:
  explicit TestMicPort(Bytes key) : key_(std::move(key)) {
    // The socket listens before the thread starts, so port() is valid as soon as the constructor
    // returns.
    lfd_ = Listen(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TestMicPort() {
    // The flag goes first: the shutdown wakes a waiting accept, and a read in progress sees the
    // flag at its next 100 ms poll. The descriptor is closed after the join, so the thread cannot
    // use a number that has been given out again.
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  struct Seen {
    int connections = 0;
    int zeroLengths = 0;
    int oversize = 0;
    int refused = 0;                // frames that did not open
    // Grows in step with connectionOf: the same index in both describes one block.
    std::vector<Bytes> blocks;      // opened plaintexts, in order
    std::vector<int> connectionOf;  // of every block
  };
  // A copy, so a test can look through it while the thread goes on recording.
  Seen seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Polls in 100 ms steps so that a silent connection cannot hold up the destructor. False means
  // the end of the connection, an error or a stop; bytes read up to then are of no use to the
  // caller.
  bool ReadExact(int fd, char* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) {
        if (stop_) return false;
        continue;
      }
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void Run() {
    // Made once for the port, not per connection, so its state carries over when the microphone
    // dials again.
    FrameOpener opener(key_, kMicChannel);
    while (!stop_) {
      // One connection at a time: the next is accepted after the previous one has been closed. A
      // failed accept, as after the destructor's shutdown, ends the thread.
      const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int conn;
      {
        std::lock_guard lock(mu_);
        // Numbers start at 1, so the latest connection's number equals the count of connections.
        conn = ++seen_.connections;
      }
      for (;;) {
        unsigned char head[4];
        if (!ReadExact(fd, reinterpret_cast<char*>(head), 4)) break;
        const uint32_t n = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
        // Held until the record is dealt with, its body's read included, so seen() shows no
        // half-counted record and waits while a body is still arriving.
        std::lock_guard lock(mu_);
        if (n == 0) {
          ++seen_.zeroLengths;
          continue;
        }
        // Decided on the length alone, before any memory is taken for the body. The unread body
        // would be taken for further lengths, so the connection has to end. A length of exactly
        // kMaxMicRecord passes.
        if (n > kMaxMicRecord) {
          ++seen_.oversize;
          break;
        }
        Bytes frame(n, '\0');
        if (!ReadExact(fd, frame.data(), n)) break;
        const auto plain = opener.Open(frame);
        if (!plain) {
          ++seen_.refused;
          break;
        }
        seen_.blocks.push_back(*plain);
        seen_.connectionOf.push_back(conn);
      }
      ::close(fd);
    }
  }
  const Bytes key_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Seen seen_;
  std::thread thread_;
};

Bytes Joined(const std::vector<Bytes>& blocks, size_t from = 0) {
  Bytes all;
  for (size_t i = from; i < blocks.size(); ++i) all += blocks[i];
  return all;
}

const AudioFormat kMicFormat{kMicRate, 16, 1};

TEST(AudioEmulator, HeaderFieldsToneFiguresAndWavFile) {
  const auto h = ParseAudioHeader(Header(96000, 24, 1));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->valid());
  EXPECT_EQ(h->format(), (AudioFormat{96000, 24, 1}));
  // After the magic come version 1, a zero byte, 16 bits and 2 channels; then the rate big-endian,
  // 48000 being 0xBB80, and four zero bytes.
  EXPECT_EQ(Header(48000, 16, 2), Bytes("QELA\x01\x00\x10\x02\x00\x00\xbb\x80\x00\x00\x00\x00", 16));
  // Too short or without the magic, nothing is parsed. The headers below differ from a playable
  // one in a single field each: they parse, but are not valid().
  EXPECT_FALSE(ParseAudioHeader(Header(48000, 16, 2).substr(0, 15)));
  EXPECT_FALSE(ParseAudioHeader(Bytes(16, '\0')));
  for (const Bytes& bad : {Header(48000, 16, 2, 2), Header(22050, 16, 2), Header(48000, 20, 2), Header(48000, 16, 3)}) {
    const auto b = ParseAudioHeader(bad);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->valid());
  }

  // The figures of a sine at both depths; a dropped 10 ms and a stretch of silence move neither.
  for (const AudioFormat f : {AudioFormat{48000, 16, 2}, AudioFormat{44100, 24, 1}}) {
    SCOPED_TRACE(f.bits);
    Bytes pcm = Sine(f, 1000, -6, size_t(f.rate) / 2);
    pcm += Bytes(size_t(f.rate / 100 * f.frameBytes()), '\0');
    // Half a second is 500 whole periods, so the extra 7 samples make the phase jump after the
    // gap: at 48 kHz by 7/48 of a period. The frequency must not suffer from it.
    pcm += Sine(f, 1000, -6, size_t(f.rate) / 2, size_t(f.rate) / 2 + 7);
    const ToneStats t = AnalyzeTone(pcm, f, f.channels - 1);
    EXPECT_NEAR(t.frequencyHz, 1000, 0.1);
    EXPECT_NEAR(t.levelDbfs, -6, 0.05);
    // The RMS of a sine lies 3.01 dB below its peak, hence about -9 for a peak of -6.
    EXPECT_NEAR(t.rmsDbfs, -9.03, 0.1);
    EXPECT_NEAR(AnalyzeTone(pcm, f, 0, 0.25).frequencyHz, 1000, 0.1);
  }
  // Silence gives the floor of -120 instead of minus infinity, and frequency 0, so the comparisons
  // can be exact.
  const ToneStats silent = AnalyzeTone(Bytes(9600, '\0'), kMicFormat);
  EXPECT_EQ(silent.levelDbfs, -120);
  EXPECT_EQ(silent.rmsDbfs, -120);
  EXPECT_EQ(silent.frequencyHz, 0);

  // The microphone's signals: phase runs on across blocks; noise has the RMS level asked.
  TestSignal tone(TestSignal::Kind::tone, 440, -12);
  Bytes blocks;
  for (int i = 0; i < 100; ++i) blocks += tone.Next(kMicBlockSamples);
  const ToneStats t = AnalyzeTone(blocks, kMicFormat);
  EXPECT_NEAR(t.frequencyHz, 440, 0.05);
  EXPECT_NEAR(t.levelDbfs, -12, 0.05);
  TestSignal noise(TestSignal::Kind::noise, 0, -20);
  EXPECT_NEAR(AnalyzeTone(noise.Next(48000), kMicFormat).rmsDbfs, -20, 0.2);
  EXPECT_EQ(TestSignal(TestSignal::Kind::silence).Next(480), Bytes(960, '\0'));

  // The process id keeps test programs running side by side from writing the same file.
  const auto path = std::filesystem::temp_directory_path() / ("qel-audio-emu-" + std::to_string(::getpid()) + ".wav");
  const AudioFormat f{44100, 24, 2};
  const Bytes pcm = Sine(f, 500, -3, 441);
  ASSERT_TRUE(WriteWav(path.string(), pcm + "x", f));  // a partial frame is left out
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  ASSERT_EQ(file.size(), 44 + pcm.size());
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  // Little-endian: PCM, 2 channels, 44100 Hz, 44100 x 6 = 264600 bytes a second, 6 bytes a frame,
  // 24 bits.
  EXPECT_EQ(file.substr(20, 16), Bytes("\x01\x00\x02\x00\x44\xac\x00\x00\x98\x09\x04\x00\x06\x00\x18\x00", 16));
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(file.substr(44), pcm);
}

TEST(AudioEmulator, PlayerOpensFramesFollowsFormatsAndRedials) {
  const Bytes key = emu::randomBytes(32);
  uint16_t port = 0;
  const int lfd = Listen(&port);
  AudioReceiver rx({key, port, 0, 60});
  rx.Start();
  int fd = AcceptWithin(lfd, 20000);
  ASSERT_GE(fd, 0);

  emu::Sealer sealer(key, kAudioChannel);
  // Takes fd by reference, so after the redial below it sends on the new connection, with the same
  // sealer going on.
  auto send = [&](const Bytes& plain) {
    const Bytes frame = sealer.seal(plain);
    return SendAll(fd, LengthWord(uint32_t(frame.size())) + frame);
  };
  const AudioFormat stereo{48000, 16, 2}, mono24{44100, 24, 1};
  ASSERT_TRUE(send(Header(48000, 16, 2)));
  for (size_t i = 0; i < 50; ++i) ASSERT_TRUE(send(Sine(stereo, 1000, -6, 480, i * 480)));
  // A well-formed record under a foreign key: its length keeps the player in step with the stream,
  // and only the opening fails.
  emu::Sealer other(emu::randomBytes(32), kAudioChannel);
  const Bytes foreign = other.seal(Sine(stereo, 1000, -6, 480));
  ASSERT_TRUE(SendAll(fd, LengthWord(uint32_t(foreign.size())) + foreign));
  // 1001 bytes are 250 stereo frames of 4 bytes and one byte over.
  ASSERT_TRUE(send(Sine(stereo, 1000, -6, 480).substr(0, 1001)));  // not whole sample frames
  ASSERT_TRUE(send(Header(44100, 24, 1)));
  for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(send(Sine(mono24, 440, -20, 441, i * 441)));
  ASSERT_TRUE(send(Header(48000, 16, 2, 2)));  // a version no device plays: its PCM is dropped
  ASSERT_TRUE(send(Sine(stereo, 1000, -6, 480)));
  // 3 headers, 50 stereo and 30 mono blocks, the foreign frame, the misaligned one and the one
  // after the bad header: 86, so frames that do not open count too.
  ASSERT_TRUE(Eventually([&] { return rx.stats().frames == 86; })) << rx.stats().frames;

  auto s = rx.stats();
  EXPECT_EQ(s.openFailures, 1u);
  EXPECT_EQ(s.headers, 3u);
  EXPECT_EQ(s.badHeaders, 1u);
  EXPECT_EQ(s.pcmFrames, 81u);
  EXPECT_EQ(s.misaligned, 1u);
  // PCM that follows an unplayable header counts here as well, not just PCM before the first
  // header.
  EXPECT_EQ(s.pcmBeforeHeader, 1u);
  EXPECT_EQ(s.headerFirst, std::vector<bool>{true});
  EXPECT_EQ(s.formats, (std::vector<AudioFormat>{stereo, mono24}));
  const auto segments = rx.segments();
  ASSERT_EQ(segments.size(), 2u);
  // 50 blocks of 480 frames of 4 bytes; the cut keeps whatever the misaligned frame may have added
  // out of the measurement.
  const ToneStats first = AnalyzeTone(segments[0].pcm.substr(0, 50 * 1920), stereo, 1);
  EXPECT_NEAR(first.frequencyHz, 1000, 0.1);
  EXPECT_NEAR(first.levelDbfs, -6, 0.05);
  const ToneStats last = rx.Analyze(0, 0);
  EXPECT_NEAR(last.frequencyHz, 440, 0.1);
  EXPECT_NEAR(last.levelDbfs, -20, 0.05);
  // 30 blocks of 441 frames at 44100 Hz.
  EXPECT_NEAR(rx.SecondsInLastSegment(), 0.3, 1e-9);

  // The host ends the connection: the player dials again; the new one starts with PCM here, which
  // the header in force (the unplayable one) drops.
  ::close(fd);
  fd = AcceptWithin(lfd, 20000);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send(Sine(mono24, 440, -20, 441)));
  ASSERT_TRUE(Eventually([&] { return rx.stats().frames == 87; }));
  s = rx.stats();
  EXPECT_EQ(s.connections, 2);
  EXPECT_EQ(s.hostCloses, 1);
  // One entry for each connection: whether its first frame was a header.
  EXPECT_EQ(s.headerFirst, (std::vector<bool>{true, false}));
  EXPECT_EQ(s.pcmBeforeHeader, 2u);

  // The WAV holds the PCM of the last format.
  const auto path = std::filesystem::temp_directory_path() / ("qel-audio-rx-" + std::to_string(::getpid()) + ".wav");
  ASSERT_TRUE(rx.SaveWav(path.string()));
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 30 * 441 * 3);
  std::filesystem::remove(path);

  // A record longer than any frame ends the connection from the player's side.
  ASSERT_TRUE(SendAll(fd, LengthWord(kMaxAudioRecord + 1)));
  ASSERT_TRUE(Eventually([&] { return rx.stats().oversize == 1; }));
  rx.Stop();
  ::close(fd);
  ::close(lfd);
  // Still 1: the player ended the second connection itself, and the test closes its end after
  // Stop.
  EXPECT_EQ(rx.stats().hostCloses, 1);
}

TEST(AudioEmulator, PlayerThatStopsReadingFillsTheConnectionUntilItReadsAgain) {
  const Bytes key = emu::randomBytes(32);
  uint16_t port = 0;
  const int lfd = Listen(&port);
  AudioReceiver rx({key, port, 4096, 60});
  // Set before Start, so that no frame can slip through before reading is off.
  rx.SetReading(false);
  rx.Start();
  const int fd = AcceptWithin(lfd, 20000);
  ASSERT_GE(fd, 0);
  // A small send buffer lets the connection fill after little data.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  emu::Sealer sealer(key, kAudioChannel);
  const AudioFormat stereo{48000, 16, 2};
  Bytes pending = [&] {
    const Bytes h = sealer.seal(Header(48000, 16, 2));
    return LengthWord(uint32_t(h.size())) + h;
  }();
  // Counts the frames sealed, the header included, even when the last one is still partly in
  // `pending`.
  uint64_t frames = 1;
  bool blocked = false;
  // Until the socket takes no more: bounded, since nothing reads.
  for (int i = 0; i < 4000 && !blocked; ++i) {
    while (!pending.empty()) {
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blocked = true;
        break;
      }
      ASSERT_GT(n, 0);
      // Keeps the unsent tail: after a partial send the rest must follow exactly, or the length
      // words fall out of step.
      pending.erase(0, size_t(n));
    }
    // The inner break leaves just the inner loop; without this one the next frame would overwrite
    // the unsent tail.
    if (blocked) break;
    const Bytes f = sealer.seal(Sine(stereo, 1000, -6, 480, size_t(i) * 480));
    pending = LengthWord(uint32_t(f.size())) + f;
    ++frames;
  }
  ASSERT_TRUE(blocked);
  EXPECT_EQ(rx.stats().frames, 0u);

  rx.SetReading(true);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Finishes the record that was cut off. The player is reading again and the socket is blocking
  // again, so SendAll can wait for room.
  ASSERT_TRUE(SendAll(fd, pending));
  // Exactly the number sealed: the stall lost and repeated nothing.
  ASSERT_TRUE(Eventually([&] { return rx.stats().frames == frames; }));
  EXPECT_EQ(rx.stats().openFailures, 0u);
  rx.Stop();
  ::close(fd);
  ::close(lfd);
}

TEST(AudioEmulator, MicrophoneBlocksOpenAndFaultsLookAsIntendedOnTcp) {
  const Bytes key = emu::randomBytes(32);
  TestMicPort port(key);
  MicSender mic(key, {port.port(), nullptr}, TestSignal(TestSignal::Kind::tone, 440, -12));
  mic.Start();
  ASSERT_TRUE(Eventually([&] { return port.seen().blocks.size() >= 30; }));
  auto seen = port.seen();
  for (const Bytes& b : seen.blocks) ASSERT_EQ(b.size(), 960u);
  const ToneStats t = AnalyzeTone(Joined(seen.blocks), kMicFormat);
  EXPECT_NEAR(t.frequencyHz, 440, 0.05);
  EXPECT_NEAR(t.levelDbfs, -12, 0.05);

  // Faults the host reads past: the connection stays.
  mic.Inject(MicFault::zeroLength);
  mic.Inject(MicFault::oddLength);
  mic.Inject(MicFault::maxLength);
  ASSERT_TRUE(Eventually([&] {
    const auto s = port.seen();
    size_t odd = 0, max = 0;
    for (const Bytes& b : s.blocks) {
      odd += b.size() == 961;
      // The limit applies to the sealed frame, so the plaintext expected here is 40 bytes shorter;
      // it is all zeros.
      max += b.size() == kMaxMicRecord - 40 && b == Bytes(b.size(), '\0');
    }
    return s.zeroLengths == 1 && odd == 1 && max == 1;
  }));
  EXPECT_EQ(port.seen().connections, 1);

  // Faults that end the connection: the microphone dials again and goes on.
  int expected = 1;
  for (MicFault f : {MicFault::wrongKey, MicFault::replay, MicFault::oversize}) {
    SCOPED_TRACE(MicFaultName(f));
    mic.Inject(f);
    ++expected;
    ASSERT_TRUE(Eventually([&] {
      const auto s = port.seen();
      // A block on the newest connection had to open, so this shows that the microphone has
      // dialled again and is sending good frames, not merely that it connected.
      return s.connections == expected && !s.connectionOf.empty() && s.connectionOf.back() == expected;
    }));
  }
  seen = port.seen();
  // The wrong key and the replay; the oversize record is turned away by its length and never
  // reaches the opener.
  EXPECT_EQ(seen.refused, 2);
  EXPECT_EQ(seen.oversize, 1);
  mic.Stop();
  EXPECT_EQ(mic.stats().faults, 6u);
  EXPECT_GE(mic.stats().hostCloses, 3);
}

TEST(AudioEmulator, MicrophoneOnTheMuxIsOneSealedFramePerPayload) {
  const Bytes key = emu::randomBytes(32);
  std::mutex mu;
  emu::mux::FrameReader reader;
  emu::mux::MuxPeer peer;
  // The peer's output goes to a frame reader in place of a connection. The lock covers the reader,
  // which is fed here and emptied in collect().
  peer.attachPipe([&](const Bytes& b) {
    std::lock_guard lock(mu);
    reader.feed(b.data(), b.size());
  });
  std::vector<Bytes> payloads;
  // Adds what has come since the last call and returns the total so far, so calling it repeatedly
  // loses nothing. Other channels are dropped.
  auto collect = [&] {
    std::lock_guard lock(mu);
    for (auto& f : reader.take())
      if (f.channel == kMicChannel) payloads.push_back(std::move(f.payload));
    return payloads.size();
  };
  MicSender mic(key, {0, &peer}, TestSignal(TestSignal::Kind::noise, 0, -30));
  mic.Start();
  ASSERT_TRUE(Eventually([&] { return collect() >= 10; }));
  for (MicFault f : {MicFault::zeroLength, MicFault::oversize, MicFault::wrongKey, MicFault::oddLength})
    mic.Inject(f);
  ASSERT_TRUE(Eventually([&] { return mic.stats().faults == 4 && collect() >= 25; }));
  mic.Stop();
  // Picks up what arrived between the last check and the stop.
  collect();

  FrameOpener opener(key, kMicChannel);
  int empty = 0, oversize = 0, refused = 0, odd = 0, blocks = 0;
  for (const Bytes& p : payloads) {
    // The mux frame carries the length, so there is no length word: a zero-length record shows up
    // as an empty payload, and an oversize one as a payload one byte above the limit.
    if (p.empty()) {
      ++empty;
      continue;
    }
    if (p.size() == kMaxMicRecord + 1) {
      ++oversize;
      continue;
    }
    const auto plain = opener.Open(p);
    if (!plain) {
      ++refused;
      continue;
    }
    odd += plain->size() == 961;
    blocks += plain->size() == 960;
  }
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(oversize, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(odd, 1);
  // At least 25 payloads less the 4 faults leave 21 ordinary blocks.
  EXPECT_GE(blocks, 20);
  // Connections count the TCP dials, and on this route there are none.
  EXPECT_EQ(mic.stats().connections, 0);
}

}  // namespace
