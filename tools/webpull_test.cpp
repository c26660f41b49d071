// webpull run as a program against a loopback server of the test.
#include <gtest/gtest.h>

#include "http_test_server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using http_test::HttpTestServer;
using http_test::Script;
using http_test::Step;

namespace {

struct Run {
    int status {-1};
    std::string out, err;
};

std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs webpull with args while the loop serves; its output is small enough
// for the pipes to hold until it exits.
Run webpull(asio::io_context& ctx, const std::vector<std::string>& args)
{
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        std::vector<char*> argv {const_cast<char*>(WEBPULL_PROGRAM)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(WEBPULL_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Run run;
    int wstatus = 0;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "webpull did not end";
            break;
        }
        ctx.restart();
        ctx.run_for(5ms);
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = drain(out[0]);
    run.err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

const std::string HELLO = "HTTP/1.1 200 OK\r\nX-B: 2\r\nContent-Length: 5\r\n\r\nhello";

TEST(Webpull, PrintsTheBodyAndOneNewline)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(HELLO)}});
    auto run = webpull(ctx, {server.url("/page")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "hello\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(server.received().substr(0, 21), "GET /page HTTP/1.1\r\nA");
}

TEST(Webpull, HeadersComeFirstInNameOrderThenAnEmptyLine)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(HELLO)}});
    for (const char* flag : {"-H", "--headers"}) {
        SCOPED_TRACE(flag);
        auto run = webpull(ctx, {flag, server.url()});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "Content-Length: 5\nX-B: 2\n\nhello\n");
    }
}

TEST(Webpull, HelpAndVersionExitWithoutARequest)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(HELLO)}});
    const std::string usage = "Usage: webpull url\n\nwebpull, a simple http(s) client.\nReport bugs to: ";
    struct Case {
        std::vector<std::string> args;
        std::string start;
    };
    const std::vector<Case> cases {
        {{"-h", server.url()}, usage},
        {{"--help"}, usage},
        {{"-V", "-h", server.url()}, usage},
        {{"-V", server.url()}, "Lorvane version 2.5.2\nwebpull, a simple http(s) client.\nReport bugs to: "},
        {{"--version"}, "Lorvane version "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto run = webpull(ctx, c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.substr(0, c.start.size()), c.start);
        EXPECT_EQ(run.out.back(), '\n');
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(server.accepted(), 0u);
}

// Exit 0 when a response came, whatever its status; 1 when none came; 2 when
// there was nothing to fetch.
TEST(Webpull, ExitStatusSaysWhetherAResponseCame)
{
    asio::io_context ctx;
    asio::ip::tcp::acceptor closed(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
    closed.close();
    HttpTestServer notFound(ctx, {{Step::request(), Step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")}});
    HttpTestServer cut(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), Step::close()}});
    HttpTestServer reset(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
                                 Step::pause(20ms), Step::reset()}});
    HttpTestServer garbage(ctx, {{Step::request(), Step::send("NOT HTTP AT ALL\r\n\r\n")}});
    // Speaks plain HTTP at once, where a TLS client waits for a handshake.
    HttpTestServer plainTalker(ctx, {{Step::send("HTTP/1.1 400 Bad Request\r\n\r\n"), Step::close()}});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::vector<Case> cases {
        {"404", {notFound.url()}, 0, "gone\n"},
        {"refused", {refused}, 1, "\n"},
        {"cut short", {cut.url()}, 1, "abc\n"}, // what came is printed, but it is no response
        {"reset", {reset.url()}, 1, "abc\n"},
        {"not HTTP", {"-H", garbage.url()}, 1, "\n\n"},
        {"TLS to a plain server", {"https://127.0.0.1:" + std::to_string(plainTalker.port()) + "/"}, 1, "\n"},
        {"line break in the URL", {"http://127.0.0.1/\r\nX: 1"}, 1, ""},
        {"no URL", {}, 2, ""},
        {"unknown option only", {"-x"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = webpull(ctx, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        if (c.status == 2) {
            EXPECT_NE(run.err.find("Usage: webpull url\n"), std::string::npos);
        }
    }
}

TEST(Webpull, VerboseLogsWithTimestampsOnBothStreams)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(HELLO)}});
    auto run = webpull(ctx, {"-v", server.url()});
    EXPECT_EQ(run.status, 0);
    const std::string stamp = R"(\[\d{6,}\.\d{6}\] )";
    for (const std::string& line : {std::string(R"(\[http:request:1\] connect begin: 127\.0\.0\.1:\d+ )"),
                                    std::string(R"(\[http:request:1\] sending \d+ bytes)"),
                                    std::string(R"(\[http:request:1\] done with status code 200)")}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_search(run.out, std::regex("(^|\n)" + stamp + line + "\n"))) << run.out;
    }
    EXPECT_EQ(run.out.substr(run.out.size() - 6), "hello\n");

    // Errors in red on standard error.
    HttpTestServer cut(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), Step::close()}});
    auto failed = webpull(ctx, {"--verbose", cut.url()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(std::regex_search(failed.err, std::regex("\x1b\\[31m" + stamp + R"(Error parsing HTTP: \d+ HPE_INVALID_EOF_STATE [^\n]*\n\x1b\[39m)")))
        << failed.err;
    EXPECT_TRUE(std::regex_search(failed.err, std::regex("\x1b\\[31m" + stamp + R"(\[http:request:1\] end with error: Broken pipe\n\x1b\[39m)")))
        << failed.err;
}

TEST(Webpull, FollowsARedirectAndPrintsTheFinalResponse)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n")},
                                {Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")}});
    auto run = webpull(ctx, {server.url("/first")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "final\n");
    ASSERT_EQ(server.accepted(), 2u);
    EXPECT_EQ(server.received(1).substr(0, 19), "GET /next HTTP/1.1\r");
}

} // namespace
