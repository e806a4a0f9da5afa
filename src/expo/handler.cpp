// The reply of one scrape: gather, then encode in the negotiated format and
// compress when the client asked for gzip.
#include "expo/handler.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quill::expo {
namespace {

// Scrapes of at least this many series give their freed memory back.
constexpr size_t kTrimAfterSeries = 1000;

// Gives the memory that large scrapes freed back to the system as soon as
// no scrape is in flight, at most once a second. A busy exporter thus keeps
// its pages for the next scrape instead of faulting them in again each time,
// and an idle one is small again right after its last scrape (and once more
// a second later, when the last reply has been sent and freed). The trim runs
// on a thread of its own, started with the first large scrape and living as
// long as the process, so that no reply waits for it.
class trimmer {
 public:
  static trimmer& get() {
    // Never destroyed: its thread may still wait when the process ends.
    static trimmer* t = new trimmer;
    return *t;
  }

  void begin() {
    std::lock_guard lock(mu_);
    ++inFlight_;
  }

  void end(bool large) {
    std::lock_guard lock(mu_);
    --inFlight_;
    if (large) pending_ = true;
    if (!pending_ || inFlight_ > 0) return;
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        // No thread: memory is simply kept for the next scrape.
      }
    }
    cv_.notify_one();
  }

 private:
  static constexpr auto kSpacing = std::chrono::seconds(1);

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return (pending_ || followUp_) && inFlight_ == 0; });
      const auto now = std::chrono::steady_clock::now();
      if (trimmed_ && now < last_ + kSpacing) {
        // Too soon after the last trim: wait for the spacing, then look again
        // whether scrapes are still quiet.
        cv_.wait_until(lock, last_ + kSpacing);
        continue;
      }
      // The reply of the last scrape is freed only once it is sent, after
      // this trim: one more trim follows a second later.
      followUp_ = pending_;
      pending_ = false;
      trimmed_ = true;
      last_ = now;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t inFlight_ = 0;
  bool pending_ = false;   // a large scrape freed memory since the last trim
  bool followUp_ = false;  // the last trim is to be followed by another
  bool started_ = false;
  bool trimmed_ = false;
  std::chrono::steady_clock::time_point last_;  // of the last trim
};

// A close upper guess of the encoded size, so that the body is written
// into one allocation.
size_t estimateSize(const std::vector<Family>& families) {
  size_t n = 0;
  for (const Family& f : families) {
    n += 2 * f.name.size() + f.help.size() + 32;
    for (const Series& s : f.series) {
      n += f.name.size() + 32;
      for (const LabelPair& l : s.labels) n += l.name.size() + l.value.size() + 8;
    }
  }
  return n;
}

// Fills the reply; returns the number of series gathered.
size_t buildReply(const Registry& reg, std::string_view accept, std::string_view acceptEncoding, Reply& reply) {
  // Names are checked as the negotiated scheme writes them.
  Negotiated neg = NegotiateFormat(accept);
  GatherResult gathered = reg.Gather(neg.escaping);
  if (gathered.error) {
    constexpr std::string_view kPrefix = "An error has occurred while serving metrics:\n\n";
    reply.status = 500;
    reply.contentType = "text/plain; charset=utf-8";
    reply.nosniff = true;
    const std::string& text = gathered.error->What();
    reply.body.reserve(kPrefix.size() + text.size() + 1);
    reply.body.append(kPrefix).append(text).push_back('\n');
    return 0;
  }

  size_t series = 0;
  for (const Family& f : gathered.families) series += f.series.size();
  reply.contentType = std::move(neg.contentType);
  reply.body.reserve(estimateSize(gathered.families));
  if (neg.format == Format::Text) {
    EncodeText(gathered.families, neg.escaping, reply.body);
  } else {
    EncodeProto(gathered.families, neg.format, neg.escaping, reply.body);
  }
  if (NegotiateGzip(acceptEncoding)) {
    reply.contentEncoding = "gzip";
    reply.body = Gzip(reply.body);
  }
  return series;
}

}  // namespace

Reply ServeScrape(const Registry& reg, std::string_view accept, std::string_view acceptEncoding) {
  Reply reply;
  // A large scrape frees megabytes at once when its families go; they go
  // back to the system once no scrape is in flight, so that an idle
  // exporter stays small.
  struct inFlight {
    trimmer& t = trimmer::get();
    size_t series = 0;
    inFlight() { t.begin(); }
    ~inFlight() { t.end(series >= kTrimAfterSeries); }
  } scrape;
  scrape.series = buildReply(reg, accept, acceptEncoding, reply);
  return reply;
}

}  // namespace quill::expo
