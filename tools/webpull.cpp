// webpull: fetches one URL over http or https with the library's HTTP client
// and prints the response body, optionally after the response headers.
#include <lorvane/http.h>
#include <lorvane/log.h>
#include <lorvane/utils.h>

#include <asio/executor_work_guard.hpp>

#include <getopt.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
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

    std::shared_ptr<dht::Logger> logger;
    if (params.verbose)
        logger = dht::log::getStdLogger();

    int status = EXIT_NO_RESPONSE;
    try {
        asio::io_context ctx;
        auto request = std::make_shared<dht::http::Request>(
            ctx, params.url,
            [&](const dht::http::Response& response) {
                if (params.headers) {
                    for (const auto& header : response.headers)
                        std::cout << header.first << ": " << header.second << std::endl;
                    std::cout << std::endl;
                }
                std::cout << response.body << std::endl;
                // Status 0: the exchange ended without an answer.
                status = response.status_code != 0 ? EXIT_RESPONSE : EXIT_NO_RESPONSE;
                ctx.stop();
            },
            logger);
        request->send();
        auto work = asio::make_work_guard(ctx);
        ctx.run();
    } catch (const std::exception& e) {
        std::cerr << "webpull: " << e.what() << std::endl;
        return EXIT_NO_RESPONSE;
    }
    return status;
}
