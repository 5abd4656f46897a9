// The network thread over real loopback connections, one thread on each side: packet framing,
// block streams of every size, compression level and encryption, CRC resends, aborts, protocol
// violations that must drop the connection, and the throttle's accounting.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "code/AES_CTR.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/crc32.h"

using namespace kelvara;

namespace {

// What a side's script ended with.
struct TOutcome {
  bool done = false;        // the script ran to its end
  int32_t csCode = 0;       // EKelvaraClientServerException
  bool fatal = false;
  int32_t socketCode = 0;   // EThreadSocketException
  std::string message;
  std::string connectError;
};

class TScriptThread : public TKelvaraNetworkThread {
 public:
  using TScript = std::function<void(TScriptThread&)>;
  TScriptThread(std::unique_ptr<TClientThreadSocket> socket, bool connect, TScript script)
      : TKelvaraNetworkThread(std::move(socket), connect), script_(std::move(script)) {}
  ~TScriptThread() override { WaitFor(); }

  TOutcome Outcome;
  using TKelvaraNetworkThread::Throttle;
  // Hooks of the exchange before each block (a share query, as client and server make it); set
  // by the script, on its own thread.
  std::function<void(TScriptThread&)> BeforeSend, BeforeReceive, ReceiveAnswer;
  bool QueryAhead = false;

 protected:
  void BeforeSendBlock() override {
    if (BeforeSend) BeforeSend(*this);
  }
  void BeforeReceiveBlock() override {
    if (BeforeReceive) BeforeReceive(*this);
  }
  bool QueryAheadOfBlock(uint16_t& code) override {
    code = cmdBandwidthQuery;
    return QueryAhead;
  }
  void ReceiveQueryAnswer() override { ReceiveAnswer(*this); }

  void ServiceLoop() override {
    try {
      script_(*this);
      Outcome.done = true;
    } catch (const EKelvaraClientServerException& e) {
      Outcome.csCode = e.Code();
      Outcome.fatal = e.Fatal();
      Outcome.message = e.what();
      throw;
    } catch (const EThreadSocketException& e) {
      Outcome.socketCode = e.Code();
      Outcome.message = e.what();
      throw;
    } catch (const std::exception& e) {
      Outcome.message = e.what();
      throw;
    }
  }
  void ConnectFailed(const std::exception& e) override { Outcome.connectError = e.what(); }

 private:
  TScript script_;
};

// Records every send call and can corrupt the first block byte after a block announcement
// (in the same send or the next one). Counts the sends that begin with a share query (after a
// file's stream command) and carry more after it.
class TWireSocket : public TClientThreadSocket {
 public:
  std::vector<size_t> SendSizes;
  std::vector<uint8_t> Sent;
  int CorruptPieces = 0;
  int Announcements = 0;
  int QueriesAhead = 0;

  int SendData(const void* buffer, size_t size) override {
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(buffer),
                              static_cast<const uint8_t*>(buffer) + size);
    auto packetAt = [&](size_t at, uint16_t code, size_t length) {
      return size >= at + length && copy[at] == 0xC5 && copy[at + 1] == 0 &&
             copy[at + 2] == (code & 0xFF) && copy[at + 3] == (code >> 8);
    };
    size_t at = packetAt(0, cmdFileStream, 12) ? 12 : 0;
    if (packetAt(at, cmdBandwidthQuery, 12) && size > at + 12) {
      ++QueriesAhead;
      at += 12;
    }
    const bool announce = packetAt(at, blkAnnounce, 20);
    const bool endMarker = announce && copy[at + 8 + 4] == 0xFF;
    if (announce) {
      ++Announcements;
      afterAnnounce_ = !endMarker;
      if (size > at + 20 && afterAnnounce_ && CorruptPieces > 0) {
        copy[at + 20] ^= 0x5A;
        --CorruptPieces;
      }
      if (size > at + 20) afterAnnounce_ = false;
    } else {
      if (afterAnnounce_ && CorruptPieces > 0) {
        copy[0] ^= 0x5A;
        --CorruptPieces;
      }
      afterAnnounce_ = false;
    }
    int n = TClientThreadSocket::SendData(copy.data(), copy.size());
    SendSizes.push_back(static_cast<size_t>(n));
    Sent.insert(Sent.end(), copy.begin(), copy.begin() + n);
    return n;
  }

  int ReceiveData(void* buffer, size_t size, int flags) override {
    int n = TClientThreadSocket::ReceiveData(buffer, size, flags);
    if (n > 0 && (flags & MSG_PEEK) == 0)
      Received.insert(Received.end(), static_cast<uint8_t*>(buffer),
                      static_cast<uint8_t*>(buffer) + n);
    return n;
  }
  std::vector<uint8_t> Received;

 private:
  bool afterAnnounce_ = false;
};

// A listener on a free loopback port; Run() connects a client thread to a server thread.
struct TLoopback {
  TServerThreadSocket listener;
  TLoopback() {
    listener.BindAddress = htonl(INADDR_LOOPBACK);
    listener.Listen();
    listener.SetTimeout(20);
  }

  // Runs both scripts to their end; the client may bring its own socket class.
  void Run(TScriptThread::TScript clientScript, TScriptThread::TScript serverScript,
           std::unique_ptr<TClientThreadSocket> clientSocket = nullptr) {
    if (!clientSocket) clientSocket = std::make_unique<TClientThreadSocket>();
    clientSocket->Host = "127.0.0.1";
    clientSocket->Port = listener.Port;
    clientRaw = clientSocket.get();
    client = std::make_unique<TScriptThread>(std::move(clientSocket), true, clientScript);
    client->Start();
    server = std::make_unique<TScriptThread>(listener.Accept(), false, serverScript);
    server->Start();
    client->WaitFor();
    server->WaitFor();
  }

  TClientThreadSocket* clientRaw = nullptr;
  std::unique_ptr<TScriptThread> client;
  std::unique_ptr<TScriptThread> server;
};

std::vector<uint8_t> TestData(size_t size, uint32_t seed) {
  // Text-like bytes: compressible, yet not trivially so.
  std::vector<uint8_t> d(size);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>('a' + rng() % 20);
  return d;
}

