// The file content collector: on every scrape it reads each configured file
// afresh, parses its content as one number and sends one gauge per usable
// file. A file that cannot be read or parsed, or whose gauge cannot be
// built, is logged and left out of that scrape.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "collect/content.h"
#include "collect/in_flight.h"
#include "collect/read_report.h"
#include "collect/registry.h"
#include "config/collector_config.h"
#include "config/glob_pattern.h"
#include "expo/model.h"

namespace quill::collect {

// Every gauge's name is this prefix followed by the entity's name.
inline constexpr std::string_view kMetricPrefix = "quill_";

// A file of this many bytes or more is refused ("read PATH: file too
// large"), and reading stops there: a watched file holds one number, and an
// endless file (a character device) must not exhaust memory.
inline constexpr size_t kMaxFileSize = size_t{64} << 20;

class HelperPool;
// What a thread that reads for one scrape knows of it (its deadline, what it
// puts off, where the report and the gauges go), passed down to every read.
struct ScrapeContext;

class FileCollector final : public expo::Collector, public ReadReportSource {
 public:
  // Deadlines and the ages of reads are told by clock; the system's when
  // none is given.
  explicit FileCollector(std::shared_ptr<const config::Config> config, std::shared_ptr<const Clock> clock = nullptr);

  // Lends the helper threads that join in the reads of large scrapes; set
  // before the first scrape. Without them every scrape reads on its own
  // thread.
  void ReadWith(std::shared_ptr<HelperPool> helpers) { helpers_ = std::move(helpers); }

  // The clock it decides by, for a collector that takes its place.
  const std::shared_ptr<const Clock>& TimeSource() const { return clock_; }

  // From this many entities on, two threads read the files of one scrape.
  static constexpr size_t kParallelReadsFrom = 256;
  // Entities a reading thread takes at a time; with batched reads, more.
  static constexpr size_t kReadChunk = 32;
  static constexpr size_t kBatchChunk = 128;

  // Sends the gauges in configuration order; logs "Error reading %s: %v"
  // or "Create metric failed: %v" for an entity left out, in the same order.
  void Collect(expo::Sink& sink) const override;

  // From now on every scrape records a report of its reads (by default none
  // does, and a scrape costs nothing more).
  void KeepReports() const override { keepReports_.store(true, std::memory_order_relaxed); }
  // The report of the scrape that finished last; null before the first one,
  // or while reports are not kept. Called right after Collect on the same
  // thread it is that scrape's report unless another scrape finished in
  // between.
  std::shared_ptr<const ReadReport> LastReport() const EXCLUDES(lastMu_);
  // The report of the last Collect on the calling thread, taken: a second
  // call gives null until that thread collects again. Exact even while
  // other scrapes run at the same time.
  std::shared_ptr<const ReadReport> TakeThreadReport() const override;
  // Reads every file afresh, as a scrape does but one file at a time the
  // ordinary way (each read time is then the file's own), and reports what
  // it found; it sends no gauge and logs nothing.
  ReadReport ReadNow() const override;

  // The configured entities, in configuration order (the order of a
  // report's entries), each by its gauge's descriptor: the name ("quill_"
  // and the configured name), help and labels.
  size_t Size() const override { return descs_.size(); }
  const expo::Desc& GaugeDesc(size_t i) const override { return descs_[i]; }
  // The descriptor a scrape would send for entity i (a file, not a
  // pattern) now: GaugeDesc with the labels read from label files, which
  // are read afresh (silently).
  expo::Desc SeriesDesc(size_t i) const override;
  // Whether entity i is published as a counter.
  bool IsCounter(size_t i) const { return files_[i].counter; }

  // From now on a file's read error is logged when it first appears and
  // when its text changes, and the first good read after it logs "Reading
  // PATH again" once; by default every scrape logs each error. Set before
  // the first scrape.
  void LogReadErrorsOnChange();
  // Goes on with other's record of the errors logged (a collector made
  // anew from a reloaded configuration), and logs as other does.
  void LogReadErrorsLike(const FileCollector& other) { errorLog_ = other.errorLog_; }
  // Whether a read of entity i (report entry r, or one of its matches) found
  // an optional file that is not there: no error, and no status row.
  bool Absent(size_t i, const FileRead& r) const override;

