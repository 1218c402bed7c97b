#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tapwise::base {
namespace {

constexpr size_t kInputBuffer = 64 * 1024;

// Header flag bits.
constexpr uint8_t kFlagHeaderCRC = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;

Error HeaderError() { return Error("gzip: invalid header"); }
Error UnexpectedEOF() { return Error("unexpected EOF"); }

uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Decoder state: the input buffer doubles as zlib's input window, so header, deflate data
// and trailer are all consumed from the same cursor.
struct GzipReader::State {
  z_stream zs{};
  bool zs_ready = false;
  std::vector<uint8_t> in = std::vector<uint8_t>(kInputBuffer);
  bool source_eof = false;
  uLong crc = 0;
  uint32_t size = 0;          // uncompressed length of the member, modulo 2^32
  bool member_ended = false;  // deflate data of a member ended; its trailer is next
  bool done = false;          // the last member ended cleanly
  std::optional<Error> error;

  ~State() {
    if (zs_ready) inflateEnd(&zs);
  }

  // Makes input available; false at the end of the source.
  Result<bool> Fill(Reader& source) {
    if (zs.avail_in > 0) return true;
    if (source_eof) return false;
    auto n = source.Read(reinterpret_cast<char*>(in.data()), in.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      source_eof = true;
      return false;
    }
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(*n);
    return true;
  }

  // The next input byte, nullopt at the end of the source.
  Result<std::optional<uint8_t>> NextByte(Reader& source) {
    auto more = Fill(source);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<uint8_t>();
    uint8_t b = *zs.next_in++;
    --zs.avail_in;
    return std::optional<uint8_t>(b);
  }

  // Exactly n bytes into out (n may be 0); running out is "unexpected EOF".
  Status ReadExact(Reader& source, uint8_t* out, size_t n, uLong* header_crc) {
    for (size_t i = 0; i < n; ++i) {
      auto b = NextByte(source);
      if (!b) return std::unexpected(b.error());
      if (!*b) return std::unexpected(UnexpectedEOF());
      if (out) out[i] = **b;
      if (header_crc) *header_crc = crc32(*header_crc, &**b, 1);
    }
    return {};
  }

  // Skips a zero-terminated field of the header.
  Status SkipZeroTerminated(Reader& source, uLong* header_crc) {
    for (;;) {
      uint8_t b;
      if (auto r = ReadExact(source, &b, 1, header_crc); !r) return r;
      if (b == 0) return {};
    }
  }

  // Reads a member header. Returns false when the source ends before its first byte.
  Result<bool> ReadHeader(Reader& source) {
    auto first = NextByte(source);
    if (!first) return std::unexpected(first.error());
    if (!*first) return false;
    uint8_t h[10];
    h[0] = **first;
    if (auto r = ReadExact(source, h + 1, 9, nullptr); !r) return std::unexpected(r.error());
    if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & kFlagReserved) != 0) {
      return std::unexpected(HeaderError());
    }
    uLong header_crc = crc32(crc32(0L, nullptr, 0), h, 10);
    const uint8_t flags = h[3];
    if (flags & kFlagExtra) {
      uint8_t len[2];
      if (auto r = ReadExact(source, len, 2, &header_crc); !r) return std::unexpected(r.error());
      if (auto r = ReadExact(source, nullptr, len[0] | len[1] << 8, &header_crc); !r) {
        return std::unexpected(r.error());
      }
    }
    if (flags & kFlagName) {
      if (auto r = SkipZeroTerminated(source, &header_crc); !r) return std::unexpected(r.error());
    }
    if (flags & kFlagComment) {
      if (auto r = SkipZeroTerminated(source, &header_crc); !r) return std::unexpected(r.error());
    }
    if (flags & kFlagHeaderCRC) {
      uint8_t stored[2];
      if (auto r = ReadExact(source, stored, 2, nullptr); !r) return std::unexpected(r.error());
      if (static_cast<uLong>(stored[0] | stored[1] << 8) != (header_crc & 0xFFFF)) {
        return std::unexpected(HeaderError());
      }
    }
    crc = crc32(0L, nullptr, 0);
    size = 0;
    if (inflateReset(&zs) != Z_OK) return std::unexpected(Error("flate: cannot reset decoder"));
    return true;
  }

  // Checks the trailer of the member just inflated, then starts the next member if any.
  Status FinishMember(Reader& source) {
    uint8_t trailer[8];
    if (auto r = ReadExact(source, trailer, 8, nullptr); !r) return r;
    if (LittleEndian32(trailer) != static_cast<uint32_t>(crc) ||
        LittleEndian32(trailer + 4) != size) {
      return std::unexpected(Error("gzip: invalid checksum"));
    }
    auto next = ReadHeader(source);
    if (!next) return std::unexpected(next.error());
    if (!*next) done = true;
    return {};
  }
};

