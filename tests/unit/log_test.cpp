// Log sinks: line format, terminal colours, file and syslog loggers.
// ctest-labels: tsan
#include <lorvane/log.h>

#include "syslog_calls.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace sinks = dht::log;

namespace {

// Forwards its arguments as a va_list, so the tests can call the sink the way printf is called and
// compare the complete text that printLog wrote, stamp and newline included.
std::string printAt(std::chrono::steady_clock::duration t, const char* format, ...)
{
    std::ostringstream s;
    va_list args;
    va_start(args, format);
    sinks::printLog(s, t, format, args);
    va_end(args);
    return s.str();
}

std::string printNow(const char* format, ...)
{
    std::ostringstream s;
    va_list args;
    va_start(args, format);
    sinks::printLog(s, format, args);
    va_end(args);
    return s.str();
}

// Reads the file as it is on disk at this moment. Tests call it while a logger is still open, so
// they pass only if the logger has flushed its lines by the time each log call returns.
std::string text(const std::string& path)
{
    auto b = test_helpers::readFile(path);
    return {b.begin(), b.end()};
}

// Swaps a standard stream's buffer for a string for the scope.
class Captured {
public:
    explicit Captured(std::ostream& s) : s_(s), old_(s.rdbuf(buf_.rdbuf())) {}
    // The destructor body runs before buf_ is destroyed, so the stream has its old buffer back
    // before the string buffer goes.
    ~Captured() { s_.rdbuf(old_); }
    std::string str() const { return buf_.str(); }

private:
    std::ostream& s_;
    // buf_ has to stay declared before old_: members are built in declaration order, and the
    // initialiser of old_ already installs buf_'s buffer in the stream.
    std::ostringstream buf_;
    std::streambuf* old_;
};

// Regex piece for the time stamp: six or more digits for the seconds, since they widen from
// 1000000 on, and exactly six for the microseconds.
const std::string STAMP = R"(\[\d{6,}\.\d{6}\] )";

// What a runner offers the sinks: it only keeps the logger it is given.
struct FakeRunner {
    std::shared_ptr<dht::Logger> logger = std::make_shared<dht::Logger>();
    int calls = 0;
    // Counts a null logger as a call too, which is how the handover made by disableLogging becomes
    // visible.
    void setLogger(std::shared_ptr<dht::Logger> l)
    {
        logger = std::move(l);
        ++calls;
    }
};

} // namespace

