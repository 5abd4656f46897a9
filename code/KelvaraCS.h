// The transport of the backup protocol: framed packets, CRC-checked block streams with
// acknowledgement and resending, deflate of outgoing streams, the AES-CTR link and the send-side
// bandwidth throttle. One TKelvaraNetworkThread per connection owns the socket and does all of
// its sending and receiving; other threads may only set AbortRequested, call AbortSocket() and
// read the statistics under their lock. The owner starts the thread and joins it (WaitFor).
#pragma once

#include <zlib.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "code/AES_CTR.h"
#include "code/KelvaraTypes.h"
#include "code/fastMd5.h"
#include "code/threadsockets.h"

namespace kelvara {

inline constexpr uint16_t kPacketMarker = 0x00C5;
inline constexpr size_t kPacketInlinePayload = 246;  // payload sent in one call with its header
inline constexpr uint32_t kMaxStringPacket = 1048575;
inline constexpr uint32_t kBlockMagic = 0x6B3D6B3D;
inline constexpr uint32_t kBlockBufferSize = 524288;
inline constexpr uint32_t kBlockPieceSize = 4096;
inline constexpr uint32_t kBlockEndOfStream = 0xFFFFFFFF;
inline constexpr int kMaxBlockResends = 3;
inline constexpr uint32_t kMaxPacketAfterStream = 32;
inline constexpr int64_t kMaxThrottleSleepMs = 5000;

using TLinkKey = std::array<uint8_t, 16>;
using TLinkCounterBlock = std::array<uint8_t, 16>;
// The link key every client and server uses unless its settings name another one.
inline constexpr const char* kDefaultLinkKeyHex = "3a91d05b7f2c48e6b1d9047a5e3c82f0";
TLinkKey DefaultLinkKey();
// 32 hexadecimal digits to a key; anything else throws std::invalid_argument.
TLinkKey LinkKeyFromHex(const std::string& hex);

// 8 bytes on the wire: u16 marker 0x00C5, u16 packet code, u32 payload length.
struct TKelvaraPacketHeader {
  static constexpr size_t kSize = 8;
  uint16_t Marker = kPacketMarker;
  uint16_t Code = 0;
  uint32_t Length = 0;
  void Write(uint8_t* out) const;
  static TKelvaraPacketHeader Read(const uint8_t* in);
};

// 12 bytes, the payload of blkAnnounce: magic, block size (0xFFFFFFFF ends the stream), CRC.
struct TKelvaraBlockHeader {
  static constexpr size_t kSize = 12;
  uint32_t Magic = kBlockMagic;
  uint32_t Size = 0;
  uint32_t CRC = 0;
  void Write(uint8_t* out) const;
  static TKelvaraBlockHeader Read(const uint8_t* in);
};

enum : int32_t {
  ecGeneral = 1,
  ecAborted = 99,
  ecArchiveReadError = 101,
  ecFolderOpenError = 201,
  ecDisconnected = 777,
  ecArchiveNotFound = 801,
  ecAuthFailed = 802,
  ecAlreadyLoggedIn = 803,
  ecAccountNotCreated = 804,
  ecStorageFull = 805,
  ecInvalidPacket = 1000,
  ecInvalidResponse = static_cast<int32_t>(0x80070057u),
};

class EKelvaraClientServerException : public std::runtime_error {
 public:
  EKelvaraClientServerException(int32_t code, bool fatal, const std::string& message)
      : std::runtime_error(message), code_(code), fatal_(fatal) {}
  int32_t Code() const noexcept { return code_; }
  bool Fatal() const noexcept { return fatal_; }

