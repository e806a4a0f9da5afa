#include "collect/batch_read.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/oserror.h"
#include "log/log.h"

#if defined(__SANITIZE_THREAD__)
#define QUILL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILL_TSAN 1
#endif
#endif
#ifdef QUILL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace quill::collect {

namespace {

// The kernel may map a new ring where an ended one was. liburing maps and
// unmaps rings by system calls of its own, which ThreadSanitizer does not
// see, so it would take a new ring's first reads for a race with the last
// writes of a call whose ring lay there. The unmapping orders them; under
// ThreadSanitizer a ring's end releases and a ring's making acquires this
// one token to say so. Elsewhere these do nothing.
#ifdef QUILL_TSAN
char ringReuse;
void ringEnds() { __tsan_release(&ringReuse); }
void ringMade() { __tsan_acquire(&ringReuse); }
#else
void ringEnds() {}
void ringMade() {}
#endif

// Watched files are opened non-blocking, as the ordinary reader opens them.
// A direct descriptor has no close-on-exec flag (the kernel refuses it).
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK;

// What one chain does, in order. The statx is there only when times are
// asked for, the second read only for a file not known to be regular, the
// close only where every step has its completion. Its user data is the
// batch's generation in the upper half, and in the lower the file's place
// in the submission, times 8, plus its step.
enum Step : unsigned { kStatx, kOpen, kRead, kEnd, kClose, kSteps };

// The second read checks for the end of the file: it must find nothing.
constexpr size_t kEndProbe = 16;

// A read the kernel parks until data comes (a named pipe whose writer is
// silent: io_uring waits for data even on a non-blocking descriptor) must
// not hold the batch. When no completion has come for this long, whatever
// is still under way is cancelled and left to the ordinary reader, which
// fails such a file at once; after one cancellation the chains' next steps
// get a shorter time.
constexpr long long kStallNanos = 20'000'000;
constexpr long long kStallAfterCancelNanos = 1'000'000;
// The user data of a cancellation, apart from every chain's steps and from
// liburing's own time-outs (all ones).
constexpr __u64 kCancelTag = ~__u64{0} - 1;

// Submission queue entries: a submission takes the chains that fit (128
// files of a regular kind where the kernel skips completions, as many as a
// reading thread's share of a large scrape hands over at once; fewer of
// longer chains), and a call of more files takes several. The rings' pages
// are mapped whole, so a small ring is a small part of the pool.
constexpr unsigned kEntries = 256;
// The direct descriptors of a ring: one a file of a submission, whose
// shortest chain is an open and a read.
constexpr unsigned kSlots = kEntries / 2;

// The rings the pool keeps, and as many sets of buffers, once no call is
// running: enough for a scrape and its helper to start reading at once.
constexpr size_t kKeptIdle = 2;

// The kernel's workers of each thread that reads through rings (the
// kernel keeps them per thread, set from the first ring the thread uses):
// at most this many for work that ends by itself (a regular file's open or
// read that must wait for the disk), and as many for work that may wait
// without end (a pipe's read).
constexpr unsigned kBoundedWorkers = 1;
constexpr unsigned kUnboundedWorkers = 1;

// Set while this thread's batches ask a completion of every step.
thread_local bool everyCompletion = false;
// Files handed to a batch on this thread.
thread_local uint64_t filesOnThread = 0;
// The step at which this thread's rings fail, for tests.
thread_local BatchReader::FailingOnThisThread::Step failingAt = BatchReader::FailingOnThisThread::kNone;

// Each file's room in a call's buffers: its content, then its end probe.
constexpr size_t kStride = BatchReader::kMaxContent + kEndProbe;

}  // namespace

// The buffers of one call: each file's content and end probe, and its
// statx when times are asked for.
struct BatchBuffers {
  std::unique_ptr<char[]> bytes;
  size_t files = 0;  // room for this many
  std::unique_ptr<struct statx[]> stats;
  size_t statFiles = 0;
  // The call's ring was stranded: reads may still come into these.
  bool stranded = false;

