// webpull run as a program against a loopback server of the test.
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "test_helpers.h"

#include <lorvane/crypto.h>

#include <asio/ssl.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using http_test::HttpTestServer;
using http_test::Script;
using http_test::Step;
using tcp = asio::ip::tcp;

namespace {

// Runs the webpull program as a child process and checks its exit status, both output streams and
// its memory use. Each test scripts an HttpTestServer on an io_context and hands that context to
// webpull(), which by turns drains the child's pipes and runs the context, so that server and
// client both make progress. The result is an Outcome, whose status is -1 unless the child exited
// by itself. Options can change the child's environment, limit how much output is stored, or let a
// server step watch the output while the child still runs.
struct Outcome {
    int status {-1};
    std::string out, err;
    size_t outBytes {0}; // all of standard output, kept or not
    std::string outTail;  // its last bytes
    long maxRssKb {0};
};

// With the defaults the child inherits the environment as it is, all of its output is kept, and
// the result is built in a local of webpull().
struct Options {
    std::vector<std::string> env;    // NAME=value entries added to the environment
    size_t keep {~size_t(0)};         // bytes of standard output kept in out
    Outcome* live {nullptr};              // filled while webpull runs
};

// Reads what is there without waiting.
void drainInto(int fd, std::string& into, size_t keep, Outcome* counted)
{
    // The loop ends when read returns 0 (end of file) or -1. On an open pipe that happens without
    // a wait only if fd is non-blocking, which webpull() sets while the child runs.
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        size_t got = static_cast<size_t>(n);
        // Past the limit the bytes are still read, though not stored; otherwise the pipe would
        // fill up and the child would block in its writes.
        if (into.size() < keep)
            into.append(buf, std::min(got, keep - into.size()));
        if (counted) {
            counted->outBytes += got;
            // Keeps the last 16 bytes seen, across reads of any size. With 16 bytes held and 65536
            // new ones, the cut is at 65552 - 16 = 65536, which leaves 16; with 16 or fewer in
            // total nothing is cut.
            counted->outTail = (counted->outTail + std::string(buf, got)).substr(
                counted->outTail.size() + got > 16 ? counted->outTail.size() + got - 16 : 0);
        }
    }
}

// Runs webpull with args while the loop serves, reading its output as it comes.
Outcome webpull(asio::io_context& ctx, const std::vector<std::string>& args, const Options& opts = {})
{
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    // An entry of opts.env replaces the inherited one of its name: the first
    // of a name is the one a program sees.
    std::vector<std::string> env = opts.env;
    for (char** e = environ; *e; e++) {
        std::string entry(*e);
        // The names are compared with their '=' included, so that an entry for CA_ROOT_FILE= does
        // not also replace a variable whose name merely starts the same way.
        auto named = [&](const std::string& o) { return o.substr(0, o.find('=') + 1) == entry.substr(0, entry.find('=') + 1); };
        if (std::none_of(opts.env.begin(), opts.env.end(), named))
            env.push_back(entry);
    }
    // envp points into the strings of env, so env must not change from here until execve. Both
    // arrays are built before the fork, which leaves the child only system calls to make.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // The arguments go to execve directly, without a shell, so a URL with a space or a line break
    // reaches webpull unaltered.
    std::vector<char*> argv {const_cast<char*>(WEBPULL_PROGRAM)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // If execve fails, _exit(127) ends the child at once: it must neither go on with the parent's
    // tests nor flush stdio buffers copied from the parent. The parent closes its own write ends,
    // since the pipes would never report end of file while it held them.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::execve(WEBPULL_PROGRAM, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    Outcome local;
    // When live is given, the output is gathered straight into the caller's object, so a server
    // step that runs inside ctx.run_for can look at it. It is cleared first, so that nothing of an
    // earlier run remains.
    Outcome& run = opts.live ? *opts.live : local;
    run = Outcome {};
    int wstatus = 0;
    struct rusage usage {};
    auto end = std::chrono::steady_clock::now() + 60s;
    // With WNOHANG, wait4 returns 0 as long as the child runs; the call that reaps it also fills
    // in wstatus and usage.
    while (::wait4(pid, &wstatus, WNOHANG, &usage) == 0) {
        // A child that hangs is killed after 60 s and then reaped with a blocking wait. It ended
        // by a signal, so its status is reported as -1.
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &wstatus, 0, &usage);
            ADD_FAILURE() << "webpull did not end";
            break;
        }
        drainInto(out[0], run.out, opts.keep, &run);
        drainInto(err[0], run.err, ~size_t(0), nullptr);
        // The context stops when it runs out of work, and a stopped context would return from
        // run_for at once; restart lets it serve again. The short slice brings the loop back to
        // the pipes soon.
        ctx.restart();
        ctx.run_for(2ms);
    }
    ::fcntl(out[0], F_SETFL, 0);
    ::fcntl(err[0], F_SETFL, 0);
    // Picks up what the child wrote between the last drain and its exit. Blocking reads are fine
    // now: the child is gone and the parent's write ends are closed, so they finish at end of
    // file.
    drainInto(out[0], run.out, opts.keep, &run);
    drainInto(err[0], run.err, ~size_t(0), nullptr);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.maxRssKb = usage.ru_maxrss;
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

