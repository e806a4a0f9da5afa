// A small keep-alive HTTP load client for the benchmark command, and the
// probes it needs of the server process (CPU time, resident memory).
//
//   quill_load free-port
//       prints a TCP port on 127.0.0.1 that is free now
//   quill_load wait PORT [SECONDS]
//       waits until GET /healthz answers 200 (default 10 s)
//   quill_load run PORT PID PATH LATENCY_SECONDS CLIENTS LOAD_SECONDS LISTFILE
//       measures the server on PORT (process PID), printing key=value lines:
//       rss_idle_kib and rss_start_peak_kib (the peak of resident memory
//       so far, VmHWM: that of start-up, before any scrape); latency with
//       one keep-alive client (lat_p50_us,
//       lat_p99_us, lat_requests) and the server's CPU time per scrape over
//       those requests (cpu_per_scrape_us); throughput with CLIENTS
//       concurrent keep-alive clients (rps, load_cpu_per_scrape_us);
//       rss_load_kib right after the load, rss_settled_kib 3 s later,
//       rss_peak_load_kib (sampled during the load) and rss_hwm_kib;
//       threads_idle and threads_peak_load, the server's threads (the
//       kernel's io_uring workers included) before and during the load.
//       Between two timed scrapes the client itself makes one floor pass
//       over the files of LISTFILE (open, read, close, parse each), so that
//       floor and scrape meet the same machine: ilv_floor_p50_us and
//       ilv_floor_cpu_us are their medians, ilv_floor_cpu_mean_us the mean
//       CPU time of a floor pass (to set beside the server's CPU time per
//       scrape, which is a mean too), ilv_ratio_p50 the median ratio of
//       each scrape to the floor pass beside it.
//   quill_load memory PORT PID PATH CLIENTS SECONDS
//       the server's peak of resident memory while CLIENTS concurrent
//       keep-alive clients request PATH for SECONDS: VmHWM, reset just
//       before (through /proc/PID/clear_refs), as rss_clients_peak_kib,
//       with mem_clients and mem_requests; then, once the server has been
//       idle for 3 s, rss_clients_settled_kib.
//   quill_load auth-flood PORT PATH GOOD BAD FLOODERS SECONDS
//       basic authentication under a flood of wrong passwords, side by
//       side: one keep-alive client with the right credentials (GOOD,
//       "user:password") requests PATH one request at a time for SECONDS,
//       first alone, then while FLOODERS keep-alive clients send the wrong
//       ones (BAD; "none": no credentials) as fast as they are answered. Prints quiet_requests,
//       quiet_refused (answers other than 200), quiet_p50_us, quiet_p99_us,
//       the same with flood_, flood_ratio_p50 (flood p50 over quiet p50),
//       and the flooders' answers: flooders_401, flooders_503,
//       flooders_other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "floor.h"

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One keep-alive connection that sends GET requests one at a time.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one request and reads the whole reply; returns the status code
  // (0 when the connection failed) and sets bodySize.
  // extra: more header lines, each ending in CRLF.
  int get(const std::string& path, size_t& bodySize, const std::string& extra = "") {
    if (fd_ < 0) {
      fd_ = connectTo(port_);
      if (fd_ < 0) return 0;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: quill_load\r\n" + extra + "\r\n";
    if (!sendAll(req)) return fail();
    buf_.clear();
    size_t headEnd;
    for (;;) {
      headEnd = buf_.find("\r\n\r\n");
      if (headEnd != std::string::npos) break;
      if (!readMore()) return fail();
    }
    std::string_view head(buf_.data(), headEnd);
    int status = 0;
    if (head.size() > 12) status = std::atoi(std::string(head.substr(9, 3)).c_str());
    size_t length = 0;
    bool close = false;
    bool chunked = false;
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (equalFold(name, "Content-Length")) length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (equalFold(name, "Connection") && equalFold(value, "close")) close = true;
        if (equalFold(name, "Transfer-Encoding") && equalFold(value, "chunked")) chunked = true;
      }
      pos = next;
    }
    if (chunked) {
      if (!readChunks(headEnd + 4, length)) return fail();
    } else {
      const size_t want = headEnd + 4 + length;
      while (buf_.size() < want) {
        if (!readMore()) return fail();
      }
    }
    bodySize = length;
    if (close) {
      ::close(fd_);
      fd_ = -1;
    }
    return status;
  }

 private:
  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t k = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      off += static_cast<size_t>(k);
    }
    return true;
  }
  // A body in chunked coding from offset at: its length, reading as far as
  // its end; what was read is dropped chunk by chunk.
  bool readChunks(size_t at, size_t& length) {
    length = 0;
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n", at)) == std::string::npos) {
        if (!readMore()) return false;
      }
      const size_t size = std::strtoull(buf_.c_str() + at, nullptr, 16);
      // The data and its line end; the last chunk is followed by an empty line.
      const size_t want = eol + 2 + size + 2;
      while (buf_.size() < want) {
        if (!readMore()) return false;
      }
      length += size;
      buf_.erase(0, want);
      at = 0;
      if (size == 0) return true;
    }
  }
  bool readMore() {
    char tmp[65536];
    for (;;) {
      ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(k));
      return true;
    }
  }
  int fail() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return 0;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