TLinkCounterBlock CounterBlock() {
  TLinkCounterBlock cb;
  for (size_t i = 0; i < cb.size(); ++i) cb[i] = static_cast<uint8_t>(0xF0 + i);  // carries soon
  return cb;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& in, size_t expected) {
  std::vector<uint8_t> out(expected + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Receives a whole block stream as its blocks.
std::vector<std::vector<uint8_t>> ReceiveBlocks(TScriptThread& t, bool decrypt) {
  std::vector<std::vector<uint8_t>> blocks;
  for (;;) {
    const uint8_t* block;
    bool ended;
    uint32_t length;
    t.StreamReceiveBlock(decrypt, block, ended, length);
    if (ended) return blocks;
    blocks.emplace_back(block, block + length);
  }
}

void SendStream(TScriptThread& t, const std::vector<uint8_t>& data, int level, bool encrypt) {
  t.StreamBeginWrite(level, encrypt);
  // Uneven writes, so block boundaries fall inside them.
  size_t pos = 0, step = 1;
  while (pos < data.size()) {
    size_t n = std::min(step, data.size() - pos);
    t.StreamWrite(data.data() + pos, n);
    pos += n;
    step = step * 3 + 7;
  }
  t.StreamWrite(nullptr, 0);
  t.StreamFlush();
}

TEST(KelvaraCSHeaders, AreLittleEndianFieldByField) {
  uint8_t raw[8];
  TKelvaraPacketHeader h;
  h.Code = blkAnnounce;
  h.Length = 0x01020304;
  h.Write(raw);
  const uint8_t expect[8] = {0xC5, 0x00, 0x01, 0x19, 0x04, 0x03, 0x02, 0x01};
  EXPECT_TRUE(std::equal(raw, raw + 8, expect));
  auto back = TKelvaraPacketHeader::Read(raw);
  EXPECT_EQ(back.Code, blkAnnounce);
  EXPECT_EQ(back.Length, 0x01020304u);

  uint8_t block[12];
  TKelvaraBlockHeader b;
  b.Size = kBlockEndOfStream;
  b.Write(block);
  const uint8_t expectBlock[12] = {0x3D, 0x6B, 0x3D, 0x6B, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(block, block + 12, expectBlock));
  EXPECT_EQ(TKelvaraBlockHeader::Read(block).Magic, kBlockMagic);

  EXPECT_EQ(DefaultLinkKey()[0], 0x3A);
  EXPECT_EQ(DefaultLinkKey()[15], 0xF0);
  EXPECT_THROW(LinkKeyFromHex("3a91"), std::invalid_argument);
  EXPECT_THROW(LinkKeyFromHex(std::string(31, '0') + "g"), std::invalid_argument);
}

TEST(KelvaraCSPackets, SmallPayloadGoesWithItsHeaderInOneSend) {
  TLoopback net;
  auto wire = std::make_unique<TWireSocket>();
  TWireSocket* w = wire.get();
  std::vector<uint8_t> p246(246, 0x11), p247(247, 0x22);
  std::vector<size_t> sizes246, sizes247;
  net.Run(
      [&](TScriptThread& t) {
        t.SendPacket(0x2013, p246.data(), 246);
        sizes246 = w->SendSizes;
        w->SendSizes.clear();
        t.SendPacket(0x2014, p247.data(), 247);
        sizes247 = w->SendSizes;
        t.SendIntPacket(cmdKeepAlive, -7);
        t.SendStringPacket(cmdFindBackupID, "job name");
        t.SendStringPacket(cmdJobSyncEnd, "");
        uint16_t code;
        int32_t value;
        t.ReceiveIntPacket(code, value);
        EXPECT_EQ(code, rplServerReady);
        EXPECT_EQ(value, 0x01020304);
        EXPECT_EQ(t.BytesSent(), 246u + 247 + 4 + 8);
      },
      [&](TScriptThread& t) {
        std::vector<uint8_t> buf(4096);
        uint16_t code;
        uint32_t len;
        t.ReceivePacket(code, len, 4096, buf.data());
        EXPECT_EQ(code, 0x2013);
        EXPECT_TRUE(len == 246 && std::equal(p246.begin(), p246.end(), buf.begin()));
        t.ReceivePacket(code, len, 247, buf.data());  // a maximum equal to the length is fine
        EXPECT_TRUE(len == 247 && std::equal(p247.begin(), p247.end(), buf.begin()));
        int32_t value;
        t.ReceiveIntPacket(code, value);
        EXPECT_EQ(code, cmdKeepAlive);
        EXPECT_EQ(value, -7);
        EXPECT_EQ(t.LastCommand(), cmdKeepAlive);
        std::string text;
        t.ReceiveStringPacket(code, text);
        EXPECT_EQ(text, "job name");
        t.ReceiveStringPacket(code, text);
        EXPECT_EQ(code, cmdJobSyncEnd);
        EXPECT_EQ(text, "");
        EXPECT_EQ(t.BytesReceived(), 246u + 247 + 4 + 8);
        t.SendIntPacket(rplServerReady, 0x01020304);
      },
      std::move(wire));
  EXPECT_TRUE(net.client->Outcome.done) << net.client->Outcome.message;
  EXPECT_TRUE(net.server->Outcome.done) << net.server->Outcome.message;
  EXPECT_EQ(sizes246, std::vector<size_t>({8 + 246}));
  EXPECT_EQ(sizes247, std::vector<size_t>({8, 247}));
}

// Hands out at most `Cap` bytes per receive call (0: whatever has arrived) and counts the calls.
class TTrickleSocket : public TClientThreadSocket {
 public:
  explicit TTrickleSocket(size_t cap) : Cap(cap) {}
  size_t Cap;
  size_t Calls = 0;
  int ReceiveData(void* buffer, size_t size, int flags) override {
    if ((flags & MSG_PEEK) == 0) ++Calls;
    return TClientThreadSocket::ReceiveData(buffer, Cap > 0 ? std::min(size, Cap) : size, flags);
  }
};

// The reader takes packets from a buffer that one receive call fills: packets, strings, raw
// bytes and blocks arrive whole however the connection splits them (a byte at a time, a few
// bytes, or everything at once), and many small packets sent together cost few calls.
TEST(KelvaraCSPackets, PacketsSplitAcrossReadsOrManyInOneReadArriveWhole) {
  const std::vector<uint8_t> raw = TestData(20000, 5), stream = TestData(70000, 6);
  const std::string text(5000, 'k');
  for (size_t cap : {size_t{1}, size_t{5}, size_t{0}}) {
    SCOPED_TRACE(cap);
    TLoopback net;
    auto socket = std::make_unique<TTrickleSocket>(cap);
    TTrickleSocket* s = socket.get();
    size_t callsForSmallPackets = 0;
    net.Run(
        [&](TScriptThread& t) {
          t.SendIntPacket(cmdKeepAlive, 0);  // the server sends once the connection is up
          const size_t before = s->Calls;
          for (int i = 0; i < 100; ++i) {
            uint16_t code;
            int32_t value;
            t.ReceiveIntPacket(code, value);
            ASSERT_EQ(code, rplQueuePosition);
            ASSERT_EQ(value, i);
          }
          callsForSmallPackets = s->Calls - before;
          uint16_t code;
          std::string got;
          t.ReceiveStringPacket(code, got);
          EXPECT_EQ(code, cmdFindBackupID);
          EXPECT_EQ(got, text);
          uint8_t head[9];
          uint32_t length;
          t.ReceivePacket(code, length, sizeof head, head);
          EXPECT_EQ(code, cmdChunkData);
          EXPECT_EQ(length, 9u);
          std::vector<uint8_t> back(raw.size());
          t.ReceiveRawBuffer(back.data(), 7);
          for (size_t pos = 7; pos < back.size();) {
            int count = 0;
            t.ReceiveRawData(back.data() + pos, back.size() - pos, count);
            ASSERT_GT(count, 0);
            pos += static_cast<size_t>(count);
          }
          EXPECT_EQ(back, raw);
          std::vector<uint8_t> all;
          for (const auto& block : ReceiveBlocks(t, false)) all.insert(all.end(), block.begin(), block.end());
          EXPECT_EQ(all, stream);
          int32_t value;
          t.ReceiveIntPacket(code, value);
          EXPECT_EQ(code, rplServerReady);
          EXPECT_EQ(value, 77);
        },
        [&](TScriptThread& t) {
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);
          std::vector<uint8_t> packets;
          for (int i = 0; i < 100; ++i) {
            uint8_t p[12];
            TKelvaraPacketHeader h;
            h.Code = rplQueuePosition;
            h.Length = 4;
            h.Write(p);
            for (int b = 0; b < 4; ++b) p[8 + b] = static_cast<uint8_t>(i >> (8 * b));
            packets.insert(packets.end(), p, p + sizeof p);
          }
          t.SendRawData(packets.data(), packets.size());
          t.SendStringPacket(cmdFindBackupID, text);
          const uint8_t head[9] = {1, 0, 0, 0, 0x20, 0x4E, 0, 0, 0};
          t.SendPacketAndRawData(cmdChunkData, head, sizeof head, raw.data(), raw.size());
          SendStream(t, stream, 0, false);
          t.SendIntPacket(rplServerReady, 77);
        },
        std::move(socket));
    EXPECT_TRUE(net.client->Outcome.done) << net.client->Outcome.message;
    EXPECT_TRUE(net.server->Outcome.done) << net.server->Outcome.message;
    if (cap == 1) {
      EXPECT_GE(callsForSmallPackets, 1200u);
    } else if (cap == 0) {
      // 1,200 bytes sent in one call: a receive call or a few, not two per packet.
      EXPECT_LE(callsForSmallPackets, 10u);
    }
  }
}

// Records each gathering send: its call count and the bytes it put on the wire.
class TGatherSocket : public TClientThreadSocket {
 public:
  size_t Calls = 0;
  std::vector<uint8_t> Sent;
  size_t SendDataV(const iovec* parts, int count) override {
    ++Calls;
    const size_t n = TClientThreadSocket::SendDataV(parts, count);
    size_t left = n;
    for (int i = 0; i < count && left > 0; ++i) {
      const size_t take = std::min(left, parts[i].iov_len);
      const auto* p = static_cast<const uint8_t*>(parts[i].iov_base);
      Sent.insert(Sent.end(), p, p + take);
      left -= take;
    }
    return n;
  }
};

// A packet and the raw bytes after it (a chunk's header and data) leave in one send, with the
// packets held back before them and whatever the payload's length; the bytes are those of the
// packets and the data sent one after another.
TEST(KelvaraCSPackets, PacketWithItsRawDataGoesInOneSendWithHeldPacketsBefore) {
  TLoopback net;
  auto socket = std::make_unique<TGatherSocket>();
  TGatherSocket* g = socket.get();
  const std::vector<uint8_t> chunk = TestData(16384, 9), batch = TestData(340, 10);
  const uint8_t head[9] = {3, 0, 0, 0, 0, 0x40, 0, 0, 0};
  std::vector<size_t> calls;
  net.Run(
      [&](TScriptThread& t) {
        t.HoldIntPacket(cmdFileStream, 7);
        t.SendPacketAndRawData(cmdChunkData, head, sizeof head, chunk.data(), chunk.size());
        calls.push_back(g->Calls);
        t.SendPacketAndRawData(cmdChunkBatch, batch.data(), static_cast<uint32_t>(batch.size()));
        calls.push_back(g->Calls);
        EXPECT_EQ(t.BytesSent(), 4u + 9 + 16384 + 340);
        uint16_t code;
        int32_t value;
        t.ReceiveIntPacket(code, value);
      },
      [&](TScriptThread& t) {
        uint16_t code;
        int32_t value;
        t.ReceiveIntPacket(code, value);
        EXPECT_EQ(code, cmdFileStream);
        EXPECT_EQ(value, 7);
        uint8_t got[340];
        uint32_t length;
        t.ReceivePacket(code, length, 9, got);
        EXPECT_EQ(code, cmdChunkData);
        EXPECT_TRUE(std::equal(head, head + 9, got));
        std::vector<uint8_t> back(chunk.size());
        t.ReceiveRawBuffer(back.data(), back.size());
        EXPECT_EQ(back, chunk);
        t.ReceivePacket(code, length, 340, got);
        EXPECT_EQ(code, cmdChunkBatch);
        EXPECT_TRUE(length == 340 && std::equal(batch.begin(), batch.end(), got));
        t.SendIntPacket(rplServerReady, 0);
      },
      std::move(socket));
  EXPECT_TRUE(net.client->Outcome.done) << net.client->Outcome.message;
  EXPECT_TRUE(net.server->Outcome.done) << net.server->Outcome.message;
  // Loopback takes 16 KB whole: one call each.
  EXPECT_EQ(calls, std::vector<size_t>({1, 2}));
  std::vector<uint8_t> expect;
  auto packet = [&](uint16_t code, const uint8_t* payload, uint32_t length) {
    uint8_t h[8];
    TKelvaraPacketHeader header;
    header.Code = code;
    header.Length = length;
    header.Write(h);
    expect.insert(expect.end(), h, h + 8);
    expect.insert(expect.end(), payload, payload + length);
  };
  const uint8_t seven[4] = {7, 0, 0, 0};
  packet(cmdFileStream, seven, 4);
  packet(cmdChunkData, head, 9);
  expect.insert(expect.end(), chunk.begin(), chunk.end());
  packet(cmdChunkBatch, batch.data(), 340);
  EXPECT_EQ(g->Sent, expect);
}

// Each bad header must fail with its code and text before anything is allocated, and drop the
// connection: the peer's next receive sees it closed.
TEST(KelvaraCSPackets, BadMarkerOrOversizeLengthDropsTheConnection) {
  struct TCase {
    const char* name;
    uint16_t marker;
    uint32_t length;
    bool asString;
    const char* message;
  } cases[] = {
      {"bad marker", 0x00C6, 4, false, "Received an invalid network packet."},
      {"above the caller's maximum", 0x00C5, 4097, false, "Data packet too big."},
      {"string above 1,048,575", 0x00C5, 1048576, true, "Data packet too big."},
      {"string claiming 4 GB", 0x00C5, 0xFFFFFFFF, true, "Data packet too big."},
      {"bad marker on a string", 0xC500, 1, true, "Received an invalid network packet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopback net;
    net.Run(
        [&](TScriptThread& t) {
          uint8_t raw[8];
          TKelvaraPacketHeader h;
          h.Marker = c.marker;
          h.Code = 0x2013;
          h.Length = c.length;
          h.Write(raw);
          t.SendRawData(raw, sizeof raw);
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);  // the server closes instead of answering
        },
        [&](TScriptThread& t) {
          uint16_t code;
          if (c.asString) {
            std::string text;
            t.ReceiveStringPacket(code, text);
          } else {
            std::vector<uint8_t> buf(4096);
            uint32_t len;
            t.ReceivePacket(code, len, 4096, buf.data());
          }
        });
    EXPECT_EQ(net.server->Outcome.csCode, ecInvalidPacket);
    EXPECT_TRUE(net.server->Outcome.fatal);
    EXPECT_EQ(net.server->Outcome.message, c.message);
    EXPECT_EQ(net.client->Outcome.socketCode, kSockConnectionReset);
  }
}

TEST(KelvaraCSPackets, InvalidCommandNamesTheLastCode) {
  TLoopback net;
  net.Run([](TScriptThread& t) { t.SendIntPacket(0x4242, 0); },
          [](TScriptThread& t) {
            uint16_t code;
            int32_t value;
            t.ReceiveIntPacket(code, value);
            t.RaiseInvalidCommand();
          });
  EXPECT_EQ(net.server->Outcome.csCode, ecGeneral);
  EXPECT_TRUE(net.server->Outcome.fatal);
  EXPECT_EQ(net.server->Outcome.message, "Invalid Client Command (0x4242)");
}

// ---- block streams ------------------------------------------------------------------------

struct TStreamCase {
  size_t size;
  int level;
  bool encrypt;
};

class KelvaraCSStream : public testing::TestWithParam<TStreamCase> {};

TEST_P(KelvaraCSStream, ArrivesByteExactInFullBlocks) {
  const TStreamCase c = GetParam();
  const std::vector<uint8_t> data = TestData(c.size, static_cast<uint32_t>(c.size + c.level));
  std::vector<std::vector<uint8_t>> blocks;
  TLoopback net;
  net.Run(
      [&](TScriptThread& t) {
        if (c.encrypt) t.InitLinkEncryption(CounterBlock());
        SendStream(t, data, c.level, c.encrypt);
      },
      [&](TScriptThread& t) {
        if (c.encrypt) t.InitLinkEncryption(CounterBlock());
        blocks = ReceiveBlocks(t, c.encrypt);
      });
  ASSERT_TRUE(net.client->Outcome.done) << net.client->Outcome.message;
  ASSERT_TRUE(net.server->Outcome.done) << net.server->Outcome.message;

  std::vector<uint8_t> wire;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i + 1 < blocks.size()) {
      EXPECT_EQ(blocks[i].size(), kBlockBufferSize) << "block " << i;
    }
    EXPECT_GT(blocks[i].size(), 0u);
    wire.insert(wire.end(), blocks[i].begin(), blocks[i].end());
  }
  EXPECT_EQ(blocks.size(), (wire.size() + kBlockBufferSize - 1) / kBlockBufferSize);
  if (c.level == 0) {
    const size_t expectBlocks = (c.size + kBlockBufferSize - 1) / kBlockBufferSize;
    EXPECT_EQ(blocks.size(), expectBlocks);
    EXPECT_TRUE(wire == data);
  } else {
    EXPECT_TRUE(Inflate(wire, c.size) == data);
  }
  auto& sent = net.client->Statistics();
  auto& received = net.server->Statistics();
  sent.Lock();
  received.Lock();
  EXPECT_EQ(sent.BytesSent, static_cast<int64_t>(wire.size()));
  EXPECT_EQ(received.BytesReceived, static_cast<int64_t>(wire.size()));
  received.Unlock();
  sent.Unlock();
}

