#include "collect/file_collector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fileread.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/text.h"
#include "collect/batch_read.h"
#include "collect/glob.h"
#include "collect/helpers.h"
#include "collect/in_flight.h"
#include "collect/number.h"
#include "log/log.h"

namespace quill::collect {

namespace {

// Each reading thread's buffer: a typical file is read without an
// allocation. One that grew for a larger file is given back after that
// read.
constexpr size_t kKeptBuffer = 4096;
thread_local std::string readBuffer;

// The report of the last Collect on this thread, with its collector.
struct ThreadReport {
  const void* owner = nullptr;
  std::shared_ptr<const ReadReport> report;
};
thread_local ThreadReport lastOnThread;

// Watched files are opened non-blocking: a named pipe without a writer then
// reads as empty, and one whose writer is silent fails at once ("resource
// temporarily unavailable"), instead of holding the scrape and a descriptor.
// Regular files, /proc and /sys read as before.
constexpr int kWatchedOpen = O_RDONLY | O_NONBLOCK;

// The open failed for want of descriptors: every other open of the scrape
// would fail the same way.
bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// The label that names a gauge's file, when paths are labels.
constexpr std::string_view kPathLabel = "file_path";

// The gauge's constant labels in label-name order: a copy of the configured
// ones, with file_path set to the configured path when asked for.
std::vector<expo::LabelPair> gaugeLabels(const config::Entity& e, bool pathAsLabel) {
  std::vector<expo::LabelPair> labels;
  labels.reserve(e.Labels.size() + (pathAsLabel ? 1 : 0));
  bool placed = !pathAsLabel;
  for (const auto& [name, value] : e.Labels) {
    if (!placed && name >= kPathLabel) {
      labels.push_back(expo::LabelPair{std::string(kPathLabel), e.File});
      placed = true;
      if (name == kPathLabel) continue;
    }
    labels.push_back(expo::LabelPair{name, value});
  }
  if (!placed) labels.push_back(expo::LabelPair{std::string(kPathLabel), e.File});
  return labels;
}

}  // namespace

// One reading thread's view of the scrape it reads for. Collect makes one
// for its own thread; a helper gets one of its own (its shared directories,
// no sink), so nothing in it is written by two threads. It lives on the
// stack of the thread that reads: a scrape allocates nothing for it.
struct ScrapeContext {
  // When the scrape stops waiting; max: it has no deadline.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The clock that tells the deadline's time; null: the system's.
  const quill::Clock* clock = nullptr;
  // The shared directories as this thread opened them, by their place in
  // dirs_ (-1 where one could not be opened); null: none opened.
  const std::vector<int>* dirFds = nullptr;
  // The report's entries, one per entity in configuration order; null: no
  // report is kept.
  FileRead* entries = nullptr;
  // Where the gauges go; null: this thread only reads (a helper, ReadNow).
  expo::Sink* sink = nullptr;
  // While set, a file that has nothing to read yet (and nothing was read of
  // it) is not waited for but put off: the reads that answer at once come
  // first, so that one slow pipe does not use up the time of the others.
  bool putOffPipes = false;
  // Set by a read that was put off; its caller clears it before each read.
  bool putOff = false;

