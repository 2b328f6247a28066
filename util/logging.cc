#include "util/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <iterator>

namespace util {
namespace {

constexpr const char* kLevelNames[] = {"INFO", "USER", "WARNING", "ERROR", "FATAL"};

[[noreturn]] void FailFormatting(int result) {
  std::fprintf(stderr, "Fatal error formatting string: %d", result);
  std::exit(kFatalExitCode);
}

}  // namespace

const char* LogLevelName(LogLevel level) {
  // A negative level is as unknown as one past the table and is refused the same way.
  if (level < 0) level = static_cast<LogLevel>(std::size(kLevelNames));
  CHECK(static_cast<int>(level) < 5)
      << "LogLevelName: level out of range, there are only 5 levels.";
  return kLevelNames[level];
}

LogMessage::LogMessage(LogLevel level, const char* file, int line, int exit_code)
    : level_(level), file_(file), line_(line), exit_code_(exit_code) {}

LogMessage::~LogMessage() {
  if (level_ != INFO) {
    // One write per message: lines of threads that log at once must not run into each other.
    const std::string prefix = level_ == USER ? "" : std::string(LogLevelName(level_)) + ": ";
    std::cerr << prefix + text_.str() + "\n" << std::flush;
  }
  if (level_ == FATAL) std::exit(exit_code_);
}

void FormatString(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(args);
    FailFormatting(length);
  }
  std::unique_ptr<char[]> buffer(new char[length + 1]);
  const int written = std::vsnprintf(buffer.get(), length + 1, format, args);
  va_end(args);
  if (written < 0) FailFormatting(written);
  out.assign(buffer.get());
}

std::unique_ptr<char[]> UstringToVstring(const wchar_t* text) {
  const size_t length = std::wcstombs(nullptr, text, 0);
  if (length == static_cast<size_t>(-1)) {
    // Three writes: the wide text fails to print too, and must not take the closing quote and
    // the newline with it.
    std::fputs("UstringToVstring: invalid input \"", stderr);
    std::fprintf(stderr, "%ls", text);
    std::fputs("\"\n", stderr);
    std::exit(kFatalExitCode);
  }
  std::unique_ptr<char[]> narrow(new char[length + 1]);
  std::wcstombs(narrow.get(), text, length + 1);
  narrow[length] = '\0';
  return narrow;
}

std::string UstringToVstring(const std::wstring& text) {
  return UstringToVstring(text.c_str()).get();
}

}  // namespace util