  // Room for a call of n files.
  void Room(size_t n, bool times) {
    if (files < n) {
      bytes = std::make_unique_for_overwrite<char[]>(n * kStride);
      files = n;
    }
    if (times && statFiles < n) {
      stats = std::make_unique_for_overwrite<struct statx[]>(n);
      statFiles = n;
    }
  }
  char* content(size_t i) { return bytes.get() + i * kStride; }
  char* endProbe(size_t i) { return content(i) + BatchReader::kMaxContent; }
};

namespace {

// Rings made and not yet closed, and made ever.
std::atomic<size_t> ringsOpen{0};
std::atomic<uint64_t> ringsMade{0};
// Set once a ring has passed the checks of what a batch needs: later rings
// of the same kernel skip them.
std::atomic<bool> ringsChecked{false};

// One ring, serving one call at a time.
class Ring {
 public:
  Ring() = default;
  ~Ring() {
    if (!ready_) return;
    // Before the unmapping, so that a ring mapped there later comes after.
    ringEnds();
    io_uring_queue_exit(&ring_);
    ringsOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Makes the ring, for one thread only or for any: 0, or the negative
  // error of the refusal.
  int SetUp(bool oneThread);
  // Whether a set-up failure may pass (a shortage, not a refusal).
  static bool Passing(int err) { return err == -ENOMEM || err == -EMFILE || err == -ENFILE || err == -EAGAIN; }

  // Reads files[from, from + count) (count as Fit gives it) into buf.
  // False when the ring can no longer be trusted: the caller drops it.
  bool Batch(std::span<const BatchFile> files, size_t from, size_t count, bool times, BatchBuffers& buf,
             std::span<BatchOutcome> out, const std::function<void(size_t)>& settled);

  // How many files from `from` on one submission takes: the chains that
  // fit in the queue, at least one.
  size_t Fit(std::span<const BatchFile> files, size_t from, bool times) const {
    const bool skip = canSkip_ && !everyCompletion;
    size_t entries = 0;
    size_t k = from;
    for (; k < files.size() && k - from < kSlots; ++k) {
      const size_t steps = (times ? 1 : 0) + 2 + (files[k].regular ? 0 : 1) + (skip ? 0 : 1);
      if (entries + steps > kEntries) break;
      entries += steps;
    }
    return k - from;
  }

  // Empties the direct descriptors the call's chains left open (with
  // skipped completions no chain closes its file: the next open into a slot
  // replaces the file there, and this closes the last ones). False, and the
  // ring failed, when the kernel refused.
  bool clearSlots();

  // Set when a batch failed: the ring is dropped at the next call.
  bool Failed() const { return failed_; }
  // Set when a wait failed with reads possibly still in flight: the ring
  // and its buffers must then never be freed.
  bool Stranded() const { return stranded_; }

 private:
  struct Slot {
    int res[kSteps];
    unsigned left;     // completions still awaited
    unsigned pending;  // steps without completion, one bit each
    unsigned awaited;  // steps whose completion always comes, one bit each
    bool regular;      // one read finds the end
  };

  // The chain of file k ended: outcome and notice.
  void finish(size_t k, size_t at, bool times, BatchBuffers& buf, std::span<BatchOutcome> out,
              const std::function<void(size_t)>& settled);
  // Asks the kernel to cancel every step of files[0, count) still under
  // way; false when the ring failed.
  bool cancelStragglers(size_t count);

  // The tag of a step of the call's file k.
  __u64 tag(size_t k, unsigned st) const { return (__u64{generation_} << 32) | (__u64{k} * 8 + st); }

  io_uring ring_{};
  bool ready_ = false;
  // The kernel posts no completion for a step that succeeds when asked.
  bool canSkip_ = false;
  // This call's batches left files open in the ring.
  bool slotsUsed_ = false;
  // Each batch's own, so that a late completion of an earlier one (a failed
  // open or statx whose chain already ended) is known and passed over.
  uint32_t generation_ = 0;
  bool failed_ = false;
  bool stranded_ = false;
  std::unique_ptr<Slot[]> slots_;
};

// A ring's own check, on a directory that always exists: opened into a
// direct descriptor, read (which must fail as a directory read fails, proving
// that the read found the file the open put there; kernels that look fixed
// descriptors up before the linked open ran fail it otherwise), closed.
int selfTest(io_uring& r) {
  io_uring_sqe* s = io_uring_get_sqe(&r);
  io_uring_prep_openat_direct(s, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0, 0);
  s->flags |= IOSQE_IO_LINK;
  s->user_data = 0;
  char buf[16];
  s = io_uring_get_sqe(&r);
  io_uring_prep_read(s, 0, buf, sizeof buf, static_cast<__u64>(-1));
  s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  s->user_data = 1;
  s = io_uring_get_sqe(&r);
  io_uring_prep_close_direct(s, 0);
  s->user_data = 2;
  int ret;
  do {
    ret = io_uring_submit_and_wait(&r, 3);
  } while (ret == -EINTR);
  if (ret < 0) return ret;
  int res[3] = {1, 1, 1};
  for (unsigned seen = 0; seen < static_cast<unsigned>(ret);) {
    io_uring_cqe* c = nullptr;
    const int w = io_uring_wait_cqe(&r, &c);
    if (w == -EINTR) continue;
    if (w < 0) return w;
    if (c->user_data < 3) res[c->user_data] = c->res;
    io_uring_cqe_seen(&r, c);
    ++seen;
  }
  if (res[0] < 0) return res[0];
  if (res[1] != -EISDIR) return res[1] < 0 ? res[1] : -EOPNOTSUPP;
  return res[2] < 0 ? res[2] : 0;
}

int Ring::SetUp(bool oneThread) {
  if (failingAt == BatchReader::FailingOnThisThread::kSetUp) return -ENOMEM;
  // The leanest set-up the kernel offers: completions run only when the
  // submitting thread enters the kernel (a ring of one thread: only when it
  // waits for them), and a failed entry does not stop the rest of the
  // submission. A ring of the pool serves one call at a time, but on any
  // thread: it cannot be tied to one. Older kernels take fewer flags.
  static constexpr unsigned kFlagSets[] = {
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN,
      0,
  };
  io_uring_params p{};
  int ret = -EINVAL;
  for (unsigned flags : std::span(kFlagSets).subspan(oneThread ? 0 : 1)) {
    p = io_uring_params{};
    p.flags = flags | IORING_SETUP_CQSIZE;
    p.cq_entries = 2 * kEntries;
    ret = io_uring_queue_init_params(kEntries, &ring_, &p);
    if (ret != -EINVAL) break;
  }
  if (ret < 0) return ret;
  ringMade();
  ready_ = true;
  ringsOpen.fetch_add(1, std::memory_order_relaxed);
  ringsMade.fetch_add(1, std::memory_order_relaxed);
  // Reads at the file's own position (-1) follow one another as read does.
  if (!(p.features & IORING_FEAT_RW_CUR_POS)) return -EOPNOTSUPP;
  // The operations and the self-test are the kernel's: once is enough.
  const bool checked = ringsChecked.load(std::memory_order_relaxed);
  if (!checked) {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    if (!probe) return -EOPNOTSUPP;
    const bool ops =
        io_uring_opcode_supported(probe, IORING_OP_OPENAT) && io_uring_opcode_supported(probe, IORING_OP_READ) &&
        io_uring_opcode_supported(probe, IORING_OP_CLOSE) && io_uring_opcode_supported(probe, IORING_OP_STATX);
    io_uring_free_probe(probe);
    if (!ops) return -EOPNOTSUPP;
  }
  ret = io_uring_register_files_sparse(&ring_, kSlots);
  if (ret < 0) return ret;
  if (!checked) {
    if ((ret = selfTest(ring_)) < 0) return ret;
    ringsChecked.store(true, std::memory_order_relaxed);
  }
  // Steps that succeed need no completion where the kernel can leave it out.
  canSkip_ = (p.features & IORING_FEAT_CQE_SKIP) != 0;
  // The kernel's workers for this ring are bounded; a kernel without the
  // bound keeps its own.
  unsigned workers[2] = {kBoundedWorkers, kUnboundedWorkers};
  (void)io_uring_register_iowq_max_workers(&ring_, workers);

  slots_ = std::make_unique_for_overwrite<Slot[]>(kSlots);
  return 0;
}

void Ring::finish(size_t k, size_t at, bool times, BatchBuffers& buf, std::span<BatchOutcome> out,
                  const std::function<void(size_t)>& settled) {
  const Slot& s = slots_[k];
  // Only a plain success counts: statx, open and close succeeded (a step
  // without its completion succeeded: a failure posts one, and the read
  // runs only after the statx and the open succeeded), the read found less
  // than it asked for and, unless the file is regular, the second one
  // nothing (the end of the file, as the ordinary reader sees it).
  const bool ok = (!times || s.res[kStatx] == 0) && s.res[kOpen] == 0 && s.res[kRead] >= 0 &&
                  static_cast<size_t>(s.res[kRead]) < BatchReader::kMaxContent && (s.regular || s.res[kEnd] == 0) &&
                  s.res[kClose] == 0;
  if (!ok) return;
  BatchOutcome& o = out[at];
  o.done = true;
  o.content = std::string_view(buf.content(at), static_cast<size_t>(s.res[kRead]));
  if (times) {
    const struct statx& st = buf.stats[at];
    o.modifiedNanos = int64_t{st.stx_mtime.tv_sec} * 1000000000 + st.stx_mtime.tv_nsec;
  }
  if (settled) settled(at);
}

bool Ring::Batch(std::span<const BatchFile> files, size_t from, size_t count, bool times, BatchBuffers& buf,
                 std::span<BatchOutcome> out, const std::function<void(size_t)>& settled) {
  // Where the kernel can leave them out, a step that succeeds posts no
  // completion: only the reads do, and a failure of any step. The chain then
  // has no close; the next open into the slot replaces its file, and the
  // call's end closes the last ones.
  const bool skip = canSkip_ && !everyCompletion;
  if (skip) slotsUsed_ = true;
  if (++generation_ == ~uint32_t{0}) generation_ = 0;  // never the tags of cancellations and time-outs
  for (size_t k = 0; k < count; ++k) {
    const BatchFile& f = files[from + k];
    Slot& s = slots_[k];
    s.regular = f.regular;
    s.pending = 0;
    s.awaited = 0;
    std::fill(std::begin(s.res), std::end(s.res), 0);
    const unsigned idx = static_cast<unsigned>(k);
    // Each step: its entry, flags, and whether its completion always comes.
    const auto add = [&](unsigned st, unsigned flags, bool skippable) {
      io_uring_sqe* e = io_uring_get_sqe(&ring_);
      switch (st) {
        case kStatx: io_uring_prep_statx(e, f.dirFd, f.name, 0, STATX_MTIME, &buf.stats[from + k]); break;
        case kOpen: io_uring_prep_openat_direct(e, f.dirFd, f.name, kOpenFlags, 0, idx); break;
        case kRead:
          io_uring_prep_read(e, static_cast<int>(idx), buf.content(from + k), BatchReader::kMaxContent,
                             static_cast<__u64>(-1));
          break;
        case kEnd:
          io_uring_prep_read(e, static_cast<int>(idx), buf.endProbe(from + k), kEndProbe, static_cast<__u64>(-1));
          break;
        default: io_uring_prep_close_direct(e, idx); break;
      }
      e->flags |= flags;
      e->user_data = tag(k, st);
      // A step not yet run is cancelled as an ended one would be.
      s.res[st] = -ECANCELED;
      s.pending |= 1u << st;
      if (skip && skippable) {
        e->flags |= IOSQE_CQE_SKIP_SUCCESS;
        s.res[st] = 0;  // its completion comes only when it fails
      } else {
        s.awaited |= 1u << st;
      }
    };
    // A failed statx or open ends the chain. Without skipped completions a
    // read that fails or comes up short (the usual case: a small file)
    // still lets the close run.
    if (times) add(kStatx, IOSQE_IO_LINK, true);
    add(kOpen, IOSQE_IO_LINK, true);
    if (skip) {
      // A short read counts as failed in a chain: the second read must
      // still run.
      add(kRead, IOSQE_FIXED_FILE | (f.regular ? 0 : IOSQE_IO_HARDLINK), false);
      if (!f.regular) add(kEnd, IOSQE_FIXED_FILE, false);
    } else {
      add(kRead, IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK, false);
      if (!f.regular) add(kEnd, IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK, false);
      add(kClose, 0, false);
    }
    s.left = static_cast<unsigned>(__builtin_popcount(s.awaited));
  }
  const unsigned total = io_uring_sq_ready(&ring_);

  // One system call submits the batch, the next waits for all of it; an
  // interruption or an entry the kernel did not take leads to more calls.
  bool trusted = true;
  unsigned taken = 0;
  int ret;
  while (taken < total) {
    ret = failingAt == BatchReader::FailingOnThisThread::kSubmit ? -EIO : io_uring_submit(&ring_);
    if (ret > 0) {
      taken += static_cast<unsigned>(ret);
    } else if (ret != -EINTR) {
      // Entries left in the queue would go with the next submission: the
      // ring is dropped once what it took has come back.
      trusted = false;
      break;
    }
  }
  // Only the entries the kernel took give completions (taken in order,
  // chain by chain, each chain's steps in order; the rest never run, and
  // their chains are handed back).
  if (taken < total) {
    unsigned entries = 0;
    for (size_t k = 0; k < count; ++k) {
      Slot& s = slots_[k];
      for (unsigned st = 0; st < kSteps; ++st) {
        const unsigned bit = 1u << st;
        if (!(s.pending & bit) || entries++ < taken) continue;
        s.pending &= ~bit;
        s.awaited &= ~bit;
      }
      s.left = static_cast<unsigned>(__builtin_popcount(s.awaited));
    }
  }
  // Chains still under way: each gives at least one more completion (a
  // chain whose step without its completion fails gives that one only).
  unsigned running = 0;
  for (size_t k = 0; k < count; ++k) running += slots_[k].left > 0 ? 1 : 0;
  bool cancelled = false;
  while (running > 0) {
    io_uring_cqe* c = nullptr;
    __kernel_timespec stall{0, cancelled ? kStallAfterCancelNanos : kStallNanos};
    ret = failingAt == BatchReader::FailingOnThisThread::kWait
              ? -EIO
              : io_uring_wait_cqes(&ring_, &c, running, &stall, nullptr);
    if (ret == -EINTR) continue;
    if (ret == -ETIME && io_uring_cq_ready(&ring_) == 0) {
      cancelled = true;
      if (cancelStragglers(count)) continue;
      ret = -EIO;
    }
    if (ret < 0 && ret != -ETIME) {
      // Reads may still be under way into this ring's buffers.
      stranded_ = failed_ = true;
      return false;
    }
    unsigned head;
    unsigned n = 0;
    io_uring_for_each_cqe(&ring_, head, c) {
      ++n;
      // A cancellation's own, or a late failure of an earlier batch.
      if (c->user_data >> 32 != generation_) continue;
      const size_t k = static_cast<size_t>((c->user_data & 0xffffffffu) / 8);
      const unsigned st = static_cast<unsigned>(c->user_data % 8);
      if (k >= count || st >= kSteps) continue;
      Slot& s = slots_[k];
      if (!(s.pending & (1u << st)) || s.left == 0) continue;
      s.res[st] = c->res;
      s.pending &= ~(1u << st);
      if (!(s.awaited & (1u << st))) {
        // A step without its completion failed: the kernel then posts none
        // for the rest of the chain either, and the chain has ended.
        s.left = 0;
        --running;
        continue;
      }
      if (--s.left == 0) {
        --running;
        finish(k, from + k, times, buf, out, settled);
      }
    }
    io_uring_cq_advance(&ring_, n);
  }
  failed_ = !trusted;
  return trusted;
}

bool Ring::clearSlots() {
  if (!slotsUsed_) return true;
  slotsUsed_ = false;
  static const std::vector<int> empty(kSlots, -1);
  int ret;
  do {
    ret = io_uring_register_files_update(&ring_, 0, empty.data(), kSlots);
  } while (ret == -EINTR);
  if (ret >= 0) return true;
  failed_ = true;
  return false;
}

bool Ring::cancelStragglers(size_t count) {
  for (size_t k = 0; k < count; ++k) {
    // A chain whose completions have all come has nothing under way.
    if (slots_[k].left == 0) continue;
    for (unsigned st = 0; st < kSteps; ++st) {
      if (!(slots_[k].pending & (1u << st))) continue;
      io_uring_sqe* e = io_uring_get_sqe(&ring_);
      if (!e) {
        if (io_uring_submit(&ring_) < 0) return false;
        e = io_uring_get_sqe(&ring_);
        if (!e) return false;
      }
      io_uring_prep_cancel64(e, tag(k, st), 0);
      e->user_data = kCancelTag;
    }
  }
  int ret;
  do {
    ret = io_uring_submit(&ring_);
  } while (ret == -EINTR);
  return ret >= 0;
}

// Set once batched reads are given up for good.
std::atomic<bool> givenUp{false};
// Set while this thread reads the ordinary way.
thread_local bool offOnThread = false;

// Gives batched reads up, saying why once.
void giveUp(int err) {
  if (givenUp.exchange(true)) return;
  log::Infof("Reading watched files one at a time: io_uring: %s", ErrnoText(-err));
}

bool forcedOff() {
  const char* v = std::getenv("QUILLSTAT_NO_IO_URING");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// The rings and buffers of the process, lent to one call at a time. Never
// destroyed: a call may still run on some thread when the process ends.
class RingPool {
 public:
  static RingPool& Process() {
    static RingPool* const pool = new RingPool;
    return *pool;
  }

  // A ring for one call: an idle one, or a new one; null when none can be
  // had now (a shortage, or a refusal, which gives batched reads up).
  std::unique_ptr<Ring> TakeRing() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      lent(ringsLent_, mostRingsLent_);
      // A thread whose rings fail to be made finds none idle either, as when
      // every ring is lent.
      if (!rings_.empty() && failingAt != BatchReader::FailingOnThisThread::kSetUp) {
        std::unique_ptr<Ring> r = std::move(rings_.back());
        rings_.pop_back();
        return r;
      }
    }
    // Made without the lock: other calls take and give back meanwhile.
    std::unique_ptr<Ring> r = makeRing(false);
    if (!r) {
      MutexLock lock(mu_);
      --ringsLent_;
    }
    return r;
  }