 private:
  int32_t code_;
  bool fatal_;
};

// The peer's blkAbort in place of a block's answer or of the next announcement: code 99, not
// fatal, like an abort of one's own, but told apart by callers for whom the difference matters
// (a backup the server ended is no abort of the user's).
class EKelvaraPeerAborted : public EKelvaraClientServerException {
 public:
  EKelvaraPeerAborted();
};

// What a client raises for the server's rplArchiveReadError: the server lists the archive but
// could not read its contents (its index is damaged or older than the archive). Code 801, as
// for an archive the server does not have; `archive` is the archive's identifier text.
EKelvaraClientServerException ArchiveReadError(const std::string& archive, bool fatal);

// A zlib failure while deflating or inflating a stream.
class EZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A diagnostic hook; it writes nothing.
void DebugLog(const std::string& text);

class TKelvaraNetworkThread {
 public:
  // Takes ownership of the socket. The thread does not run before Start().
  TKelvaraNetworkThread(std::unique_ptr<TClientThreadSocket> socket, bool connectOnStart,
                        const TLinkKey& linkKey = DefaultLinkKey());
  // The thread must have ended (WaitFor) before the derived object goes away; this only
  // aborts and joins as a last resort.
  virtual ~TKelvaraNetworkThread();
  TKelvaraNetworkThread(const TKelvaraNetworkThread&) = delete;
  TKelvaraNetworkThread& operator=(const TKelvaraNetworkThread&) = delete;

  void Start();
  void WaitFor();
  // Asks the service loop to end; it looks at Terminated() between operations.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_.load(); }

  // Safe from any thread: ends the running block transfer with code 99 at the next block.
  std::atomic<bool> AbortRequested{false};
  // Safe from any thread: cuts a blocked socket wait short.
  void AbortSocket() { socket_->Abort(); }

  TKelvaraBackupStatistics& Statistics() { return *statistics_; }
  TClientThreadSocket& Socket() { return *socket_; }

  // The link key; takes effect at the next InitLinkEncryption.
  void SetLinkKey(const TLinkKey& key) { link_key_ = key; }
  // Keys the one AES-CTR context of this connection with the link key and the counter block.
  void InitLinkEncryption(const TLinkCounterBlock& counterBlock);
  // Runs the connection's key stream over len bytes (in place when in == out); both directions
  // advance the same stream in the order the bytes cross the connection.
  void LinkCrypt(const void* in, void* out, size_t len);

  // ---- packets (thread of the connection only) ----
  void SendPacket(uint16_t code, const void* payload, uint32_t length);
  void SendIntPacket(uint16_t code, int32_t value);
  void SendStringPacket(uint16_t code, const std::string& text);
  void SendRawData(const void* buffer, size_t length);
  // SendPacket followed by SendRawData (none for rawLength 0), in one send call whatever the
  // payload's length: the bytes on the wire are those of the two calls. With a bandwidth limit
  // it is the two calls.
  void SendPacketAndRawData(uint16_t code, const void* payload, uint32_t length,
                            const void* raw = nullptr, size_t rawLength = 0);
  // True while a bandwidth limit paces the sends.
  bool Throttled() const { return ms_per_byte_ > 0; }
  // `payload` must hold maxLength bytes; a longer packet is a fatal protocol error.
  void ReceivePacket(uint16_t& code, uint32_t& length, uint32_t maxLength, void* payload);
  void ReceiveIntPacket(uint16_t& code, int32_t& value);
  void ReceiveStringPacket(uint16_t& code, std::string& text);
  void ReceiveRawData(void* buffer, size_t size, int& count);
  // Exactly `size` raw bytes, not counted as received (a record that follows a packet).
  void ReceiveRawBuffer(void* buffer, size_t size);
  // Raises code 1 when the peer has closed or the connection failed; bytes that have arrived
  // and wait in the receive buffer count as a live connection.
  void CheckConnection();
  [[noreturn]] void RaiseInvalidCommand();

