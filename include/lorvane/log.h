// Log sinks for a Logger: the terminal (with colours), a file, or syslog, and the
// functions that hand one to a node runner.
#pragma once

#include <lorvane/logger.h>

#include <chrono>
#include <cstdarg>
#include <memory>
#include <ostream>
#include <string>

namespace dht {
namespace log {

namespace Color {

/** One terminal colour: an SGR colour number. */
struct Modifier {
    int code;
};

/** Writes ESC "[" code "m". */
std::ostream& operator<<(std::ostream& os, const Modifier& mod);

} // namespace Color

constexpr Color::Modifier red {31};
constexpr Color::Modifier yellow {33};
constexpr Color::Modifier def {39};

/**
 * Writes one line "[SSSSSS.UUUUUU] message": seconds and microseconds of the steady
 * clock, then the message, cut at 8191 characters and marked "[[TRUNCATED]]".
 * An empty message, or a format that fails, writes nothing.
 */
void printLog(std::ostream& s, char const* format, va_list args);
/** printLog at a given steady-clock time since its epoch. */
void printLog(std::ostream& s, std::chrono::steady_clock::duration now, char const* format, va_list args);

/** Errors in red on standard error, warnings in yellow and debug plain on standard output. */
std::shared_ptr<Logger> getStdLogger();
/** Every level into one file, which is emptied first. Throws std::runtime_error when it cannot be opened. */
std::shared_ptr<Logger> getFileLogger(const std::string& path);
/** The process's syslog connection, opened with name unless a syslog logger is still alive. */
std::shared_ptr<Logger> getSyslogLogger(const char* name);

// The runner is any object with setLogger(std::shared_ptr<Logger>): the node runner in
// practice, kept a parameter so that the sinks do not depend on the runner.
template <typename Runner>
void enableLogging(Runner& runner)
{
    runner.setLogger(getStdLogger());
}

template <typename Runner>
void enableFileLogging(Runner& runner, const std::string& path)
{
    runner.setLogger(getFileLogger(path));
}

template <typename Runner>
void enableSyslog(Runner& runner, const char* name)
{
    runner.setLogger(getSyslogLogger(name));
}

template <typename Runner>
void disableLogging(Runner& runner)
{
    runner.setLogger(std::shared_ptr<Logger> {});
}

} // namespace log
} // namespace dht