std::vector<TStreamCase> StreamCases() {
  std::vector<TStreamCase> cases;
  for (size_t size : {size_t{0}, size_t{1}, size_t{524288}, size_t{524289}, size_t{20} << 20})
    for (int level = 0; level <= 3; ++level)
      for (bool encrypt : {false, true}) cases.push_back({size, level, encrypt});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SizesLevelsEncryption, KelvaraCSStream, testing::ValuesIn(StreamCases()),
                         [](const testing::TestParamInfo<TStreamCase>& info) {
                           return "Size" + std::to_string(info.param.size) + "_Level" +
                                  std::to_string(info.param.level) +
                                  (info.param.encrypt ? "_Encrypted" : "_Plain");
                         });

TEST(KelvaraCSStreams, InflatingReaderDeliversTheWholeStream) {
  for (size_t size : {size_t{0}, size_t{100}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data = TestData(size, 9);
    std::vector<uint8_t> got;
    TLoopback net;
    net.Run(
        [&](TScriptThread& t) {
          t.InitLinkEncryption(CounterBlock());
          SendStream(t, data, 2, true);
          t.SendIntPacket(cmdFileMD5, 1);  // the connection stays in step after the stream
        },
        [&](TScriptThread& t) {
          t.InitLinkEncryption(CounterBlock());
          t.StreamBeginInflate();
          std::vector<uint8_t> piece(32768);
          bool ended = false;
          while (!ended) {
            size_t count = 0;
            t.StreamReadInflated(true, piece.data(), piece.size(), ended, count);
            got.insert(got.end(), piece.begin(), piece.begin() + count);
          }
          t.StreamEndInflate();
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);
          EXPECT_EQ(code, cmdFileMD5);
        });
    EXPECT_TRUE(net.server->Outcome.done) << net.server->Outcome.message;
    EXPECT_TRUE(got == data);
  }
}

