// Three-level logger that forwards printf formats to application sinks,
// optionally narrowed to messages tagged with one key.
#pragma once

#include <lorvane/infohash.h>

#include <cstdarg>
#include <functional>
#include <type_traits>
#include <utility>

namespace dht {

/** A sink taking a printf format and its va_list. */
struct LogMethod {
    // A default-constructed sink holds no function and tests false, which is how Logger recognises
    // a level that is switched off.
    LogMethod() = default;
    LogMethod(const LogMethod&) = default;
    LogMethod(LogMethod&&) = default;
    LogMethod& operator=(const LogMethod&) = default;
    LogMethod& operator=(LogMethod&&) = default;

    // Takes any callable except LogMethod itself. Without the constraint, copying a non-const
    // LogMethod would pick this template over the copy constructor and try to wrap the sink inside
    // its own func.
    template <typename F,
              typename = std::enable_if_t<!std::is_same<std::decay_t<F>, LogMethod>::value>>
    LogMethod(F&& f) : func(std::forward<F>(f)) {}

    // The caller owns args and must call va_end after this returns. The sink consumes the list, so
    // one that reads it twice needs va_copy. With no function held, std::function throws
    // std::bad_function_call, so test the sink first.
    void log(char const* format, va_list args) const { func(format, args); }

    // The implicit this counts as argument 1 in the attribute, so the format is 2 and its first
    // value is 3.
    void operator()(char const* format, ...) const
#ifdef __GNUC__
        __attribute__((format(printf, 2, 3)))
#endif
    {
        va_list args;
        va_start(args, format);
        func(format, args);
        va_end(args);
    }

    // Explicit, so a sink can be tested with ! or in a condition but does not turn silently into a
    // number.
    explicit operator bool() const { return static_cast<bool>(func); }

private:
    std::function<void(char const*, va_list)> func;
};

#ifdef __GNUC__
// f and a are the positions of the format and of its first value, again counting this as 1: each
// leading key moves both up by one, giving 2, 3 then 3, 4 then 4, 5.
#define LORVANE_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define LORVANE_PRINTF_FORMAT(f, a)
#endif

struct Logger {
    LogMethod error;
    LogMethod warning;
    LogMethod debug;

    // Omitted levels get an empty sink, so Logger{} drops everything. A callable converts to a
    // temporary that binds here; an existing LogMethod has to be moved or copied in explicitly.
    Logger(LogMethod&& err = {}, LogMethod&& warn = {}, LogMethod&& dbg = {})
        : error(std::move(err)), warning(std::move(warn)), debug(std::move(dbg)) {}
    // Declaring these suppresses the implicit moves, so moving a Logger copies it and the source
    // keeps its sinks.
    Logger(const Logger&) = default;
    Logger& operator=(const Logger&) = default;
    ~Logger() = default;

    /** Only messages tagged with f pass; the zero key turns filtering off. */
    void setFilter(const InfoHash& f)
    {
        filter = f;
        filterEnabled = static_cast<bool>(filter);
    }

    void e(char const* format, ...) const LORVANE_PRINTF_FORMAT(2, 3);
    void e(const InfoHash& f, char const* format, ...) const LORVANE_PRINTF_FORMAT(3, 4);
    void e(const InfoHash& f1, const InfoHash& f2, char const* format, ...) const LORVANE_PRINTF_FORMAT(4, 5);
    void w(char const* format, ...) const LORVANE_PRINTF_FORMAT(2, 3);
    void w(const InfoHash& f, char const* format, ...) const LORVANE_PRINTF_FORMAT(3, 4);
    void w(const InfoHash& f1, const InfoHash& f2, char const* format, ...) const LORVANE_PRINTF_FORMAT(4, 5);
    void d(char const* format, ...) const LORVANE_PRINTF_FORMAT(2, 3);
    void d(const InfoHash& f, char const* format, ...) const LORVANE_PRINTF_FORMAT(3, 4);
    void d(const InfoHash& f1, const InfoHash& f2, char const* format, ...) const LORVANE_PRINTF_FORMAT(4, 5);

    // Kept in step with filter by setFilter; assigning filter directly does not switch filtering
    // on or off.
    bool filterEnabled {false};
    InfoHash filter {};

private:
    // A message without a key cannot match, so all untagged messages are dropped while a filter is
    // set.
    bool passes() const { return !filterEnabled; }
    bool passes(const InfoHash& f) const { return !filterEnabled || f == filter; }
    // One matching key is enough: with filter A, keys (A, B) and (B, A) pass while (B, C) is
    // dropped.
    bool passes(const InfoHash& f1, const InfoHash& f2) const
    {
        return !filterEnabled || f1 == filter || f2 == filter;
    }
};

#undef LORVANE_PRINTF_FORMAT

// Defines the three overloads of one level. The sink and the filter are tested before va_start, so
// a dropped message is never formatted and the early return leaves no va_end owing, though the
// caller's arguments are still evaluated. The list goes through log because a va_list cannot be
// passed on as "...".
#define LORVANE_LOGGER_LEVEL(NAME, METHOD)                                                   \
    inline void Logger::NAME(char const* format, ...) const                                  \
    {                                                                                        \
        if (!METHOD || !passes())                                                            \
            return;                                                                          \
        va_list args;                                                                        \
        va_start(args, format);                                                              \
        METHOD.log(format, args);                                                            \
        va_end(args);                                                                        \
    }                                                                                        \
    inline void Logger::NAME(const InfoHash& f, char const* format, ...) const               \
    {                                                                                        \
        if (!METHOD || !passes(f))                                                           \
            return;                                                                          \
        va_list args;                                                                        \
        va_start(args, format);                                                              \
        METHOD.log(format, args);                                                            \
        va_end(args);                                                                        \
    }                                                                                        \
    inline void Logger::NAME(const InfoHash& f1, const InfoHash& f2, char const* format, ...) const \
    {                                                                                        \
        if (!METHOD || !passes(f1, f2))                                                      \
            return;                                                                          \
        va_list args;                                                                        \
        va_start(args, format);                                                              \
        METHOD.log(format, args);                                                            \
        va_end(args);                                                                        \
    }

// Each level has its own sink and none falls back to another. The definitions are inline so that
// several source files can include this header.
LORVANE_LOGGER_LEVEL(e, error)
LORVANE_LOGGER_LEVEL(w, warning)
LORVANE_LOGGER_LEVEL(d, debug)

#undef LORVANE_LOGGER_LEVEL

} // namespace dht
