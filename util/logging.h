#ifndef UTIL_LOGGING_H_
#define UTIL_LOGGING_H_

#include <memory>
#include <sstream>
#include <string>

namespace util {

enum LogLevel : int { INFO = 0, USER = 1, WARNING = 2, ERROR = 3, FATAL = 4 };

// Exit code of a FATAL message or a failed check that does not name its own.
inline constexpr int kFatalExitCode = 37;

// The level's name; a level outside the table is a fatal error.
const char* LogLevelName(LogLevel level);

// One logging statement: collects the inserted values and writes them to standard error when the
// statement ends. A FATAL message then ends the process through exit(), so exit handlers and
// static destructors run.
class LogMessage {
 public:
  LogMessage(LogLevel level, const char* file, int line, int exit_code = kFatalExitCode);
  ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostringstream& stream() { return text_; }
  // The call site, recorded for debuggers and never printed.
  const char* file() const { return file_; }
  int line() const { return line_; }

 private:
  LogLevel level_;
  const char* file_;
  int line_;
  int exit_code_;
  std::ostringstream text_;
};

// printf-style formatting whose result replaces the whole content of `out`.
void FormatString(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Converts a wide text to narrow text in the process's locale. The caller owns the result and
// releases it with delete[]. Text that cannot be converted is a fatal error.
std::unique_ptr<char[]> UstringToVstring(const wchar_t* text);
std::string UstringToVstring(const std::wstring& text);

}  // namespace util

#define LOG(level) ::util::LogMessage(::util::level, __FILE__, __LINE__).stream()
#define LOG_FATAL_CODE(code) ::util::LogMessage(::util::FATAL, __FILE__, __LINE__, (code)).stream()

// The empty branch keeps the macro a single statement that a caller's `else` cannot capture.
#define CHECK(condition) \
  if (condition) {       \
  } else                 \
    LOG(FATAL) << "CHECK failed: " #condition ": "

#define CHECK_EQ(a, b) CHECK((a) == (b))

#endif  // UTIL_LOGGING_H_
