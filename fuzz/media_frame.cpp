// Media frames from a device: the host's opener against a model of its rules (rising
// counters within a stream, a stream once left refused), with frames sealed here from
// the wire format; altered, cut and made-up frames refused; the host's sealer read back.
#include "fuzz/fuzz_support.h"
#include "host/links/media/media_frame.h"

#include <sodium.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kKey(32, '\x17');

std::string Seal(const std::string& id, uint64_t counter, const std::string& plain, uint8_t channel) {
  return fuzz::deviceSealMedia(fuzz::bytes(kKey), fuzz::bytes(id), counter, fuzz::bytes(plain), channel).toStdString();
}

bool Open(host::MediaFrameOpener& opener, const std::string& frame, std::vector<uint8_t>& out) {
  return opener.Open(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  host::MediaFrameOpener opener;
  opener.SetKey(reinterpret_cast<const uint8_t*>(kKey.data()), 3);
  std::optional<int> current;
  uint64_t last = 0;
  std::set<int> seen;

  host::MediaFrameSealer sealer;
  sealer.SetKey(reinterpret_cast<const uint8_t*>(kKey.data()), 5);
  uint64_t sealed = 0;

  int steps = 0;
  while (in.remaining_bytes() > 0 && steps++ < 64) {
    std::vector<uint8_t> out;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {  // a genuine frame on one of a few streams, its counter near the last or anywhere
        const int stream = in.ConsumeIntegralInRange<int>(0, 3);
        const uint64_t counter =
            in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : last + in.ConsumeIntegralInRange<int>(-2, 2);
        const std::string plain = in.ConsumeRandomLengthString(256);
        const bool fresh = current == stream ? counter > last : !seen.count(stream);
        const bool opened = Open(opener, Seal(std::string(16, char('A' + stream)), counter, plain, 3), out);
        FUZZ_CHECK(opened == fresh);
        if (fresh) {
          FUZZ_CHECK(std::string(out.begin(), out.end()) == plain);
          current = stream;
          last = counter;
          seen.insert(stream);
        }
        break;
      }
      case 1: {  // a genuine frame with one byte changed, cut short or grown
        std::string frame = Seal(std::string(16, char('A' + in.ConsumeIntegralInRange<int>(0, 7))),
                                 in.ConsumeIntegral<uint64_t>(), in.ConsumeRandomLengthString(64), 3);
        const size_t genuine = frame.size();
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
          case 0:
            frame.resize(in.ConsumeIntegralInRange<size_t>(0, frame.size() - 1));
            break;
          case 1:
            frame += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 8));
            if (frame.size() == genuine) frame += '\0';
            break;
          default: {
            const size_t at = in.ConsumeIntegralInRange<size_t>(0, frame.size() - 1);
            frame[at] = char(frame[at] ^ std::max<uint8_t>(1, in.ConsumeIntegral<uint8_t>()));
          }
        }
        FUZZ_CHECK(!Open(opener, frame, out));
        break;
      }
      case 2: {  // bytes from nowhere
        FUZZ_CHECK(!Open(opener, in.ConsumeRandomLengthString(128), out));
        break;
      }
      case 3: {  // a genuine frame for another channel
        const std::string frame = Seal(std::string(16, 'Z'), in.ConsumeIntegral<uint64_t>(),
                                       in.ConsumeRandomLengthString(32), in.ConsumeIntegralInRange<uint8_t>(4, 255));
        FUZZ_CHECK(!Open(opener, frame, out));
        break;
      }
      case 4: {  // the host's frames: counters from 0 up, opened with the key on channel 5
        const std::string plain = in.ConsumeRandomLengthString(256);
        sealer.Seal(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out, 0);
        FUZZ_CHECK(out.size() == plain.size() + 40);
        uint64_t counter = 0;
        for (int i = 16; i < 24; ++i) counter = counter << 8 | out[i];
        FUZZ_CHECK(counter == sealed++);
        std::string back(plain.size(), '\0');
        const unsigned char ad[5] = {'Q', 'E', 'L', '2', 5};
        FUZZ_CHECK(crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(back.data()), nullptr,
                                                              nullptr, out.data() + 24, out.size() - 24, ad,
                                                              sizeof(ad), out.data(),
                                                              reinterpret_cast<const unsigned char*>(kKey.data())) ==
                   0);
        FUZZ_CHECK(back == plain);
        break;
      }
    }
  }
  return 0;
}
