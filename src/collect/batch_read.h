// Batched reads of many small files through io_uring: each file is opened
// into a direct descriptor of the ring (no descriptor of the process) and
// read in one linked chain, and a submission of such chains goes to the kernel
// in one system call. A regular file takes one read, any other file a
// second one that must find the end. Where the kernel can leave them out, a
// step that succeeds posts no completion but the reads; the next open into
// a descriptor replaces its file, and each call ends by closing the files
// left in the ring. Elsewhere each chain also closes its file, and every
// step posts its completion.
//
// Only a plain success is returned: a file whose open, read or close did not
// simply succeed, whose content may not be whole, or that the ring never
// took, is handed back as "read this one the ordinary way", so that every
// error users see is the ordinary reader's own. Files are opened
// non-blocking, as the ordinary reader opens them.
//
// Rings and their read buffers are the process's, lent to a call for its
// reads and given back at its end: a ring for the reads themselves, the
// buffers (a lease) until the call's contents have been parsed. The pool
// thus holds as many of each as calls ran at once; when the last call
// running gives its own back, the pool keeps two of each and closes or
// frees the rest. A ring is reached through its descriptor, which is in the
// table of the thread that made it: a thread with a descriptor table of its
// own (a read helper) uses a ring of its own instead, within a scope that
// closes it at its end (OwnRingOnThisThread).
//
// Where the kernel refuses rings (kernel.io_uring_disabled, a seccomp
// filter, an old kernel), or QUILLSTAT_NO_IO_URING=1 is set, Enabled() is
// false and callers read every file the ordinary way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace quill::collect {

struct BatchBuffers;

// One file to read: name, relative to the directory dirFd (AT_FDCWD for the
// working directory, or an O_PATH directory), NUL-terminated and free of
// inner NUL bytes. regular tells that the file was a regular file on a file
// system of regular files (FileSystemKind::kRegular) when last looked at:
// one read then finds its end (a short read is the end of the file, a full
// one means too large for a batch). Otherwise (a named pipe, a device, a
// file of unknown kind) a second read must find nothing.
struct BatchFile {
  int dirFd;
  const char* name;
  bool regular = false;
};

// What kind of file system a directory is on, for the choice of how its
// files are read.
enum class FileSystemKind : uint8_t {
  // The kernel's own files (procfs, sysfs, cgroupfs, debugfs, tracefs and
  // the like): each read is made up on the spot, the kernel serves a batched
  // open of them on its worker threads, and plain reads cost less.
  kKernel,
  // Disk and memory file systems of regular files (ext4, xfs, btrfs, tmpfs,
  // overlayfs and the like): a short read of a regular file is its end.
  kRegular,
  // Anything else, or a directory that cannot be looked at: batched, with
  // the second read that confirms the end.
  kOther,
};
// The kind of the file system that holds dir (statfs).
[[nodiscard]] FileSystemKind FileSystemOf(const char* dir);

struct BatchOutcome {
  // False: read this file the ordinary way.
  bool done = false;
  // When done, the whole content; it stays valid as long as the lease of
  // the call.
  std::string_view content;
  // When done and asked for: the file's modification time in nanoseconds
  // since the epoch.
  std::optional<int64_t> modifiedNanos;
};

class BatchReader {
 public:
  // The content a batch returns is shorter than this; a larger file is left
  // to the ordinary reader (and its size cap). At least 512, the least the
  // first read of a file asks for.
  static constexpr size_t kMaxContent = 512;
  // The files of one run the collector hands to one call, at most.
  static constexpr size_t kMaxBatch = 256;

  // Whether batched reads are used: not with QUILLSTAT_NO_IO_URING=1, nor
  // where the kernel refuses a ring or lacks what a batch needs. Decided on
  // the first call; giving up logs one info line saying why.
  static bool Enabled();

  // Within its scope, Enabled() is false on the calling thread: it reads
  // the ordinary way (for tests of that way).
  class OrdinaryOnThisThread {
   public:
    OrdinaryOnThisThread();
    ~OrdinaryOnThisThread();
    OrdinaryOnThisThread(const OrdinaryOnThisThread&) = delete;
    OrdinaryOnThisThread& operator=(const OrdinaryOnThisThread&) = delete;

   private:
    bool was_;
  };

  // The buffers one call read into, lent from the process's pool: the
  // contents its outcomes hold stay valid as long as the lease, and the
  // buffers go back to the pool when it ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : buffers_(o.buffers_) { o.buffers_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    friend class BatchReader;
    explicit Lease(BatchBuffers* b) : buffers_(b) {}
    BatchBuffers* buffers_ = nullptr;
  };

  // Reads files, any number (in submissions of what a ring takes), into out
  // (one outcome per file). settled(k) is called for each file done, as soon
  // as the kernel has finished with it, before Read returns. With times,
  // the modification time of each file done is given as well. The ring
  // goes back to the pool before Read returns; the buffers stay with the
  // lease.
  [[nodiscard]] static Lease Read(std::span<const BatchFile> files, bool times, std::span<BatchOutcome> out,
                                  const std::function<void(size_t)>& settled);

  // For a thread with a descriptor table of its own, which cannot reach the
  // rings of the pool: within its scope the calling thread's calls use a
  // ring of its own, made on the first and closed when the scope ends.
  class OwnRingOnThisThread {
   public:
    OwnRingOnThisThread();
    ~OwnRingOnThisThread();
    OwnRingOnThisThread(const OwnRingOnThisThread&) = delete;
    OwnRingOnThisThread& operator=(const OwnRingOnThisThread&) = delete;

   private:
    bool was_;
  };

  // What the pool holds and has lent (for tests of the lending).
  struct PoolCounts {
    uint64_t ringsMade = 0;  // ever, a thread's own included
    size_t ringsOpen = 0;    // made and not closed yet, a thread's own included
    size_t ringsIdle = 0;    // in the pool
    size_t ringsLent = 0;    // lent to calls now
    size_t mostRingsLent = 0;
    uint64_t buffersMade = 0;
    size_t buffersIdle = 0;
    size_t buffersLent = 0;  // held by leases now
    size_t mostBuffersLent = 0;
    size_t stranded = 0;  // rings set aside, whose reads may still be under way
  };
  static PoolCounts Pool();

  // Within its scope, the calling thread's rings fail at one step, as rings
  // can (for tests of the fallback): the making of a ring (for want of
  // memory, while the pool has none idle), the submission of a batch, or the
  // wait for its completions.
  class FailingOnThisThread {
   public:
    enum Step : uint8_t { kNone, kSetUp, kSubmit, kWait };
    explicit FailingOnThisThread(Step s);
    ~FailingOnThisThread();
    FailingOnThisThread(const FailingOnThisThread&) = delete;
    FailingOnThisThread& operator=(const FailingOnThisThread&) = delete;

   private:
    Step was_;
  };

  // Files handed to Read on the calling thread so far (for tests of which
  // files take the batch).
  static uint64_t FilesOnThisThread();

  // Within its scope, batches on the calling thread ask a completion of
  // every step, as on kernels without IOSQE_CQE_SKIP_SUCCESS (for tests of
  // that chain).
  class EveryCompletionOnThisThread {
   public:
    EveryCompletionOnThisThread();
    ~EveryCompletionOnThisThread();
    EveryCompletionOnThisThread(const EveryCompletionOnThisThread&) = delete;
    EveryCompletionOnThisThread& operator=(const EveryCompletionOnThisThread&) = delete;

   private:
    bool was_;
  };
};

}  // namespace quill::collect
