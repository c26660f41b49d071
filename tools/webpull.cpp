// webpull: fetches one URL over http or https with the library's HTTP client
// and prints the response body, optionally after the response headers.
#include <lorvane/http.h>
#include <lorvane/log.h>
#include <lorvane/utils.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <getopt.h>

#include <cstdarg>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr char PROJECT_BUGS_URL[] = "https://lorvane.example/issues";

// Exit statuses: a response came (whatever its status), none came, bad use.
constexpr int EXIT_RESPONSE = 0;
constexpr int EXIT_NO_RESPONSE = 1;
constexpr int EXIT_USAGE = 2;

struct webpull_params {
    std::string url;
    bool help {false};
    bool verbose {false};
    bool headers {false};
    bool version {false};
};

const struct option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                      {"headers", no_argument, nullptr, 'H'},
                                      {"verbose", no_argument, nullptr, 'v'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};

webpull_params parseArgs(int argc, char** argv)
{
    webpull_params params;
    int opt;
    while ((opt = getopt_long(argc, argv, "hvVH", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            params.help = true;
            break;
        case 'v':
            params.verbose = true;
            break;
        case 'V':
            params.version = true;
            break;
        case 'H':
            params.headers = true;
            break;
        default:
            break; // getopt_long has said what was wrong
        }
    }
    if (optind < argc)
        params.url = argv[optind];
    return params;
}

void print_info(std::ostream& out)
{
    out << "webpull, a simple http(s) client." << std::endl;
    out << "Report bugs to: " << PROJECT_BUGS_URL << std::endl;
}

void print_version()
{
    std::cout << "Lorvane version " << dht::version() << std::endl;
    print_info(std::cout);
}

void print_usage(std::ostream& out)
{
    out << "Usage: webpull url" << std::endl << std::endl;
    print_info(out);
}

} // namespace

int main(int argc, char** argv)
{
    auto params = parseArgs(argc, argv);
    if (params.help) {
        print_usage(std::cout);
        return EXIT_SUCCESS;
    }
    if (params.version) {
        print_version();
        return EXIT_SUCCESS;
    }
    // Nothing to fetch is a usage error, not an empty page.
    if (params.url.empty()) {
        print_usage(std::cerr);
        return EXIT_USAGE;
    }

    // The newline that follows the body: before the first log line written to
    // standard output once the body has begun (the request's last debug
    // line comes after its body), else at the end.
    bool bodyBegun = false, newlineWritten = false;
    auto endBody = [&] {
        if (!newlineWritten) {
            newlineWritten = true;
            std::cout << '\n';
        }
    };
    std::shared_ptr<dht::Logger> logger;
    if (params.verbose) {
        auto terminal = dht::log::getStdLogger();
        auto onOwnLine = [&](dht::LogMethod sink) {
            return [&, sink](char const* format, va_list args) {
                if (bodyBegun)
                    endBody();
                sink.log(format, args);
            };
        };
        logger = std::make_shared<dht::Logger>(std::move(terminal->error), onOwnLine(terminal->warning),
                                               onOwnLine(terminal->debug));
    }

    int status = EXIT_NO_RESPONSE;
    try {
        asio::io_context ctx;
        auto request = std::make_shared<dht::http::Request>(ctx, params.url, logger);
        // The body goes out as it arrives, so that memory stays flat whatever
        // its size; the headers come first, once the answer's block is read.
        bool headersShown = false;
        auto showHeaders = [&](const dht::http::Response& response) {
            if (!params.headers || headersShown)
                return;
            headersShown = true;
            for (const auto& header : response.headers)
                std::cout << header.first << ": " << header.second << '\n';
            std::cout << '\n';
        };
        // Flushed once per batch of bytes read, not once per piece of body
        // (a stream of one-byte chunks would cost a write each).
        bool flushPosted = false;
        request->add_on_body_callback([&](const char* data, size_t length) {
            bodyBegun = true;
            std::cout.write(data, static_cast<std::streamsize>(length));
            if (!flushPosted) {
                flushPosted = true;
                asio::post(ctx, [&] {
                    flushPosted = false;
                    std::cout.flush();
                });
            }
        });
        request->add_on_state_change_callback([&](dht::http::Request::State state, const dht::http::Response& response) {
            using State = dht::http::Request::State;
            // A redirect that is followed, or an interim answer, is not the
            // answer: its headers are not shown (one that ends the chain is,
            // when the exchange ends).
            if (state == State::HeadersParsed && response.status_code >= 200 && response.status_code != 301
                && response.status_code != 302)
                showHeaders(response);
            if (state != State::Done)
                return;
            showHeaders(response);
            endBody();
            std::cout.flush();
            if (!response.error.empty())
                std::cerr << "webpull: " << response.error << std::endl;
            // Status 0: the exchange ended without an answer.
            status = response.status_code != 0 ? EXIT_RESPONSE : EXIT_NO_RESPONSE;
            ctx.stop();
        });
        request->send();
        auto work = asio::make_work_guard(ctx);
        ctx.run();
    } catch (const std::invalid_argument& e) {
        // The URL is not repeated: it may hold the line break refused here.
        std::cerr << "webpull: bad URL: " << e.what() << std::endl;
        return EXIT_NO_RESPONSE;
    } catch (const std::exception& e) {
        std::cerr << "webpull: " << e.what() << std::endl;
        return EXIT_NO_RESPONSE;
    }
    return status;
}
