#include "store/sqlite/sqlite_wal_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace tapwise::store::sqlite {
namespace {

constexpr char kVfsName[] = "tapwise-wal-gathering";
constexpr int kWalHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
constexpr int kMinPageBytes = 512;
// A large transaction goes out in pieces of about this size.
constexpr size_t kMaxGatheredBytes = 1 << 20;
// The default VFS writes at most 128 KiB - 1 bytes per call (it masks longer lengths), so
// gathered bytes go to it in pieces of the largest page size.
constexpr size_t kMaxWriteBytes = 64 * 1024;

sqlite3_vfs* g_base = nullptr;  // the default VFS, set once at registration

// The bytes of consecutive log writes not yet handed to the file.
struct Gathered {
  std::vector<char> bytes;
  sqlite3_int64 offset = 0;  // file offset of bytes[0]
  // What the last gathered write was: the page of a frame must follow its header.
  enum class Last { kOther, kFrameHeader, kCommitHeader } last = Last::kOther;
};

// A log file: ours in front, the default VFS's file right behind it in the same allocation.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  Gathered* gathered;
};

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Log(f)->real; }

int Flush(LogFile* file) {
  Gathered& g = *file->gathered;
  g.last = Gathered::Last::kOther;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < g.bytes.size() && rc == SQLITE_OK; done += kMaxWriteBytes) {
    size_t n = std::min(kMaxWriteBytes, g.bytes.size() - done);
    rc = file->real->pMethods->xWrite(file->real, g.bytes.data() + done, static_cast<int>(n),
                                      g.offset + static_cast<sqlite3_int64>(done));
  }
  g.bytes.clear();
  return rc;
}

void Gather(Gathered& g, const void* data, int amount, sqlite3_int64 offset) {
  if (g.bytes.empty()) g.offset = offset;
  const char* bytes = static_cast<const char*>(data);
  g.bytes.insert(g.bytes.end(), bytes, bytes + amount);
}

// A frame header holds the page number, then the database size in pages after the commit
// for a commit frame and 0 for any other frame.
bool IsCommitHeader(const void* header) {
  const auto* b = static_cast<const unsigned char*>(header);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int LogWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* file = Log(f);
  Gathered& g = *file->gathered;
  if (!g.bytes.empty() && offset != g.offset + static_cast<sqlite3_int64>(g.bytes.size())) {
    if (int rc = Flush(file); rc != SQLITE_OK) return rc;
  }
  if (g.last != Gathered::Last::kOther) {
    if (amount >= kMinPageBytes) {  // the page of the gathered frame header
      bool commit = g.last == Gathered::Last::kCommitHeader;
      Gather(g, data, amount, offset);
      g.last = Gathered::Last::kOther;
      return commit || g.bytes.size() >= kMaxGatheredBytes ? Flush(file) : SQLITE_OK;
    }
  } else if (amount == kFrameHeaderBytes) {
    Gather(g, data, amount, offset);
    g.last = IsCommitHeader(data) ? Gathered::Last::kCommitHeader : Gathered::Last::kFrameHeader;
    return SQLITE_OK;
  } else if (offset == 0 && amount == kWalHeaderBytes) {  // a new log; its frames follow
    Gather(g, data, amount, offset);
    return SQLITE_OK;
  }
  // Not the pattern of frames: everything goes out as it came, in order.
  if (int rc = Flush(file); rc != SQLITE_OK) return rc;
  return file->real->pMethods->xWrite(file->real, data, amount, offset);
}

int LogClose(sqlite3_file* f) {
  LogFile* file = Log(f);
  int flushed = Flush(file);
  delete file->gathered;
  file->gathered = nullptr;
  int rc = file->real->pMethods->xClose(file->real);
  return flushed != SQLITE_OK ? flushed : rc;
}

int LogRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  if (int rc = Flush(Log(f)); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
}

int LogTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = Flush(Log(f)); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}

int LogSync(sqlite3_file* f, int flags) {
  if (int rc = Flush(Log(f)); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xSync(Real(f), flags);
}

int LogFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Flush(Log(f)); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xFileSize(Real(f), size);
}

int LogFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = Flush(Log(f)); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}

int LogLock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int LogUnlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int LogCheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int LogSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int LogDeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

// A log file has no shared memory and no memory map of its own: version 1 methods.
const sqlite3_io_methods kLogMethods = {
    .iVersion = 1,
    .xClose = LogClose,
    .xRead = LogRead,
    .xWrite = LogWrite,
    .xTruncate = LogTruncate,
    .xSync = LogSync,
    .xFileSize = LogFileSize,
    .xLock = LogLock,
    .xUnlock = LogUnlock,
    .xCheckReservedLock = LogCheckReservedLock,
    .xFileControl = LogFileControl,
    .xSectorSize = LogSectorSize,
    .xDeviceCharacteristics = LogDeviceCharacteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// The default VFS's file follows LogFile directly and needs the alignment of its fields.
static_assert(sizeof(LogFile) % alignof(sqlite3_int64) == 0);
static_assert(sizeof(LogFile) % alignof(void*) == 0);

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    // Every other file is the default VFS's own, in place.
    return g_base->xOpen(g_base, name, f, flags, out_flags);
  }
  LogFile* file = Log(f);
  file->base.pMethods = nullptr;  // SQLite closes nothing that failed to open
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  int rc = g_base->xOpen(g_base, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  file->gathered = new (std::nothrow) Gathered();
  if (file->gathered == nullptr) {
    file->real->pMethods->xClose(file->real);
    return SQLITE_NOMEM;
  }
  file->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

const char* Register() {
  // Before SQLite initializes (finding a VFS does that): without memory statistics, which
  // nothing here reads, an allocation inside SQLite takes no process-wide mutex, so the
  // writer, the checkpointer and the readers do not contend on it. Refused (and harmless)
  // when SQLite was already initialized.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return nullptr;
  static sqlite3_vfs vfs;
  vfs = *g_base;  // the default's own functions for everything but opening a file
  vfs.pNext = nullptr;
  vfs.zName = kVfsName;
  vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + g_base->szOsFile;
  vfs.xOpen = &Open;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return kVfsName;
}

}  // namespace

const char* WalGatheringVfsName() {
  static const char* name = Register();
  return name;
}

}  // namespace tapwise::store::sqlite