// One key stream serves both directions in wire order: 10,000 bytes one way, then 5,000 back.
TEST(KelvaraCSStreams, EncryptedBlocksBothWaysShareOneKeyStream) {
  const std::vector<uint8_t> up = TestData(10000, 1), down = TestData(5000, 2);
  auto wire = std::make_unique<TWireSocket>();
  TWireSocket* w = wire.get();
  std::vector<uint8_t> gotUp, gotDown;
  TLoopback net;
  net.Run(
      [&](TScriptThread& t) {
        t.InitLinkEncryption(CounterBlock());
        SendStream(t, up, 0, true);
        for (auto& b : ReceiveBlocks(t, true)) gotDown.insert(gotDown.end(), b.begin(), b.end());
      },
      [&](TScriptThread& t) {
        t.InitLinkEncryption(CounterBlock());
        for (auto& b : ReceiveBlocks(t, true)) gotUp.insert(gotUp.end(), b.begin(), b.end());
        SendStream(t, down, 0, true);
      },
      std::move(wire));
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  // On the wire: the first 10,000 key-stream bytes cover the upload, the next 5,000 the reply.
  // Separate streams per direction would also round-trip, but would put other bytes here.
  const TLinkKey key = DefaultLinkKey();
  const TLinkCounterBlock cb = CounterBlock();
  TAESContext ctx;
  ASSERT_EQ(AES_CTR_Init(key.data(), 128, cb.data(), ctx), 0);
  std::vector<uint8_t> ks(15000, 0);
  AES_CTR_Encrypt(ks.data(), ks.data(), ks.size(), ctx);
  // Client sends: announcement (20), 10,000 bytes, end marker, acknowledgement.
  ASSERT_GE(w->Sent.size(), 20u + 10000);
  // Client receives: acknowledgement (12), announcement (20), 5,000 bytes, end marker.
  ASSERT_GE(w->Received.size(), 32u + 5000);
  for (size_t i = 0; i < 10000; ++i) ASSERT_EQ(w->Sent[20 + i], up[i] ^ ks[i]) << i;
  for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(w->Received[32 + i], down[i] ^ ks[10000 + i]) << i;
}