  // A ring back from its call. One that failed is closed, one stranded set
  // aside; so are the idle ones beyond those kept once no call runs.
  void GiveRing(std::unique_ptr<Ring> r) EXCLUDES(mu_) {
    std::vector<std::unique_ptr<Ring>> closing;
    {
      MutexLock lock(mu_);
      --ringsLent_;
      if (r->Stranded()) {
        stranded_.push_back(std::move(r));
      } else if (!r->Failed()) {
        rings_.push_back(std::move(r));
      }
      if (ringsLent_ == 0) surplus(rings_, closing);
    }
    // Closed without the lock; r, when it failed, goes here too.
  }

  // Buffers for one call, and back from its lease.
  std::unique_ptr<BatchBuffers> TakeBuffers() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    lent(buffersLent_, mostBuffersLent_);
    if (buffers_.empty()) {
      ++buffersMade_;
      return std::make_unique<BatchBuffers>();
    }
    std::unique_ptr<BatchBuffers> b = std::move(buffers_.back());
    buffers_.pop_back();
    return b;
  }
  void GiveBuffers(std::unique_ptr<BatchBuffers> b) EXCLUDES(mu_) {
    std::vector<std::unique_ptr<BatchBuffers>> freeing;
    MutexLock lock(mu_);
    --buffersLent_;
    // Reads may still come into the buffers of a stranded ring: they stay
    // with it, never freed.
    if (b->stranded) {
      strandedBuffers_.push_back(std::move(b));
    } else {
      buffers_.push_back(std::move(b));
    }
    if (buffersLent_ == 0) surplus(buffers_, freeing);
    // Freed after the lock, which goes first.
  }

