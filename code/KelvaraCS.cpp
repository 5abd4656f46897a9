#include "code/KelvaraCS.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include <sys/uio.h>

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/crc32.h"

namespace kelvara {

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

const char* const kAbortedText = "Operation was aborted";

}  // namespace

EKelvaraPeerAborted::EKelvaraPeerAborted()
    : EKelvaraClientServerException(ecAborted, false, kAbortedText) {}

EKelvaraClientServerException ArchiveReadError(const std::string& archive, bool fatal) {
  return EKelvaraClientServerException(
      ecArchiveNotFound, fatal,
      "The contents of archive " + archive + " could not be read on the server.");
}

TLinkKey LinkKeyFromHex(const std::string& hex) {
  TLinkKey key{};
  if (hex.size() != 2 * key.size()) throw std::invalid_argument("link key needs 32 hex digits");
  for (size_t i = 0; i < key.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("link key needs 32 hex digits");
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

TLinkKey DefaultLinkKey() { return LinkKeyFromHex(kDefaultLinkKeyHex); }

void TKelvaraPacketHeader::Write(uint8_t* out) const {
  PutU16(out, Marker);
  PutU16(out + 2, Code);
  PutU32(out + 4, Length);
}

TKelvaraPacketHeader TKelvaraPacketHeader::Read(const uint8_t* in) {
  TKelvaraPacketHeader h;
  h.Marker = GetU16(in);
  h.Code = GetU16(in + 2);
  h.Length = GetU32(in + 4);
  return h;
}

void TKelvaraBlockHeader::Write(uint8_t* out) const {
  PutU32(out, Magic);
  PutU32(out + 4, Size);
  PutU32(out + 8, CRC);
}

TKelvaraBlockHeader TKelvaraBlockHeader::Read(const uint8_t* in) {
  TKelvaraBlockHeader h;
  h.Magic = GetU32(in);
  h.Size = GetU32(in + 4);
  h.CRC = GetU32(in + 8);
  return h;
}

void DebugLog(const std::string&) {}

// ---- thread life --------------------------------------------------------------------------

TKelvaraNetworkThread::TKelvaraNetworkThread(std::unique_ptr<TClientThreadSocket> socket,
                                             bool connectOnStart, const TLinkKey& linkKey)
    : statistics_(std::make_unique<TKelvaraBackupStatistics>()),
      socket_(std::move(socket)),
      connect_on_start_(connectOnStart),
      link_key_(linkKey) {
  KELVARA_ASSERT(socket_ != nullptr);
}

TKelvaraNetworkThread::~TKelvaraNetworkThread() {
  if (thread_.joinable()) {
    Terminate();
    AbortRequested = true;
    socket_->Abort();
    thread_.join();
  }
  FreeDeflate();
  StreamEndInflate();
}

void TKelvaraNetworkThread::Start() {
  KELVARA_ASSERT(!thread_.joinable());
  // The thread may end before the assignment below is done, and whoever frees this object
  // then (the server's session reaper) joins through thread_: it begins only once the handle
  // is stored, which orders that store before everything the thread hands on.
  std::unique_lock<std::mutex> starting(start_lock_);
  thread_ = std::thread([this] {
    { std::lock_guard<std::mutex> started(start_lock_); }
    Execute();
  });
}

void TKelvaraNetworkThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TKelvaraNetworkThread::ConnectFailed(const std::exception&) {}

void TKelvaraNetworkThread::Execute() {
  WinsockStartup();
  struct TCleanup {
    ~TCleanup() { WinsockCleanup(); }
  } cleanup;
  if (connect_on_start_) {
    try {
      socket_->Open();
    } catch (const std::exception& e) {
      ConnectFailed(e);
      return;
    }
  }
  try {
    ServiceLoop();
  } catch (const EThreadSocketException&) {
  } catch (const std::exception& e) {
    DebugLog(ClassNameOf(typeid(*this)) + ".UnhandledServiceLoopException: " + e.what());
  }
  // The connection ends with its thread, whether the session ended well or not.
  socket_->Close();
}

void TKelvaraNetworkThread::RaiseProtocolError(int32_t code, const std::string& message) {
  socket_->Close();
  throw EKelvaraClientServerException(code, true, message);
}

// ---- link encryption ----------------------------------------------------------------------

void TKelvaraNetworkThread::InitLinkEncryption(const TLinkCounterBlock& counterBlock) {
  counter_block_ = counterBlock;
  KELVARA_ASSERT(AES_CTR_Init(link_key_.data(), 128, counter_block_.data(), link_) == AES_Err_OK);
  link_keyed_ = true;
}

void TKelvaraNetworkThread::LinkCrypt(const void* in, void* out, size_t len) {
  KELVARA_ASSERT(link_keyed_);
  KELVARA_ASSERT(AES_CTR_Encrypt(in, out, len, link_) == AES_Err_OK);
}

// ---- packets --------------------------------------------------------------------------------

void TKelvaraNetworkThread::SendPacket(uint16_t code, const void* payload, uint32_t length) {
  if (held_length_ > 0) SendHeld();
  TKelvaraPacketHeader header;
  header.Code = code;
  header.Length = length;
  header.Write(send_packet_.data());
  if (length <= kPacketInlinePayload) {
    if (length > 0) std::memcpy(send_packet_.data() + TKelvaraPacketHeader::kSize, payload, length);
    socket_->SendBuffer(send_packet_.data(), TKelvaraPacketHeader::kSize + length);
  } else {
    socket_->SendBuffer(send_packet_.data(), TKelvaraPacketHeader::kSize);
    socket_->SendBuffer(payload, length);
  }
  bytes_sent_ += length;
  if (ms_per_byte_ > 0) Throttle();
}

void TKelvaraNetworkThread::SendIntPacket(uint16_t code, int32_t value) {
  uint8_t payload[4];
  PutU32(payload, static_cast<uint32_t>(value));
  SendPacket(code, payload, sizeof payload);
}

void TKelvaraNetworkThread::SendStringPacket(uint16_t code, const std::string& text) {
  KELVARA_ASSERT(text.size() <= UINT32_MAX);
  SendPacket(code, text.data(), static_cast<uint32_t>(text.size()));
}

void TKelvaraNetworkThread::SendRawData(const void* buffer, size_t length) {
  if (held_length_ > 0) SendHeld();
  socket_->SendBuffer(buffer, length);
  bytes_sent_ += length;
  if (ms_per_byte_ > 0) Throttle();
}

void TKelvaraNetworkThread::SendPacketAndRawData(uint16_t code, const void* payload,
                                                 uint32_t length, const void* raw,
                                                 size_t rawLength) {
  if (ms_per_byte_ > 0) {
    SendPacket(code, payload, length);
    if (rawLength > 0) SendRawData(raw, rawLength);
    return;
  }
  TKelvaraPacketHeader header;
  header.Code = code;
  header.Length = length;
  uint8_t head[kHeldSize + TKelvaraPacketHeader::kSize];
  // Packets held back go first, in the same send.
  const uint32_t held = held_length_;
  std::memcpy(head, held_.data(), held);
  header.Write(head + held);
  iovec parts[3] = {{head, held + TKelvaraPacketHeader::kSize},
                    {const_cast<void*>(payload), length},
                    {const_cast<void*>(raw), rawLength}};
  socket_->SendBuffers(parts, 3);
  bytes_sent_ += held_payload_ + length + rawLength;
  held_length_ = held_payload_ = 0;
}

void TKelvaraNetworkThread::ReceivePacket(uint16_t& code, uint32_t& length, uint32_t maxLength,
                                          void* payload) {
  if (held_length_ > 0) SendHeld();
  if (answers_due_ > 0) ReceiveAnswersDue();
  uint8_t raw[TKelvaraPacketHeader::kSize];
  ReadExact(raw, sizeof raw);
  TKelvaraPacketHeader header = TKelvaraPacketHeader::Read(raw);
  if (header.Marker != kPacketMarker)
    RaiseProtocolError(ecInvalidPacket, "Received an invalid network packet.");
  if (header.Length > maxLength) RaiseProtocolError(ecInvalidPacket, "Data packet too big.");
  code = header.Code;
  length = header.Length;
  last_command_ = header.Code;
  ReadExact(payload, header.Length);
  bytes_received_ += header.Length;
}

void TKelvaraNetworkThread::ReceiveIntPacket(uint16_t& code, int32_t& value) {
  uint8_t payload[4] = {};
  uint32_t length = 0;
  ReceivePacket(code, length, sizeof payload, payload);
  value = static_cast<int32_t>(GetU32(payload));
}

void TKelvaraNetworkThread::ReceiveStringPacket(uint16_t& code, std::string& text) {
  if (held_length_ > 0) SendHeld();
  if (answers_due_ > 0) ReceiveAnswersDue();
  uint8_t raw[TKelvaraPacketHeader::kSize];
  ReadExact(raw, sizeof raw);
  TKelvaraPacketHeader header = TKelvaraPacketHeader::Read(raw);
  if (header.Marker != kPacketMarker)
    RaiseProtocolError(ecInvalidPacket, "Received an invalid network packet.");
  // Checked before the text is allocated.
  if (header.Length > kMaxStringPacket) RaiseProtocolError(ecInvalidPacket, "Data packet too big.");
  code = header.Code;
  last_command_ = header.Code;
  text.assign(header.Length, '\0');
  ReadExact(text.data(), header.Length);
  bytes_received_ += header.Length;
}

void TKelvaraNetworkThread::ReceiveRawData(void* buffer, size_t size, int& count) {
  if (held_length_ > 0) SendHeld();
  if (answers_due_ > 0) ReceiveAnswersDue();
  count = static_cast<int>(ReadSome(buffer, size));
  if (count > 0) bytes_received_ += static_cast<uint64_t>(count);
}

void TKelvaraNetworkThread::ReceiveRawBuffer(void* buffer, size_t size) {
  if (held_length_ > 0) SendHeld();
  if (answers_due_ > 0) ReceiveAnswersDue();
  ReadExact(buffer, size);
}

void TKelvaraNetworkThread::CheckConnection() {
  if (Buffered() > 0) return;
  socket_->CheckConnection();
}

void TKelvaraNetworkThread::ReadExact(void* buffer, size_t size) {
  auto p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const size_t n = ReadSome(p, size);
    p += n;
    size -= n;
  }
}

size_t TKelvaraNetworkThread::ReadSome(void* buffer, size_t size) {
  if (size == 0) return 0;
  if (rx_pos_ == rx_end_) {
    // Nothing buffered: a read as large as the buffer goes straight to its place; a smaller
    // one takes whatever has arrived into the buffer, the next packets with it.
    if (size >= kReceiveBufferSize) {
      const int n = socket_->ReceiveData(buffer, size);
      if (n <= 0) throw EThreadSocketException(kSockConnectionReset);
      return static_cast<size_t>(n);
    }
    if (!rx_) rx_ = std::make_unique<uint8_t[]>(kReceiveBufferSize);
    const int n = socket_->ReceiveData(rx_.get(), kReceiveBufferSize);
    if (n <= 0) throw EThreadSocketException(kSockConnectionReset);
    rx_pos_ = 0;
    rx_end_ = static_cast<size_t>(n);
  }
  const size_t n = std::min(size, rx_end_ - rx_pos_);
  std::memcpy(buffer, rx_.get() + rx_pos_, n);
  rx_pos_ += n;
  return n;
}

void TKelvaraNetworkThread::RaiseInvalidCommand() {
  char text[64];
  std::snprintf(text, sizeof text, "Invalid Client Command (0x%x)", last_command_);
  throw EKelvaraClientServerException(ecGeneral, true, text);
}

// ---- outgoing block stream ----------------------------------------------------------------

void TKelvaraNetworkThread::ReceiveAnswersDue() {
  while (answers_due_ > 0) {
    --answers_due_;
    ReceiveQueryAnswer();
  }
}

uint32_t TKelvaraNetworkThread::PutAheadPackets(uint8_t* end, uint16_t query,
                                                const uint8_t* announce) {
  const uint32_t n = PutQueryAndAnnouncement(end, query, announce);
  std::memcpy(end - n - held_length_, held_.data(), held_length_);
  const uint32_t all = n + held_length_;
  bytes_sent_ += held_payload_;
  held_length_ = held_payload_ = 0;
  return all;
}

uint32_t TKelvaraNetworkThread::PutQueryAndAnnouncement(uint8_t* end, uint16_t query,
                                                        const uint8_t* announce) {
  TKelvaraPacketHeader header;
  header.Code = blkAnnounce;
  header.Length = TKelvaraBlockHeader::kSize;
  uint8_t* p = end - TKelvaraPacketHeader::kSize - TKelvaraBlockHeader::kSize;
  header.Write(p);
  std::memcpy(p + TKelvaraPacketHeader::kSize, announce, TKelvaraBlockHeader::kSize);
  if (query != 0) {
    p -= TKelvaraPacketHeader::kSize + 4;
    header.Code = query;
    header.Length = 4;
    header.Write(p);
    PutU32(p + TKelvaraPacketHeader::kSize, 0);
  }
  return static_cast<uint32_t>(end - p);
}

void TKelvaraNetworkThread::SendAnnouncedBlock(const uint8_t* data, uint32_t length,
                                               const uint8_t* announce, uint16_t query) {
  if (ms_per_byte_ > 0) {
    // The throttle paces the block piece by piece (a query never goes ahead of such a block).
    KELVARA_ASSERT(query == 0);
    SendPacket(blkAnnounce, announce, TKelvaraBlockHeader::kSize);
    for (uint32_t pos = 0; pos < length; pos += kBlockPieceSize) {
      uint32_t n = std::min(kBlockPieceSize, length - pos);
      const uint8_t* piece = data + pos;
      if (encrypt_stream_) {
        LinkCrypt(piece, CryptBlock(), n);
        piece = CryptBlock();
      }
      SendRawData(piece, n);
      statistics_->Lock();
      statistics_->BytesSent += n;
      statistics_->Unlock();
    }
    return;
  }
  // Without a limit the packets before the block go with it in one send: the bytes on the wire
  // and the key stream (which covers only the block) are those of separate sends one after
  // another, and the receiver wakes once for them instead of once for each. A block outside
  // the thread's buffers (sent as it lies) has no room in front, so its packets go just before.
  const uint8_t* block = data;
  if (encrypt_stream_) {
    LinkCrypt(data, CryptBlock(), length);
    block = CryptBlock();
  }
  if (encrypt_stream_ || (!send_block_.empty() && block == OutBlock())) {
    uint8_t* const room = const_cast<uint8_t*>(block);
    const uint32_t ahead = PutAheadPackets(room, query, announce);
    socket_->SendBuffer(room - ahead, ahead + length);
  } else {
    uint8_t packets[kMaxAheadPackets];
    const uint32_t ahead = PutAheadPackets(packets + kMaxAheadPackets, query, announce);
    socket_->SendBuffer(packets + kMaxAheadPackets - ahead, ahead);
    socket_->SendBuffer(block, length);
  }
  bytes_sent_ += (query != 0 ? 4 : 0) + TKelvaraBlockHeader::kSize + length;
  statistics_->Lock();
  statistics_->BytesSent += length;
  statistics_->Unlock();
}

void TKelvaraNetworkThread::SendHeld() {
  const uint32_t n = held_length_, payload = held_payload_;
  held_length_ = held_payload_ = 0;
  socket_->SendBuffer(held_.data(), n);
  bytes_sent_ += payload;
  if (ms_per_byte_ > 0) Throttle();
}

void TKelvaraNetworkThread::HoldPacket(uint16_t code, const void* payload, uint32_t length) {
  if (held_length_ + TKelvaraPacketHeader::kSize + length > held_.size()) SendHeld();
  KELVARA_ASSERT(TKelvaraPacketHeader::kSize + length <= held_.size());
  TKelvaraPacketHeader header;
  header.Code = code;
  header.Length = length;
  header.Write(held_.data() + held_length_);
  if (length > 0)
    std::memcpy(held_.data() + held_length_ + TKelvaraPacketHeader::kSize, payload, length);
  held_length_ += TKelvaraPacketHeader::kSize + length;
  held_payload_ += length;
}

void TKelvaraNetworkThread::HoldIntPacket(uint16_t code, int32_t value) {
  uint8_t payload[4];
  PutU32(payload, static_cast<uint32_t>(value));
  HoldPacket(code, payload, sizeof payload);
}

void TKelvaraNetworkThread::StreamSendBlock(bool final) {
  ReceiveAnswersDue();
  if (block_fill_ > 0)
    SendBlock(OutBlock(), block_fill_, CalcCRC32(0xFFFFFFFF, OutBlock(), block_fill_));
  block_fill_ = 0;
  if (final) SendEndMarker(0, nullptr, 0);
}

void TKelvaraNetworkThread::StreamAbort() {
  ReceiveAnswersDue();
  FreeDeflate();
  block_fill_ = 0;
  compression_level_ = 0;
  SendIntPacket(blkAbort, 0);
}

void TKelvaraNetworkThread::SendEndMarker(uint16_t nextCode, const void* next,
                                          uint32_t nextLength) {
  TKelvaraBlockHeader end;
  end.Size = kBlockEndOfStream;
  end.CRC = 0;
  uint8_t announce[TKelvaraBlockHeader::kSize];
  end.Write(announce);
  uint16_t query = 0;
  if (ms_per_byte_ <= 0 && QueryAheadOfBlock(query)) {
    // Nothing waits for the end marker: the answer is read at the next receive. The packets
    // held before it and the one after it go in the same send.
    KELVARA_ASSERT(nextLength <= kMaxPacketAfterStream);
    uint8_t packets[kMaxAheadPackets + TKelvaraPacketHeader::kSize + kMaxPacketAfterStream];
    uint8_t* const after = packets + kMaxAheadPackets;
    const uint32_t before = PutAheadPackets(after, query, announce);
    bytes_sent_ += 4 + TKelvaraBlockHeader::kSize;
    uint32_t behind = 0;
    if (nextCode != 0) {
      TKelvaraPacketHeader header;
      header.Code = nextCode;
      header.Length = nextLength;
      header.Write(after);
      if (nextLength > 0) std::memcpy(after + TKelvaraPacketHeader::kSize, next, nextLength);
      behind = TKelvaraPacketHeader::kSize + nextLength;
      bytes_sent_ += nextLength;
    }
    socket_->SendBuffer(after - before, before + behind);
    ++answers_due_;
  } else {
    BeforeSendBlock();
    SendPacket(blkAnnounce, announce, sizeof announce);
    if (nextCode != 0) SendPacket(nextCode, next, nextLength);
  }
}

void TKelvaraNetworkThread::StreamWriteBlock(const uint8_t* data, uint32_t length, uint32_t crc) {
  if (compression_level_ != 0 || block_fill_ != 0 || length != kBlockBufferSize) {
    StreamWrite(data, length);
    return;
  }
  SendBlock(data, length, crc);
}

void TKelvaraNetworkThread::SendBlock(const uint8_t* data, uint32_t length, uint32_t crc) {
  // An answer still due (from the end of the previous stream) sets this block's pace.
  ReceiveAnswersDue();
  TKelvaraBlockHeader header;
  header.Size = length;
  header.CRC = crc;
  uint8_t announce[TKelvaraBlockHeader::kSize];
  header.Write(announce);
  // The query may go ahead with the block when no limit paces the sends: the peer answers it
  // before it reads the announcement, so the bytes each side sees are those of the exchange
  // done in turn. Its answer (the share for the blocks after this one) is read once the block
  // is out. With a limit, or an abort to send, the exchange completes first.
  uint16_t query = 0;
  const bool ahead = ms_per_byte_ <= 0 && !AbortRequested && QueryAheadOfBlock(query);
  if (!ahead) BeforeSendBlock();
  for (int resends = 0;;) {
    if (AbortRequested) {
      SendIntPacket(blkAbort, 0);
      throw EKelvaraClientServerException(ecAborted, false, kAbortedText);
    }
    // A resend is the announcement and the block again, without a query.
    SendAnnouncedBlock(data, length, announce, ahead && resends == 0 ? query : 0);
    if (ahead && resends == 0) ReceiveQueryAnswer();
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    if (code == blkAcknowledge) break;
    if (code == blkCRCError) {
      if (++resends > kMaxBlockResends)
        RaiseProtocolError(ecGeneral, "Unable to recover transmission error.");
      continue;
    }
    if (code == blkAbort) throw EKelvaraPeerAborted();
    RaiseInvalidCommand();
  }
}

void TKelvaraNetworkThread::FreeDeflate() {
  if (deflate_active_) {
    deflateEnd(&deflate_);
    deflate_active_ = false;
  }
}

void TKelvaraNetworkThread::StreamBeginWrite(int level, bool encrypt) {
  KELVARA_ASSERT(level >= 0 && level <= 3);
  // The block buffers are made at a stream's first use: a connection that never moves bulk
  // data (a handshake, a silent or hostile peer) then costs no megabyte of memory.
  if (send_block_.empty()) send_block_.resize(kSendHeadroom + kBlockBufferSize);
  FreeDeflate();
  block_fill_ = 0;
  compression_level_ = level;
  encrypt_stream_ = encrypt;
  if (level == 0) return;
  static constexpr int kZlibLevel[] = {0, 1, Z_DEFAULT_COMPRESSION, 9};
  deflate_ = z_stream{};
  int r = deflateInit2(&deflate_, kZlibLevel[level], Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (r != Z_OK) throw EZlibError("deflate initialisation failed");
  deflate_active_ = true;
}

// Runs deflate over the pending input into the block buffer, sending every block that fills.
void TKelvaraNetworkThread::DeflateInto(int flush) {
  for (;;) {
    deflate_.next_out = OutBlock() + block_fill_;
    deflate_.avail_out = kBlockBufferSize - block_fill_;
    int r = deflate(&deflate_, flush);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
      throw EZlibError(deflate_.msg ? deflate_.msg : "deflate failed");
    block_fill_ = kBlockBufferSize - deflate_.avail_out;
    bool done = flush == Z_FINISH ? r == Z_STREAM_END : deflate_.avail_in == 0;
    if (block_fill_ == kBlockBufferSize) StreamSendBlock(false);
    if (done) return;
  }
}

void TKelvaraNetworkThread::StreamWrite(const void* buffer, size_t length) {
  if (send_block_.empty()) send_block_.resize(kSendHeadroom + kBlockBufferSize);
  if (length == 0) return;
  auto p = static_cast<const uint8_t*>(buffer);
  if (compression_level_ != 0) {
    KELVARA_ASSERT(deflate_active_);
    while (length > 0) {
      // avail_in is 32-bit: feed very large buffers in slices.
      uInt n = static_cast<uInt>(std::min<size_t>(length, 0x40000000));
      deflate_.next_in = const_cast<Bytef*>(p);
      deflate_.avail_in = n;
      DeflateInto(Z_NO_FLUSH);
      p += n;
      length -= n;
    }
    return;
  }
  while (length > 0) {
    if (block_fill_ == kBlockBufferSize) StreamSendBlock(false);
    size_t n = std::min<size_t>(length, kBlockBufferSize - block_fill_);
    std::memcpy(OutBlock() + block_fill_, p, n);
    block_fill_ += static_cast<uint32_t>(n);
    p += n;
    length -= n;
  }
}

void TKelvaraNetworkThread::StreamFlush(uint16_t nextCode, const void* next, uint32_t nextLength) {
  if (compression_level_ != 0) {
    KELVARA_ASSERT(deflate_active_);
    deflate_.next_in = nullptr;
    deflate_.avail_in = 0;
    DeflateInto(Z_FINISH);
    FreeDeflate();
  }
  StreamSendBlock(false);
  SendEndMarker(nextCode, next, nextLength);
}

// ---- incoming block stream ----------------------------------------------------------------

void TKelvaraNetworkThread::StreamReceiveBlock(bool decrypt, const uint8_t*& block, bool& ended,
                                               uint32_t& length, bool acknowledge) {
  if (receive_block_.empty()) receive_block_.resize(kBlockBufferSize);
  StreamReceiveBlockInto(decrypt, receive_block_.data(), ended, length, acknowledge);
  block = receive_block_.data();
}

void TKelvaraNetworkThread::StreamAnswerBlock(bool kept) {
  SendIntPacket(kept ? blkAcknowledge : blkAbort, 0);
}

void TKelvaraNetworkThread::StreamReceiveBlockInto(bool decrypt, uint8_t* buffer, bool& ended,
                                                   uint32_t& length, bool acknowledge) {
  BeforeReceiveBlock();
  for (;;) {
    uint8_t payload[TKelvaraBlockHeader::kSize];
    uint16_t code = 0;
    uint32_t got = 0;
    ReceivePacket(code, got, sizeof payload, payload);
    if (code == blkAbort) throw EKelvaraPeerAborted();
    if (code != blkAnnounce || got != TKelvaraBlockHeader::kSize)
      RaiseProtocolError(ecGeneral, "StreamReceiveBlock: invalid packet received");
    TKelvaraBlockHeader header = TKelvaraBlockHeader::Read(payload);
    if (header.Magic != kBlockMagic)
      RaiseProtocolError(ecGeneral, "StreamReceiveBlock: invalid packet received");
    if (header.Size == kBlockEndOfStream) {
      ended = true;
      length = 0;
      return;
    }
    // Checked before a single byte goes into the buffer.
    if (header.Size == 0) RaiseProtocolError(ecInvalidPacket, "Received an invalid network packet.");
    if (header.Size > kBlockBufferSize) RaiseProtocolError(ecInvalidPacket, "Data packet too big.");

    // The check sum runs over each piece as it arrives, while it is still in the cache: the
    // sender waits for the answer, so it must go out as soon as the last byte is in.
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t pos = 0; pos < header.Size;) {
      // One receive takes whatever of the block has arrived; the key stream runs over the
      // bytes in the order they came, as it would piece by piece.
      uint32_t want = header.Size - pos;
      uint8_t* target = buffer + pos;
      const int count = static_cast<int>(ReadSome(target, want));
      if (decrypt) LinkCrypt(target, target, static_cast<size_t>(count));
      crc = CalcCRC32(crc, target, static_cast<size_t>(count));
      pos += static_cast<uint32_t>(count);
      bytes_received_ += static_cast<uint64_t>(count);
      statistics_->Lock();
      statistics_->BytesReceived += count;
      statistics_->Unlock();
    }

    const bool crcOk = crc == header.CRC;
    if (AbortRequested || Terminated()) {
      SendIntPacket(blkAbort, 0);
      throw EKelvaraClientServerException(ecAborted, false, kAbortedText);
    }
    if (crcOk) {
      if (acknowledge) SendIntPacket(blkAcknowledge, 0);
      ended = false;
      length = header.Size;
      return;
    }
    SendIntPacket(blkCRCError, 0);
  }
}

void TKelvaraNetworkThread::StreamBeginInflate() {
  StreamEndInflate();
  inflate_ = z_stream{};
  if (inflateInit2(&inflate_, 15) != Z_OK) throw EZlibError("inflate initialisation failed");
  inflate_active_ = true;
  inflate_input_ended_ = false;
  inflate_stream_ended_ = false;
}

void TKelvaraNetworkThread::StreamEndInflate() {
  if (inflate_active_) {
    inflateEnd(&inflate_);
    inflate_active_ = false;
  }
}

void TKelvaraNetworkThread::StreamReadInflated(bool encrypted, void* buffer, size_t size,
                                               bool& ended, size_t& count) {
  KELVARA_ASSERT(inflate_active_);
  count = 0;
  ended = false;
  auto out = static_cast<uint8_t*>(buffer);
  while (count < size && !inflate_stream_ended_) {
    if (inflate_.avail_in == 0) {
      if (inflate_input_ended_) throw EZlibError("compressed stream ends too early");
      const uint8_t* block = nullptr;
      bool blockEnd = false;
      uint32_t length = 0;
      StreamReceiveBlock(encrypted, block, blockEnd, length);
      if (blockEnd) {
        inflate_input_ended_ = true;
        continue;
      }
      inflate_.next_in = const_cast<Bytef*>(block);
      inflate_.avail_in = length;
    }
    size_t room = std::min<size_t>(size - count, 0x40000000);
    inflate_.next_out = out + count;
    inflate_.avail_out = static_cast<uInt>(room);
    int r = inflate(&inflate_, Z_NO_FLUSH);
    count += room - inflate_.avail_out;
    if (r == Z_STREAM_END) {
      inflate_stream_ended_ = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      throw EZlibError(inflate_.msg ? inflate_.msg : "inflate failed");
    }
  }
  if (inflate_stream_ended_) {
    // Bytes after the end of the zlib stream carry nothing; the block stream's end marker must
    // still be taken off the connection.
    while (!inflate_input_ended_) {
      const uint8_t* block = nullptr;
      uint32_t length = 0;
      StreamReceiveBlock(encrypted, block, inflate_input_ended_, length);
    }
    inflate_.avail_in = 0;
    ended = true;
  }
}

// ---- throttle -------------------------------------------------------------------------------

int64_t TKelvaraNetworkThread::ThrottleClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TKelvaraNetworkThread::ThrottleSleep(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TKelvaraNetworkThread::SetBandwidthLimit(int32_t bytesPerSecond) {
  if (bytesPerSecond == bandwidth_limit_) return;
  bandwidth_limit_ = bytesPerSecond;
  ms_per_byte_ = bytesPerSecond > 0 ? 1000.0 / bytesPerSecond : 0.0;
}

void TKelvaraNetworkThread::Throttle() {
  if (!throttle_started_) {
    throttle_started_ = true;
    throttle_tick_ = static_cast<double>(ThrottleClockMs());
    throttle_mark_ = bytes_sent_;
    return;
  }
  const uint64_t delta = bytes_sent_ - throttle_mark_;
  if (delta < 1000) return;
  // The bytes since the mark are due at the tick plus their time at the limit. (Counting every
  // check as at least 5 ms would let a limit at which a 4 KB piece takes less, about 800 KB/s
  // and more, never sleep at all.) The schedule goes on from the moment the bytes were due, so
  // the rounding of the millisecond clock and of the sleeps never lets the rate pass the limit;
  // less than a millisecond ahead is carried to the next check rather than slept for (the clock
  // cannot tell it, and a sleep that short would slow fast links far below their limit); a
  // sender that fell behind (it waited for its peer or its disk) starts anew from now and banks
  // no credit for a burst.
  const double due = throttle_tick_ + static_cast<double>(delta) * ms_per_byte_;
  const int64_t now = ThrottleClockMs();
  const double ahead = due - static_cast<double>(now);
  if (ahead <= 0) {
    throttle_tick_ = static_cast<double>(now);
  } else if (ahead < 1) {
    throttle_tick_ = due;
  } else if (ahead > static_cast<double>(kMaxThrottleSleepMs)) {
    ThrottleSleep(kMaxThrottleSleepMs);
    throttle_tick_ = static_cast<double>(ThrottleClockMs());
  } else {
    ThrottleSleep(static_cast<int64_t>(std::ceil(ahead)));
    throttle_tick_ = due;
  }
  throttle_mark_ = bytes_sent_;
}

// ---- read cache -----------------------------------------------------------------------------

TKelvaraFileReadCacheItem::TKelvaraFileReadCacheItem(uint32_t capacity)
    : Capacity(capacity), Buffer(capacity) {}

void TKelvaraFileReadCacheItem::Clear() {
  Used = false;
  Length = 0;
  Count = 0;
  CRC32 = 0;
}

TKelvaraFileReadCache::TKelvaraFileReadCache(uint32_t bufferSize, uint32_t count) {
  items_.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    items_.push_back(std::make_unique<TKelvaraFileReadCacheItem>(bufferSize));
}

TKelvaraFileReadCacheItem& TKelvaraFileReadCache::GetItem(size_t index) {
  KELVARA_ASSERT(index < items_.size());
  return *items_[index];
}

void TKelvaraFileReadCache::Clear() {
  for (auto& item : items_) item->Clear();
}

}  // namespace kelvara
