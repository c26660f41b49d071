#include "log.h"

#include "syslog_calls.h"

#include <syslog.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace dht {
namespace log {

namespace Color {

std::ostream& operator<<(std::ostream& os, const Modifier& mod)
{
    return os << "\x1b[" << mod.code << 'm';
}

} // namespace Color

void printLog(std::ostream& s, char const* format, va_list args)
{
    printLog(s, std::chrono::steady_clock::now().time_since_epoch(), format, args);
}

void printLog(std::ostream& s, std::chrono::steady_clock::duration now, char const* format, va_list args)
{
    // Fixed and on the stack: a long message is cut, never grown.
    constexpr int BUF_SZ = 8192;
    char buffer[BUF_SZ];
    const int ret = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (ret <= 0)
        return;

    const auto t = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    char stamp[48];
    const int stampLen = std::snprintf(stamp, sizeof(stamp), "[%06" PRId64 ".%06" PRId64 "] ",
                                       static_cast<int64_t>(t / 1000000), static_cast<int64_t>(t % 1000000));
    s.write(stamp, stampLen);
    if (ret < BUF_SZ) {
        s.write(buffer, ret);
    } else {
        s.write(buffer, BUF_SZ - 1);
        s << "[[TRUNCATED]]";
    }
    s << std::endl;
}

std::shared_ptr<Logger> getStdLogger()
{
    return std::make_shared<Logger>(
        [](char const* format, va_list args) {
            std::cerr << red;
            printLog(std::cerr, format, args);
            std::cerr << def;
        },
        [](char const* format, va_list args) {
            std::cout << yellow;
            printLog(std::cout, format, args);
            std::cout << def;
        },
        [](char const* format, va_list args) { printLog(std::cout, format, args); });
}

namespace {

// One stream for the three levels; the node's threads and callers' threads all log
// into it, so each line is written under the lock.
struct FileSink {
    std::mutex lock;
    std::ofstream out;
};

} // namespace

std::shared_ptr<Logger> getFileLogger(const std::string& path)
{
    auto sink = std::make_shared<FileSink>();
    errno = 0;
    sink->out.open(path, std::ios::out | std::ios::trunc);
    if (!sink->out.is_open()) {
        std::string msg = "Can't open log file " + path;
        if (errno)
            msg += std::string(": ") + std::strerror(errno);
        throw std::runtime_error(msg);
    }
    auto write = [sink](char const* format, va_list args) {
        std::lock_guard<std::mutex> lk(sink->lock);
        printLog(sink->out, format, args);
    };
    return std::make_shared<Logger>(write, write, write);
}

namespace {

SyslogCalls& syslogCalls()
{
    static SyslogCalls calls {&::openlog, &::vsyslog, &::closelog};
    return calls;
}

// The open syslog connection; closed when the last logger that uses it is released.
class Syslog {
public:
    explicit Syslog(const char* name) : calls_(syslogCalls()), hasName_(name != nullptr), name_(name ? name : "")
    {
        // openlog keeps the pointer, not the text: it points into this holder's copy.
        calls_.open(hasName_ ? name_.c_str() : nullptr, LOG_NDELAY, LOG_USER);
    }
    ~Syslog() { calls_.close(); }
    Syslog(const Syslog&) = delete;
    Syslog& operator=(const Syslog&) = delete;

    void write(int priority, char const* format, va_list args) const { calls_.write(priority, format, args); }

private:
    const SyslogCalls calls_;
    const bool hasName_;
    const std::string name_;
};

} // namespace

SyslogCalls setSyslogCalls(SyslogCalls calls)
{
    auto old = syslogCalls();
    syslogCalls() = calls;
    return old;
}

std::shared_ptr<Logger> getSyslogLogger(const char* name)
{
    // Loggers made while one is alive share its connection and its name. Callers make
    // syslog loggers from one thread at a time.
    static std::weak_ptr<Syslog> opened_logfile;
    auto logfile = opened_logfile.lock();
    if (!logfile) {
        logfile = std::make_shared<Syslog>(name);
        opened_logfile = logfile;
    }
    auto at = [logfile](int priority) {
        return [logfile, priority](char const* format, va_list args) { logfile->write(priority, format, args); };
    };
    return std::make_shared<Logger>(at(LOG_ERR), at(LOG_WARNING), at(LOG_INFO));
}

} // namespace log
} // namespace dht
