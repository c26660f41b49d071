/*
 * Checks dht::Logger and dht::LogMethod without any real output. A Sink hands out one method per
 * level, each appending its formatted line with a level prefix to a shared list, and makeLogger
 * joins three of them into a logger. The tests log through that logger or its copies and compare
 * the list. The sink has to outlive the loggers built on it and stay in place, because its methods
 * hold its address.
 */
#include <lorvane/logger.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

struct Sink {
    std::vector<std::string> lines;
    dht::LogMethod method(const std::string& level)
    {
        return [this, level](char const* format, va_list args) {
            char buf[256];
            std::vsnprintf(buf, sizeof(buf), format, args);
            lines.push_back(level + ":" + buf);
        };
    }
};

dht::Logger makeLogger(Sink& s)
{
    return dht::Logger(s.method("E"), s.method("W"), s.method("D"));
}

} // namespace

TEST(Logger, LevelsAndArguments)
{
    Sink s;
    auto log = makeLogger(s);
    log.e("error %d", 1);
    log.w("warn %s", "x");
    log.d("debug %u %s", 3u, "y");
    EXPECT_EQ((std::vector<std::string> {"E:error 1", "W:warn x", "D:debug 3 y"}), s.lines);

    s.lines.clear();
    // Calls the level's method directly, without going through e().
    log.error("direct %d", 5);
    EXPECT_EQ((std::vector<std::string> {"E:direct 5"}), s.lines);
}

TEST(Logger, EmptyLoggerLogsNothing)
{
    dht::Logger empty({}, {}, {});
    EXPECT_FALSE(empty.error);
    EXPECT_FALSE(empty.warning);
    EXPECT_FALSE(empty.debug);
    const auto h = dht::InfoHash::getRandom();
    // These calls have to return quietly although no level is set, whether zero, one or two keys
    // are given.
    empty.e("a %d", 1);
    empty.w(h, "b");
    empty.d(h, h, "c %s", "x");
    empty.setFilter(h);
    empty.e(h, "d");

    // A logger with only some levels set drops the others.
    Sink s;
    dht::Logger partial(s.method("E"), {}, {});
    partial.w("w");
    partial.d("d");
    partial.e("e");
    EXPECT_EQ((std::vector<std::string> {"E:e"}), s.lines);
}

TEST(Logger, FilterLetsOnlyTaggedMessagesThrough)
{
    const dht::InfoHash h = dht::InfoHash::getRandom();
    dht::InfoHash other = h;
    // One bit in the last byte differs, so a filter that compared just a prefix of the key would
    // wrongly let it pass.
    other[19] ^= 1;

    struct Case {
        const char* name;
        std::function<void(const dht::Logger&)> log;
        // With the filter set, a message passes if either of its keys equals the filter; one
        // without a key is dropped.
        bool passes;
    };
    const std::vector<Case> cases {
        {"no key", [](const dht::Logger& l) { l.w("m"); }, false},
        {"key h", [&](const dht::Logger& l) { l.w(h, "m"); }, true},
        {"other key", [&](const dht::Logger& l) { l.w(other, "m"); }, false},
        {"(other, h)", [&](const dht::Logger& l) { l.d(other, h, "m"); }, true},
        {"(h, other)", [&](const dht::Logger& l) { l.e(h, other, "m"); }, true},
        {"(other, other)", [&](const dht::Logger& l) { l.e(other, other, "m"); }, false},
    };

    Sink s;
    auto log = makeLogger(s);
    log.setFilter(h);
    EXPECT_TRUE(log.filterEnabled);
    auto copy = log;
    // Starts with empty methods, so the assignment has to bring over the three methods along with
    // the filter.
    dht::Logger assigned({}, {}, {});
    assigned = log;
    for (const dht::Logger* l : {&log, &copy, &assigned}) {
        for (const auto& c : cases) {
            s.lines.clear();
            c.log(*l);
            EXPECT_EQ(c.passes ? 1u : 0u, s.lines.size()) << c.name;
        }
    }

    // The zero key turns filtering off again.
    log.setFilter({});
    EXPECT_FALSE(log.filterEnabled);
    for (const auto& c : cases) {
        s.lines.clear();
        c.log(log);
        EXPECT_EQ(1u, s.lines.size()) << c.name;
    }
}

TEST(Logger, LogMethodCopiesAndMoves)
{
    int calls = 0;
    // The counter is captured by reference, so m, moved and later the logger's method add to the
    // same count.
    dht::LogMethod m = [&](char const*, va_list) { ++calls; };
    dht::LogMethod copy = m;
    dht::LogMethod moved = std::move(copy);
    m("a");
    moved("b %d", 1);
    EXPECT_EQ(2, calls);
    EXPECT_TRUE(moved);
    EXPECT_FALSE(dht::LogMethod());

    auto shared = std::make_shared<dht::Logger>(std::move(m), dht::LogMethod(), dht::LogMethod());
    shared->e("c");
    EXPECT_EQ(3, calls);
}