// A sender that hands whole blocks with their check sums made elsewhere must put the very
// bytes on the wire that StreamWrite of the same pieces would: block boundaries, check sums,
// key stream. Pieces that do not fill a block, or do not start on a boundary, go as written.
// The receiver takes them into its own buffer.
TEST(KelvaraCSStreams, WholeBlocksWithTheirCheckSumPutTheSameBytesOnTheWire) {
  const std::vector<uint8_t> data = TestData(5 * kBlockBufferSize + 2000, 3);
  const std::vector<size_t> pieces = {kBlockBufferSize, kBlockBufferSize, 1000,
                                      kBlockBufferSize, kBlockBufferSize - 1000, kBlockBufferSize,
                                      2000};
  for (bool encrypt : {false, true}) {
    std::vector<uint8_t> wires[2];
    for (int way = 0; way < 2; ++way) {
      SCOPED_TRACE(std::string(encrypt ? "encrypted, " : "") + (way ? "whole blocks" : "writes"));
      auto wire = std::make_unique<TWireSocket>();
      TWireSocket* w = wire.get();
      std::vector<uint8_t> got;
      TLoopback net;
      net.Run(
          [&](TScriptThread& t) {
            if (encrypt) t.InitLinkEncryption(CounterBlock());
            t.StreamBeginWrite(0, encrypt);
            size_t pos = 0;
            for (size_t n : pieces) {
              const uint8_t* p = data.data() + pos;
              if (way == 0)
                t.StreamWrite(p, n);
              else
                t.StreamWriteBlock(p, static_cast<uint32_t>(n), CalcCRC32(0xFFFFFFFF, p, n));
              pos += n;
            }
            t.StreamFlush();
          },
          [&](TScriptThread& t) {
            if (encrypt) t.InitLinkEncryption(CounterBlock());
            std::vector<uint8_t> buffer(kBlockBufferSize);
            for (bool ended = false; !ended;) {
              uint32_t length = 0;
              t.StreamReceiveBlockInto(encrypt, buffer.data(), ended, length);
              got.insert(got.end(), buffer.begin(), buffer.begin() + length);
            }
          },
          std::move(wire));
      EXPECT_TRUE(net.client->Outcome.done);
      EXPECT_TRUE(got == data);
      wires[way] = w->Sent;
    }
    EXPECT_TRUE(wires[0] == wires[1]);
  }
}