  // Sets aside a ring of a thread's own whose reads may still be under way.
  void Strand(std::unique_ptr<Ring> r) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stranded_.push_back(std::move(r));
  }

  BatchReader::PoolCounts Counts() EXCLUDES(mu_) {
    BatchReader::PoolCounts c;
    c.ringsMade = ringsMade.load(std::memory_order_relaxed);
    c.ringsOpen = ringsOpen.load(std::memory_order_relaxed);
    MutexLock lock(mu_);
    c.ringsIdle = rings_.size();
    c.ringsLent = ringsLent_;
    c.mostRingsLent = mostRingsLent_;
    c.buffersMade = buffersMade_;
    c.buffersIdle = buffers_.size();
    c.buffersLent = buffersLent_;
    c.mostBuffersLent = mostBuffersLent_;
    c.stranded = stranded_.size();
    return c;
  }

  // A new ring, or null (giving batched reads up when the kernel refused).
  static std::unique_ptr<Ring> makeRing(bool oneThread);

 private:
  RingPool() = default;

  static void lent(size_t& now, size_t& most) {
    ++now;
    most = std::max(most, now);
  }
  // Moves the idle ones beyond those kept to out.
  template <class T>
  static void surplus(std::vector<std::unique_ptr<T>>& idle, std::vector<std::unique_ptr<T>>& out) {
    while (idle.size() > kKeptIdle) {
      out.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
    }
  }

  Mutex mu_;
  // Idle ones, the last given back last.
  std::vector<std::unique_ptr<Ring>> rings_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<BatchBuffers>> buffers_ GUARDED_BY(mu_);
  // Never freed: the kernel may still write into them.
  std::vector<std::unique_ptr<Ring>> stranded_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<BatchBuffers>> strandedBuffers_ GUARDED_BY(mu_);
  size_t ringsLent_ GUARDED_BY(mu_) = 0;
  size_t mostRingsLent_ GUARDED_BY(mu_) = 0;
  size_t buffersLent_ GUARDED_BY(mu_) = 0;
  size_t mostBuffersLent_ GUARDED_BY(mu_) = 0;
  uint64_t buffersMade_ GUARDED_BY(mu_) = 0;
};