 private:
  // Chooses how each file is read (plain or batched, and which chain), by
  // its directory's file system and what the file is now.
  void classifyFiles();
  // Sends the gauge of entity i with the value read to the scrape's sink, or
  // logs why it cannot be built.
  void emit(size_t i, double value, const ScrapeContext& s) const;
  // Hands one file's result to the scrape: its gauge, or the line that logs
  // its failure. False when no descriptor was left: the scrape failed. The
  // good read's way is inline: every file of every scrape takes it.
  bool settle(size_t i, Result<double>& value, bool noFds, const ScrapeContext& s) const {
    if (!value) return settleFailed(i, value.error(), noFds, s);
    emit(i, *value, s);
    return true;
  }
  bool settleFailed(size_t i, const Error& error, bool noFds, const ScrapeContext& s) const;

  // How Collect reads, by the scrape: in batches, in configuration order
  // (no deadline and batched reads on); alone, with pipes that are not ready
  // put off to the end (a deadline, or plain reads); or with a helper, each
  // taking the next few entities in turn (many files and a helper lent).
  void collectBatched(ScrapeContext& s) const;
  void collectPuttingOff(ScrapeContext& s) const;
  void collectShared(ScrapeContext& s) const;

  // A directory is opened once per scrape when it holds at least this many
  // watched files; each of them then costs the lookup of its last component
  // only.
  static constexpr size_t kShareDirFrom = 4;

  // Reads entity i's file, through its shared directory when that is open.
  // With a report kept, fills in its entry. noFds tells that an open failed
  // for want of descriptors.
  [[nodiscard]] Result<double> read(size_t i, ScrapeContext& s, bool& noFds) const;
  // Reads unless an earlier read of the file is still in flight.
  [[nodiscard]] Result<double> claimAndRead(size_t i, ScrapeContext& s, FileRead* report, bool& noFds) const;
  [[nodiscard]] Result<double> readFile(size_t i, ScrapeContext& s, FileRead* report, bool& noFds) const;
  // Expands the pattern of entity i and reads every match; with a sink,
  // sends their gauges (or logs why not) in the order of the matches. With a
  // report kept, fills in its entry. False when the scrape was failed for
  // want of descriptors.
  bool collectGlob(size_t i, const ScrapeContext& s) const;
  // Reads entities [from, to) and hands each result to take in order, which
  // returns false to stop there. With batched reads on, the files go to the
  // kernel in one batch first; a file it hands back is read the ordinary
  // way. Each file is claimed for its read as read() claims it.
  using Take = std::function<bool(size_t i, Result<double>& value, bool noFds)>;
  // Patterns are left out.
  bool readRange(size_t from, size_t to, ScrapeContext& s, const Take& take) const;
  // Reads every entity in configuration order: files through readRange,
  // patterns through collectGlob (with the sink, if any). False when the
  // scrape stopped.
  bool readInOrder(ScrapeContext& s, const Take& take) const;
  // The read of entity i's file at path failed: logs why, unless the file
  // is optional and not there (a debug line) or the error was logged
  // before and log errors are logged on change.
  void readFailed(size_t i, std::string_view path, const Error& error) const;
  // Entity i's file at path was read: after a logged error, says so once.
  void readAgain(size_t i, std::string_view path) const {
    if (errorLog_) readAgainLogged(i, path);
  }
  void readAgainLogged(size_t i, std::string_view path) const;
  // No descriptor was left to open a file: logs why once and fails the
  // whole scrape.
  static void failScrape(std::string_view path, const Error& error, expo::Sink& sink);
  // A report of n empty entries, begun now.
  static std::shared_ptr<ReadReport> newReport(size_t n);

