// The fixed records of the handshake and login (session, login, server information, job stamp)
// as a peer sends them, at any length up to the record's size. A record read from its full
// size must write back to the same bytes: the readers drop nothing a peer sent.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "code/KelvaraCSRecords.h"

namespace {

template <class Record>
void Check(const uint8_t* data, size_t size) {
  size_t length = std::min(size, Record::kSize);
  Record record = Record::Read(data, length);
  std::vector<uint8_t> out = record.Write();
  if (out.size() != Record::kSize) std::abort();
  if (length == Record::kSize && std::memcmp(out.data(), data, length) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  fuzz::ExpectCleanRefusal([&] {
    switch (data[0] % 4) {
      case 0: Check<TKelvaraClientServerSessionBlock>(body, length); break;
      case 1: Check<TKelvaraClientServerLoginBlock>(body, length); break;
      case 2: Check<TKelvaraClientServerServerInfoBlock>(body, length); break;
      default: Check<TKelvaraClientServerJobStampBlock>(body, length); break;
    }
  });
  return 0;
}