  bool hasDeadline() const { return deadline != std::chrono::steady_clock::time_point::max(); }
  FileRead* entry(size_t i) const { return entries ? entries + i : nullptr; }
};

namespace {

using Clock = std::chrono::steady_clock;

// Now on the scrape's clock (the system's when it has none), on the steady
// clock's scale.
Clock::time_point scrapeNow(const quill::Clock* clock) {
  return Clock::time_point(std::chrono::nanoseconds((clock ? clock : SystemClock().get())->SteadyNs()));
}

bool pastDeadline(const ScrapeContext& s) { return s.hasDeadline() && scrapeNow(s.clock) >= s.deadline; }

Error deadlineExceeded(std::string_view path) { return Error(Sprintf("read %s: scrape deadline exceeded", path)); }

// A file opened non-blocking that has no data yet (a pipe whose writer is
// slow) is waited for until the scrape's deadline, when there is one.
// 1: there is something to read (or the writer is gone); 0: the deadline
// came first; -1: no deadline, or the wait failed. The clock tells the time
// left; the wait for the data is the kernel's (poll), on real time.
int awaitData(int fd, const ScrapeContext& s) {
  if (!s.hasDeadline()) return -1;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(s.deadline - scrapeNow(s.clock)).count();
    if (left <= 0) return 0;
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// The error of a file whose earlier read is still in flight.
Error earlierReadPending(std::string_view path) {
  return Error(Sprintf("read %s: an earlier read has not returned yet", path));
}

// Fills in a report entry with the outcome of one read that took nanos.
void note(FileRead* report, std::string_view path, const Result<double>& value, int64_t nanos) {
  if (!report) return;
  report->path = path;
  report->readNanos = nanos;
  report->ok = value.has_value();
  if (value) {
    report->value = *value;
  } else {
    report->error = value.error().What();
  }
}

int64_t nanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Reads the opened file until end of file, trims white space and parses the
// rest; path names the file in errors. With a report entry, notes the
// file's modification time there. A file put off is noted in s.
Result<double> readOpened(const UniqueFd& file, std::string_view path, FileRead* report, const ContentRule& rule,
                          ScrapeContext& s) {
  const int fd = file.get();
  if (report) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      report->modifiedNanos = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
  }

  // A file with nothing to read yet (a pipe whose writer is silent) is put
  // off while pipes are, waited for until the scrape's deadline when there
  // is one, and an error otherwise.
  // What the wait needs is captured by one reference: the function then
  // holds it without an allocation.
  const struct {
    int fd;
    std::string_view path;
    ScrapeContext& s;
  } waitFor{fd, path, s};
  const auto notReady = [&waitFor](size_t got) -> Status {
    if (got == 0 && waitFor.s.putOffPipes && waitFor.s.hasDeadline()) {
      waitFor.s.putOff = true;
      return Unexpected(deadlineExceeded(waitFor.path));
    }
    const int ready = awaitData(waitFor.fd, waitFor.s);
    if (ready > 0) return {};
    if (ready == 0) return Unexpected(deadlineExceeded(waitFor.path));
    return Unexpected(PathError("read", waitFor.path, EAGAIN));
  };
  // A file of kMaxFileSize bytes is already too large.
  std::string& buf = readBuffer;
  Status read = ReadToEnd(fd, path, kMaxFileSize - 1, buf, notReady);
  Result<double> value = read ? ParseContent(TrimSpace(buf), rule) : Result<double>(Unexpected(read.error()));
  if (buf.capacity() > kKeptBuffer) std::string().swap(buf);
  return value;
}

// The shared directories of one reader in one scrape, opened on making and
// closed on going.
struct DirSet {
  explicit DirSet(const std::vector<std::string>& dirs) {
    owned.reserve(dirs.size());
    fds.reserve(dirs.size());
    for (const std::string& d : dirs) {
      owned.push_back(OpenAt(AT_FDCWD, d.c_str(), O_PATH | O_DIRECTORY));
      fds.push_back(owned.back().get());
    }
  }

