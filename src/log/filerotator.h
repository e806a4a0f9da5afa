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
// or is older than the age limit. Every failure is returned as
// "op path: reason"; a later write starts over, so logging resumes once the
// cause is gone.
//
// Not thread-safe: the logger calls it with its lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "log/log.h"

namespace quill::log {

// The wall clock the rotator measures ages with; tests pass their own.
using Clock = std::function<WallTime()>;

class FileRotator final : public Writer {
 public:
  // Makes the parent directory of path (with missing parents, 0755) when it
  // does not exist; any failure shows later as an error of opening the file.
  FileRotator(std::string path, int64_t maxSize, Duration maxAge, Clock clock = nullptr);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes one whole entry, rotating first when due. Returns the byte count.
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;

  // Closes the live file, if any. A later Write opens it again (appending).
  [[nodiscard]] Status Close();

  const std::string& BasePath() const { return basePath_; }
  // The name of copy n: "<path>.<n>".
  std::string getLogPath(int n) const;

  static constexpr int kKeepFiles = 5;  // the live file and four copies

 private:
  [[nodiscard]] Status setupCurrent();
  bool shouldRotate() const;
  [[nodiscard]] Status rotate();
  [[nodiscard]] Status create();
  WallTime now() const;

  std::string basePath_;
  int64_t maxSize_;
  Duration maxAge_;
  Clock clock_;
  int current_ = -1;  // the live file's descriptor, or -1 when there is none
  int64_t size_ = 0;
  WallTime startTime_;
  int keepFiles_ = kKeepFiles;
};

// Never fails; see FileRotator's constructor.
std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize, Duration maxAge,
                                            Clock clock = nullptr);

}  // namespace quill::log