TEST(KelvaraCSStreams, CorruptedBlockIsResentUntilTheFourthError) {
  struct TCase {
    int corruptions;
    bool encrypt;
  } cases[] = {{1, false}, {3, true}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corruptions);
    const std::vector<uint8_t> data = TestData(10000, 3);
    auto wire = std::make_unique<TWireSocket>();
    wire->CorruptPieces = c.corruptions;
    TWireSocket* w = wire.get();
    std::vector<uint8_t> got;
    TLoopback net;
    net.Run(
        [&](TScriptThread& t) {
          if (c.encrypt) t.InitLinkEncryption(CounterBlock());
          SendStream(t, data, 0, c.encrypt);
          t.SendIntPacket(cmdFileMD5, 0);
        },
        [&](TScriptThread& t) {
          if (c.encrypt) t.InitLinkEncryption(CounterBlock());
          for (auto& b : ReceiveBlocks(t, c.encrypt)) got.insert(got.end(), b.begin(), b.end());
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);
        },
        std::move(wire));
    if (c.corruptions <= 3) {
      EXPECT_TRUE(net.client->Outcome.done) << net.client->Outcome.message;
      EXPECT_TRUE(net.server->Outcome.done) << net.server->Outcome.message;
      EXPECT_TRUE(got == data);
      EXPECT_EQ(w->Announcements, c.corruptions + 2);  // each try, plus the end marker
    } else {
      EXPECT_EQ(net.client->Outcome.csCode, ecGeneral);
      EXPECT_TRUE(net.client->Outcome.fatal);
      EXPECT_EQ(net.client->Outcome.message, "Unable to recover transmission error.");
      EXPECT_EQ(w->Announcements, 4);
      EXPECT_EQ(net.server->Outcome.socketCode, kSockConnectionReset);
    }
  }
}

TEST(KelvaraCSStreams, AbortOnEitherSideEndsTheStreamWithCode99OnBoth) {
  for (bool senderAborts : {true, false}) {
    SCOPED_TRACE(senderAborts ? "sender aborts" : "receiver aborts");
    const std::vector<uint8_t> data = TestData(kBlockBufferSize + 1, 4);
    TOutcome sendEnd, receiveEnd;
    int blocksReceived = 0;
    auto record = [](TOutcome& o, const EKelvaraClientServerException& e) {
      o.csCode = e.Code();
      o.fatal = e.Fatal();
      o.message = e.what();
    };
    TLoopback net;
    net.Run(
        [&](TScriptThread& t) {
          t.InitLinkEncryption(CounterBlock());
          try {
            t.StreamBeginWrite(0, true);
            t.StreamWrite(data.data(), data.size());  // the first block goes out here
            if (senderAborts) t.AbortRequested = true;
            t.StreamFlush();
          } catch (const EKelvaraClientServerException& e) {
            record(sendEnd, e);
          }
          t.AbortRequested = false;
          t.SendIntPacket(cmdKeepAlive, 5);  // the connection goes on
        },
        [&](TScriptThread& t) {
          t.InitLinkEncryption(CounterBlock());
          try {
            for (;;) {
              const uint8_t* block;
              bool ended;
              uint32_t length;
              t.StreamReceiveBlock(true, block, ended, length);
              if (ended) break;
              ++blocksReceived;
              if (!senderAborts) t.AbortRequested = true;
            }
          } catch (const EKelvaraClientServerException& e) {
            record(receiveEnd, e);
          }
          t.AbortRequested = false;
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);
          EXPECT_EQ(value, 5);
        });
    EXPECT_TRUE(net.client->Outcome.done) << net.client->Outcome.message;
    EXPECT_TRUE(net.server->Outcome.done) << net.server->Outcome.message;
    EXPECT_EQ(blocksReceived, 1);
    for (const TOutcome* o : {&sendEnd, &receiveEnd}) {
      EXPECT_EQ(o->csCode, ecAborted);
      EXPECT_FALSE(o->fatal);
      EXPECT_EQ(o->message, "Operation was aborted");
    }
  }
}

// While the last share was 0 the share query leaves with its block and its answer is read
// after it; the bytes each side sees are those of the exchange made in turn. A corrupted block is
// resent without a query, a nonzero share brings the exchange in turn back from the next block,
// the query before the end marker is answered at the next receive, and an abort from the
// receiver still ends the stream on both sides.
TEST(KelvaraCSStreams, ShareQueryAheadOfTheBlockKeepsTheWireBytes) {
  const std::vector<uint8_t> data = TestData(4 * size_t{kBlockBufferSize} + 100, 5);
  const std::vector<int32_t> shares = {0, 50000000, 0, 0, 0, 0};  // five blocks, the end marker
  struct TRun {
    std::vector<uint8_t> sent, received, got;
    std::vector<int32_t> answers;
    uint64_t bytesSent = 0;
    int queriesAhead = 0;
    bool clientDone = false, serverDone = false;
    int32_t clientCode = 0, serverCode = 0;
  };
  auto run = [&](bool ahead, bool encrypt, bool receiverAborts) {
    TRun r;
    auto wire = std::make_unique<TWireSocket>();
    wire->CorruptPieces = 1;
    TWireSocket* w = wire.get();
    size_t query = 0;
    TLoopback net;
    net.Run(
        [&](TScriptThread& t) {
          t.QueryAhead = ahead;
          t.ReceiveAnswer = [&](TScriptThread& self) {
            uint16_t code;
            int32_t value;
            self.ReceiveIntPacket(code, value);
            EXPECT_EQ(code, rplBandwidthLimit);
            r.answers.push_back(value);
            self.SetBandwidthLimit(value);
          };
          t.BeforeSend = [&](TScriptThread& self) {
            self.SendIntPacket(cmdBandwidthQuery, 0);
            self.ReceiveAnswer(self);
          };
          if (encrypt) t.InitLinkEncryption(CounterBlock());
          const uint8_t md5[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
          // Ahead, the packets before and after the stream go in one send with its first
          // block and its end marker.
          if (ahead) t.HoldIntPacket(cmdFileStream, 7);
          else t.SendIntPacket(cmdFileStream, 7);
          try {
            t.StreamBeginWrite(0, encrypt);
            t.StreamWrite(data.data(), data.size());
            if (ahead) {
              t.StreamFlush(cmdFileMD5, md5, sizeof md5);
            } else {
              t.StreamFlush();
              t.SendPacket(cmdFileMD5, md5, sizeof md5);
            }
          } catch (const EKelvaraClientServerException& e) {
            r.clientCode = e.Code();
            t.SendPacket(cmdFileMD5, md5, sizeof md5);
          }
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);
          EXPECT_EQ(code, rplServerReady);
          EXPECT_EQ(t.BandwidthLimit(), 0);
          r.bytesSent = t.BytesSent();
        },
        [&](TScriptThread& t) {
          t.BeforeReceive = [&](TScriptThread& self) {
            uint16_t code;
            int32_t value;
            self.ReceiveIntPacket(code, value);
            EXPECT_EQ(code, cmdBandwidthQuery);
            self.SendIntPacket(rplBandwidthLimit, shares.at(query++));
          };
          if (encrypt) t.InitLinkEncryption(CounterBlock());
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);
          EXPECT_EQ(code, cmdFileStream);
          EXPECT_EQ(value, 7);
          try {
            for (;;) {
              const uint8_t* block;
              bool ended;
              uint32_t length;
              t.StreamReceiveBlock(encrypt, block, ended, length);
              if (ended) break;
              r.got.insert(r.got.end(), block, block + length);
              if (receiverAborts && query == 3) t.AbortRequested = true;
            }
          } catch (const EKelvaraClientServerException& e) {
            r.serverCode = e.Code();
          }
          uint8_t md5[16];
          uint32_t length;
          t.ReceivePacket(code, length, sizeof md5, md5);
          EXPECT_EQ(code, cmdFileMD5);
          EXPECT_EQ(md5[15], 16);
          t.SendIntPacket(rplServerReady, 0);
        },
        std::move(wire));
    r.clientDone = net.client->Outcome.done;
    r.serverDone = net.server->Outcome.done;
    r.sent = w->Sent;
    r.received = w->Received;
    r.queriesAhead = w->QueriesAhead;
    return r;
  };
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    const TRun inTurn = run(false, encrypt, false), ahead = run(true, encrypt, false);
    ASSERT_TRUE(ahead.clientDone && ahead.serverDone && inTurn.clientDone && inTurn.serverDone);
    EXPECT_TRUE(ahead.got == data);
    EXPECT_TRUE(ahead.sent == inTurn.sent);
    EXPECT_TRUE(ahead.received == inTurn.received);
    EXPECT_EQ(ahead.answers, shares);
    EXPECT_EQ(ahead.bytesSent, inTurn.bytesSent);
    EXPECT_EQ(inTurn.queriesAhead, 0);
    // Blocks 1, 2, 4, 5 and the end marker; block 3 followed the nonzero share.
    EXPECT_EQ(ahead.queriesAhead, 5);
  }
  // The receiver aborts after the third block: the fourth goes with its query and is refused.
  const TRun inTurn = run(false, true, true), ahead = run(true, true, true);
  ASSERT_TRUE(ahead.clientDone && ahead.serverDone);
  EXPECT_EQ(ahead.clientCode, ecAborted);
  EXPECT_EQ(ahead.serverCode, ecAborted);
  EXPECT_TRUE(ahead.sent == inTurn.sent);
  EXPECT_TRUE(ahead.received == inTurn.received);
}

