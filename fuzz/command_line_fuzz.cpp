// The command line of the service, with arguments files. The input holds
// the words (one per line) and, after each NUL byte, the content of the
// next arguments file ("a", "b", "c" in the fuzzer's folder; a word "@a"
// names the first, and any relative "@" word is taken in that folder). The parser is declared as the service declares
// it: built-in options, scrape options, -h, -c/--config and the rate-limit options. Oracle: a parse is a function of
// the words and files (a second parser decides the same), and one that does not end the process leaves nothing to
// write.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "cli/argsfile.h"
#include "cli/cli.h"
#include "config/scrape_options.h"
#include "fuzz/support.h"

namespace {

// The service's options, in its order.
quill::cli::Outcome Evaluate(const std::vector<std::string>& words) {
  using namespace quill;
  cli::App app("quillstat");
  (void)config::DeclareScrapeOptions(app);
  app.HelpFlag().Short('h');
  std::string configPath;
  app.Flag("config", "Configuration file")
      .Short('c')
      .Default("/etc/talvo-exporter/quillstat.yaml")
      .StringVar(&configPath);
  Duration interval{};
  int64_t size = 0;
  bool use = false;
  app.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(&interval);
  app.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(&size);
  app.Flag("use_ratelimit", "use rate limit").BoolVar(&use);
  app.SetWidthFunc([](int) { return 80; });
  return app.Evaluate(words);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quill::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quill;
  std::string_view in = fuzz::AsText(data, size);
  std::vector<std::string_view> parts;
  for (size_t nul; (nul = in.find('\0')) != std::string_view::npos && parts.size() < 3;) {
    parts.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  parts.push_back(in);

  static constexpr const char* kFiles[] = {"a", "b", "c"};
  for (size_t i = 0; i < 3; ++i) {
    if (i + 1 < parts.size()) {
      fuzz::WriteScratch(kFiles[i], parts[i + 1]);
    } else {
      ::unlink((fuzz::ScratchDir() + "/" + kFiles[i]).c_str());
    }
  }
  std::vector<std::string> words;
  if (!parts[0].empty()) {
    std::string_view w = parts[0];
    for (size_t nl; (nl = w.find('\n')) != std::string_view::npos;) {
      words.emplace_back(w.substr(0, nl));
      w.remove_prefix(nl + 1);
    }
    words.emplace_back(w);
  }
  for (std::string& word : words) {
    if (word.size() > 1 && word[0] == '@' && word[1] != '/') word.insert(1, fuzz::ScratchDir() + "/");
  }

  const cli::Outcome first = Evaluate(words);
  const cli::Outcome second = Evaluate(words);
  FUZZ_CHECK(
      first.exit == second.exit && first.status == second.status && first.out == second.out && first.err == second.err,
      "two parsers decide differently");
  if (!first.exit) FUZZ_CHECK(first.status == 0 && first.out.empty() && first.err.empty(), "output without an exit");

  // The arguments-file reader on its own.
  (void)cli::ReadArgsFile(fuzz::ScratchDir() + "/a");
  return 0;
}
