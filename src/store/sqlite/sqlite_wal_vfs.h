// A VFS over SQLite's default one that writes a commit to the write-ahead log in one system
// call. SQLite writes every page of a commit as two writes, a 24-byte frame header and then
// the page; a 50 KB row thus costs some forty system calls per statement, which dominate
// the time of a commit.
//
// The log file of this VFS gathers consecutive frames in memory and hands them to the file
// in one write when the commit frame (the one whose header carries the database size) is
// complete, before that write returns. Nothing else waits: any other call on the file (read,
// sync, size, truncate, close, file control), a write that does not continue the gathered
// bytes, and any write that is not part of the frame pattern write out what was gathered
// first. Readers see a commit only once SQLite publishes it in the log index, which it does
// after that last write, so they never look for bytes that are not in the file yet; a crash
// loses nothing that would not be lost between two separate writes. Other files pass through
// unchanged.
#pragma once

namespace tapwise::store::sqlite {

// The VFS name to open connections with. Registered on the first call; nullptr (SQLite's
// default VFS) when that fails. Thread-safe.
const char* WalGatheringVfsName();

}  // namespace tapwise::store::sqlite