std::unique_ptr<Ring> RingPool::makeRing(bool oneThread) {
  if (givenUp.load(std::memory_order_relaxed)) return nullptr;
  auto r = std::make_unique<Ring>();
  const int ret = r->SetUp(oneThread);
  if (ret < 0) {
    if (!Ring::Passing(ret)) giveUp(ret);
    return nullptr;
  }
  return r;
}

// Set within a scope that gives this thread a ring of its own, and that
// ring once made.
thread_local bool ownRingWanted = false;
thread_local std::unique_ptr<Ring> ownRing;

// The ring of one call: lent by the pool, or the thread's own.
class CallRing {
 public:
  CallRing() {
    if (!ownRingWanted) {
      ring_ = RingPool::Process().TakeRing();
      return;
    }
    if (!ownRing) ownRing = RingPool::makeRing(true);
    own_ = true;
  }
  ~CallRing() {
    if (!own_) {
      if (ring_) RingPool::Process().GiveRing(std::move(ring_));
      return;
    }
    if (!ownRing) return;
    if (ownRing->Stranded()) {
      RingPool::Process().Strand(std::move(ownRing));
    } else if (ownRing->Failed()) {
      ownRing.reset();  // the next call makes another
    }
  }
  CallRing(const CallRing&) = delete;
  CallRing& operator=(const CallRing&) = delete;