  std::vector<UniqueFd> owned;
  // Each directory's descriptor; -1 where it could not be opened.
  std::vector<int> fds;
};

}  // namespace

Result<double> readFileContent(const std::string& path) {
  // A path with a NUL byte cannot name a file; the system would silently
  // read a shorter one.
  if (path.find('\0') != std::string::npos) return Unexpected(PathError("open", path, EINVAL));
  const UniqueFd file = OpenAt(AT_FDCWD, path.c_str(), kWatchedOpen);
  if (file.get() < 0) return Unexpected(PathError("open", path, errno));
  ScrapeContext alone;
  return readOpened(file, path, nullptr, ContentRule{}, alone);
}

Result<double> FileCollector::read(size_t i, ScrapeContext& s, bool& noFds) const {
  FileRead* const report = s.entry(i);
  if (!report) return claimAndRead(i, s, nullptr, noFds);
  const auto start = std::chrono::steady_clock::now();
  Result<double> value = claimAndRead(i, s, report, noFds);
  note(report, files_[i].Path(), value, nanosSince(start));
  return value;
}

bool FileCollector::readRange(size_t from, size_t to, ScrapeContext& s, const Take& take) const {
  // A scrape with a deadline reads the ordinary way, which waits for slow
  // pipes and stops at the deadline.
  if (!BatchReader::Enabled() || s.hasDeadline()) {
    for (size_t i = from; i < to; ++i) {
      if (files_[i].pattern) continue;
      bool noFds = false;
      Result<double> value = read(i, s, noFds);
      if (!take(i, value, noFds)) return false;
    }
    return true;
  }

  // The files of the range go to the kernel in one batch, each claimed for
  // its read as the ordinary reader claims it, and released as soon as the
  // kernel is done with it. A file the batch hands back is read the
  // ordinary way, still claimed; then every result is taken in order. The
  // lists are each thread's own, kept from scrape to scrape: a batch costs
  // no allocation once they have grown.
  enum : uint8_t { kOrdinary, kPending, kBatched, kRead, kPattern };
  thread_local std::vector<uint8_t> state;
  thread_local std::vector<BatchFile> batch;
  thread_local std::vector<size_t> entity;
  thread_local std::vector<BatchOutcome> out;
  const std::vector<int>& dirFds = *s.dirFds;
  FileRead* const entries = s.entries;
  state.assign(to - from, kOrdinary);
  batch.clear();
  entity.clear();
  for (size_t i = from; i < to; ++i) {
    const Watched& w = files_[i];
    if (w.pattern) {
      state[i - from] = kPattern;
      continue;
    }
    if (w.hasNul || w.plain) continue;  // the ordinary reader reports it, or is cheaper
    if (!inFlight_->Claim(i)) {
      state[i - from] = kPending;
      continue;
    }
    state[i - from] = kBatched;
    const bool shared = w.dir >= 0 && dirFds[static_cast<size_t>(w.dir)] >= 0;
    batch.push_back(shared ? BatchFile{dirFds[static_cast<size_t>(w.dir)], w.Path().data() + w.base, w.regular}
                           : BatchFile{AT_FDCWD, w.Path().data(), w.regular});
    entity.push_back(i);
  }
  out.resize(batch.size());
  const auto start = std::chrono::steady_clock::now();
  // The contents stay in the lease's buffers until they are parsed below.
  BatchReader::Lease lease;
  if (!batch.empty()) {
    lease = BatchReader::Read(batch, entries != nullptr, out, [this, from](size_t k) {
      inFlight_->Release(entity[k]);
      state[entity[k] - from] = kRead;
    });
  }
  // A report gives each file of the batch an equal share of its time.
  const int64_t share = batch.empty() ? 0 : nanosSince(start) / static_cast<int64_t>(batch.size());

  size_t k = 0;
  for (size_t i = from; i < to; ++i) {
    FileRead* report = entries ? entries + i : nullptr;
    bool noFds = false;
    Result<double> value = 0.0;
    switch (state[i - from]) {
      case kPattern: continue;
      case kOrdinary: value = read(i, s, noFds); break;
      case kPending:
        value = Unexpected(earlierReadPending(files_[i].Path()));
        note(report, files_[i].Path(), value, 0);
        break;
      case kBatched: {
        const auto own = std::chrono::steady_clock::now();
        value = readFile(i, s, report, noFds);
        inFlight_->Release(i);
        state[i - from] = kOrdinary;
        note(report, files_[i].Path(), value, nanosSince(own));
        ++k;
        break;
      }
      case kRead:
        value = ParseContent(TrimSpace(out[k].content), ruleOf(files_[i]));
        if (report) report->modifiedNanos = out[k].modifiedNanos;
        note(report, files_[i].Path(), value, share);
        ++k;
        break;
    }
    if (!take(i, value, noFds)) {
      for (size_t j = i + 1; j < to; ++j) {
        if (state[j - from] == kBatched) inFlight_->Release(j);
      }
      return false;
    }
  }
  return true;
}

Result<double> FileCollector::claimAndRead(size_t i, ScrapeContext& s, FileRead* report, bool& noFds) const {
  // A scrape past its deadline reads no more; one that meets a read still
  // running waits for it until the deadline at most.
  if (pastDeadline(s)) return Unexpected(deadlineExceeded(files_[i].Path()));
  if (!inFlight_->Claim(i, s.deadline)) {
    if (pastDeadline(s)) return Unexpected(deadlineExceeded(files_[i].Path()));
    return Unexpected(earlierReadPending(files_[i].Path()));
  }
  Result<double> value = readFile(i, s, report, noFds);
  inFlight_->Release(i);
  return value;
}

Result<double> FileCollector::readFile(size_t i, ScrapeContext& s, FileRead* report, bool& noFds) const {
  const Watched& w = files_[i];
  const std::vector<int>& dirFds = *s.dirFds;
  if (w.hasNul) return Unexpected(PathError("open", w.Path(), EINVAL));
  // In a shared directory opened for this scrape, only the last component
  // is looked up; otherwise (or when that directory could not be opened)
  // the whole path is, so that any error is the one of the whole path.
  const bool shared = w.dir >= 0 && dirFds[static_cast<size_t>(w.dir)] >= 0;
  const UniqueFd file = shared ? OpenAt(dirFds[static_cast<size_t>(w.dir)], w.Path().data() + w.base, kWatchedOpen)
                               : OpenAt(AT_FDCWD, w.Path().data(), kWatchedOpen);
  if (file.get() < 0) {
    const int err = errno;
    noFds = outOfDescriptors(err);
    return Unexpected(PathError("open", w.Path(), err));
  }
  return readOpened(file, w.Path(), report, ruleOf(w), s);
}

bool FileCollector::readInOrder(ScrapeContext& s, const Take& take) const {
  const size_t n = files_.size();
  for (size_t i = 0; i < n;) {
    if (files_[i].pattern) {
      if (!collectGlob(i, s)) return false;
      ++i;
      continue;
    }
    // A run of files, up to one batch.
    size_t to = i + 1;
    while (to < n && to - i < BatchReader::kMaxBatch && !files_[to].pattern) ++to;
    if (!readRange(i, to, s, take)) return false;
    i = to;
  }
  return true;
}

FileCollector::FileCollector(std::shared_ptr<const config::Config> config, std::shared_ptr<const quill::Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()),
      inFlight_(std::make_unique<InFlight>(config ? config->Entities.size() : 0, InFlight::kStuckAfter, clock_)) {
  // Whether files are read in batches is settled at start (and said once
  // when the kernel refuses it), not in the first scrape.
  (void)BatchReader::Enabled();
  if (!config) return;
  files_.reserve(config->Entities.size());
  descs_.reserve(config->Entities.size());
  std::unordered_map<std::string_view, size_t> perDir;
  // Entities whose path no descriptor label holds, and the room their
  // copies take.
  std::vector<size_t> ownPath;
  size_t ownBytes = 0;
  for (const config::Entity& e : config->Entities) {
    ContentRule rule;
    if (e.Field) rule.field = static_cast<uint32_t>(std::clamp<int64_t>(*e.Field, 0, UINT32_MAX));
    if (e.Scale) rule.scale = *e.Scale;
    if (e.Line) rule.line = ruleTexts_.emplace_back(*e.Line);
    if (e.Key) rule.key = ruleTexts_.emplace_back(*e.Key);
    const std::string& path = e.Glob ? *e.Glob : e.File;
    Watched w{};
    w.hasNul = e.File.find('\0') != std::string::npos;
    w.pattern = e.Glob.has_value();
    w.fileLabels = !e.LabelFiles.empty();
    if (w.pattern || w.fileLabels) specials_.push_back(Special{files_.size()});
    if (e.Field || e.Scale || e.Line || e.Key) {
      w.rule = static_cast<uint32_t>(rules_.size());
      rules_.push_back(rule);
    }
    w.counter = e.Type == config::Entity::Kind::Counter;
    if (w.fileLabels) {
      specials_.back().labelled = labelFiles_.size();
      std::vector<LabelFile>& files = labelFiles_.emplace_back();
      for (const auto& [label, file] : e.LabelFiles) files.push_back({label, file, config::LabelFileStars(file)});
    }
    w.optional = e.Optional;
    const size_t slash = path.rfind('/');
    if (e.Glob) {
      // A pattern: its matches are found at every scrape.
      specials_.back().glob = globs_.size();
      std::vector<expo::LabelPair> labels;
      for (const auto& [name, value] : e.Labels) labels.push_back(expo::LabelPair{name, value});
      globs_.push_back(Globbed{"", e.Help, std::move(labels), e.GlobLabels, config->PathAsLabelEnabled});
    } else if (!w.hasNul && slash != std::string::npos && slash + 1 < path.size() && slash + 1 <= UINT16_MAX) {
      // A last component beyond what base holds leaves the path unsplit.
      w.base = static_cast<uint16_t>(slash + 1);
    }
    std::string name;
    if (!e.Name.empty()) {
      name.reserve(kMetricPrefix.size() + e.Name.size());
      name += kMetricPrefix;
      name += e.Name;
    }
    if (e.Glob) globs_.back().name = name;
    // Within the room reserved: a descriptor never moves, so the path may
    // be its label's text (a label value is followed by a NUL).
    const expo::Desc& d = descs_.emplace_back(
        expo::NewDesc(std::move(name), e.Help, gaugeLabels(e, config->PathAsLabelEnabled), &arena_));
    if (!e.Glob) {
      for (const expo::LabelView& l : d.Labels()) {
        if (l.name == kPathLabel && l.value == path) w.path = l.value.data();
      }
    }
    w.pathLen = static_cast<uint32_t>(path.size());
    if (w.path == nullptr) {
      ownPath.push_back(files_.size());
      ownBytes += path.size() + 1;
    }
    files_.push_back(w);
  }
  if (!ownPath.empty()) {
    paths_ = std::make_unique<char[]>(ownBytes);
    char* at = paths_.get();
    for (size_t i : ownPath) {
      const config::Entity& e = config->Entities[i];
      const std::string& path = e.Glob ? *e.Glob : e.File;
      std::memcpy(at, path.data(), path.size());
      at[path.size()] = '\0';
      files_[i].path = at;
      at += path.size() + 1;
    }
  }
  for (const Watched& w : files_) {
    if (w.base != 0) ++perDir[w.Path().substr(0, w.base)];
  }
  classifyFiles();
  // Directories that hold several watched files are opened once per scrape.
  std::unordered_map<std::string_view, int32_t> dirIndex;
  for (Watched& w : files_) {
    if (w.base == 0) continue;
    const std::string_view dir = w.Path().substr(0, w.base);
    if (perDir[dir] < kShareDirFrom) continue;
    auto [it, added] = dirIndex.try_emplace(dir, static_cast<int32_t>(dirs_.size()));
    if (added) dirs_.emplace_back(dir);
    w.dir = it->second;
  }
}

void FileCollector::classifyFiles() {
  // Each directory's file system is learned once (one statfs), and each
  // file on a file system of regular files is looked at once (one stat):
  // what a file is at load decides how every scrape reads it. A directory
  // that cannot be looked at now keeps the batch with its careful chain.
  std::unordered_map<std::string, FileSystemKind> kinds;
  std::string dir;
  for (Watched& w : files_) {
    if (w.pattern || w.hasNul) continue;
    if (w.base != 0) {
      dir.assign(w.Path().substr(0, w.base));
    } else {
      const size_t slash = w.Path().rfind('/');
      dir = slash == std::string_view::npos ? std::string(".") : std::string(w.Path().substr(0, slash + 1));
    }
    auto [it, added] = kinds.try_emplace(dir, FileSystemKind::kOther);
    if (added) it->second = FileSystemOf(dir.c_str());
    switch (it->second) {
      case FileSystemKind::kKernel: w.plain = true; break;
      case FileSystemKind::kRegular: {
        struct stat st;
        w.regular = ::stat(w.Path().data(), &st) == 0 && S_ISREG(st.st_mode);
        break;
      }
      case FileSystemKind::kOther: break;
    }
  }
}

const FileCollector::Special& FileCollector::specialOf(size_t i) const {
  return *std::lower_bound(specials_.begin(), specials_.end(), i,
                           [](const Special& s, size_t entity) { return s.entity < entity; });
}

void FileCollector::emit(size_t i, double value, const ScrapeContext& s) const {
  readAgain(i, files_[i].Path());
  // The gauge refers to the entity's descriptor; it is sent fresh, with the
  // value just read. Labels read from files make a descriptor of their own.
  const expo::MetricType type = files_[i].counter ? expo::MetricType::Counter : expo::MetricType::Gauge;
  if (!files_[i].fileLabels && !descs_[i].err) {
    // The common case: the entity's own descriptor, lent.
    s.sink->Send(expo::Metric::Referring(descs_[i], type, value));
    return;
  }
  Result<expo::Metric> gauge = files_[i].fileLabels && !descs_[i].err
                                   ? expo::NewConstMetric(seriesDesc(i, true, s), type, value)
                                   : expo::NewConstMetricRef(descs_[i], type, value);
  if (!gauge) {
    log::Errorf("Create metric failed: %v", gauge.error());
    return;
  }
  s.sink->Send(std::move(*gauge));
}

bool FileCollector::settleFailed(size_t i, const Error& error, bool noFds, const ScrapeContext& s) const {
  if (noFds) {
    failScrape(files_[i].Path(), error, *s.sink);
    return false;
  }
  readFailed(i, files_[i].Path(), error);
  return true;
}

void FileCollector::Collect(expo::Sink& sink) const {
  const size_t n = files_.size();
  sink.Reserve(n);

  // The shared directories, opened afresh for this scrape and closed at its
  // end; one that cannot be opened leaves its files to whole-path opens.
  const DirSet dirs(dirs_);

  // The report of this scrape's reads, when one is kept; published once
  // every read is done.
  std::shared_ptr<ReadReport> report;
  if (keepReports_.load(std::memory_order_relaxed)) report = newReport(n);
  struct Publish {
    const FileCollector& self;
    std::shared_ptr<ReadReport>& report;
    ~Publish() {
      if (!report) return;
      lastOnThread = ThreadReport{&self, report};
      MutexLock lock(self.lastMu_);
      self.last_ = std::move(report);
    }
  } publishAtEnd{*this, report};

  ScrapeContext s;
  s.deadline = sink.Deadline();
  s.clock = clock_.get();
  s.dirFds = &dirs.fds;
  s.entries = report ? report->files.data() : nullptr;
  s.sink = &sink;

  static const bool severalCores = std::thread::hardware_concurrency() > 1;
  if (n >= kParallelReadsFrom && severalCores && helpers_) {
    collectShared(s);
  } else if (BatchReader::Enabled() && !s.hasDeadline()) {
    collectBatched(s);
  } else {
    collectPuttingOff(s);
  }
}

void FileCollector::collectBatched(ScrapeContext& s) const {
  const auto take = [this, &s](size_t i, Result<double>& value, bool noFds) { return settle(i, value, noFds, s); };
  (void)readInOrder(s, take);
}

void FileCollector::collectPuttingOff(ScrapeContext& s) const {
  // With a deadline, pipes that are not ready are read last, in
  // configuration order, each waited for until the deadline at most.
  const size_t n = files_.size();
  std::vector<size_t> later;
  s.putOffPipes = s.hasDeadline();
  for (size_t k = 0; k < n + later.size(); ++k) {
    if (k == n) s.putOffPipes = false;
    const size_t i = k < n ? k : later[k - n];
    if (files_[i].pattern) {
      if (!collectGlob(i, s)) return;
      continue;
    }
    bool noFds = false;
    s.putOff = false;
    Result<double> value = read(i, s, noFds);
    if (s.putOff) {
      later.push_back(i);
      continue;
    }
    if (!settle(i, value, noFds, s)) return;
  }
}

void FileCollector::collectShared(ScrapeContext& s) const {
  // Many files: this thread and a helper read them at the same time,
  // each taking the next few entities in turn; the gauges and the log lines
  // then follow in configuration order. The scrape waits for every read,
  // as it would reading alone. Values are kept as plain numbers, failures
  // apart with their entity's position.
  const size_t n = files_.size();
  struct Failure {
    size_t index;
    Error error;
    bool noFds;
  };
  std::vector<double> values(n);
  std::vector<Failure> failures[2];
  std::atomic<size_t> next{0};
  // Set when an open found no descriptor left: both readers stop.
  std::atomic<bool> outOfFds{false};
  // Batched reads take larger chunks: one submission per chunk.
  const size_t chunk = BatchReader::Enabled() ? kBatchChunk : kReadChunk;
  auto readAll = [this, &values, &next, &outOfFds, n, chunk](ScrapeContext& reader, std::vector<Failure>& failed) {
    const auto take = [&values, &outOfFds, &failed](size_t i, Result<double>& value, bool noFds) {
      if (value) {
        values[i] = *value;
      } else {
        if (noFds) outOfFds.store(true, std::memory_order_relaxed);
        failed.push_back(Failure{i, std::move(value.error()), noFds});
      }
      return !outOfFds.load(std::memory_order_relaxed);
    };
    for (;;) {
      const size_t from = next.fetch_add(chunk, std::memory_order_relaxed);
      if (from >= n || outOfFds.load(std::memory_order_relaxed)) return;
      if (!readRange(from, std::min(n, from + chunk), reader, take)) return;
    }
  };
  // A helper that is busy elsewhere may never take its share: this thread
  // then reads everything and withdraws the offer. The helper opens the
  // shared directories in its own descriptor table, reads under the same
  // deadline into the same report, and sends nothing.
  std::shared_ptr<HelperPool::Ticket> offer =
      helpers_->Offer([this, &readAll, &failures, deadline = s.deadline, entries = s.entries] {
        const DirSet helperDirs(dirs_);
        ScrapeContext helper;
        helper.deadline = deadline;
        helper.clock = clock_.get();
        helper.dirFds = &helperDirs.fds;
        helper.entries = entries;
        readAll(helper, failures[1]);
      });
  readAll(s, failures[0]);
  HelperPool::Settle(*offer);

  // Each reader's failures are in increasing position; merged, they follow
  // configuration order.
  std::vector<Failure>& failed = failures[0];
  if (!failures[1].empty()) {
    const size_t mid = failed.size();
    std::move(failures[1].begin(), failures[1].end(), std::back_inserter(failed));
    std::inplace_merge(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(mid), failed.end(),
                       [](const Failure& a, const Failure& b) { return a.index < b.index; });
  }
  // No descriptor left: the scrape fails with the first such failure, and
  // nothing else is said.
  if (outOfFds.load()) {
    for (const Failure& fl : failed) {
      if (fl.noFds) {
        (void)settleFailed(fl.index, fl.error, true, s);
        return;
      }
    }
  }
  size_t f = 0;
  for (size_t i = 0; i < n; ++i) {
    if (files_[i].pattern) {
      if (!collectGlob(i, s)) return;
      continue;
    }
    if (f < failed.size() && failed[f].index == i) {
      (void)settleFailed(i, failed[f++].error, false, s);
    } else {
      emit(i, values[i], s);
    }
  }
}

namespace {

// Sets a label in a list kept in label-name order.
void setLabel(std::vector<expo::LabelPair>& labels, std::string_view name, std::string_view value) {
  auto at = std::lower_bound(labels.begin(), labels.end(), name,
                             [](const expo::LabelPair& l, std::string_view n) { return l.name < n; });
  if (at != labels.end() && at->name == name) {
    at->value = value;
  } else {
    labels.insert(at, expo::LabelPair{std::string(name), std::string(value)});
  }
}

// Notes one read in a report entry.
void noteRead(FileRead& r, std::string path, const Result<double>& value, int64_t nanos) {
  r.path = std::move(path);
  r.readNanos = nanos;
  r.ok = value.has_value();
  if (value) {
    r.value = *value;
  } else {
    r.error = value.error().What();
  }
}

}  // namespace

namespace {

// The path of a label file for the file at watchedPath: each ${N} replaced
// by the text of the N-th `*`, and a relative path taken from the watched
// file's folder.
std::string labelFilePath(std::string_view path, const std::vector<config::LabelFileStar>& refs,
                          std::string_view watchedPath, const std::vector<std::string>* stars) {
  std::string out;
  if (path.empty() || path.front() != '/') {
    const size_t slash = watchedPath.rfind('/');
    if (slash != std::string_view::npos) out.append(watchedPath.substr(0, slash + 1));
  }
  size_t from = 0;
  for (const config::LabelFileStar& ref : refs) {
    out.append(path.substr(from, ref.at - from));
    if (stars != nullptr && ref.n >= 1 && ref.n <= stars->size()) out += (*stars)[ref.n - 1];
    from = ref.at + ref.size;
  }
  out.append(path.substr(from));
  return out;
}

// A label file's content, trimmed: read as a watched file is read (opened
// non-blocking, the same size limit, a slow pipe waited for until the
// scrape's deadline at most).
Result<std::string> readLabelFile(const std::string& path, const ScrapeContext& s) {
  if (path.find('\0') != std::string::npos) return Unexpected(PathError("open", path, EINVAL));
  if (pastDeadline(s)) return Unexpected(deadlineExceeded(path));
  const UniqueFd file = OpenAt(AT_FDCWD, path.c_str(), kWatchedOpen);
  if (file.get() < 0) return Unexpected(PathError("open", path, errno));
  const int fd = file.get();
  // What the wait needs is captured by one reference: the function then
  // holds it without an allocation.
  const struct {
    int fd;
    const std::string& path;
    const ScrapeContext& s;
  } waitFor{fd, path, s};
  const auto notReady = [&waitFor](size_t) -> Status {
    const int ready = awaitData(waitFor.fd, waitFor.s);
    if (ready > 0) return {};
    if (ready == 0) return Unexpected(deadlineExceeded(waitFor.path));
    return Unexpected(PathError("read", waitFor.path, EAGAIN));
  };
  std::string buf;
  if (Status read = ReadToEnd(fd, path, kMaxFileSize - 1, buf, notReady); !read) return Unexpected(read.error());
  return std::string(TrimSpace(buf));
}

}  // namespace

void FileCollector::addFileLabels(size_t labelled, std::string_view watchedPath, const std::vector<std::string>* stars,
                                  std::vector<expo::LabelPair>& labels, bool logMissing, const ScrapeContext& s) const {
  for (const LabelFile& f : labelFiles_[labelled]) {
    const std::string path = labelFilePath(f.path, f.stars, watchedPath, stars);
    Result<std::string> value = readLabelFile(path, s);
    if (!value) {
      if (logMissing) log::Debugf("No label %s for %s: %v", f.name, watchedPath, value.error());
    } else if (value->empty()) {
      if (logMissing) log::Debugf("No label %s for %s: %s is empty", f.name, watchedPath, path);
    } else {
      setLabel(labels, f.name, *value);
    }
  }
}

expo::Desc FileCollector::SeriesDesc(size_t i) const {
  ScrapeContext now;
  now.clock = clock_.get();
  return seriesDesc(i, false, now);
}

expo::Desc FileCollector::seriesDesc(size_t i, bool logMissing, const ScrapeContext& s) const {
  const expo::Desc& d = descs_[i];
  if (!files_[i].fileLabels || d.err) return d;
  std::vector<expo::LabelPair> labels(d.Labels().begin(), d.Labels().end());
  addFileLabels(specialOf(i).labelled, files_[i].Path(), nullptr, labels, logMissing, s);
  return expo::NewDesc(d.Name(), d.Help(), std::move(labels));
}

bool FileCollector::collectGlob(size_t i, const ScrapeContext& s) const {
  const Watched& w = files_[i];
  FileRead* const report = s.entry(i);
  expo::Sink* const sink = s.sink;
  const Globbed& g = globs_[specialOf(i).glob];
  if (report) {
    report->path = w.Path();
    report->glob = true;
    report->ok = true;
  }
  const auto failed = [&](const Error& e) {
    if (report) {
      report->ok = false;
      report->error = e.What();
    }
    if (sink) readFailed(i, w.Path(), e);
  };
  // One expansion and its reads at a time, as for a single file.
  if (pastDeadline(s) || !inFlight_->Claim(i, s.deadline)) {
    failed(pastDeadline(s) ? deadlineExceeded(w.Path())
                           : Error(Sprintf("read %s: an earlier read has not returned yet", w.Path())));
    return true;
  }
  struct ReleaseAtEnd {
    InFlight& f;
    size_t i;
    ~ReleaseAtEnd() { f.Release(i); }
  } release{*inFlight_, i};

  // A pattern's matches are read in one go, in their order: a pipe among
  // them is waited for where it stands, until the deadline at most.
  ScrapeContext inOneGo = s;
  inOneGo.putOffPipes = false;
  GlobLimits limits;
  limits.deadline = s.deadline;
  limits.clock = s.clock;
  Result<std::vector<GlobMatch>> matches = ExpandGlob(std::string(w.Path()), limits);
  if (!matches) {
    failed(matches.error());
    return true;
  }
  if (sink) readAgain(i, w.Path());
  if (matches->empty()) {
    if (sink) log::Debugf("Glob %s matched no file", w.Path());
    return true;
  }
  if (report) report->matches.resize(matches->size());
  for (size_t m = 0; m < matches->size(); ++m) {
    const GlobMatch& match = (*matches)[m];
    FileRead* const entry = report ? &report->matches[m] : nullptr;
    const auto start = std::chrono::steady_clock::now();
    Result<double> value = Unexpected(PathError("open", match.path, EINVAL));
    bool noFds = false;
    if (pastDeadline(s)) {
      value = Unexpected(deadlineExceeded(match.path));
    } else if (const UniqueFd file = OpenAt(AT_FDCWD, match.path.c_str(), kWatchedOpen); file.get() >= 0) {
      value = readOpened(file, match.path, entry, ruleOf(w), inOneGo);
    } else {
      const int err = errno;
      noFds = outOfDescriptors(err);
      value = Unexpected(PathError("open", match.path, err));
    }
    if (entry) {
      noteRead(*entry, match.path, value,
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
      report->ok = report->ok && entry->ok;
    }
    // Each match is one series: the configured labels, each `*`'s text
    // under its label (none for a label ""), and the match's path as
    // file_path when asked for.
    std::vector<expo::LabelPair> labels = g.labels;
    for (size_t k = 0; k < g.starLabels.size() && k < match.stars.size(); ++k) {
      if (!g.starLabels[k].empty()) setLabel(labels, g.starLabels[k], match.stars[k]);
    }
    if (g.pathAsLabel) setLabel(labels, "file_path", match.path);
    if (w.fileLabels && (value || !sink)) {
      addFileLabels(specialOf(i).labelled, match.path, &match.stars, labels, sink, s);
    }
    if (entry) entry->labels = labels;
    if (!sink) continue;
    if (!value) {
      if (noFds) {
        failScrape(match.path, value.error(), *sink);
        return false;
      }
      readFailed(i, match.path, value.error());
      continue;
    }
    readAgain(i, match.path);
    Result<expo::Metric> gauge =
        expo::NewConstMetric(expo::NewDesc(g.name, g.help, std::move(labels)),
                             w.counter ? expo::MetricType::Counter : expo::MetricType::Gauge, *value);
    if (!gauge) {
      log::Errorf("Create metric failed: %v", gauge.error());
      continue;
    }
    sink->Send(std::move(*gauge));
  }
  return true;
}

struct FileCollector::ErrorLog {
  Mutex mu;
  // By entity and path ("3", NUL, the path): the text last logged.
  std::unordered_map<std::string, std::string> last GUARDED_BY(mu);
  // Entries in last: while none, a good read costs no lock.
  std::atomic<size_t> size{0};

  static std::string key(size_t i, std::string_view path) {
    std::string k = std::to_string(i);
    k += '\0';
    k += path;
    return k;
  }
  // Records text as entity i's error at path; true when it is new.
  bool changed(size_t i, std::string_view path, const std::string& text) {
    MutexLock lock(mu);
    auto [it, added] = last.try_emplace(key(i, path), text);
    if (added) {
      size.store(last.size(), std::memory_order_relaxed);
      return true;
    }
    if (it->second == text) return false;
    it->second = text;
    return true;
  }
  // Forgets entity i's error at path; true when there was one.
  bool forget(size_t i, std::string_view path) {
    if (size.load(std::memory_order_relaxed) == 0) return false;
    MutexLock lock(mu);
    const bool had = last.erase(key(i, path)) > 0;
    size.store(last.size(), std::memory_order_relaxed);
    return had;
  }
};

bool NotThere(std::string_view path, std::string_view error) {
  for (int err : {ENOENT, ENOTDIR}) {
    if (error == PathError("open", path, err).What()) return true;
  }
  return false;
}

void FileCollector::LogReadErrorsOnChange() {
  if (!errorLog_) errorLog_ = std::make_shared<ErrorLog>();
}

bool FileCollector::Absent(size_t i, const FileRead& r) const {
  return i < files_.size() && files_[i].optional && !r.ok && NotThere(r.path, r.error);
}

void FileCollector::readFailed(size_t i, std::string_view path, const Error& error) const {
  if (files_[i].optional && NotThere(path, error.What())) {
    // Not there is no error of an optional file; should it come back, its
    // first read is an ordinary one.
    if (errorLog_) (void)errorLog_->forget(i, path);
    log::Debugf("Optional file left out: %v", error);
    return;
  }
  if (errorLog_ && !errorLog_->changed(i, path, error.What())) return;
  log::Errorf("Error reading %s: %v", path, error);
}

void FileCollector::readAgainLogged(size_t i, std::string_view path) const {
  if (errorLog_->forget(i, path)) log::Infof("Reading %s again", path);
}

void FileCollector::failScrape(std::string_view path, const Error& error, expo::Sink& sink) {
  // One line says why; the scrape fails as a whole (the server's error
  // reply) rather than answering without the files it could not open.
  log::Errorf("Error reading %s: %v", path, error);
  sink.Fail(error.Wrap("reading watched files"));
}

std::shared_ptr<ReadReport> FileCollector::newReport(size_t n) {
  auto report = std::make_shared<ReadReport>();
  report->startNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  report->files.resize(n);
  return report;
}

std::shared_ptr<const ReadReport> FileCollector::LastReport() const {
  MutexLock lock(lastMu_);
  return last_;
}

std::shared_ptr<const ReadReport> FileCollector::TakeThreadReport() const {
  if (lastOnThread.owner != this) return nullptr;
  lastOnThread.owner = nullptr;
  return std::move(lastOnThread.report);
}

ReadReport FileCollector::ReadNow() const {
  // One file at a time the ordinary way, so that each read time is the
  // file's own: a batch has one time for all its files. The values and
  // errors are the ones a batched scrape finds, since a batch hands every
  // file that does not simply succeed to the ordinary reader.
  const BatchReader::OrdinaryOnThisThread ordinary;
  const DirSet dirs(dirs_);
  std::shared_ptr<ReadReport> report = newReport(files_.size());
  ScrapeContext s;
  s.dirFds = &dirs.fds;
  s.entries = report->files.data();
  const auto take = [](size_t, Result<double>&, bool) { return true; };
  (void)readInOrder(s, take);
  return std::move(*report);
}

}  // namespace quill::collect
