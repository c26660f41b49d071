/*
 * Checks the helper functions from utils.h through their results: text for addresses, durations
 * and times, conversion between the monotonic and calendar clocks, msgpack packing and unpacking,
 * random engine seeding, random durations and map filtering. The tests use no fixture and share no
 * state, so they can run in any order. Several walk a table of inputs and expected results, so a
 * new edge case there is one more row. Much of the weight lies on limits: extreme clock values,
 * forged msgpack sizes, nesting depth and a random device that fails.
 */
#include <lorvane/utils.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <limits>
#include <map>
#include <set>

using namespace std::chrono_literals;

TEST(Utils, VersionAndException)
{
    EXPECT_STREQ("2.5.2", dht::version());
    dht::DhtException e("boom");
    EXPECT_STREQ("DhtException occurred: boom", e.what());
    // The copy must carry the same text; EXPECT_STREQ compares characters, so the two objects may
    // hold it at different addresses.
    dht::DhtException copy = e;
    EXPECT_STREQ(e.what(), copy.what());
    try {
        throw dht::DhtException("x");
    } catch (const std::runtime_error& r) {
        EXPECT_STREQ("DhtException occurred: x", r.what());
    }
}

TEST(Utils, SplitPort)
{
    struct Case {
        std::string in, host, service;
    };
    // Brackets mark an IPv6 host and are stripped, but an unclosed one leaves the input whole.
    // Without brackets, exactly one colon separates the service: "2001:db8::1" has several, so it
    // stays a host with no service. Text after the closing bracket that doesn't start with a colon
    // is dropped, as in "[::1]x".
    const std::vector<Case> cases {
        {"", "", ""},
        {"[2001:db8::1]:4222", "2001:db8::1", "4222"},
        {"[2001:db8::1]", "2001:db8::1", ""},
        {"[2001:db8::1]:", "2001:db8::1", ""},
        {"[::1", "[::1", ""},
        {"[::1]x", "::1", ""},
        {"example.com:80", "example.com", "80"},
        {"example.com:http", "example.com", "http"},
        {"example.com:", "example.com", ""},
        {"2001:db8::1", "2001:db8::1", ""},
        {"example.com", "example.com", ""},
        {"[]:1", "", "1"},
    };
    for (const auto& c : cases) {
        auto r = dht::splitPort(c.in);
        EXPECT_EQ(c.host, r.first) << c.in;
        EXPECT_EQ(c.service, r.second) << c.in;
    }
}

TEST(Utils, PrintAddr)
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    // The port is still zero from the value initialization, and a zero port is left out of the
    // text.
    EXPECT_EQ("127.0.0.1", dht::print_addr(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)));
    v4.sin_port = htons(80);
    EXPECT_EQ("127.0.0.1:80", dht::print_addr(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)));

    sockaddr_storage ss {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &v6->sin6_addr);
    v6->sin6_port = htons(4222);
    EXPECT_EQ("[::1]:4222", dht::print_addr(ss, sizeof(sockaddr_in6)));
    v6->sin6_port = 0;
    EXPECT_EQ("[::1]", dht::print_addr(ss, sizeof(sockaddr_in6)));

    EXPECT_EQ("[invalid address]", dht::print_addr(nullptr, sizeof(v4)));
    // The address itself is valid here; the zero length alone makes it unprintable.
    EXPECT_EQ("[invalid address]", dht::print_addr(reinterpret_cast<sockaddr*>(&v4), 0));
    sockaddr_storage unknown {};
    unknown.ss_family = AF_UNSPEC;
    EXPECT_EQ("[invalid address]", dht::print_addr(unknown, sizeof(unknown)));
}

