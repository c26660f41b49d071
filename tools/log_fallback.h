// The terminal log sink of the log unit, for builds that do not have that
// unit yet: the same names and line format, nothing more. webpull.cpp takes
// <lorvane/log.h> instead as soon as it exists.
#pragma once

#include <lorvane/logger.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>

namespace dht {
namespace log {

namespace Color {
struct Modifier {
    int code;
};
inline std::ostream& operator<<(std::ostream& os, const Modifier& mod)
{
    return os << '\x1b' << '[' << mod.code << 'm';
}
} // namespace Color

constexpr Color::Modifier red {31};
constexpr Color::Modifier yellow {33};
constexpr Color::Modifier def {39};

inline void printLog(std::ostream& s, char const* m, va_list args)
{
    constexpr int BUF_SZ = 8192;
    char buffer[BUF_SZ];
    int ret = vsnprintf(buffer, sizeof(buffer), m, args);
    if (ret <= 0)
        return;
    using namespace std::chrono;
    auto t = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    s << '[' << std::setfill('0') << std::setw(6) << t / 1000000 << '.' << std::setw(6) << t % 1000000 << "] ";
    s.write(buffer, std::min(ret, BUF_SZ - 1));
    if (ret >= BUF_SZ)
        s << "[[TRUNCATED]]";
    s << std::endl;
}

inline std::shared_ptr<Logger> getStdLogger()
{
    using namespace Color;
    return std::make_shared<Logger>(
        [](char const* m, va_list args) {
            std::cerr << red;
            printLog(std::cerr, m, args);
            std::cerr << def;
        },
        [](char const* m, va_list args) {
            std::cout << yellow;
            printLog(std::cout, m, args);
            std::cout << def;
        },
        [](char const* m, va_list args) { printLog(std::cout, m, args); });
}

} // namespace log
} // namespace dht