GzipReader::GzipReader(std::unique_ptr<Reader> owned, Reader& source)
    : owned_(std::move(owned)), source_(&source), state_(std::make_unique<State>()) {}

GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::Open(std::unique_ptr<Reader> source) {
  Reader& ref = *source;
  std::unique_ptr<GzipReader> reader(new GzipReader(std::move(source), ref));
  if (auto started = reader->Start(); !started) {
    (void)reader->Close();
    return std::unexpected(started.error());
  }
  return reader;
}

Result<std::unique_ptr<GzipReader>> GzipReader::OpenBorrowed(Reader& source) {
  std::unique_ptr<GzipReader> reader(new GzipReader(nullptr, source));
  if (auto started = reader->Start(); !started) {
    (void)reader->Close();
    return std::unexpected(started.error());
  }
  return reader;
}

Status GzipReader::Start() {
  State& st = *state_;
  // Raw deflate: the gzip framing is read here, so that its errors are our own.
  if (inflateInit2(&st.zs, -MAX_WBITS) != Z_OK) return Fail("flate: cannot start decoder");
  st.zs_ready = true;
  auto header = st.ReadHeader(*source_);
  if (!header) return std::unexpected(header.error());
  if (!*header) return Fail("EOF");
  return {};
}

Result<size_t> GzipReader::Read(char* buf, size_t n) {
  State& st = *state_;
  if (closed_) return Fail("gzip: read after close");
  if (st.error) return std::unexpected(*st.error);
  if (n == 0) return 0;
  for (;;) {
    if (st.member_ended) {
      // Checked on the call after the member's last bytes, so that those bytes are handed
      // out without waiting for the trailer or the next member to arrive.
      st.member_ended = false;
      if (auto finished = st.FinishMember(*source_); !finished) {
        st.error = finished.error();
        return std::unexpected(*st.error);
      }
      continue;
    }
    if (st.done) return 0;
    auto more = st.Fill(*source_);
    if (!more) {
      st.error = more.error();
      return std::unexpected(*st.error);
    }
    const uInt want = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    st.zs.next_out = reinterpret_cast<Bytef*>(buf);
    st.zs.avail_out = want;
    const int rc = inflate(&st.zs, Z_NO_FLUSH);
    const size_t produced = want - st.zs.avail_out;
    st.crc = crc32(st.crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(produced));
    st.size += static_cast<uint32_t>(produced);

    if (rc == Z_STREAM_END) {
      st.member_ended = true;
    } else if (rc == Z_DATA_ERROR) {
      st.error =
          Error(std::string("flate: corrupt input: ") + (st.zs.msg ? st.zs.msg : "bad data"));
    } else if (rc == Z_MEM_ERROR) {
      st.error = Error("flate: out of memory");
    } else if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0)) {
      if (!*more) st.error = UnexpectedEOF();  // the source ended inside the member
    } else if (rc != Z_OK) {
      st.error = Error("flate: decoder error");
    }
    if (produced > 0) return produced;
    if (st.error) return std::unexpected(*st.error);
  }
}

Status GzipReader::Close() {
  if (state_->zs_ready) {
    inflateEnd(&state_->zs);
    state_->zs_ready = false;
  }
  if (closed_) return {};
  closed_ = true;
  if (owned_) return owned_->Close();
  return {};
}

Result<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("gzip: cannot start encoder");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(written);
  return out;
}

}  // namespace tapwise::base
