// Fixtures of the HTTP client's tests: a scripted HTTP server on loopback
// (each accepted connection plays a list of steps: wait for bytes, send
// bytes, pause, close, or fall silent, and records every byte it received),
// and a logger that keeps its lines.
#pragma once

#include <lorvane/logger.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace http_test {

using tcp = asio::ip::tcp;

// Log lines of one level, formatted.
struct LogCapture {
    std::vector<std::string> errors, warnings, debugs;
    std::shared_ptr<dht::Logger> logger;

    LogCapture()
    {
        auto sink = [](std::vector<std::string>& to) {
            return [&to](char const* format, va_list args) {
                char buf[2048];
                vsnprintf(buf, sizeof(buf), format, args);
                to.emplace_back(buf);
            };
        };
        logger = std::make_shared<dht::Logger>(sink(errors), sink(warnings), sink(debugs));
    }
    bool hasError(const std::string& part) const { return has(errors, part); }
    static bool has(const std::vector<std::string>& lines, const std::string& part)
    {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};


struct Step {
    enum class Kind { Await, Send, Pause, Close, Reset, Until };
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds delay {0};
    size_t times {1};
    std::function<bool()> ready {};

    /** Waits until text arrives after what earlier waits consumed. */
    static Step await(std::string text) { return {Kind::Await, std::move(text)}; }
    /** Waits for one request header block. */
    static Step request() { return await("\r\n\r\n"); }
    static Step send(std::string bytes) { return {Kind::Send, std::move(bytes)}; }
    /** Sends bytes times times over, one write after another. */
    static Step sendRepeated(std::string bytes, size_t times) { return {Kind::Send, std::move(bytes), {}, times}; }
    /** Waits until ready() holds, or at most limit; then goes on either way. */
    static Step until(std::function<bool()> ready, std::chrono::milliseconds limit)
    {
        return {Kind::Until, {}, limit, 1, std::move(ready)};
    }
    static Step pause(std::chrono::milliseconds ms) { return {Kind::Pause, {}, ms}; }
    static Step close() { return {Kind::Close, {}}; }
    /** Closes with a TCP reset instead of an orderly end. */
    static Step reset() { return {Kind::Reset, {}}; }
};
using Script = std::vector<Step>;

/** Sends bytes in pieces of at most n bytes, with a pause between pieces so that each arrives on its own. */
inline Script sendSplit(const std::string& bytes, size_t n, std::chrono::milliseconds gap = std::chrono::milliseconds(5))
{
    Script steps;
    for (size_t i = 0; i < bytes.size(); i += n) {
        if (i)
            steps.push_back(Step::pause(gap));
        steps.push_back(Step::send(bytes.substr(i, n)));
    }
    return steps;
}

inline Script operator+(Script a, const Script& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/**
 * One accepted connection, plain or TLS: it keeps every byte it receives and
 * plays steps (wait for bytes, send, pause, close, reset); what it plays and
 * when is left to the server that made it.
 */
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket s, asio::ssl::context* tls) : plain(std::move(s)), timer(plain.get_executor())
    {
        if (tls)
            secure = std::make_unique<asio::ssl::stream<tcp::socket&>>(plain, *tls);
    }
    virtual ~Session() = default;

    void start()
    {
        if (!secure) {
            readMore();
            onStart();
            return;
        }
        secure->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const std::error_code& ec) {
            if (ec)
                return;
            self->readMore();
            self->onStart();
        });
    }
    void stop()
    {
        stopped = true;
        std::error_code ignored;
        timer.cancel();
        plain.close(ignored);
    }
    /** Plays these steps from the first. */
    void play(Script script)
    {
        steps = std::move(script);
        pos = 0;
        next();
    }

    std::string received;
    bool peerClosed {false};

protected:
    /** After the TLS handshake, when there is one. */
    virtual void onStart() {}
    /** After bytes arrived; an Await step that waits is resumed by the session itself. */
    virtual void onReceived() {}

    bool stopped {false};
    // Bytes of received that Await steps consumed.
    size_t cursor {0};

