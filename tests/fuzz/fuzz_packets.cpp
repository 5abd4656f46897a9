// Packet framing and block streams as the receiving end of a connection sees them: the input is
// what a peer sent. The first byte picks the decryption of blocks and how the bytes arrive
// (whole or trickled); the next four pick the receive calls, taken in turn until the bytes
// run out.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "code/KelvaraPacketCodes.h"

namespace kelvara::fuzz {
namespace {

// A connection whose incoming bytes are the fuzz input; what the receiver answers is dropped.
class InputSocket : public TClientThreadSocket {
 public:
  void Reset(const uint8_t* data, size_t size, size_t trickle) {
    data_ = data;
    size_ = size;
    trickle_ = trickle;
    pos_ = 0;
  }
  int ReceiveData(void* buffer, size_t size, int flags = 0) override {
    size_t n = std::min({size, size_ - pos_, trickle_});
    std::memcpy(buffer, data_ + pos_, n);
    if ((flags & MSG_PEEK) == 0) pos_ += n;
    return static_cast<int>(n);
  }
  int SendData(const void*, size_t size) override { return static_cast<int>(size); }
  bool Exhausted() const { return pos_ >= size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t trickle_ = 1;
  size_t pos_ = 0;
};

class Receiver : public TKelvaraNetworkThread {
 public:
  explicit Receiver(std::unique_ptr<TClientThreadSocket> socket)
      : TKelvaraNetworkThread(std::move(socket), false) {}

 protected:
  void ServiceLoop() override {}
};

}  // namespace
}  // namespace kelvara::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  using namespace kelvara::fuzz;
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  const uint8_t* ops = data + 1;
  const bool decrypt = (mode & 1) != 0;
  const size_t trickle = (mode & 2) != 0 ? 1 + (mode >> 4) : SIZE_MAX;
  // One receiver for the whole run (its two 512 KB buffers would dominate the time otherwise);
  // every input starts it from a clean stream state.
  static InputSocket* wire = new InputSocket;
  static Receiver& receiver = *new Receiver(std::unique_ptr<TClientThreadSocket>(wire));
  wire->Reset(data + 5, size - 5, trickle);
  receiver.StreamEndInflate();
  receiver.ResetByteCounts();
  TLinkCounterBlock counter{};
  counter[15] = mode;
  receiver.InitLinkEncryption(counter);

  static std::vector<uint8_t> buffer(65536);
  ExpectCleanRefusal([&] {
    for (int step = 0; step < 256 && !wire->Exhausted(); ++step) {
      uint16_t code = 0;
      switch (ops[step % 4] % 6) {
        case 0: {
          uint32_t length = 0;
          receiver.ReceivePacket(code, length, 4096, buffer.data());
          break;
        }
        case 1: {
          int32_t value = 0;
          receiver.ReceiveIntPacket(code, value);
          break;
        }
        case 2: {
          std::string text;
          receiver.ReceiveStringPacket(code, text);
          break;
        }
        case 3: {
          const uint8_t* block = nullptr;
          bool ended = false;
          uint32_t length = 0;
          receiver.StreamReceiveBlock(decrypt, block, ended, length);
          if (!ended && length > 0) {
            // The block must lie wholly inside the receive buffer.
            volatile uint8_t sink = block[0] ^ block[length - 1];
            (void)sink;
          }
          break;
        }
        case 4: {
          receiver.StreamBeginInflate();
          bool ended = false;
          while (!ended) {
            size_t count = 0;
            receiver.StreamReadInflated(decrypt, buffer.data(), buffer.size(), ended, count);
            if (count == 0 && !ended) break;
          }
          receiver.StreamEndInflate();
          break;
        }
        default: {
          int count = 0;
          receiver.ReceiveRawData(buffer.data(), 1 + (ops[(step + 1) % 4] & 0x3F), count);
          if (count == 0) return;
          break;
        }
      }
    }
  });
  receiver.StreamEndInflate();
  return 0;
}
