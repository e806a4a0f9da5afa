// A general command-line option parser: options are declared one by one by
// the modules that own them (each declaration returns the option's storage
// cell), then the words of the command line are parsed once. The parser
// knows nothing of the program that uses it.
//
//   cli::App app(cli::ProgramName(argv[0]));
//   std::string* path = app.Flag("config", "Configuration file")
//                           .Short('c').Default("/etc/x.yaml").String();
//   app.HelpFlag().Short('h');
//   cli::Outcome o = app.Parse(args);  // writes help or errors
//   if (o.exit) return o.status;       // the caller ends the process
//
// Built in: --help and the hidden --help-long, --help-man,
// --completion-bash, --completion-script-bash and --completion-script-zsh.
//
// Syntax: "--" ends options; --name=value; --name value (the value must not
// begin with "-"); -x value, -xvalue, clusters of single-letter switches
// (-hs x); --no-name sets a switch false; a switch takes no value; "@file"
// is replaced by the file's lines; no positional arguments; no repeats.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quill::cli {

// What a parse decided: whether the process must end (and with which
// status), and the texts to write on standard output and standard error.
// The parser never ends the process itself; its caller does.
struct Outcome {
  bool exit = false;
  int status = 0;
  std::string out;
  std::string err;
};

// One declared option. Returned by App::Flag; stays valid, at the same
// address, for the life of its App.
class Flag {
 public:
  enum class Kind { None, Text, Switch, Int64, Duration };

  // Gives the option a single-letter form (-c). May be called after the
  // option was declared; its place in the listing does not change.
  Flag& Short(char32_t letter);
  // The text written through the option's reader when it is not given.
  Flag& Default(std::string text);
  // Never listed in the help, the manual page or the completions.
  Flag& Hidden();

  // Choose the kind of value and return the storage cell, which holds the
  // empty value of its kind until the parse writes it. The *Var forms write
  // into a cell owned by the caller instead.
  std::string* String();
  bool* Bool();
  int64_t* Int64();
  ::quill::Duration* Duration();
  void StringVar(std::string* cell);
  void BoolVar(bool* cell);
  void Int64Var(int64_t* cell);
  void DurationVar(::quill::Duration* cell);

  const std::string& Name() const { return name_; }
  const std::string& HelpText() const { return help_; }
  char32_t ShortLetter() const { return short_; }
  Kind ValueKind() const { return kind_; }
  bool IsHidden() const { return hidden_; }
  bool HasDefault() const { return hasDefault_; }
  const std::string& DefaultText() const { return default_; }
  bool TakesValue() const { return kind_ != Kind::Switch; }

  // Reads a value text into the cell; the error is the reader's message.
  [[nodiscard]] Status Set(std::string_view text);

  Flag(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

 private:
  std::string name_;
  std::string help_;
  char32_t short_ = 0;
  Kind kind_ = Kind::None;
  bool hidden_ = false;
  bool hasDefault_ = false;
  std::string default_;

  // Cells owned here, and the one the parse writes (maybe the caller's).
  std::string textCell_;
  bool switchCell_ = false;
  int64_t intCell_ = 0;
  ::quill::Duration durCell_{};
  std::string* text_ = nullptr;
  bool* switch_ = nullptr;
  int64_t* int_ = nullptr;
  ::quill::Duration* dur_ = nullptr;
};

class App {
 public:
  // name: the program name shown in help and error lines.
  explicit App(std::string name);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Declares an option; the listing follows the order of declaration.
  cli::Flag& Flag(std::string_view name, std::string_view help);
  // The option of that long name, or nullptr.
  cli::Flag* GetFlag(std::string_view name);
  // The built-in --help option (to give it a single-letter form).
  cli::Flag& HelpFlag() { return *help_; }

  // Adds a step that runs, in the order added, at the end of a parse that
  // does not end the process (once all values are stored).
  void AddFinalCheck(std::function<void()> check);

  // The width for help written on the file descriptor; by default
  // OutputWidth. Tests replace it.
  void SetWidthFunc(std::function<int(int fd)> widthFor) { widthFor_ = std::move(widthFor); }

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // Parses the words after argument zero and says what must happen; writes
  // the option cells and runs the final checks, but writes no output and
  // never ends the process.
  [[nodiscard]] Outcome Evaluate(std::span<const std::string> args);

  // Evaluate, then write the outputs; returns the outcome, whose caller
  // ends the process when it says so.
  [[nodiscard]] Outcome Parse(std::span<const std::string> args);
  // The same for main's arguments; also takes the program name from
  // argument zero.
  [[nodiscard]] Outcome Parse(int argc, const char* const* argv);

  // The help as --help writes it, for an output of the given width.
  std::string Help(int width) const;
  // The manual page in roff.
  std::string ManPage() const;
  std::string BashCompletionScript() const;
  std::string ZshCompletionScript() const;
  // The candidates --completion-bash writes for these words (the words
  // after the option itself).
  std::string Completions(std::span<const std::string> words) const;

 private:
  std::string Usage() const;
  std::string FirstColumn(const cli::Flag& f) const;
  std::string ErrorLine(std::string_view message) const;

  std::string name_;
  std::vector<std::unique_ptr<cli::Flag>> flags_;
  std::vector<std::function<void()>> checks_;
  std::function<int(int)> widthFor_;
  std::string declError_;
  cli::Flag* help_ = nullptr;
  cli::Flag* helpLong_ = nullptr;
  cli::Flag* helpMan_ = nullptr;
  cli::Flag* completionBash_ = nullptr;
  cli::Flag* completionScriptBash_ = nullptr;
  cli::Flag* completionScriptZsh_ = nullptr;
};

// The last element of a path, as the program name is taken from argument
// zero: "/usr/bin/quillstat" gives "quillstat".
std::string ProgramName(std::string_view argv0);

// The width of help output on a file descriptor: the environment variable
// COLUMNS when it holds a whole number, else the width of the terminal on
// that descriptor, else 80.
int OutputWidth(int fd);

// The integer reader: a decimal floating-point text truncated toward zero,
// saturating at the limits of int64. Errors in the number parser's form:
// `strconv.ParseFloat: parsing "abc": invalid syntax`.
[[nodiscard]] Result<int64_t> ParseInt64(std::string_view text);

// Most nested "@" files allowed within one another.
inline constexpr int kMaxArgsFileDepth = 32;

}  // namespace quill::cli