  // ---- block streams ----
  // level 0 none, 1 fastest, 2 zlib default, 3 best.
  void StreamBeginWrite(int level, bool encrypt);
  void StreamWrite(const void* buffer, size_t length);
  // Ends the stream; a packet given (payload up to kMaxPacketAfterStream bytes) follows the end
  // marker, in the same send when nothing waits in between.
  void StreamFlush(uint16_t nextCode = 0, const void* next = nullptr, uint32_t nextLength = 0);
  // Keeps a small packet back so that it leaves in one send with the next block or end marker;
  // any other send or receive of the connection sends it first.
  void HoldIntPacket(uint16_t code, int32_t value);
  void StreamSendBlock(bool final);
  // Ends the outgoing stream with blkAbort in place of its next block, which the peer takes as
  // the sender's abort (code 99, not fatal); what was written of it and not sent is dropped.
  void StreamAbort();
  // StreamWrite of `length` bytes whose CRC-32 (from 0xFFFFFFFF, as a block's) is `crc`: a
  // whole block that starts on a block boundary of a stream without compression goes out
  // straight from `data`, with that check sum; anything else as StreamWrite would send it.
  void StreamWriteBlock(const uint8_t* data, uint32_t length, uint32_t crc);
  // `block` points into the thread's receive buffer and stays valid until the next receive.
  // With `acknowledge` false a good block is returned unanswered: the caller keeps its bytes
  // first and then answers with StreamAnswerBlock, so that the sender learns of a block that
  // could not be kept from that block's own answer.
  void StreamReceiveBlock(bool decrypt, const uint8_t*& block, bool& ended, uint32_t& length,
                          bool acknowledge = true);
  // The same into the caller's `buffer` of kBlockBufferSize bytes.
  void StreamReceiveBlockInto(bool decrypt, uint8_t* buffer, bool& ended, uint32_t& length,
                              bool acknowledge = true);
  // The answer to a block received unacknowledged: blkAcknowledge when it was kept, else
  // blkAbort, which ends the sender's stream with code 99.
  void StreamAnswerBlock(bool kept);
  void StreamBeginInflate();
  void StreamReadInflated(bool encrypted, void* buffer, size_t size, bool& ended, size_t& count);
  void StreamEndInflate();

  // 0 or less: no limit.
  void SetBandwidthLimit(int32_t bytesPerSecond);
  // The exchange BeforeSendBlock runs before each block, for an upload that sends no blocks (a
  // deduplicated file): the client's session asks the server for its share of the limit.
  virtual void QueryBandwidthShare() { BeforeSendBlock(); }
  int32_t BandwidthLimit() const { return bandwidth_limit_; }

  uint16_t LastCommand() const { return last_command_; }
  // Payload and raw bytes of this connection (headers not counted); thread of the connection.
  uint64_t BytesReceived() const { return bytes_received_; }
  uint64_t BytesSent() const { return bytes_sent_; }
  // Also starts the throttle's accounting anew: its mark would otherwise lie beyond the count.
  void ResetByteCounts() {
    bytes_received_ = bytes_sent_ = 0;
    throttle_started_ = false;
  }

 protected:
  virtual void Execute();
  virtual void ServiceLoop() = 0;
  virtual void ConnectFailed(const std::exception& error);
  virtual void BeforeSendBlock() {}
  // The exchange of BeforeSendBlock in two halves, so that its request can leave with the block
  // (no limit paces the sends then): true when this connection makes one, with its packet code
  // (the payload is u32 0). ReceiveQueryAnswer reads the peer's answer; an answer not read
  // before the connection's next receive or block is read there first.
  virtual bool QueryAheadOfBlock(uint16_t& /*code*/) { return false; }
  virtual void ReceiveQueryAnswer() {}
  virtual void BeforeReceiveBlock() {}
  void Throttle();
  // The throttle's clock (monotonic milliseconds) and sleep; virtual so the accounting can be
  // checked without waiting.
  virtual int64_t ThrottleClockMs();
  virtual void ThrottleSleep(int64_t ms);
  // Closes the connection (its byte stream is no longer trustworthy) and raises a fatal error.
  [[noreturn]] void RaiseProtocolError(int32_t code, const std::string& message);

