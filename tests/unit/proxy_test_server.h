// A proxy server for the proxy client's tests, on loopback (plain or TLS):
// it records every request (method, target, header fields, body) and
// answers the proxy protocol from its own state, unless the test's handler
// scripts another answer (a status, a reply in pieces, a pause, a close).
#pragma once

#include "http_test_server.h"

#include <lorvane/callbacks.h>
#include <lorvane/value.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <json/json.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace proxy_test {

using http_test::Script;
using http_test::Step;
using tcp = asio::ip::tcp;

struct Recorded {
    std::string method;
    std::string target;
    /** Field names as sent. */
    std::map<std::string, std::string> fields;
    std::string body;

    std::string field(const std::string& name) const
    {
        auto f = fields.find(name);
        return f == fields.end() ? std::string {} : f->second;
    }
};

inline std::string chunk(const std::string& data)
{
    char size[20];
    snprintf(size, sizeof(size), "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n";
}
inline const std::string CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
inline const std::string LAST_CHUNK = "0\r\n\r\n";

/** A whole reply with a body of its own length, then a close. */
inline Script reply(unsigned status, const std::string& body = {}, const std::string& extra = {})
{
    return {Step::send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size())
                       + "\r\nConnection: close\r\n" + extra + "\r\n" + body),
            Step::close()};
}

/** A 200 reply whose body comes as these chunks, each sent on its own after a pause. */
inline Script chunked(const std::vector<std::string>& pieces,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(30))
{
    Script s {Step::send(CHUNKED_HEAD)};
    for (const auto& p : pieces) {
        s.push_back(Step::pause(gap));
        s.push_back(Step::send(chunk(p)));
    }
    s.push_back(Step::send(LAST_CHUNK));
    s.push_back(Step::close());
    return s;
}

/** A loopback port that nothing listens on. */
inline unsigned short refusedPort(asio::io_context& ctx)
{
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

class ProxyTestServer {
public:
    /** Returns a script to answer with; nothing for the server's own answer. */
    using Handler = std::function<std::optional<Script>(const Recorded&)>;

    explicit ProxyTestServer(asio::io_context& ctx, asio::ssl::context* tls = nullptr)
        : tls_(tls), acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        node_id = std::string(40, 'a');
        ipv4.good = 3;
        accept();
    }
    ~ProxyTestServer()
    {
        std::error_code ignored;
        acceptor_.close(ignored);
        for (auto& c : connections_)
            c->stop();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    /** The server address as the client takes it. */
    std::string address() const { return std::string(tls_ ? "https://" : "") + "127.0.0.1:" + std::to_string(port()); }

    // State behind the server's own answers.
    std::string node_id;
    dht::NodeStats ipv4, ipv6;
    std::string public_ip {"192.0.2.1:4222"};
    /** Value JSON lines per key text, answered to GET /key/<hex>. */
    std::map<std::string, std::vector<std::string>> values;
    /** Id given to a posted value of id 0. */
    uint64_t next_id {9};

    Handler handler;
    std::vector<Recorded> requests;

    std::vector<Recorded> withTarget(const std::string& method, const std::string& target) const
    {
        std::vector<Recorded> r;
        for (const auto& q : requests)
            if (q.method == method && q.target == target)
                r.push_back(q);
        return r;
    }

    std::string nodeInfo() const
    {
        Json::Value info(Json::objectValue);
        info["node_id"] = node_id;
        info["ipv4"] = ipv4.toJson();
        info["ipv6"] = ipv6.toJson();
        info["public_ip"] = public_ip;
        return Json::writeString(Json::StreamWriterBuilder {}, info);
    }

    Script answer(const Recorded& r)
    {
        if (handler)
            if (auto s = handler(r))
                return *s;
        const std::string prefix = "/key/";
        if (r.method == "GET" && r.target == "/")
            return reply(200, nodeInfo());
        if (r.target.compare(0, prefix.size(), prefix) != 0)
            return reply(404);
        auto rest = r.target.substr(prefix.size());
        if (r.method == "GET" && rest.size() == 40 + 7 && rest.substr(40) == "/listen")
            return {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")};
        if (rest.size() != 40)
            return reply(404);
        if (r.method == "GET") {
            std::string body;
            for (const auto& line : values[rest])
                body += line + "\n";
            return body.empty() ? chunked({}) : chunked({body});
        }
        if (r.method == "POST") {
            Json::Value json;
            std::string err;
            std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder {}.newCharReader());
            if (!reader->parse(r.body.data(), r.body.data() + r.body.size(), &json, &err))
                return reply(400);
            try {
                dht::Value v(json);
                if (v.id == 0)
                    v.id = next_id;
                auto text = Json::writeString(Json::StreamWriterBuilder {}, v.toJson());
                return reply(200, text);
            } catch (const std::exception&) {
                return reply(400);
            }
        }
        if (r.method == "SUBSCRIBE")
            return chunked({});
        if (r.method == "UNSUBSCRIBE")
            return reply(200);
        return reply(404);
    }

private:
    // Answers the first whole request it receives.
    struct Conn : http_test::Session {
        Conn(ProxyTestServer& s, tcp::socket sock) : Session(std::move(sock), s.tls_), server(&s) {}
        void onReceived() override
        {
            if (!answered)
                nextRequest();
        }
        // Takes one whole request from the input, records it and plays its answer.
        void nextRequest()
        {
            auto end = received.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            Recorded r;
            std::string head = received.substr(0, end);
            size_t lineEnd = head.find("\r\n");
            std::string first = head.substr(0, lineEnd);
            auto sp1 = first.find(' '), sp2 = first.rfind(' ');
            r.method = first.substr(0, sp1);
            r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t length = 0;
            while (lineEnd != std::string::npos) {
                size_t start = lineEnd + 2;
                lineEnd = head.find("\r\n", start);
                std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
                auto colon = line.find(':');
                if (colon == std::string::npos)
                    continue;
                std::string name = line.substr(0, colon), value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ')
                    value.erase(0, 1);
                r.fields[name] = value;
                if (name == "Content-Length")
                    length = std::stoul(value);
            }
            if (received.size() < end + 4 + length)
                return;
            r.body = received.substr(end + 4, length);
            cursor = end + 4 + length;
            server->requests.push_back(r);
            answered = true;
            // A script that ends open leaves the connection silent (a held long poll).
            play(server->answer(r));
        }

        ProxyTestServer* server;
        bool answered {false};
    };

    void accept()
    {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (ec)
                return;
            auto conn = std::make_shared<Conn>(*this, std::move(socket));
            connections_.push_back(conn);
            conn->start();
            accept();
        });
    }

    asio::ssl::context* tls_;
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Conn>> connections_;
};

} // namespace proxy_test