TEST(PrintLog, LineFormat)
{
    using std::chrono::microseconds;
    using std::chrono::seconds;
    struct Case {
        std::chrono::steady_clock::duration t;
        std::string line;
    };
    // The seconds are padded with zeros to six digits but not cut: 12500000 microseconds give
    // 000012 and 500000, while 1000000 seconds take seven digits.
    const std::vector<Case> cases {
        {microseconds(12500000), "[000012.500000] hello\n"},
        {microseconds(500), "[000000.000500] hello\n"},
        {microseconds(0), "[000000.000000] hello\n"},
        {seconds(999999) + microseconds(999999), "[999999.999999] hello\n"},
        {seconds(1000000), "[1000000.000000] hello\n"},
        {seconds(12345678) + microseconds(1), "[12345678.000001] hello\n"},
        // Whole microseconds: the nanoseconds are cut, not rounded.
        {std::chrono::nanoseconds(1999), "[000000.000001] hello\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.line, printAt(c.t, "%s", "hello"));

    EXPECT_EQ("[000001.000000] 7 of 9: x\n", printAt(1s, "%d of %u: %s", 7, 9u, "x"));
    EXPECT_EQ("", printAt(1s, "%s", "")) << "an empty message writes nothing";
    EXPECT_EQ("", printAt(1s, "")) << "an empty format writes nothing";
}

TEST(PrintLog, LongMessagesAreCutAt8191Characters)
{
    struct Case {
        size_t length;
        std::string body;
    };
    // 8191 is the longest message that passes whole. With 8192 characters one is dropped and the
    // 13-character marker is appended, so the body becomes longer than the limit, 8204 characters.
    const std::string kept(8191, 'a');
    const std::vector<Case> cases {
        {8190, std::string(8190, 'a')},
        {8191, kept},
        {8192, kept + "[[TRUNCATED]]"},
        {20000, kept + "[[TRUNCATED]]"},
    };
    for (const Case& c : cases) {
        const std::string message(c.length, 'a');
        EXPECT_EQ("[000002.000000] " + c.body + "\n", printAt(2s, "%s", message.c_str())) << c.length;
    }
}

TEST(PrintLog, UsesTheSteadyClock)
{
    using namespace std::chrono;
    // Both readings are cut to whole microseconds just as the printed stamp is, so a stamp taken
    // between them may equal either bound but cannot fall outside.
    const auto before = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    const std::string line = printNow("hi %d", 3);
    const auto after = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();

    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\[(\d{6,})\.(\d{6})\] hi 3\n)"))) << line;
    // Joins the two digit groups back into microseconds: a stamp of 000012.500000 becomes 12 *
    // 1000000 + 500000 = 12500000.
    const long long t = std::stoll(m[1]) * 1000000 + std::stoll(m[2]);
    EXPECT_LE(before, t);
    EXPECT_GE(after, t);
}

TEST(LogColor, EscapeCodes)
{
    struct Case {
        sinks::Color::Modifier mod;
        const char* text;
    };
    for (const Case& c : {Case {sinks::red, "\x1b[31m"}, Case {sinks::yellow, "\x1b[33m"}, Case {sinks::def, "\x1b[39m"}}) {
        std::ostringstream s;
        s << c.mod;
        EXPECT_EQ(c.text, s.str());
    }
}

TEST(StdLogger, LevelsGoToTheirStreamsWithTheirColours)
{
    auto logger = sinks::getStdLogger();
    struct Case {
        const char* name;
        std::function<void()> log;
        // Matched against everything the stream received, so an empty pattern demands that the
        // stream stays empty, and text on the wrong stream fails the case.
        std::string out, err; // patterns
    };
    // In the coloured patterns the code that restores the default colour comes after the newline,
    // not before it. Debug lines carry no colour codes.
    const std::vector<Case> cases {
        {"error", [&] { logger->e("bad %d", 1); }, "", "\x1b\\[31m" + STAMP + "bad 1\n\x1b\\[39m"},
        {"warning", [&] { logger->w("careful"); }, "\x1b\\[33m" + STAMP + "careful\n\x1b\\[39m", ""},
        {"debug", [&] { logger->d("note %s", "x"); }, STAMP + "note x\n", ""},
        // The colour codes are written even when the line is not.
        {"empty error", [&] { logger->e("%s", ""); }, "", "\x1b\\[31m\x1b\\[39m"},
        {"empty warning", [&] { logger->w("%s", ""); }, "\x1b\\[33m\x1b\\[39m", ""},
        {"empty debug", [&] { logger->d("%s", ""); }, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger was made before the swap. Its output is still caught because it goes through
        // the std::cout and std::cerr objects, whose buffers are replaced for the length of one
        // case.
        Captured out(std::cout), err(std::cerr);
        c.log();
        EXPECT_TRUE(std::regex_match(out.str(), std::regex(c.out))) << out.str();
        EXPECT_TRUE(std::regex_match(err.str(), std::regex(c.err))) << err.str();
    }
}

TEST(FileLogger, StartsTheFileEmptyAndWritesEveryLevelWithoutColours)
{
    test_helpers::TempDir dir("lorvane-log");
    const std::string path = dir / "node.log";
    test_helpers::writeFile(path, std::string("old line\n"));

    auto logger = sinks::getFileLogger(path);
    EXPECT_EQ("", text(path));
    logger->e("e %d", 1);
    logger->w("w");
    logger->d("d");
    logger->d("%s", "");
    // Three lines for four calls: the empty message leaves no trace. The pattern has to match the
    // whole file, so a colour code or a rest of the old line would fail it.
    EXPECT_TRUE(std::regex_match(text(path), std::regex(STAMP + "e 1\n" + STAMP + "w\n" + STAMP + "d\n"))) << text(path);

    // A file that does not exist yet is made.
    auto fresh = sinks::getFileLogger(dir / "new.log");
    fresh->w("first");
    EXPECT_TRUE(std::regex_match(text(dir / "new.log"), std::regex(STAMP + "first\n")));
}

TEST(FileLogger, LinesFromManyThreadsStayWhole)
{
    test_helpers::TempDir dir("lorvane-log");
    const std::string path = dir / "threads.log";
    constexpr int THREADS = 8, LINES = 400;
    {
        auto logger = sinks::getFileLogger(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([logger, t] {
                for (int i = 0; i < LINES; ++i) {
                    // Rotating the levels makes e, w and d compete for the one file, so a lock per
                    // level would not keep the lines whole. With 400 lines a thread logs 134
                    // errors, 133 warnings and 133 debug lines.
                    if (i % 3 == 0)
                        logger->e("thread %d line %d %s", t, i, std::string(200, 'e').c_str());
                    else if (i % 3 == 1)
                        logger->w("thread %d line %d %s", t, i, std::string(200, 'w').c_str());
                    else
                        logger->d("thread %d line %d %s", t, i, std::string(200, 'd').c_str());
                }
            });
        for (auto& th : threads)
            th.join();
    }
    std::istringstream in(text(path));
    // One digit is enough for the thread number while THREADS stays below ten. The run of 200
    // equal letters no longer matches if another thread's text lands inside it.
    const std::regex line(STAMP + R"(thread (\d) line (\d+) (e{200}|w{200}|d{200}))");
    std::vector<int> perThread(THREADS, 0);
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << "broken line: " << l.substr(0, 80);
        ++perThread[std::stoi(m[1])];
        ++count;
    }
    EXPECT_EQ(THREADS * LINES, count);
    // The total of 3200 alone would miss a line lost by one thread and doubled by another; the
    // count per thread catches that.
    EXPECT_EQ(std::vector<int>(THREADS, LINES), perThread);
}

TEST(FileLogger, FileThatCannotBeOpenedIsReported)
{
    test_helpers::TempDir dir("lorvane-log");
    for (const std::string& path : {dir / "missing/dir/x.log", dir.path, std::string()}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(sinks::getFileLogger(path), std::runtime_error);

        // The runner keeps the logger it had.
        FakeRunner runner;
        const auto before = runner.logger;
        EXPECT_THROW(sinks::enableFileLogging(runner, path), std::runtime_error);
        EXPECT_EQ(before, runner.logger);
        // Zero calls show that the file is opened before the runner is touched, so a failure
        // leaves the runner as it was.
        EXPECT_EQ(0, runner.calls);
    }
}

namespace {

// Records the syslog calls. Like openlog, open keeps the name's pointer, and each
// write reads the name through it, as syslog does when it sends a message.
struct SyslogRecorder {
    struct Line {
        int priority;
        // Copies, so that a recorded line stays readable after the name's buffer is freed or the
        // connection is closed.
        std::string ident, message;
    };
    // The three functions are handed over without an object, so what they record has to be static.
    // It outlives each test, which is why SetUp clears the counts and lists.
    static inline const char* ident = nullptr;
    static inline int opens = 0, closes = 0, option = 0, facility = 0;
    static inline std::vector<std::string> openedNames;
    static inline std::vector<Line> lines;

    static void open(const char* name, int opt, int fac)
    {
        ident = name;
        option = opt;
        facility = fac;
        ++opens;
        openedNames.emplace_back(name ? name : "(null)");
    }
    static void write(int priority, const char* format, va_list args)
    {
        char buf[256];
        std::vsnprintf(buf, sizeof(buf), format, args);
        lines.push_back({priority, ident ? ident : "(null)", buf});
    }
    static void close()
    {
        ident = nullptr;
        ++closes;
    }
};

class SyslogLogger : public testing::Test {
protected:
    void SetUp() override
    {
        SyslogRecorder::opens = SyslogRecorder::closes = 0;
        SyslogRecorder::openedNames.clear();
        SyslogRecorder::lines.clear();
        previous_ = sinks::setSyslogCalls({&SyslogRecorder::open, &SyslogRecorder::write, &SyslogRecorder::close});
    }
    // Runs after the test body, so loggers local to the body have already closed through the
    // recorder when the earlier calls come back.
    void TearDown() override { sinks::setSyslogCalls(previous_); }

private:
    sinks::SyslogCalls previous_ {};
};

} // namespace

TEST_F(SyslogLogger, LevelsMapToPriorities)
{
    auto logger = sinks::getSyslogLogger("node");
    EXPECT_EQ(LOG_NDELAY, SyslogRecorder::option);
    EXPECT_EQ(LOG_USER, SyslogRecorder::facility);
    logger->e("e %d", 1);
    logger->w("w %s", "x");
    logger->d("d");
    ASSERT_EQ(3u, SyslogRecorder::lines.size());
    // Debug messages go out as LOG_INFO, not LOG_DEBUG. The priorities are compared whole, so no
    // facility bits may be mixed in.
    const std::vector<std::pair<int, std::string>> expected {{LOG_ERR, "e 1"}, {LOG_WARNING, "w x"}, {LOG_INFO, "d"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, SyslogRecorder::lines[i].priority);
        EXPECT_EQ(expected[i].second, SyslogRecorder::lines[i].message);
    }
}

TEST_F(SyslogLogger, LoggersShareOneConnectionAndItsFirstName)
{
    {
        // The names live in buffers that are overwritten and freed while the
        // connection is open: the connection must not depend on them.
        auto first = std::make_unique<std::string>("first-name");
        auto a = sinks::getSyslogLogger(first->c_str());
        // Compares addresses, not text: ident has to point at a copy, not at the caller's buffer.
        EXPECT_NE(static_cast<const void*>(first->c_str()), static_cast<const void*>(SyslogRecorder::ident));
        // The new text has the same length and overwrites the buffer in place, so a kept pointer
        // would now show X's; the reset then frees the buffer.
        first->assign(first->size(), 'X');
        first.reset();

        std::string second = "second-name";
        auto b = sinks::getSyslogLogger(second.c_str());
        second.assign(second.size(), 'Y');
        // The second logger joins the open connection, so its own name is not used.
        EXPECT_EQ(1, SyslogRecorder::opens);

        a->w("from a");
        a.reset();
        // A copy of the logger keeps the connection too.
        dht::Logger copy = *b;
        b.reset();
        EXPECT_EQ(0, SyslogRecorder::closes);
        copy.d("from the copy");

        ASSERT_EQ(2u, SyslogRecorder::lines.size());
        EXPECT_EQ("first-name", SyslogRecorder::lines[0].ident);
        EXPECT_EQ("first-name", SyslogRecorder::lines[1].ident);
    }
    // The copy was the last holder, and leaving the block destroyed it.
    EXPECT_EQ(1, SyslogRecorder::closes);

    // Once every logger is gone, the next one opens with its own name.
    auto c = sinks::getSyslogLogger("third-name");
    EXPECT_EQ(2, SyslogRecorder::opens);
    c->e("from c");
    EXPECT_EQ("third-name", SyslogRecorder::lines.back().ident);
    c.reset();
    EXPECT_EQ(2, SyslogRecorder::closes);
    EXPECT_EQ((std::vector<std::string> {"first-name", "third-name"}), SyslogRecorder::openedNames);
}

TEST_F(SyslogLogger, RunnerFunctionsHandOverTheSinks)
{
    test_helpers::TempDir dir("lorvane-log");
    FakeRunner runner;

    sinks::enableSyslog(runner, "runner");
    ASSERT_TRUE(runner.logger);
    runner.logger->w("to syslog");
    ASSERT_EQ(1u, SyslogRecorder::lines.size());
    EXPECT_EQ("runner", SyslogRecorder::lines[0].ident);

    sinks::enableFileLogging(runner, dir / "runner.log");
    EXPECT_EQ(1, SyslogRecorder::closes) << "the runner held the last syslog logger";
    runner.logger->d("to the file");
    EXPECT_TRUE(std::regex_match(text(dir / "runner.log"), std::regex(STAMP + "to the file\n")));

    sinks::enableLogging(runner);
    ASSERT_TRUE(runner.logger);
    {
        Captured out(std::cout);
        runner.logger->d("to the terminal");
        EXPECT_TRUE(std::regex_match(out.str(), std::regex(STAMP + "to the terminal\n")));
    }

    sinks::disableLogging(runner);
    EXPECT_FALSE(runner.logger);
    // Syslog, file, terminal and the null logger from disableLogging make four handovers.
    EXPECT_EQ(4, runner.calls);
}