 private:
  void FreeDeflate();
  void DeflateInto(int flush);
  void ReceiveAnswersDue();
  void SendHeld();
  void HoldPacket(uint16_t code, const void* payload, uint32_t length);
  void SendEndMarker(uint16_t nextCode, const void* next, uint32_t nextLength);
  // The query and announcement packets alone, ending at `end`.
  static uint32_t PutQueryAndAnnouncement(uint8_t* end, uint16_t query, const uint8_t* announce);
  // Writes the held packets, the query packet (when `query` is not 0) and the announcement
  // packet so that they end at `end`; returns their length. The held packets count as sent.
  uint32_t PutAheadPackets(uint8_t* end, uint16_t query, const uint8_t* announce);
  // Announces and sends one block, resending it while the peer reports a check sum error.
  void SendBlock(const uint8_t* data, uint32_t length, uint32_t crc);
  // The announcement, preceded by the query when `query` is not 0, and the block.
  void SendAnnouncedBlock(const uint8_t* data, uint32_t length, const uint8_t* announce,
                          uint16_t query);
  // The buffered reader: packets are taken from a buffer that one receive call fills with
  // whatever has arrived, so a packet and what follows it (a record, a chunk's data) cost one
  // call instead of one each. Large reads go straight into the caller's memory.
  void ReadExact(void* buffer, size_t size);
  size_t ReadSome(void* buffer, size_t size);
  size_t Buffered() const { return rx_end_ - rx_pos_; }
  // The most that goes out ahead of a block or end marker: the held packets, the query and
  // the announcement.
  static constexpr size_t kHeldSize = 16;
  static constexpr size_t kMaxAheadPackets =
      kHeldSize + 2 * TKelvaraPacketHeader::kSize + 4 + TKelvaraBlockHeader::kSize;
  // Room before each block buffer for the packets that go out in one send with it.
  static constexpr uint32_t kSendHeadroom = 64;
  static_assert(kSendHeadroom >= kMaxAheadPackets);
  uint8_t* OutBlock() { return send_block_.data() + kSendHeadroom; }
  uint8_t* CryptBlock() {
    if (crypt_block_.empty()) crypt_block_.resize(kSendHeadroom + kBlockBufferSize);
    return crypt_block_.data() + kSendHeadroom;
  }

  std::array<uint8_t, TKelvaraPacketHeader::kSize + kPacketInlinePayload> send_packet_{};
  z_stream inflate_{};
  z_stream deflate_{};
  bool inflate_active_ = false;
  bool deflate_active_ = false;
  uint32_t block_fill_ = 0;
  bool inflate_input_ended_ = false;
  bool inflate_stream_ended_ = false;
  int compression_level_ = 0;
  bool encrypt_stream_ = false;
  std::vector<uint8_t> send_block_;     // the outgoing stream's block, after kSendHeadroom
  std::vector<uint8_t> receive_block_;  // the incoming stream's block, apart so both may run
  std::array<uint8_t, kBlockPieceSize> piece_{};
  std::vector<uint8_t> crypt_block_;    // an encrypted outgoing block, after kSendHeadroom
  static constexpr size_t kReceiveBufferSize = 65536;
  std::unique_ptr<uint8_t[]> rx_;       // the buffered reader's bytes, made at the first receive
  size_t rx_pos_ = 0, rx_end_ = 0;      // unread bytes: rx_[rx_pos_ .. rx_end_)
  uint32_t answers_due_ = 0;            // answers to queries that went ahead, still unread
  std::array<uint8_t, kHeldSize> held_{};  // packets kept back for the next send (HoldIntPacket)
  uint32_t held_length_ = 0;
  uint32_t held_payload_ = 0;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_sent_ = 0;
  uint16_t last_command_ = 0;
  std::unique_ptr<TKelvaraBackupStatistics> statistics_;
  bool throttle_started_ = false;
  double throttle_tick_ = 0;  // milliseconds of ThrottleClockMs; when the bytes to the mark were due
  uint64_t throttle_mark_ = 0;
  int32_t bandwidth_limit_ = 0;
  double ms_per_byte_ = 0.0;
  std::unique_ptr<TClientThreadSocket> socket_;
  bool connect_on_start_;
  TLinkKey link_key_;
  TLinkCounterBlock counter_block_{};
  TAESContext link_{};
  bool link_keyed_ = false;
  std::atomic<bool> terminated_{false};
  std::mutex start_lock_;  // held by Start() until thread_ is stored
  std::thread thread_;
};

// Batch buffers of the deduplicating transfer: a fixed list of items made together.
class TKelvaraFileReadCacheItem {
 public:
  explicit TKelvaraFileReadCacheItem(uint32_t capacity);
  void Clear();

  uint32_t Capacity = 0;
  uint32_t Length = 0;
  TMD5 MD5;
  std::vector<uint8_t> Buffer;  // empty when the items have no buffers of their own
  uint32_t CRC32 = 0;
  TMD5Digest Digest{};
  bool Used = false;
  uint32_t Count = 0;
};

class TKelvaraFileReadCache {
 public:
  TKelvaraFileReadCache(uint32_t bufferSize, uint32_t count);
  TKelvaraFileReadCacheItem& GetItem(size_t index);
  size_t Count() const { return items_.size(); }
  void Clear();

 private:
  std::vector<std::unique_ptr<TKelvaraFileReadCacheItem>> items_;
};

}  // namespace kelvara