// A bad announcement is refused before a byte reaches the block buffer, and the connection is
// dropped: the sender waiting for its answer sees the close.
TEST(KelvaraCSStreams, BadBlockAnnouncementDropsTheConnection) {
  struct TCase {
    const char* name;
    uint32_t magic, size;
    int32_t code;
    const char* message;
  } cases[] = {
      {"size above 524,288", kBlockMagic, kBlockBufferSize + 1, ecInvalidPacket,
       "Data packet too big."},
      {"size 0", kBlockMagic, 0, ecInvalidPacket, "Received an invalid network packet."},
      {"wrong magic", 0x12345678, 10, ecGeneral, "StreamReceiveBlock: invalid packet received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopback net;
    net.Run(
        [&](TScriptThread& t) {
          uint8_t raw[12];
          TKelvaraBlockHeader h;
          h.Magic = c.magic;
          h.Size = c.size;
          h.Write(raw);
          t.SendPacket(blkAnnounce, raw, sizeof raw);
          std::vector<uint8_t> junk(std::min<uint32_t>(c.size, 65536), 0xAB);
          t.SendRawData(junk.data(), junk.size());
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);
        },
        [&](TScriptThread& t) { ReceiveBlocks(t, false); });
    EXPECT_EQ(net.server->Outcome.csCode, c.code);
    EXPECT_TRUE(net.server->Outcome.fatal);
    EXPECT_EQ(net.server->Outcome.message, c.message);
    EXPECT_FALSE(net.server->Socket().Connected());
    EXPECT_NE(net.client->Outcome.socketCode, 0);
  }
}

TEST(KelvaraCSThread, ConnectFailureGoesToTheHookAndSocketAbortEndsAWait) {
  uint16_t closedPort;
  {
    TServerThreadSocket s;
    s.BindAddress = htonl(INADDR_LOOPBACK);
    s.Listen();
    closedPort = s.Port;
  }
  auto socket = std::make_unique<TClientThreadSocket>();
  socket->Host = "127.0.0.1";
  socket->Port = closedPort;
  bool ran = false;
  TScriptThread refused(std::move(socket), true, [&](TScriptThread&) { ran = true; });
  refused.Start();
  refused.WaitFor();
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused.Outcome.connectError, "no connection");

  // A receive without time limit ends when another thread aborts the socket.
  TLoopback net;
  std::thread aborter;
  net.Run(
      [&](TScriptThread& t) {
        t.Socket().SetTimeout(0);
        aborter = std::thread([&t] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          t.AbortSocket();
        });
        uint16_t code;
        int32_t value;
        t.ReceiveIntPacket(code, value);
      },
      [](TScriptThread& t) {
        uint16_t code;
        int32_t value;
        t.ReceiveIntPacket(code, value);  // ends when the client's socket closes
      });
  aborter.join();
  EXPECT_EQ(net.client->Outcome.socketCode, kSockAborted);
  EXPECT_EQ(net.server->Outcome.socketCode, kSockConnectionReset);
}

// A thread that hands itself, once it has ended, to another thread that frees it at once (the
// server's session reaper works so).
class TSelfReportingThread : public TKelvaraNetworkThread {
 public:
  explicit TSelfReportingThread(std::function<void(TSelfReportingThread*)> ended)
      : TKelvaraNetworkThread(std::make_unique<TClientThreadSocket>(), false),
        ended_(std::move(ended)) {}
  ~TSelfReportingThread() override { WaitFor(); }

 protected:
  void Execute() override {
    TKelvaraNetworkThread::Execute();
    ended_(this);
  }
  void ServiceLoop() override {}

 private:
  std::function<void(TSelfReportingThread*)> ended_;
};