private:
    template <typename F>
    void onStream(F&& f)
    {
        if (secure)
            f(*secure);
        else
            f(plain);
    }
    void readMore()
    {
        onStream([this](auto& stream) {
            stream.async_read_some(asio::buffer(buf), [self = shared_from_this()](const std::error_code& ec, size_t n) {
                if (self->stopped)
                    return;
                self->received.append(self->buf.data(), n);
                if (ec) {
                    self->peerClosed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
                    return;
                }
                self->readMore();
                if (self->waiting)
                    self->next();
                self->onReceived();
            });
        });
    }
    // Plays steps until one has to wait.
    void next()
    {
        waiting = false;
        while (!stopped && pos < steps.size()) {
            const Step& step = steps[pos];
            switch (step.kind) {
            case Step::Kind::Await: {
                auto found = received.find(step.bytes, cursor);
                if (found == std::string::npos) {
                    waiting = true;
                    return;
                }
                cursor = found + step.bytes.size();
                pos++;
                break;
            }
            case Step::Kind::Send: {
                if (++sent >= step.times) {
                    sent = 0;
                    pos++;
                }
                auto data = std::make_shared<std::string>(step.bytes);
                onStream([this, data](auto& stream) {
                    asio::async_write(stream, asio::buffer(*data),
                                      [self = shared_from_this(), data](const std::error_code& ec, size_t) {
                                          if (!ec)
                                              self->next();
                                      });
                });
                return;
            }
            case Step::Kind::Until: {
                auto now = std::chrono::steady_clock::now();
                if (!untilStarted) {
                    untilStarted = true;
                    untilEnd = now + step.delay;
                }
                if (step.ready() || now >= untilEnd) {
                    untilStarted = false;
                    pos++;
                    break;
                }
                timer.expires_after(std::chrono::milliseconds(5));
                timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
                    if (!ec)
                        self->next();
                });
                return;
            }
            case Step::Kind::Pause:
                pos++;
                timer.expires_after(step.delay);
                timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
                    if (!ec)
                        self->next();
                });
                return;
            case Step::Kind::Close: {
                pos++;
                std::error_code ignored;
                plain.shutdown(tcp::socket::shutdown_both, ignored);
                plain.close(ignored);
                return;
            }
            case Step::Kind::Reset: {
                pos++;
                std::error_code ignored;
                plain.set_option(asio::socket_base::linger(true, 0), ignored);
                plain.close(ignored);
                return;
            }
            }
        }
    }

    tcp::socket plain;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> secure;
    asio::steady_timer timer;
    Script steps;
    size_t pos {0};
    size_t sent {0}; // writes made of the current Send step
    bool untilStarted {false};
    std::chrono::steady_clock::time_point untilEnd {};
    bool waiting {false};
    std::array<char, 4096> buf {};
};

/**
 * Runs on the test's loop. Connection i plays scripts[i], or the last script
 * when there are fewer; a script that ends without Close leaves the
 * connection open and silent. With a TLS context, connections are TLS.
 */
class HttpTestServer {
public:
    HttpTestServer(asio::io_context& ctx, std::vector<Script> scripts, asio::ssl::context* tls = nullptr,
                   tcp::endpoint at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
        : ctx_(ctx), scripts_(std::move(scripts)), tls_(tls), acceptor_(ctx)
    {
        acceptor_.open(at.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen();
        accept();
    }
    ~HttpTestServer()
    {
        std::error_code ignored;
        acceptor_.close(ignored);
        for (auto& c : connections_)
            c->stop();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const std::string& target = "/") const
    {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + target;
    }
    std::vector<tcp::endpoint> endpoints() const { return {acceptor_.local_endpoint()}; }

    /** The scripts of connections not yet accepted may still change (to name this server's own port). */
    std::vector<Script>& scripts() { return scripts_; }

    size_t accepted() const { return connections_.size(); }
    /** Every byte connection i received so far. */
    const std::string& received(size_t i = 0) const { return connections_.at(i)->received; }
    /** Whether connection i saw its peer close. */
    bool peerClosed(size_t i = 0) const { return connections_.at(i)->peerClosed; }

private:
    // Plays its script from the start.
    struct Conn : Session {
        Conn(tcp::socket s, asio::ssl::context* tls, Script script) : Session(std::move(s), tls), script(std::move(script)) {}
        void onStart() override { play(std::move(script)); }
        Script script;
    };

    void accept()
    {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (ec)
                return;
            const auto& script = scripts_.empty() ? Script {} : scripts_[std::min(connections_.size(), scripts_.size() - 1)];
            auto conn = std::make_shared<Conn>(std::move(socket), tls_, script);
            connections_.push_back(conn);
            conn->start();
            accept();
        });
    }

    asio::io_context& ctx_;
    std::vector<Script> scripts_;
    asio::ssl::context* tls_;
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Conn>> connections_;
};

} // namespace http_test