  Ring* get() const { return own_ ? ownRing.get() : ring_.get(); }

 private:
  bool own_ = false;
  std::unique_ptr<Ring> ring_;
};

}  // namespace

bool BatchReader::Enabled() {
  static const bool enabled = [] {
    if (forcedOff()) {
      givenUp.store(true);
      return false;
    }
    // A ring made and closed here says whether the kernel offers what a
    // batch needs; the pool makes the rings of the calls.
    std::unique_ptr<Ring> probe = RingPool::makeRing(false);
    return true;
  }();
  return enabled && !offOnThread && !givenUp.load(std::memory_order_relaxed);
}

BatchReader::OrdinaryOnThisThread::OrdinaryOnThisThread() : was_(offOnThread) { offOnThread = true; }
BatchReader::OrdinaryOnThisThread::~OrdinaryOnThisThread() { offOnThread = was_; }

BatchReader::Lease& BatchReader::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Lease gone(std::move(*this));
    buffers_ = o.buffers_;
    o.buffers_ = nullptr;
  }
  return *this;
}

BatchReader::Lease::~Lease() {
  if (buffers_) RingPool::Process().GiveBuffers(std::unique_ptr<BatchBuffers>(buffers_));
}

BatchReader::Lease BatchReader::Read(std::span<const BatchFile> files, bool times, std::span<BatchOutcome> out,
                                     const std::function<void(size_t)>& settled) {
  for (BatchOutcome& o : out.first(files.size())) o = BatchOutcome{};
  if (files.empty() || !Enabled()) return Lease();
  const CallRing ring;
  Ring* const r = ring.get();
  if (!r) return Lease();
  filesOnThread += files.size();
  Lease lease(RingPool::Process().TakeBuffers().release());
  BatchBuffers& buf = *lease.buffers_;
  buf.Room(files.size(), times);
  for (size_t from = 0; from < files.size();) {
    const size_t count = r->Fit(files, from, times);
    // A ring that failed takes no more files; the rest are the caller's.
    if (!r->Batch(files, from, count, times, buf, out, settled)) break;
    from += count;
  }
  // No watched file stays open between calls (a named pipe's writer sees
  // its reader go, as after an ordinary read).
  if (r->Stranded()) {
    buf.stranded = true;
  } else {
    (void)r->clearSlots();
  }
  return lease;
}

