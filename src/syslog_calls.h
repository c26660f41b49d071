// The C library calls behind the syslog sink, replaceable so that tests can watch
// what reaches syslog without a syslog daemon.
#pragma once

#include <cstdarg>

namespace dht {
namespace log {

struct SyslogCalls {
    void (*open)(const char* ident, int option, int facility);
    void (*write)(int priority, const char* format, va_list args);
    void (*close)();
};

/**
 * Installs the calls that later syslog connections use and returns the previous ones.
 * A connection already open keeps the calls it was opened with.
 */
SyslogCalls setSyslogCalls(SyslogCalls calls);

} // namespace log
} // namespace dht
