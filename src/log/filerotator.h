// FileRotator: the log file of the file phase. It appends each entry to the
// live file with one unbuffered write and rotates the file, by size and by
// age, into numbered copies "<path>.1" (newest) to "<path>.4".
//
//   Result<uint64_t> size = log::ParseByteSize(cfg.MaxSize);
//   if (!size) { log::Errorf("Parsing log size failed: %v", size.error()); return ...; }
//   log::Init(log::NewFileRotator(cfg.LogPath, log::SizeLimit(*size), maxAge), cfg.Level);
//
// The live file is opened at the first write, not before: an existing file is
// appended to and its age counts from its last modification. A rotation
// happens before a write when the live file holds more than the size limit,
// or is older than the age limit. Every failure of opening or writing is
// returned as "op path: reason"; a later write starts over, so logging
// resumes once the cause is gone.
//
// The log never gives up for good:
// - A rotation that cannot complete (a copy that cannot be moved, a folder
//   that refuses the rename) costs no entry: the entry goes on to the live
//   file, the failure is reported on standard error once per cause ("Failed
//   to rotate log, ..."), and the rotation is tried again at the first entry
//   at least kRotationRetry later.
// - A write that finds the file system full rotates at once, dropping the
//   oldest copy to make room, and writes the entry once more.
// - A log folder removed from outside is made again, with the permission
//   bits its folders had at start, when the live file is opened next.
//
// Safe from any thread: Write and Close take the rotator's own lock, which
// guards the live file and the rotation state, so that no caller's lock is
// relied on. The logger, which writes each entry under its own lock, is the
// only writer in the service, so this lock is never waited for there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "log/log.h"

namespace quill::log {

class FileRotator final : public Writer {
 public:
  // Makes the parent directory of path (with missing parents, 0755) when it
  // does not exist; any failure shows later as an error of opening the file.
  // Ages are measured on the clock's wall time (the system's clock when none
  // is given).
  FileRotator(std::string path, int64_t maxSize, Duration maxAge, std::shared_ptr<const Clock> clock = nullptr);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes one whole entry, rotating first when due. Returns the byte count.
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override EXCLUDES(mu_);

  // Closes the live file, if any. A later Write opens it again (appending).
  [[nodiscard]] Status Close() EXCLUDES(mu_);

  // BasePath and getLogPath read only what the constructor set: no lock.

  const std::string& BasePath() const { return basePath_; }
  // The name of copy n: "<path>.<n>".
  std::string getLogPath(int n) const;

  static constexpr int kKeepFiles = 5;  // the live file and four copies
  // How long a rotation that failed waits before it is tried again. Each try
  // costs a few file queries and renames and, while its cause stays, grows
  // the live file past its limit; a minute keeps that cost and the growth
  // small, yet an operator who removes the cause sees rotation resume soon.
  static constexpr Duration kRotationRetry{kMinute};

 private:
  // A folder of the log path, with the permission bits it is made with.
  struct Folder {
    std::string path;
    mode_t mode;
    bool existed;  // it existed at start: its bits are set exactly
  };

  // The steps of Write and Close, called with mu_ held (makeFolders and now
  // also by the constructor, before the rotator is shared).
  [[nodiscard]] Result<size_t> write(std::string_view bytes) REQUIRES(mu_);
  [[nodiscard]] Status setupCurrent() REQUIRES(mu_);
  bool shouldRotate() const REQUIRES(mu_);
  bool rotationDue() const REQUIRES(mu_);
  // Moves the copies up and the live file to copy 1, then creates the live
  // file. When freeing space, the oldest existing copy is removed first, and
  // an empty live file stays where it is. A rotation whose moves fail
  // reports once per cause and leaves the live file open where it was.
  [[nodiscard]] Status rotate(bool freeSpace = false) REQUIRES(mu_);
  [[nodiscard]] Status moveFiles(bool freeSpace) REQUIRES(mu_);
  void rotationFailed(const Error& err) REQUIRES(mu_);
  [[nodiscard]] Status create() REQUIRES(mu_);
  // Writes all of an entry to the live file: 0, the errno of the failed
  // write, or kShortWrite.
  [[nodiscard]] int writeEntry(std::string_view bytes) REQUIRES(mu_);
  void makeFolders() const;
  WallTime now() const;

  // Set by the constructor, then only read.
  std::string basePath_;
  int64_t maxSize_;
  Duration maxAge_;
  std::shared_ptr<const Clock> clock_;
  std::vector<Folder> folders_;  // the log path's folders, outermost first
  bool remakeFolders_ = false;   // the log folder was there at start

  // Guards the live file and the rotation state below.
  Mutex mu_;
  int current_ GUARDED_BY(mu_) = -1;  // the live file's descriptor, or -1 when there is none
  int64_t size_ GUARDED_BY(mu_) = 0;
  WallTime startTime_ GUARDED_BY(mu_);
  int keepFiles_ GUARDED_BY(mu_) = kKeepFiles;
  std::string rotationFailure_ GUARDED_BY(mu_);  // the cause last reported, empty when none
  WallTime rotationFailedAt_ GUARDED_BY(mu_);
};

// Never fails; see FileRotator's constructor.
std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize, Duration maxAge,
                                            std::shared_ptr<const Clock> clock = nullptr);

}  // namespace quill::log