// X-B is sent before Content-Length, so output in name order cannot be mistaken for output in the
// order of arrival.
const std::string HELLO = "HTTP/1.1 200 OK\r\nX-B: 2\r\nContent-Length: 5\r\n\r\nhello";

TEST(Webpull, PrintsTheBodyAndOneNewline)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(HELLO)}});
    auto run = webpull(ctx, {server.url("/page")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "hello\n");
    EXPECT_EQ(run.err, "");
    // The request line takes 18 characters and its line break 2; the 21st is the first letter of
    // the first header.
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
    // Help wins over version when both are given, and either one wins over a URL, which is why the
    // server must see no connection at the end.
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
    // Port 0 lets the system choose a free port. Its number is read before the acceptor closes;
    // after that nothing listens there and a connection is refused.
    asio::ip::tcp::acceptor closed(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
    closed.close();
    HttpTestServer notFound(ctx, {{Step::request(), Step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")}});
    HttpTestServer cut(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), Step::close()}});
    // The pause gives webpull time to read "abc" before the reset, because a reset may discard
    // data that the receiver has not read yet.
    HttpTestServer reset(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
                                 Step::pause(20ms), Step::reset()}});
    HttpTestServer garbage(ctx, {{Step::request(), Step::send("NOT HTTP AT ALL\r\n\r\n")}});
    // Speaks plain HTTP at once, where a TLS client waits for a handshake.
    HttpTestServer plainTalker(ctx, {{Step::send("HTTP/1.1 400 Bad Request\r\n\r\n"), Step::close()}});
    // Each line adds 1009 bytes to the 17 of the status line, so the loop stops after 102 lines at
    // 102935 bytes, above the 80 KiB limit. No empty line ends the block, so it can't be taken for
    // a complete one.
    std::string bigBlock = "HTTP/1.1 200 OK\r\n";
    while (bigBlock.size() < 100 * 1024)
        bigBlock += "X-Pad: " + std::string(1000, 'a') + "\r\n";
    HttpTestServer bigHeaders(ctx, {{Step::request(), Step::send(bigBlock)}});
    const std::string refusedAt = refused.substr(7, refused.size() - 8);
    // Without -v, a failure says why in one line on standard error.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // a regular expression for all of standard error, when not empty
    };
    // A failed exchange still prints the newline that ends the body, even an empty body, while a
    // refused URL prints nothing because webpull leaves through its exception handler. With -H and
    // no headers there are two newlines: the empty line after the header list, then the body's
    // own.
    const std::vector<Case> cases {
        {"404", {notFound.url()}, 0, "gone\n", "^$"},
        {"refused", {refused}, 1, "\n", "^webpull: connect to " + refusedAt + ": Connection refused\n$"},
        // What came is printed, but it is no response.
        {"cut short", {cut.url()}, 1, "abc\n", "^webpull: connection closed before the end of the response\n$"},
        {"reset", {reset.url()}, 1, "abc\n", "^webpull: receive: Connection reset by peer\n$"},
        {"not HTTP", {"-H", garbage.url()}, 1, "\n\n", "^webpull: bad HTTP response: [^\n]+\n$"},
        {"header block too large", {bigHeaders.url()}, 1, "\n", "^webpull: response header block larger than 80 KiB\n$"},
        {"TLS to a plain server", {"https://127.0.0.1:" + std::to_string(plainTalker.port()) + "/"}, 1, "\n",
         "^webpull: TLS: [^\n]+\n$"},
        {"line break in the URL", {"http://127.0.0.1/\r\nX: 1"}, 1, "", "^webpull: bad URL: [^\n]+\n$"},
        {"space in the URL", {"http://127.0.0.1:" + std::to_string(notFound.port()) + "/a b"}, 1, "",
         "^webpull: bad URL: HTTP request target holds a space or a control character\n$"},
        {"no URL", {}, 2, "", ""},
        {"unknown option only", {"-x"}, 2, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = webpull(ctx, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        // The usage text is searched for rather than compared, because getopt_long writes its own
        // complaint first when an option is unknown.
        if (c.status == 2) {
            EXPECT_NE(run.err.find("Usage: webpull url\n"), std::string::npos);
        }
        if (!c.err.empty()) {
            EXPECT_TRUE(std::regex_search(run.err, std::regex(c.err))) << run.err;
        }
    }
    EXPECT_EQ(notFound.accepted(), 1u); // the URL with a space reached no server
}

TEST(Webpull, VerboseLogsWithTimestampsOnBothStreams)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(HELLO)}});
    auto run = webpull(ctx, {"-v", server.url()});
    EXPECT_EQ(run.status, 0);
    // At least six digits of seconds and exactly six of microseconds, padded with zeros, as in
    // "[000042.000317] ".
    const std::string stamp = R"(\[\d{6,}\.\d{6}\] )";
    for (const std::string& line : {std::string(R"(\[http:request:1\] connect begin: 127\.0\.0\.1:\d+ )"),
                                    std::string(R"(\[http:request:1\] sending \d+ bytes)"),
                                    std::string(R"(\[http:request:1\] done with status code 200)")}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_search(run.out, std::regex("(^|\n)" + stamp + line + "\n"))) << run.out;
    }
    // The body streams out as it comes: the request's last debug line follows
    // it, after the newline that ends it.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nhello\n" + stamp + R"(\[http:request:1\] done with status code 200\n$)")))
        << run.out;

    // Errors in red on standard error.
    HttpTestServer cut(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), Step::close()}});
    // The pattern wants the newline before the code that restores the colour, because the log sink
    // ends the line first and only then resets the terminal.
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
    // There is one script for each connection: the first answers with the redirect, the second
    // with the page it leads to.
    HttpTestServer server(ctx, {{Step::request(), Step::send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n")},
                                {Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")}});
    auto run = webpull(ctx, {server.url("/first")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "final\n");
    ASSERT_EQ(server.accepted(), 2u);
    EXPECT_EQ(server.received(1).substr(0, 19), "GET /next HTTP/1.1\r");
}

// The body goes to standard output as it arrives: the server holds the rest
// of the body back until the first part has come out of webpull.
TEST(Webpull, StreamsTheBodyAsItArrives)
{
    asio::io_context ctx;
    // Declared before the server, like the flag below, because the server's script refers to both.
    Outcome live;
    bool seenBeforeTheEnd = false;
    // The condition is evaluated while webpull() runs the context, on output drained just before.
    // If webpull held the body back until its end, "first-" would not show up alone and the flag
    // would stay false.
    HttpTestServer server(ctx, {{Step::request(),
                                 Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst-\r\n"),
                                 Step::until([&] { return seenBeforeTheEnd = live.out == "first-"; }, 10s),
                                 Step::send("4\r\nlast\r\n0\r\n\r\n")}});
    Options opts;
    opts.live = &live;
    auto run = webpull(ctx, {server.url()}, opts);
    EXPECT_TRUE(seenBeforeTheEnd);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "first-last\n");
}

// Memory stays flat whatever the body's size: 48 MiB of body cost webpull
// far less than 48 MiB more than 48 bytes do, and every byte comes out.
TEST(Webpull, MemoryStaysFlatWhateverTheBodySize)
{
    asio::io_context ctx;
    const std::string piece(4096, 'x');
    char sizeLine[16];
    // Chunk sizes are written in hexadecimal, so 4096 gives "1000" and a line break.
    std::snprintf(sizeLine, sizeof(sizeLine), "%zx\r\n", piece.size());
    const std::string chunk = sizeLine + piece + "\r\n";
    auto body = [&](size_t chunks) {
        return Script {Step::request(), Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                       Step::sendRepeated(chunk, chunks), Step::send("0\r\n\r\n")};
    };
    // 48 MiB in pieces of 4096 bytes makes 12288 chunks; the small body is a single one.
    const size_t big = 48 * 1024 * 1024 / piece.size();
    HttpTestServer small(ctx, {body(1)});
    HttpTestServer large(ctx, {body(big)});
    Options opts;
    // Nothing is stored in out; the checks below rely on outBytes and outTail, which are updated
    // regardless of keep.
    opts.keep = 0;
    // AddressSanitizer keeps freed blocks for a while; that is not webpull's memory.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // This entry replaces the inherited one, so its options are carried over: "a=1" becomes
    // "a=1:quarantine_size_mb=0".
    opts.env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0");
    auto smallRun = webpull(ctx, {small.url()}, opts);
    auto largeRun = webpull(ctx, {large.url()}, opts);
    EXPECT_EQ(smallRun.status, 0);
    EXPECT_EQ(smallRun.outBytes, piece.size() + 1);
    EXPECT_EQ(largeRun.status, 0);
    EXPECT_EQ(largeRun.outBytes, big * piece.size() + 1);
    // The 16 bytes of the tail are the last 15 of the body and the closing newline.
    EXPECT_EQ(largeRun.outTail, std::string(15, 'x') + "\n");
    // The difference leaves out what the program needs for any request. The bound is 16384 kB, a
    // third of the body, so a webpull that held the whole body would exceed it.
    EXPECT_LT(largeRun.maxRssKb - smallRun.maxRssKb, 16 * 1024)
        << "max RSS " << smallRun.maxRssKb << " kB for one chunk, " << largeRun.maxRssKb << " kB for 48 MiB";
}

// The certificate is for localhost by name only: 127.0.0.1 does not match it.
TEST(Webpull, TlsFailureSaysWhy)
{
    auto ca = dht::crypto::generateIdentity("Webpull test CA", {}, 2048, true);
    auto server = dht::crypto::generateIdentity("localhost", ca, 2048, false);
    test_helpers::TempDir dir("lorvane-webpull");
    test_helpers::writeFile(dir / "ca.pem", ca.second->toString(false));
    asio::ssl::context tls(asio::ssl::context::tls_server);
    auto key = server.first->serialize();
    auto chain = server.second->toString(true);
    tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    tls.use_certificate_chain(asio::buffer(chain));
    asio::io_context ctx;
    HttpTestServer https(ctx, {{Step::request(), Step::send(HELLO)}}, &tls);
    // The root file holds the authority that issued the server's certificate, so trust is
    // established and the host name is left as the reason to fail.
    Options trusted;
    trusted.env.push_back("CA_ROOT_FILE=" + (dir / "ca.pem"));
    auto run = webpull(ctx, {https.url()}, trusted);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(run.err, "webpull: TLS: certificate host name mismatch\n");

    // Now the root file holds an unrelated authority, so the failure reported must be the missing
    // trust and not the host name.
    Options untrusted;
    untrusted.env.push_back("CA_ROOT_FILE=" + (dir / "none.pem"));
    test_helpers::writeFile(dir / "none.pem", dht::crypto::generateIdentity("Other CA", {}, 2048, true).second->toString(false));
    run = webpull(ctx, {https.url()}, untrusted);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_match(run.err, std::regex("webpull: TLS: certificate not trusted: [^\n]+\n"))) << run.err;
}

// http names port 80 without the service database: ctest runs this program
// again with /etc/services hidden (webpull_test_without_service_database). Port 80 is bound only inside the
// test network namespace.
TEST(Webpull, SchemePortNeedsNoServiceDatabase)
{
    if (!std::getenv("LORVANE_NETNS"))
        GTEST_SKIP() << "binds port 80: run inside scripts/netns-run.sh";
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(HELLO)}}, nullptr,
                          tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80));
    auto run = webpull(ctx, {"http://127.0.0.1/page"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "hello\n");
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(server.accepted(), 1u);
    // The default port is left out of the Host header; the IPv6 test below expects a port that is
    // not the default to be kept.
    EXPECT_NE(server.received().find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
}

TEST(Webpull, Ipv6LiteralFollowsARelativeRedirect)
{
    asio::io_context ctx;
    // A pointer, so that the server can be built inside the try block, where binding to ::1 may
    // throw, and still live until the end of the test.
    std::unique_ptr<HttpTestServer> server;
    try {
        server = std::make_unique<HttpTestServer>(
            ctx, std::vector<Script> {{Step::request(), Step::send("HTTP/1.1 302 Found\r\nLocation: next\r\nContent-Length: 0\r\n\r\n")},
                                      {Step::request(), Step::send(HELLO)}},
            nullptr, tcp::endpoint(asio::ip::make_address("::1"), 0));
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    const std::string authority = "[::1]:" + std::to_string(server->port());
    auto run = webpull(ctx, {"http://" + authority + "/"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "hello\n");
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(server->accepted(), 2u);
    // The Location has no leading slash, so "next" is resolved against the path "/" and gives
    // "/next".
    EXPECT_EQ(server->received(1).substr(0, 19), "GET /next HTTP/1.1\r");
    EXPECT_NE(server->received(1).find("\r\nHost: " + authority + "\r\n"), std::string::npos);
}

// An interim answer is not the answer: its headers and empty body are not printed.
TEST(Webpull, InterimAnswerIsSkipped)
{
    asio::io_context ctx;
    // The pause separates the two answers, so the interim one can be handled on its own before the
    // final one arrives.
    HttpTestServer server(ctx, {{Step::request(), Step::send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"),
                                 Step::pause(20ms), Step::send(HELLO)}});
    auto run = webpull(ctx, {"-H", server.url()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Content-Length: 5\nX-B: 2\n\nhello\n");
}

} // namespace