TEST(Utils, PrintDuration)
{
    // Values print with three significant digits in a unit that suits their size: 1234567 ns is
    // 1.234567 ms and gives "1.23 ms". Three digits are also why 1000 h turns into "1e+03 h". The
    // largest count, about 9.22e18 ns, divided by 3.6e12 ns per hour gives the 2.56e+06 h of the
    // last rows.
    const std::vector<std::pair<dht::duration, std::string>> cases {
        {0ns, "0 us"},
        {999ns, "0.999 us"},
        {1234567ns, "1.23 ms"},
        {1500ms, "1.5 s"},
        {90s, "1.5 min"},
        {-2s, "-2 s"},
        {1000h, "1e+03 h"},
        {2h, "2 h"},
        // The clock's extremes: the most negative count has no negation.
        {dht::duration::max(), "2.56e+06 h"},
        {dht::duration::min(), "-2.56e+06 h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, dht::print_duration(c.first)) << c.first.count();
    EXPECT_EQ("1.5 min", dht::print_duration(std::chrono::duration<double>(90.)));
    EXPECT_EQ("1e+03", dht::to_str(1000.));
    EXPECT_EQ("3.14", dht::to_str(3.14159));
}

TEST(Utils, PrintTimeRelative)
{
    const auto now = dht::clock::now();
    // The minimum time point stands for "never" and is not measured as a distance; that is why the
    // saturation checks below start one nanosecond after it.
    EXPECT_EQ("never", dht::print_time_relative(now, dht::time_point::min()));
    EXPECT_EQ("now", dht::print_time_relative(now, now));
    EXPECT_EQ("in 5 s", dht::print_time_relative(now, now + 5s));
    EXPECT_EQ("2 min ago", dht::print_time_relative(now, now - 2min));

    // Time points farther apart than a duration can count saturate rather
    // than wrapping to a negative text.
    const auto early = dht::time_point::min() + 1ns;
    const auto late = dht::time_point::max();
    // The true distance is nearly twice what a signed 64-bit nanosecond count can hold, so the
    // result stops at the 2.56e+06 h limit with its direction kept.
    EXPECT_EQ("2.56e+06 h ago", dht::print_time_relative(late, early));
    EXPECT_EQ("in 2.56e+06 h", dht::print_time_relative(early, late));
    EXPECT_EQ("2.56e+06 h ago", dht::print_time_relative(now, early));
}

TEST(Utils, CalendarTimeConversion)
{
    const std::time_t now = std::time(nullptr);
    auto p = dht::from_time_t(now + 100);
    auto d = p - dht::clock::now();
    // time_t drops the fraction of a second and the clocks are read at different moments, so
    // slightly less than 100 s is normal; the bounds leave room for that.
    EXPECT_GT(d, 98s);
    EXPECT_LT(d, 102s);
    EXPECT_NEAR(static_cast<double>(now + 100), static_cast<double>(dht::to_time_t(p)), 2.);
    EXPECT_NEAR(static_cast<double>(now - 3600), static_cast<double>(dht::to_time_t(dht::clock::now() - 1h)), 2.);

    // Times far outside either clock's range saturate instead of overflowing.
    const auto tmax = std::numeric_limits<std::time_t>::max();
    const auto tmin = std::numeric_limits<std::time_t>::min();
    EXPECT_EQ(dht::time_point::max(), dht::from_time_t(tmax));
    EXPECT_EQ(dht::time_point::min(), dht::from_time_t(tmin));
    // A 64-bit nanosecond count spans about 292 years either way, so 400 years ahead must
    // saturate. The LL suffix matters: the product, 12614400000, doesn't fit a 32-bit int.
    EXPECT_EQ(dht::time_point::max(), dht::from_time_t(now + 400LL * 365 * 24 * 3600));
    using sys = std::chrono::system_clock;
    EXPECT_EQ(sys::to_time_t(sys::time_point::max()), dht::to_time_t(dht::time_point::max()));
    // The monotonic minimum lies within the calendar clock's range: no
    // saturation, but no overflow either (over 200 years in the past).
    const auto past = dht::to_time_t(dht::time_point::min());
    EXPECT_LT(past, now - 200LL * 365 * 24 * 3600);
    EXPECT_GT(past, sys::to_time_t(sys::time_point::min()));
}

TEST(UtilsMsgpack, UnpackBlob)
{
    struct Case {
        std::string name;
        dht::Blob packed;
        dht::Blob expected;
        // When set, expected is not looked at.
        bool throws;
    };
    // Besides bin and str, an array of integers counts as a blob if each element fits in a byte:
    // 255 is accepted, 256 and -1 throw.
    const std::vector<Case> cases {
        {"bin", {0xc4, 0x03, 1, 2, 3}, {1, 2, 3}, false},
        {"str", dht::packMsg(std::string("ab")), {'a', 'b'}, false},
        {"array", dht::packMsg(std::vector<int> {0, 7, 255}), {0, 7, 255}, false},
        {"empty array", {0x90}, {}, false},
        {"array with 256", dht::packMsg(std::vector<int> {1, 256}), {}, true},
        {"array with -1", dht::packMsg(std::vector<int> {-1}), {}, true},
        {"array with a string", dht::packMsg(std::vector<std::string> {"a"}), {}, true},
        {"integer", {0x05}, {}, true},
        {"map", {0x80}, {}, true},
        {"nil", {0xc0}, {}, true},
    };
    for (const auto& c : cases) {
        // The handle owns the memory behind the object, so it has to outlive the unpackBlob call.
        // Unpacking happens outside EXPECT_THROW, so the type error must come from unpackBlob
        // itself.
        auto oh = dht::unpackMsg(c.packed);
        if (c.throws)
            EXPECT_THROW(dht::unpackBlob(oh.get()), msgpack::type_error) << c.name;
        else
            EXPECT_EQ(c.expected, dht::unpackBlob(oh.get())) << c.name;
    }
}

TEST(UtilsMsgpack, PackAndUnpack)
{
    EXPECT_EQ((dht::Blob {0xa2, 'a', 'b'}), dht::packMsg(std::string("ab")));
    std::map<std::string, std::vector<int>> m {{"a", {1, 2}}, {"b", {}}};
    auto packed = dht::packMsg(m);
    EXPECT_EQ(m, (dht::unpackMsg<std::map<std::string, std::vector<int>>>(packed)));
    EXPECT_EQ("ab", dht::unpackMsg<std::string>(dht::packMsg(std::string("ab"))));
    EXPECT_THROW(dht::unpackMsg<std::string>(dht::packMsg(42)), msgpack::type_error);

    // Legitimate containers as large as their datagram allows still unpack.
    std::vector<int> many(5000, 1);
    // Each element packs to a single byte, so 5000 entries take 5003 bytes with the header. A
    // limit tied to the input size must therefore allow nearly one entry per byte.
    EXPECT_EQ(many, dht::unpackMsg<std::vector<int>>(dht::packMsg(many)));
    std::string big(70000, 'x');
    // Above 65535 bytes the string needs the 32-bit length header, the same form that the forged
    // cases below abuse.
    EXPECT_EQ(big, dht::unpackMsg<std::string>(dht::packMsg(big)));
}

// An empty byte string reaches the writer as a null pointer with size 0 (the data of
// an empty vector); copying from it is undefined, which the sanitizer build reports.
TEST(UtilsMsgpack, EmptyBytesPackWithoutTouchingTheirData)
{
    EXPECT_EQ((dht::Blob {0xc4, 0x00}), dht::packMsg(dht::Blob {}));
    dht::BlobWriter writer(0);
    writer.write(nullptr, 0);
    writer.write("ab", 2);
    writer.write(nullptr, 0);
    EXPECT_EQ((dht::Blob {'a', 'b'}), writer.take());
}

TEST(UtilsMsgpack, UnpackRefusesForgedSizesAndDeepNesting)
{
    // Headers announcing far more entries or bytes than the datagram holds:
    // each must fail at once instead of reserving memory for them.
    const std::vector<std::pair<std::string, dht::Blob>> forged {
        {"array32 of 2^32-1", {0xdd, 0xff, 0xff, 0xff, 0xff}},
        {"map32 of 2^32-1", {0xdf, 0xff, 0xff, 0xff, 0xff}},
        {"array16 of 65535", {0xdc, 0xff, 0xff}},
        {"str32 of 2^32-1", {0xdb, 0xff, 0xff, 0xff, 0xff}},
        {"bin32 of 2^32-1", {0xc6, 0xff, 0xff, 0xff, 0xff}},
        {"ext32 of 2^32-1", {0xc9, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"nested forged array", {0x91, 0x91, 0xdd, 0x7f, 0xff, 0xff, 0xff}},
        {"truncated map", {0x82, 0xa1, 'a'}},
        {"empty", {}},
    };
    for (const auto& c : forged) {
        EXPECT_THROW(dht::unpackMsg(c.second), msgpack::unpack_error) << c.first;
        // The typed overload must fail while parsing, with unpack_error, before any conversion to
        // a vector could raise type_error.
        EXPECT_THROW(dht::unpackMsg<std::vector<int>>(c.second), msgpack::unpack_error) << c.first;
    }

    // Builds depth one-element arrays (0x91) around the integer 1: nested(2) is 91 91 01, meaning
    // [[1]].
    auto nested = [](size_t depth) {
        dht::Blob b(depth, 0x91);
        b.push_back(0x01);
        return b;
    };
    // The limit is inclusive: exactly MSGPACK_MAX_DEPTH arrays pass and one more is refused.
    EXPECT_NO_THROW(dht::unpackMsg(nested(dht::MSGPACK_MAX_DEPTH)));
    EXPECT_THROW(dht::unpackMsg(nested(dht::MSGPACK_MAX_DEPTH + 1)), msgpack::unpack_error);
    EXPECT_THROW(dht::unpackMsg(nested(100000)), msgpack::unpack_error);
}

TEST(UtilsMsgpack, FindMapValue)
{
    // {"a": 1, 7: 2, "ab": 3, "a": 4, bin "b": 5}
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // The map is packed by hand because it needs a duplicate key and mixed key types. The count
    // must match the five pairs that follow.
    pk.pack_map(5);
    pk.pack(std::string("a")); pk.pack(1);
    pk.pack(7); pk.pack(2);
    pk.pack(std::string("ab")); pk.pack(3);
    pk.pack(std::string("a")); pk.pack(4);
    pk.pack_bin(1); pk.pack_bin_body("b", 1); pk.pack(5);
    auto oh = msgpack::unpack(buf.data(), buf.size());
    const auto& map = oh.get();

    ASSERT_NE(nullptr, dht::findMapValue(map, "a"));
    EXPECT_EQ(1, dht::findMapValue(map, "a")->as<int>()) << "first match wins";
    EXPECT_EQ(3, dht::findMapValue(map, std::string_view("ab"))->as<int>());
    // The explicit length limits the key to its first two characters, so "abc" looks up "ab".
    EXPECT_EQ(3, dht::findMapValue(map, "abc", 2)->as<int>());
    EXPECT_EQ(nullptr, dht::findMapValue(map, "b")) << "keys that are not STR are skipped";
    EXPECT_EQ(nullptr, dht::findMapValue(map, "abc"));
    EXPECT_EQ(nullptr, dht::findMapValue(map, ""));

    auto arr = dht::unpackMsg(dht::packMsg(std::vector<int> {1}));
    // A missing key gives a null pointer, but searching something that is not a map throws.
    EXPECT_THROW(dht::findMapValue(arr.get(), "a"), msgpack::type_error);
}

TEST(UtilsRandom, SeededEngine)
{
    auto a = dht::crypto::getSeededRandomEngine<std::mt19937_64>();
    auto b = dht::crypto::getSeededRandomEngine();
    EXPECT_NE(a(), b());

    // A device that fails a few times is retried; each try draws 312 words.
    struct FlakyDevice {
        // Points to a counter outside the device, since each try creates a new device and the
        // count has to span them all.
        int* calls;
        // Never decremented, so a device created with a positive value throws on its first draw.
        int fail;
        unsigned operator()()
        {
            ++*calls;
            if (fail > 0)
                throw std::runtime_error("device not ready");
            return 12345u;
        }
    };
    int tries = 0, draws = 0;
    auto engine = dht::crypto::detail::seedRandomEngine<std::mt19937_64>([&] {
        ++tries;
        return FlakyDevice {&draws, tries <= 3 ? 1 : 0};
    });
    EXPECT_EQ(4, tries);
    // Three failed tries cost one draw each and the fourth draws all 312 words, 315 in total.
    EXPECT_EQ(3 + 312, draws);
    std::array<uint64_t, 312> seed;
    seed.fill(12345u);
    std::seed_seq seq(seed.begin(), seed.end());
    std::mt19937_64 expected(seq);
    // Equal first outputs show that the engine was seeded through a seed_seq of exactly the drawn
    // words.
    EXPECT_EQ(expected(), engine());

    tries = 0;
    try {
        // Here creating the device fails, which must count as a failed try too. The return type is
        // spelled out because a body that only throws would deduce void.
        dht::crypto::detail::seedRandomEngine<std::mt19937_64>([&]() -> FlakyDevice {
            ++tries;
            throw std::runtime_error("no device");
        });
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Can't seed random engine", e.what());
    }
    EXPECT_EQ(256, tries);
}

TEST(UtilsRandom, UniformDurationIncludesBothEnds)
{
    std::mt19937_64 rd(1);
    dht::uniform_duration_distribution<> dist(10ns, 12ns);
    std::set<dht::duration::rep> seen;
    for (int i = 0; i < 1000; ++i)
        seen.insert(dist(rd).count());
    // With 1000 draws over three values, a missing 10 or 12 would mean an end of the range is
    // excluded.
    EXPECT_EQ((std::set<dht::duration::rep> {10, 11, 12}), seen);

    dht::uniform_duration_distribution<std::chrono::seconds> fixed(5s, 5s);
    EXPECT_EQ(5s, fixed(rd));
}

TEST(Utils, EraseIf)
{
    std::map<int, std::string> m {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}};
    std::vector<int> visited;
    dht::erase_if(m, [&](const std::pair<const int, std::string>& e) {
        visited.push_back(e.first);
        return e.first % 2 == 0;
    });
    // Each element is tested exactly once and in order, even right after its neighbour was erased,
    // so the iteration must survive removals.
    EXPECT_EQ((std::vector<int> {1, 2, 3, 4, 5}), visited);
    EXPECT_EQ((std::map<int, std::string> {{1, "a"}, {3, "c"}, {5, "e"}}), m);
    std::map<int, int> empty;
    dht::erase_if(empty, [](const std::pair<const int, int>&) { return true; });
    EXPECT_TRUE(empty.empty());
}