  // One entity's file, as small as it can be: a table of many thousand is
  // kept for the collector's life.
  struct Watched {
    std::string_view Path() const { return std::string_view(path, pathLen); }
    // As configured, and followed by a NUL: the descriptor's file path
    // label when it has one, else in paths_.
    const char* path = nullptr;
    uint32_t pathLen = 0;
    int32_t dir = -1;   // the shared directory in dirs_, or -1
    uint32_t rule = 0;  // which part of the content, and its factor: in rules_
    // Where the last component begins; 0: not split (nor after a directory
    // longer than base holds).
    uint16_t base = 0;
    bool hasNul : 1 = false;      // cannot name a file
    bool pattern : 1 = false;     // path is a pattern, read by collectGlob only
    bool fileLabels : 1 = false;  // its labels read from files
    // Chosen once, at load, by the file system of the file's directory: a
    // file of the kernel's own (procfs, sysfs and the like) is read the
    // ordinary way, never batched; a regular file on a file system of
    // regular files takes the batch's one-read chain.
    bool plain : 1 = false;
    bool regular : 1 = false;
    bool counter : 1 = false;   // published as a counter, not a gauge
    bool optional : 1 = false;  // a file that is not there is no error
  };
  // What few entities have, a pattern or labels read from files, by entity
  // in configuration order.
  struct Special {
    size_t entity;
    size_t glob = 0;      // its entity in globs_, when a pattern
    size_t labelled = 0;  // its label files in labelFiles_, when labelled
  };
  std::vector<Special> specials_;
  static_assert(sizeof(Watched) <= 24);
  const Special& specialOf(size_t i) const;
  // The content rules, the whole number first (nearly every entity's): a
  // watched file names its rule by place.
  std::vector<ContentRule> rules_{ContentRule{}};
  const ContentRule& ruleOf(const Watched& w) const { return rules_[w.rule]; }
  // A label whose value is read from a file at every scrape: its path as
  // configured, with each ${N} where it stands.
  struct LabelFile {
    std::string name;
    std::string path;
    std::vector<config::LabelFileStar> stars;
  };
  std::vector<std::vector<LabelFile>> labelFiles_;
  // The texts of content rules (line, key), each kept in place.
  std::deque<std::string> ruleTexts_;
  // Reads the label files of labelled for the series of the file at
  // watchedPath (a pattern's match, with the text of its `*`) into labels,
  // a slow pipe waited for until the scrape's deadline at most; a file that
  // cannot be read or is empty gives no label (with log, a debug line).
  void addFileLabels(size_t labelled, std::string_view watchedPath, const std::vector<std::string>* stars,
                     std::vector<expo::LabelPair>& labels, bool logMissing, const ScrapeContext& s) const;
  // The descriptor of entity i with its labels read from files.
  expo::Desc seriesDesc(size_t i, bool logMissing, const ScrapeContext& s) const;
  // What an entity with a pattern needs to build its series at every scrape.
  struct Globbed {
    std::string name;  // the full metric name
    std::string help;
    std::vector<expo::LabelPair> labels;  // as configured, in label-name order
    std::vector<std::string> starLabels;  // the label of each `*`, in order
    bool pathAsLabel;
  };
  std::vector<Globbed> globs_;
  // The paths that no descriptor holds, one after the other, each followed
  // by a NUL; filled once, never moved.
  std::unique_ptr<char[]> paths_;
  // Each entity's file, in configuration order. Only the paths and the
  // descriptors are kept; the configuration itself is not needed after.
  std::vector<Watched> files_;
  // Directories that hold several watched files, each with its final "/".
  std::vector<std::string> dirs_;
  // Where the blocks of descs_ lie; it outlives them.
  expo::DescArena arena_;
  // Each entity's descriptor with its verdict, one per entity in
  // configuration order. They depend on the configuration alone, which never
  // changes, so they are built once and lent to every scrape's gauges; every
  // scrape still reads every file afresh and sends fresh gauges.
  std::vector<expo::Desc> descs_;

  const std::shared_ptr<const Clock> clock_;
  // One read of each file at a time, across scrapes.
  std::unique_ptr<InFlight> inFlight_;
  // The threads that join in the reads of large scrapes; none: reading
  // alone.
  std::shared_ptr<HelperPool> helpers_;

  // The error last logged for each file, when errors are logged on change;
  // null: every scrape logs them.
  struct ErrorLog;
  std::shared_ptr<ErrorLog> errorLog_;

  mutable std::atomic<bool> keepReports_{false};
  mutable Mutex lastMu_;
  mutable std::shared_ptr<const ReadReport> last_ GUARDED_BY(lastMu_);
};

// Reads the whole file (one open, reads until end of file, close), trims
// white space and parses the rest. Errors: the operating system's
// ("open PATH: no such file or directory", "read PATH: is a directory") or
// "invalid numeric value: " followed by the trimmed text as ShownContent
// shows it.
[[nodiscard]] Result<double> readFileContent(const std::string& path);

// Whether error is the open of path finding nothing there (no such file or
// directory, or a component that is not a directory): what an optional
// file may do without being an error.
[[nodiscard]] bool NotThere(std::string_view path, std::string_view error);

}  // namespace quill::collect