// Kibibytes of a field of /proc/PID/status ("VmRSS", "VmHWM").
long statusKib(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// CPU time of the whole process in microseconds: user + system time from
// /proc/PID/stat, in clock ticks. It includes threads that have ended (a
// large scrape's reading helper), which the threads' own counters would
// lose; a phase of a few seconds makes the tick fine enough.
double processCpuUs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t rp = all.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream rest(all.substr(rp + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(v.size()) + 0.999999);
  if (rank < 1) rank = 1;
  return v[std::min(rank, v.size()) - 1];
}

int cmdFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("free-port");
    return 1;
  }
  std::printf("%d\n", ntohs(a.sin_port));
  ::close(fd);
  return 0;
}

int cmdWait(int port, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    Conn c(port);
    size_t n = 0;
    if (c.get("/healthz", n) == 200) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "quill_load: no answer on port %d\n", port);
  return 1;
}

double median(std::vector<double> v) { return percentile(v, 0.5); }

int cmdRun(int port, int pid, const std::string& path, double latSeconds, int clients, double loadSeconds,
           const char* listFile) {
  const std::vector<std::string> files = quill_bench::readList(listFile);
  double sum = 0;
  const long rssIdle = statusKib(pid, "VmRSS");
  std::printf("rss_idle_kib=%ld\n", rssIdle);
  std::printf("rss_start_peak_kib=%ld\n", statusKib(pid, "VmHWM"));
  std::printf("threads_idle=%ld\n", statusKib(pid, "Threads"));

  // Warm-up, and a check that the endpoint answers 200 with a body.
  Conn one(port);
  size_t bytes = 0;
  for (int i = 0; i < 5; ++i) {
    int st = one.get(path, bytes);
    if (st != 200) {
      std::fprintf(stderr, "quill_load: %s answered %d\n", path.c_str(), st);
      return 1;
    }
  }
  std::printf("body_bytes=%zu\n", bytes);

  // Latency: one client, one request at a time, each beside a floor pass.
  std::vector<double> lat, floorWall, floorCpu, ratio;
  // The server's CPU time is taken over the whole phase, so that work it
  // does after a reply has gone out still counts; it idles during the
  // floor passes.
  quill_bench::floorPass(files, sum);
  bool floorFailed = false;
  const double cpuStart = processCpuUs(pid);
  const auto start = Clock::now();
  for (;;) {
    const auto f0 = Clock::now();
    const double fc0 = quill_bench::cpuNow();
    // A kernel file may fail now and then; said once, the run goes on.
    if (quill_bench::floorPass(files, sum) != 0 && !floorFailed) {
      std::fprintf(stderr, "quill_load: a floor pass could not read every file\n");
      floorFailed = true;
    }
    const double fc1 = quill_bench::cpuNow();
    const auto t0 = Clock::now();
    size_t n = 0;
    int st = one.get(path, n);
    const auto t1 = Clock::now();
    if (st != 200) {
      std::fprintf(stderr, "quill_load: %s answered %d\n", path.c_str(), st);
      return 1;
    }
    const double fw = std::chrono::duration<double, std::micro>(t0 - f0).count();
    const double lw = std::chrono::duration<double, std::micro>(t1 - t0).count();
    lat.push_back(lw);
    floorWall.push_back(fw);
    floorCpu.push_back(fc1 - fc0);
    ratio.push_back(lw / fw);
    if (lat.size() >= 50 && std::chrono::duration<double>(t1 - start).count() >= latSeconds) break;
  }
  const double serverCpu = processCpuUs(pid) - cpuStart;
  const size_t latRequests = lat.size();
  std::printf("lat_requests=%zu\nlat_p50_us=%.1f\nlat_p99_us=%.1f\ncpu_per_scrape_us=%.1f\n", latRequests,
              percentile(lat, 0.50), percentile(lat, 0.99), serverCpu / static_cast<double>(latRequests));
  double floorCpuSum = 0;
  for (double c : floorCpu) floorCpuSum += c;
  std::printf("ilv_floor_p50_us=%.1f\nilv_floor_cpu_us=%.1f\nilv_floor_cpu_mean_us=%.1f\nilv_ratio_p50=%.3f\n",
              median(floorWall), median(floorCpu), floorCpuSum / static_cast<double>(floorCpu.size()), median(ratio));

  // Throughput: several clients, each with its own connection.
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const double cpu2 = processCpuUs(pid);
  const auto loadStart = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Conn c(port);
      while (!stop.load(std::memory_order_relaxed)) {
        size_t n = 0;
        if (c.get(path, n) == 200) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  // The server's resident memory while the clients run, sampled every
  // 10 ms: its peak is what the scrapes in flight hold at once, which the
  // reading right after the load may miss once freed memory is given back.
  long rssPeak = 0;
  long threadsPeak = 0;
  const auto loadEnd =
      loadStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(loadSeconds));
  while (Clock::now() < loadEnd) {
    rssPeak = std::max(rssPeak, statusKib(pid, "VmRSS"));
    threadsPeak = std::max(threadsPeak, statusKib(pid, "Threads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - loadStart).count();
  const double cpu3 = processCpuUs(pid);
  const long total = done.load();
  std::printf("load_requests=%ld\nload_failed=%ld\nrps=%.1f\nload_cpu_per_scrape_us=%.1f\n", total, failed.load(),
              static_cast<double>(total) / elapsed, total > 0 ? (cpu3 - cpu2) / static_cast<double>(total) : 0.0);
  std::printf("threads_peak_load=%ld\n", threadsPeak);
  std::printf("rss_load_kib=%ld\nrss_hwm_kib=%ld\nrss_peak_load_kib=%ld\n", statusKib(pid, "VmRSS"),
              statusKib(pid, "VmHWM"), rssPeak);
  // And once the server has been idle for a few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("rss_settled_kib=%ld\n", statusKib(pid, "VmRSS"));
  if (sum == 1.2345) std::printf("#\n");
  return failed.load() == 0 ? 0 : 1;
}

// Sets the peak of resident memory (VmHWM) of process pid back to its
// resident memory now.
bool resetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5\n";
  out.flush();
  return static_cast<bool>(out);
}

int cmdMemory(int port, int pid, const std::string& path, int clients, double seconds) {
  if (!resetPeak(pid)) {
    std::fprintf(stderr, "quill_load: cannot reset the peak of process %d\n", pid);
    return 1;
  }
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Conn c(port);
      while (!stop.load(std::memory_order_relaxed)) {
        size_t n = 0;
        (c.get(path, n) == 200 ? done : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("mem_clients=%d\nmem_requests=%ld\nrss_clients_peak_kib=%ld\n", clients, done.load(),
              statusKib(pid, "VmHWM"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("rss_clients_settled_kib=%ld\n", statusKib(pid, "VmRSS"));
  return failed.load() == 0 ? 0 : 1;
}

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    unsigned v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

int cmdAuthFlood(int port, const std::string& path, const std::string& good, const std::string& bad, int flooders,
                 double seconds) {
  const std::string goodHeader = "Authorization: Basic " + base64(good) + "\r\n";
  // "none": the flood sends no credentials at all.
  const std::string badHeader = bad == "none" ? "" : "Authorization: Basic " + base64(bad) + "\r\n";
  Conn one(port);
  // The right credentials pass once, so that they are known good.
  size_t bytes = 0;
  if (int st = one.get(path, bytes, goodHeader); st != 200) {
    std::fprintf(stderr, "quill_load: %s with the right credentials answered %d\n", path.c_str(), st);
    return 1;
  }
  // One phase of the client with the right credentials.
  auto phase = [&](const char* name) {
    std::vector<double> lat;
    long refused = 0;
    const auto start = Clock::now();
    for (;;) {
      const auto t0 = Clock::now();
      size_t n = 0;
      const int st = one.get(path, n, goodHeader);
      const auto t1 = Clock::now();
      lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (st != 200) ++refused;
      if (lat.size() >= 20 && std::chrono::duration<double>(t1 - start).count() >= seconds) break;
    }
    const double p50 = percentile(lat, 0.50);
    std::printf("%s_requests=%zu\n%s_refused=%ld\n%s_p50_us=%.1f\n%s_p99_us=%.1f\n", name, lat.size(), name, refused,
                name, p50, name, percentile(lat, 0.99));
    return p50;
  };
  const double quiet = phase("quiet");

  std::atomic<bool> stop{false};
  std::atomic<long> got401{0}, got503{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < flooders; ++i) {
    threads.emplace_back([&] {
      Conn c(port);
      while (!stop.load(std::memory_order_relaxed)) {
        size_t n = 0;
        const int st = c.get(path, n, badHeader);
        (st == 401 ? got401 : st == 503 ? got503 : other).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The flood builds up before the client with the right credentials goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double flood = phase("flood");
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("flood_ratio_p50=%.2f\nflooders_401=%ld\nflooders_503=%ld\nflooders_other=%ld\n",
              quiet > 0 ? flood / quiet : 0.0, got401.load(), got503.load(), other.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "free-port") return cmdFreePort();
  if (cmd == "memory" && argc >= 7) {
    return cmdMemory(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atof(argv[6]));
  }
  if (cmd == "wait" && argc >= 3) return cmdWait(std::atoi(argv[2]), argc > 3 ? std::atof(argv[3]) : 10.0);
  if (cmd == "run" && argc >= 9) {
    return cmdRun(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atof(argv[5]), std::atoi(argv[6]),
                  std::atof(argv[7]), argv[8]);
  }
  if (cmd == "auth-flood" && argc >= 8) {
    return cmdAuthFlood(std::atoi(argv[2]), argv[3], argv[4], argv[5], std::atoi(argv[6]), std::atof(argv[7]));
  }
  std::fprintf(stderr,
               "usage: quill_load free-port | wait PORT [SECONDS] |\n"
               "       run PORT PID PATH LATENCY_SECONDS CLIENTS LOAD_SECONDS LISTFILE |\n"
               "       memory PORT PID PATH CLIENTS SECONDS |\n"
               "       auth-flood PORT PATH GOOD BAD FLOODERS SECONDS\n");
  return 2;
}