BatchReader::OwnRingOnThisThread::OwnRingOnThisThread() : was_(ownRingWanted) { ownRingWanted = true; }
BatchReader::OwnRingOnThisThread::~OwnRingOnThisThread() {
  ownRingWanted = was_;
  if (!was_) ownRing.reset();
}

BatchReader::PoolCounts BatchReader::Pool() { return RingPool::Process().Counts(); }

BatchReader::FailingOnThisThread::FailingOnThisThread(Step s) : was_(failingAt) { failingAt = s; }
BatchReader::FailingOnThisThread::~FailingOnThisThread() { failingAt = was_; }

uint64_t BatchReader::FilesOnThisThread() { return filesOnThread; }

BatchReader::EveryCompletionOnThisThread::EveryCompletionOnThisThread() : was_(everyCompletion) {
  everyCompletion = true;
}
BatchReader::EveryCompletionOnThisThread::~EveryCompletionOnThisThread() { everyCompletion = was_; }

FileSystemKind FileSystemOf(const char* dir) {
  struct statfs st;
  if (::statfs(dir, &st) != 0) return FileSystemKind::kOther;
  // The file systems' own numbers (linux/magic.h), spelt out where older
  // headers lack them.
  constexpr unsigned long kKernelSystems[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,  DEBUGFS_MAGIC,
      TRACEFS_MAGIC,    SECURITYFS_MAGIC, BPF_FS_MAGIC,       PSTOREFS_MAGIC,       EFIVARFS_MAGIC,
      SELINUX_MAGIC,    SMACK_MAGIC,      BINFMTFS_MAGIC,     RDTGROUP_SUPER_MAGIC,
      0x62656570,  // configfs
      0x65735543,  // fusectl
      0x19800202,  // mqueue
      0x6e667364,  // nfsd
  };
  constexpr unsigned long kRegularSystems[] = {
      EXT4_SUPER_MAGIC,     XFS_SUPER_MAGIC,       BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
      RAMFS_MAGIC,          OVERLAYFS_SUPER_MAGIC, F2FS_SUPER_MAGIC,  SQUASHFS_MAGIC,
      EROFS_SUPER_MAGIC_V1, NFS_SUPER_MAGIC,       MSDOS_SUPER_MAGIC,
      0x2fc12fc1,  // zfs
      0xca451a4e,  // bcachefs
      0x2011bab0,  // exfat
      0x3153464a,  // jfs
      0x52654973,  // reiserfs
      0xfe534d42,  // smb2
      0xff534d42,  // cifs
  };
  const auto type = static_cast<unsigned long>(st.f_type) & 0xffffffffu;
  for (unsigned long m : kKernelSystems) {
    if (type == m) return FileSystemKind::kKernel;
  }
  for (unsigned long m : kRegularSystems) {
    if (type == m) return FileSystemKind::kRegular;
  }
  return FileSystemKind::kOther;
}

}  // namespace quill::collect
