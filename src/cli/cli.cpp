// Declaration of options and the parse of the command line.
#include "cli/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/fdio.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/argsfile.h"

namespace quill::cli {

// ---- Flag ----

Flag& Flag::Short(char32_t letter) {
  short_ = letter;
  return *this;
}

Flag& Flag::Default(std::string text) {
  default_ = std::move(text);
  hasDefault_ = true;
  return *this;
}

Flag& Flag::Hidden() {
  hidden_ = true;
  return *this;
}

// Binds the option to its own cell. The returned pointer is valid only as long as this Flag lives.
std::string* Flag::String() {
  StringVar(&textCell_);
  return text_;
}
bool* Flag::Bool() {
  BoolVar(&switchCell_);
  return switch_;
}
int64_t* Flag::Int64() {
  Int64Var(&intCell_);
  return int_;
}
::quill::Duration* Flag::Duration() {
  DurationVar(&durCell_);
  return dur_;
}

// The cell is the caller's and must outlive each later Set. It is cleared at once, so an option
// with neither a value nor a default reads as empty. A second binding replaces the first, kind
// included.
void Flag::StringVar(std::string* cell) {
  kind_ = Kind::Text;
  text_ = cell;
  text_->clear();
}
void Flag::BoolVar(bool* cell) {
  kind_ = Kind::Switch;
  switch_ = cell;
  *switch_ = false;
}
void Flag::Int64Var(int64_t* cell) {
  kind_ = Kind::Int64;
  int_ = cell;
  *int_ = 0;
}
void Flag::DurationVar(::quill::Duration* cell) {
  kind_ = Kind::Duration;
  dur_ = cell;
  *dur_ = ::quill::Duration{};
}

// Converts text by the bound kind and stores it in the cell. Numbers and durations are parsed
// before the cell is touched, so a failed Set leaves the old value in place.
Status Flag::Set(std::string_view text) {
  switch (kind_) {
    case Kind::Text: text_->assign(text); return {};
    case Kind::Switch:
      // Only these two exact spellings pass; "1" or "True" is an error. The parse below writes the
      // same two words for switches.
      if (text == "true") {
        *switch_ = true;
      } else if (text == "false") {
        *switch_ = false;
      } else {
        return Unexpected(Sprintf("strconv.ParseBool: parsing %q: invalid syntax", text));
      }
      return {};
    case Kind::Int64: {
      auto v = ParseInt64(text);
      if (!v) return Unexpected(v.error());
      *int_ = *v;
      return {};
    }
    case Kind::Duration: {
      auto v = ParseDuration(text);
      if (!v) return Unexpected(v.error());
      *dur_ = *v;
      return {};
    }
    case Kind::None: break;
  }
  return Unexpected(Sprintf("flag '%s' has no value kind", name_));
}

// ---- App ----

App::App(std::string name) : name_(std::move(name)), widthFor_(OutputWidth) {
  // The built-in options go through the same declaration path as the program's own, so a later
  // option named "help" is reported as a duplicate. Their pointers are kept because Evaluate
  // recognises them by identity, not by name.
  help_ = &Flag("help", "Show context-sensitive help (also try --help-long and --help-man).");
  help_->Bool();
  helpLong_ = &Flag("help-long", "Generate long help.").Hidden();
  helpLong_->Bool();
  helpMan_ = &Flag("help-man", "Generate a man page.").Hidden();
  helpMan_->Bool();
  completionBash_ = &Flag("completion-bash", "Output possible completions for the given args.").Hidden();
  completionBash_->Bool();
  completionScriptBash_ = &Flag("completion-script-bash", "Generate completion script for bash.").Hidden();
  completionScriptBash_->Bool();
  completionScriptZsh_ = &Flag("completion-script-zsh", "Generate completion script for ZSH.").Hidden();
  completionScriptZsh_->Bool();
}

cli::Flag& App::Flag(std::string_view name, std::string_view help) {
  // Each Flag has its own heap allocation, so references handed out earlier stay valid when the
  // vector grows.
  flags_.push_back(std::make_unique<cli::Flag>(std::string(name), std::string(help)));
  return *flags_.back();
}

cli::Flag* App::GetFlag(std::string_view name) {
  for (auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

// Checks run in the order added, and only at the end of an Evaluate that met no error and produced
// no help or other output.
void App::AddFinalCheck(std::function<void()> check) { checks_.push_back(std::move(check)); }

std::string App::ErrorLine(std::string_view message) const {
  std::string s = name_;
  s += ": error: ";
  s += message;
  s += ", try --help\n";
  return s;
}

namespace {

std::string letterText(char32_t c) {
  std::string s;
  AppendRune(s, c);
  return s;
}

// Mistakes in the declarations themselves, found before any word is read.
std::string declarationError(const std::vector<std::unique_ptr<Flag>>& flags) {
  // Each option is compared with those declared before it, so a clash is found once, at the later
  // of the two. A short letter of 0 means none and never clashes.
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = *flags[i];
    if (f.ValueKind() == Flag::Kind::None) return Sprintf("flag '%s' has no value kind", f.Name());
    for (size_t j = 0; j < i; ++j) {
      if (flags[j]->Name() == f.Name()) return Sprintf("duplicate long flag --%s", f.Name());
      if (f.ShortLetter() != 0 && flags[j]->ShortLetter() == f.ShortLetter()) {
        return Sprintf("duplicate short flag -%s", letterText(f.ShortLetter()));
      }
    }
  }
  return {};
}

// substr stops at the end of s, so a text shorter than p simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The words of the command line, with "@file" words replaced by the lines
// of their files (which may hold "@" words in turn).
class WordSource {
 public:
  enum class Got { Word, End, Bad };

  explicit WordSource(std::span<const std::string> args) : args_(args) {}

  // Hands out the next word, reading from the innermost open file first. With a file f holding the
  // lines x and y, the arguments a @f b come out as a, x, y, b. err is written only when the
  // result is Bad.
  Got Next(std::string& word, std::string& err) {
    for (;;) {
      bool fromFile = !files_.empty();
      std::string* owned = nullptr;
      const std::string* w = nullptr;
      if (fromFile) {
        File& top = files_.back();
        if (top.pos == top.words.size()) {
          // A finished file is dropped only when the next word is asked for. One whose last line
          // is itself an "@" word therefore stays open, and counts towards the nesting depth,
          // while the inner file is read.
          files_.pop_back();
          continue;
        }
        owned = &top.words[top.pos++];
        w = owned;
      } else {
        if (pos_ == args_.size()) return Got::End;
        w = &args_[pos_++];
      }
      if (!expand_ || w->empty() || (*w)[0] != '@') {
        if (owned) {
          // Words of a file are read once and can be moved out; those of args_ belong to the
          // caller and are copied.
          word = std::move(*owned);
        } else {
          word = *w;
        }
        return Got::Word;
      }
      if (w->size() == 1) {
        err = "expected @ file to expand arguments from";
        return Got::Bad;
      }
      // A copy, so the name does not depend on the word list it came from once files_ grows.
      std::string name = w->substr(1);
      // A file that names itself, directly or through others, would expand
      // without end.
      if (files_.size() >= static_cast<size_t>(kMaxArgsFileDepth)) {
        err = Sprintf("failed to read arguments from %q: arguments files nested more than %d deep", name,
                      kMaxArgsFileDepth);
        return Got::Bad;
      }
      auto words = ReadArgsFile(name);
      if (!words) {
        err = words.error().What();
        return Got::Bad;
      }
      files_.push_back(File{std::move(*words), 0});
    }
  }

  // After "--": later "@" words are taken as they stand.
  void StopExpanding() { expand_ = false; }

 private:
  // An open arguments file; pos is the index of the next word to hand out.
  struct File {
    std::vector<std::string> words;
    size_t pos;
  };
  std::span<const std::string> args_;
  size_t pos_ = 0;
  std::vector<File> files_;
  bool expand_ = true;
};

// One option as read, in command-line order. The flag is borrowed from flags_; the value is still
// unparsed text, "true" or "false" for a switch.
struct Element {
  Flag* flag;
  std::string value;
};

}  // namespace

// Works out the result without writing anything: texts for the two streams and the exit status go
// into the Outcome. Words are first collected as elements and only later stored in the cells, so
// that the numbered steps below can rank outcomes: hidden outputs win over a bad word, a bad word
// over help, and help over a value error.
Outcome App::Evaluate(std::span<const std::string> args) {
  Outcome o;
  if (std::string e = declarationError(flags_); !e.empty()) {
    o.exit = true;
    o.status = 1;
    o.err = ErrorLine(e);
    return o;
  }

  auto findLong = [&](std::string_view name) -> cli::Flag* {
    for (auto& f : flags_) {
      if (f->Name() == name) return f.get();
    }
    return nullptr;
  };
  auto findShort = [&](char32_t c) -> cli::Flag* {
    for (auto& f : flags_) {
      if (f->ShortLetter() == c) return f.get();
    }
    return nullptr;
  };

  // 1. Read the words into options and values; the first bad word stops.
  std::vector<Element> elements;
  std::string bad;
  bool hasBad = false;
  {
    WordSource src(args);
    std::string word, err;
    bool endOfOptions = false;
    auto fail = [&](std::string message) {
      bad = std::move(message);
      hasBad = true;
    };
    // The value of an option from the next word, which must not be an
    // option itself.
    auto valueFromNextWord = [&](cli::Flag* f, std::string_view asWritten) {
      // Taken from the same source as any other word, so "--name @f" uses the first line of f as
      // the value, and the remaining lines are read as further words.
      std::string v;
      switch (src.Next(v, err)) {
        case WordSource::Got::Bad: fail(err); return;
        case WordSource::Got::End: fail(Sprintf("expected argument for flag '%s'", asWritten)); return;
        case WordSource::Got::Word: break;
      }
      // A value such as "-5" is refused here, since it looks like an option; written as
      // "--name=-5" it is accepted.
      if (startsWith(v, "-")) {
        fail(Sprintf("expected argument for flag '%s'", asWritten));
        return;
      }
      elements.push_back({f, std::move(v)});
    };

    while (!hasBad) {
      auto got = src.Next(word, err);
      if (got == WordSource::Got::End) break;
      if (got == WordSource::Got::Bad) {
        fail(err);
        break;
      }
      // No positional arguments exist, so any word after "--" is an error, while a "--" at the
      // very end is harmless.
      if (endOfOptions) {
        fail("unexpected " + word);
        break;
      }
      if (word == "--") {
        endOfOptions = true;
        src.StopExpanding();
        continue;
      }
      if (startsWith(word, "--")) {
        std::string_view body = std::string_view(word).substr(2);
        size_t eq = body.find('=');
        // Without "=", eq is npos and the name is all of body.
        std::string_view name = body.substr(0, eq);
        cli::Flag* f = findLong(name);
        bool negated = false;
        // The full name is tried first, so an option really called "no-x" wins over the negation
        // of "x". Options that take a value cannot be negated.
        if (f == nullptr && startsWith(name, "no-")) {
          cli::Flag* g = findLong(name.substr(3));
          if (g != nullptr && !g->TakesValue()) {
            f = g;
            negated = true;
          }
        }
        if (f == nullptr) {
          fail(Sprintf("unknown long flag '--%s'", name));
          break;
        }
        if (!f->TakesValue()) {
          // Recorded before the "=" text is rejected, so "--help-man=x" still prints the man page
          // in step 4.
          elements.push_back({f, negated ? "false" : "true"});
          // A switch takes no value: the text after "=" stands alone.
          if (eq != std::string_view::npos) fail("unexpected " + std::string(body.substr(eq + 1)));
        } else if (eq != std::string_view::npos) {
          // Nothing after "=" counts as a given, empty value: "--name=" stores "" for a text
          // option and also keeps its default from applying.
          elements.push_back({f, std::string(body.substr(eq + 1))});
        } else {
          valueFromNextWord(f, std::string("--") + std::string(name));
        }
        continue;
      }
      if (startsWith(word, "-")) {
        std::string_view rest = std::string_view(word).substr(1);
        if (rest.empty()) {
          fail("unknown short flag '-'");
          break;
        }
        // A cluster of switches, possibly ending in one that takes a value.
        while (!rest.empty()) {
          int width = 0;
          char32_t c = DecodeRune(rest, width);
          std::string letter(rest.substr(0, static_cast<size_t>(width)));
          rest.remove_prefix(static_cast<size_t>(width));
          // A byte of 0x80 or more decoded with width 1 is invalid UTF-8. It must not be looked up
          // as the replacement character, which an option could have as its letter.
          cli::Flag* f = width == 1 && static_cast<unsigned char>(letter[0]) >= 0x80 ? nullptr : findShort(c);
          if (f == nullptr) {
            fail("unknown short flag '-" + letter + "'");
            break;
          }
          if (!f->TakesValue()) {
            elements.push_back({f, "true"});
            continue;
          }
          // The rest of the word is the value as it stands. If v is a switch and o takes a value,
          // "-vofile" gives v "true" and o "file", while "-o=x" gives o "=x", equals sign
          // included.
          if (!rest.empty()) {
            elements.push_back({f, std::string(rest)});
          } else {
            valueFromNextWord(f, "-" + letter);
          }
          break;
        }
        continue;
      }
      fail("unexpected " + word);
    }
  }

  // Counts only switches that were turned on: "--no-help" records "false" and asks for nothing.
  // Options read before a bad word count too.
  auto wasRead = [&](const cli::Flag* f) {
    for (const auto& e : elements) {
      if (e.flag == f && e.value == "true") return true;
    }
    return false;
  };
  const bool helpRead = wasRead(help_);

  // 2. Defaults of the options not given, unless help was asked for.
  std::string valueError;
  bool hasValueError = false;
  if (!helpRead) {
    for (auto& f : flags_) {
      if (!f->HasDefault()) continue;
      bool given = false;
      // Any occurrence blocks the default, a negated one as well, so "--no-x" is not undone by a
      // default of "true".
      for (const auto& e : elements) given = given || e.flag == f.get();
      if (given) continue;
      // Only the first bad default is reported, but the remaining ones are still stored.
      if (auto s = f->Set(f->DefaultText()); !s && !hasValueError) {
        valueError = s.error().What();
        hasValueError = true;
      }
    }
  }

  // 3. The given values, in order; a second occurrence is an error too.
  if (!hasValueError) {
    // Repeats are found by option, not by spelling, so a short and a long form of one option, or
    // "--x" with "--no-x", clash. The first value has already been stored by then.
    std::vector<const cli::Flag*> stored;
    for (const auto& e : elements) {
      bool seen = false;
      for (const auto* s : stored) seen = seen || s == e.flag;
      if (seen) {
        valueError = Sprintf("flag '%s' cannot be repeated", e.flag->Name());
        hasValueError = true;
        break;
      }
      stored.push_back(e.flag);
      if (auto s = e.flag->Set(e.value); !s) {
        valueError = s.error().What();
        hasValueError = true;
        break;
      }
    }
  }

  // 4. The hidden outputs, whatever else is wrong.
  if (wasRead(completionBash_)) {
    o.exit = true;
    o.status = 0;
    // The first argument is left out of what Completions sees. The test for empty is needed
    // because subspan(1) on an empty span is undefined.
    o.out = Completions(args.empty() ? args : args.subspan(1));
    return o;
  }
  // If several of these are given, the first on the command line decides.
  for (const auto& e : elements) {
    if (e.value != "true") continue;
    if (e.flag == helpLong_) {
      o.out = Help(widthFor_(STDOUT_FILENO));
    } else if (e.flag == helpMan_) {
      o.out = ManPage();
    } else if (e.flag == completionScriptBash_) {
      o.out = BashCompletionScript();
    } else if (e.flag == completionScriptZsh_) {
      o.out = ZshCompletionScript();
    } else {
      continue;
    }
    o.exit = true;
    o.status = 0;
    return o;
  }

  // 5. A bad word.
  if (hasBad) {
    o.exit = true;
    o.status = 1;
    o.err = ErrorLine(bad);
    return o;
  }
  // 6. Help, even with a value error pending.
  if (helpRead) {
    o.exit = true;
    o.status = 0;
    // Requested help goes to standard error, so the width is that stream's; the long help above
    // uses standard output for both.
    o.err = Help(widthFor_(STDERR_FILENO));
    return o;
  }
  // 7. A value error.
  if (hasValueError) {
    o.exit = true;
    o.status = 1;
    o.err = ErrorLine(valueError);
    return o;
  }
  // 8. The final checks.
  for (auto& check : checks_) check();
  return o;
}

// Writes the texts but does not end the process: the caller has to act on exit and status.
Outcome App::Parse(std::span<const std::string> args) {
  Outcome o = Evaluate(args);
  // A closed or broken stream loses the text; the outcome stands.
  if (!o.out.empty()) (void)WriteAll(STDOUT_FILENO, o.out);
  if (!o.err.empty()) (void)WriteAll(STDERR_FILENO, o.err);
  return o;
}

Outcome App::Parse(int argc, const char* const* argv) {
  // Set before the parse, because ErrorLine puts name_ at the front of each error. Without an
  // argv[0] the constructor's name stays.
  if (argc > 0 && argv[0] != nullptr) name_ = ProgramName(argv[0]);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(std::span<const std::string>(args));
}

// The last path element, ignoring trailing slashes: "/usr/bin/quill/" gives "quill", "//" gives
// "/" and an empty path gives ".".
std::string ProgramName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace quill::cli