// The freeing thread joins through the handle that Start() stores; a thread that ends before
// Start() has stored it would be freed under Start()'s hands (and never joined). The thread
// must not begin before its handle is in place. (A thread sanitizer build sees the unordered
// store on every run; elsewhere it shows only when the starting thread is preempted.)
TEST(KelvaraCSThread, ThreadFreedByAnotherThreadAsSoonAsItEndsWasStartedCompletely) {
  constexpr size_t kThreads = 200;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<TSelfReportingThread*> ended;
  size_t freed = 0;
  std::thread reaper([&] {
    std::unique_lock<std::mutex> l(lock);
    while (freed < kThreads) {
      changed.wait(l, [&] { return !ended.empty(); });
      std::vector<TSelfReportingThread*> batch;
      batch.swap(ended);
      l.unlock();
      for (TSelfReportingThread* t : batch) delete t;  // joins it
      l.lock();
      freed += batch.size();
    }
  });
  for (size_t i = 0; i < kThreads; ++i) {
    auto* t = new TSelfReportingThread([&](TSelfReportingThread* self) {
      std::lock_guard<std::mutex> g(lock);
      ended.push_back(self);
      changed.notify_all();
    });
    t->Start();
  }
  reaper.join();
  EXPECT_EQ(freed, kThreads);
}

// ---- throttle -----------------------------------------------------------------------------

// A clock that only moves when the throttle sleeps, so the accounting is exact and nothing waits.
class TFakeClockThread : public TScriptThread {
 public:
  using TScriptThread::TScriptThread;
  std::vector<int64_t> Sleeps;
  int64_t Now = 1000;

 protected:
  int64_t ThrottleClockMs() override { return Now; }
  void ThrottleSleep(int64_t ms) override {
    Sleeps.push_back(ms);
    Now += ms;
  }
};

TEST(KelvaraCSThrottle, SleepsAccountForTheLimitAndNeverExceedFiveSeconds) {
  TLoopback net;
  TFakeClockThread* sender = nullptr;
  auto socket = std::make_unique<TClientThreadSocket>();
  socket->Host = "127.0.0.1";
  socket->Port = net.listener.Port;
  std::vector<uint8_t> piece(kBlockPieceSize, 1);
  auto thread = std::make_unique<TFakeClockThread>(std::move(socket), true, [&](TScriptThread& t) {
    // 1 MB in 4 KB pieces at 100,000 and at 1,048,576 bytes per second: the first send only
    // starts the clock, every later piece is slept for in full (at the higher limit a piece
    // takes under 5 ms, and still every one waits), and rounding never accumulates.
    auto sleptFor = [&](int32_t limit) {
      sender->Sleeps.clear();
      t.ResetByteCounts();
      t.SetBandwidthLimit(limit);
      for (int i = 0; i < 256; ++i) t.SendRawData(piece.data(), piece.size());
      int64_t total = 0;
      for (int64_t s : sender->Sleeps) total += s;
      const double due = 255.0 * kBlockPieceSize * 1000 / limit;
      EXPECT_GE(total, due) << limit;
      EXPECT_LE(total, due + 1) << limit;
      EXPECT_EQ(sender->Sleeps.size(), 255u) << limit;
    };
    sleptFor(100000);
    EXPECT_EQ(*std::max_element(sender->Sleeps.begin(), sender->Sleeps.end()), 41);
    sleptFor(1048576);
    EXPECT_EQ(*std::max_element(sender->Sleeps.begin(), sender->Sleeps.end()), 4);

    // A sender that fell behind (it waited for its peer) banks no credit: the next bytes are
    // slept for as if it had just begun.
    sender->Now += 60000;
    sender->Sleeps.clear();
    for (int i = 0; i < 4; ++i) t.SendRawData(piece.data(), piece.size());
    int64_t afterPause = 0;
    for (int64_t s : sender->Sleeps) afterPause += s;
    EXPECT_GE(afterPause, 3.0 * kBlockPieceSize * 1000 / 1048576);

    // 10,000 bytes at 1,000 bytes per second would be 10 s: one sleep, capped at 5 s.
    sender->Sleeps.clear();
    t.SetBandwidthLimit(1000);
    t.SendRawData(piece.data(), 100);  // just below the 1,000-byte threshold since the mark
    EXPECT_TRUE(sender->Sleeps.empty());
    std::vector<uint8_t> big(10000, 2);
    t.SendPacket(cmdChunkData, big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(sender->Sleeps, std::vector<int64_t>({5000}));

    // No limit: no sleeping at all.
    sender->Sleeps.clear();
    t.SetBandwidthLimit(0);
    t.SendRawData(big.data(), big.size());
    t.SetBandwidthLimit(-3);
    t.SendRawData(big.data(), big.size());
    EXPECT_TRUE(sender->Sleeps.empty());
    EXPECT_EQ(t.BandwidthLimit(), -3);

    // The server resets the byte counts after every command: the next answers are accounted
    // from there, not read as a wrapped-around amount that costs the full five seconds.
    t.SetBandwidthLimit(100000);
    t.SendRawData(big.data(), 5000);
    sender->Sleeps.clear();
    t.ResetByteCounts();
    t.SendRawData(big.data(), 2000);
    t.SendRawData(big.data(), 2000);
    for (int64_t s : sender->Sleeps) EXPECT_LE(s, 20);
  });
  sender = thread.get();
  sender->Start();
  TScriptThread drain(net.listener.Accept(), false, [](TScriptThread& t) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      int n = 0;
      t.ReceiveRawData(buf.data(), buf.size(), n);
      if (n == 0) return;
    }
  });
  drain.Start();
  sender->WaitFor();
  EXPECT_TRUE(sender->Outcome.done) << sender->Outcome.message;
  sender->Socket().Close();
  drain.WaitFor();
}

TEST(KelvaraCSReadCache, ItemsAreMadeTogetherAndCleared) {
  TKelvaraFileReadCache client(16384, 16), server(0, 16);
  ASSERT_EQ(client.Count(), 16u);
  EXPECT_EQ(client.GetItem(15).Buffer.size(), 16384u);
  EXPECT_TRUE(server.GetItem(0).Buffer.empty());
  auto& item = client.GetItem(3);
  item.Used = true;
  item.Length = 100;
  item.CRC32 = 0x1234;
  client.Clear();
  EXPECT_FALSE(item.Used);
  EXPECT_EQ(item.Length, 0u);
  EXPECT_EQ(item.CRC32, 0u);
  EXPECT_THROW(client.GetItem(16), EAssertionFailed);
}

}  // namespace
