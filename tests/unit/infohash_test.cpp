// ctest-labels: tsan
#include <lorvane/infohash.h>
#include <lorvane/utils.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <thread>

using dht::InfoHash;
using dht::LongId;

namespace {

// Starts from a default hash, which is all zero, and sets just the listed {index, value} pairs, so
// a case spells out the bits it needs. Indexes count from the most significant byte and must stay
// below 20; a repeated index keeps its last value.
InfoHash fromBytes(std::initializer_list<std::pair<size_t, uint8_t>> bytes)
{
    InfoHash h;
    for (auto& b : bytes)
        h[b.first] = b.second;
    return h;
}

} // namespace

TEST(InfoHashText, ReadsEitherCaseWritesLowerCase)
{
    struct Case {
        std::string in;
        std::string out; // empty: the zero hash
    };
    const std::string lower = "01b20304d5060708090a010203e05060708090ae";
    // Exactly forty digits are read, so text after them is ignored. Too few digits, or one bad
    // character at the start, middle or end, gives the whole zero hash and not a partly filled
    // one. The last row is valid text, yet its result equals that of refused input.
    const std::vector<Case> cases {
        {lower, lower},
        {"01B20304D5060708090A010203E05060708090AE", lower},
        {"01b20304D5060708090a010203E05060708090Ae", lower},
        {lower + "zz not read", lower},
        {"", ""},
        {lower.substr(0, 39), ""},
        {lower.substr(0, 39) + "g", ""},
        {"g" + lower.substr(1), ""},
        {lower.substr(0, 20) + " " + lower.substr(21), ""},
        {std::string(40, '0'), ""},
    };
    for (const auto& c : cases) {
        InfoHash h(c.in);
        if (c.out.empty()) {
            EXPECT_FALSE(h) << c.in;
            EXPECT_EQ(InfoHash(), h) << c.in;
            EXPECT_EQ(std::string(40, '0'), h.toString()) << c.in;
        } else {
            EXPECT_TRUE(h) << c.in;
            EXPECT_EQ(c.out, h.toString()) << c.in;
            EXPECT_STREQ(c.out.c_str(), h.to_c_str()) << c.in;
            EXPECT_EQ(c.out, dht::toHex(h.data(), h.size())) << c.in;
        }
    }
}

TEST(InfoHashText, LongIdHasSixtyFourDigits)
{
    uint8_t bytes[32];
    // Wraps past 255 at i = 14 (14 * 7 + 160 = 258, stored as 0x02), so the text holds letters as
    // well as bytes whose first digit is 0.
    for (size_t i = 0; i < sizeof(bytes); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 0xa0);
    const std::string text = dht::toHex(bytes, sizeof(bytes));
    ASSERT_EQ(64u, text.size());
    LongId id(text);
    EXPECT_EQ(text, id.toString());
    // strlen finds 64 only if the terminator directly follows the last digit.
    EXPECT_EQ(64u, std::strlen(id.to_c_str()));
    std::ostringstream os;
    os << id;
    EXPECT_EQ(text, os.str());
}

TEST(InfoHashText, StreamIgnoresFormattingFlags)
{
    InfoHash h("0102030405060708090a0102030405060708090a");
    std::ostringstream os;
    // A width of 50 would pad the 40 digits, or the '|' if the first insertion left the width set.
    // The second hash is written with uppercase on and must still come out in lower case.
    os << std::setw(50) << std::setfill('*') << std::left << h << '|' << std::uppercase << std::hex << h;
    EXPECT_EQ(h.toString() + "|" + h.toString(), os.str());
}

TEST(InfoHashText, HexMapAndToHex)
{
    // The table is indexed by byte value, then by digit, high half first: 0xab gives 'a', then
    // 'b'.
    EXPECT_EQ('0', dht::hex_map[0][0]);
    EXPECT_EQ('f', dht::hex_map[0x0f][1]);
    EXPECT_EQ('a', dht::hex_map[0xab][0]);
    EXPECT_EQ('b', dht::hex_map[0xab][1]);
    const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff};
    EXPECT_EQ("007f80ff", dht::toHex(bytes, sizeof(bytes)));
    EXPECT_EQ("", dht::toHex(bytes, 0));
}

TEST(InfoHashConstruct, FromBytes)
{
    uint8_t bytes[32];
    // Values start at 1, so no byte is zero and a missing copy can't pass for a copied one.
    for (size_t i = 0; i < sizeof(bytes); ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    // One byte too few, or a null pointer with a sufficient length, yields the zero hash. Longer
    // input is cut to its first 20 bytes, as the loop below checks.
    EXPECT_FALSE(InfoHash(bytes, 19));
    EXPECT_FALSE(InfoHash(nullptr, 20));
    for (size_t len : {20, 21, 32}) {
        InfoHash h(bytes, len);
        EXPECT_EQ(0, std::memcmp(bytes, h.data(), 20)) << len;
    }
    EXPECT_EQ(20u, InfoHash::size());
    EXPECT_EQ(32u, LongId::size());
    // The object is exactly its bytes, with no padding or extra members.
    EXPECT_EQ(20u, sizeof(InfoHash));
    EXPECT_EQ(32u, sizeof(LongId));
    EXPECT_FALSE(InfoHash::zero());
}

TEST(InfoHashConstruct, GetIsTheDigest)
{
    // The digest follows the width: SHA-1 for 20 bytes, SHA-256 for 32. The text, pointer and Blob
    // overloads must agree on the same input.
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", InfoHash::get("abc").toString());
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(InfoHash::get("abc"), InfoHash::get(abc, 3));
    EXPECT_EQ(InfoHash::get("abc"), InfoHash::get(dht::Blob(abc, abc + 3)));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", LongId::get("abc").toString());
}

TEST(InfoHashConstruct, RandomDrawsFromTheEngine)
{
    // Equal seeds must give equal hashes, which holds only if nothing but the engine feeds the
    // result. Two draws from one engine then differ because each advances it.
    std::mt19937_64 a(42), b(42);
    EXPECT_EQ(InfoHash::getRandom(a), InfoHash::getRandom(b));
    EXPECT_NE(InfoHash::getRandom(a), InfoHash::getRandom(a));
    EXPECT_NE(InfoHash::getRandom(), InfoHash::getRandom());
}

TEST(InfoHashMetric, LowBit)
{
    // lowbit is the index of the last set bit, counted from the top bit of byte 0, or -1 when none
    // is set. With 0x80 in byte 0 and 0x10 in byte 5 the later one wins: 5 * 8 + 3 = 43.
    const std::vector<std::pair<InfoHash, int>> cases {
        {InfoHash(), -1},
        {fromBytes({{19, 0x01}}), 159},
        {fromBytes({{0, 0x80}}), 0},
        {fromBytes({{0, 0x80}, {5, 0x10}}), 43},
        {InfoHash("0000000000000000000000000000000000000010"), 155},
        {InfoHash("0100000000000000000000000000000000000000"), 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, c.first.lowbit()) << c.first;
}

TEST(InfoHashMetric, CommonBits)
{
    const InfoHash h = InfoHash::get("x");
    // Each variant flips one bit with xor, so it differs from h at a known place whatever the
    // digest holds. Flipping 0x20 in byte 1 leaves 8 + 2 = 10 leading bits in common.
    InfoHash firstBit = h;
    firstBit[0] ^= 0x80;
    InfoHash byte1 = h;
    byte1[1] ^= 0x20;
    InfoHash last = h;
    last[19] ^= 0x01;
    struct Case {
        InfoHash a, b;
        unsigned expected;
    };
    const std::vector<Case> cases {
        {h, h, 160}, {h, firstBit, 0}, {h, byte1, 10}, {h, last, 159},
        {InfoHash(), InfoHash("0000000000000000000000000000000000000010"), 155},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, InfoHash::commonBits(c.a, c.b)) << c.a << " " << c.b;
        // The count must not depend on the order of the arguments.
        EXPECT_EQ(c.expected, InfoHash::commonBits(c.b, c.a)) << c.a << " " << c.b;
    }
}

TEST(InfoHashMetric, XorCmp)
{
    const InfoHash zero;
    const InfoHash low("0000000000000000000000000000000000000010");
    const InfoHash high("0100000000000000000000000000000000000000");
    // a and b differ from the first byte on, 0x80 against 0x7f. Comparing signed bytes would
    // reverse their order, and b's larger later bytes must not matter.
    const InfoHash a("8000000000000000000000000000000000000001");
    const InfoHash b("7fffffffffffffffffffffffffffffffffffffff");
    struct Case {
        InfoHash target, first, second;
        int expected;
    };
    // The result is -1 when first is nearer to target by xor, 1 when second is, 0 when they tie.
    // For {high, low, zero} the distances are 0100...10 and 0100...00, equal until the last byte,
    // so second is nearer and the result is 1.
    const std::vector<Case> cases {
        {low, zero, high, -1}, {low, high, zero, 1}, {low, low, high, -1}, {high, low, zero, 1},
        // With target zero the order is that of unsigned big-endian numbers.
        {zero, b, a, -1}, {zero, a, b, 1},
        // Only the first differing byte decides.
        {a, a, b, -1}, {b, a, b, 1},
        {low, a, a, 0}, {zero, zero, zero, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.target.xorCmp(c.first, c.second))
            << c.target << " " << c.first << " " << c.second;
}

TEST(InfoHashMetric, SetBitAndCompare)
{
    struct Case {
        unsigned bit;
        size_t byte;
        uint8_t value;
    };
    // Bits are numbered as in lowbit: bit 10 is in byte 10 / 8 = 1 under mask 0x80 >> 2 = 0x20.
    for (const auto& c : std::vector<Case> {{0, 0, 0x80}, {7, 0, 0x01}, {10, 1, 0x20}, {159, 19, 0x01}}) {
        InfoHash h;
        h.setBit(c.bit, true);
        EXPECT_EQ(c.value, h[c.byte]) << c.bit;
        EXPECT_EQ(static_cast<int>(c.bit), h.lowbit());
        h.setBit(c.bit, false);
        EXPECT_FALSE(h) << c.bit;
    }
    InfoHash ones("ffffffffffffffffffffffffffffffffffffffff");
    // Clearing must leave the neighbours alone: bit 12 is mask 0x08 of byte 1, so 0xff becomes
    // 0xf7.
    ones.setBit(12, false);
    EXPECT_EQ("fff7ffffffffffffffffffffffffffffffffffff", ones.toString());

    const InfoHash small("00000000000000000000000000000000000000ff");
    const InfoHash big("ff00000000000000000000000000000000000000");
    EXPECT_TRUE(small < big);
    EXPECT_FALSE(big < small);
    EXPECT_FALSE(big < big);
    // Unlike xorCmp above, cmp is held only to the sign of its result.
    EXPECT_LT(InfoHash::cmp(small, big), 0);
    EXPECT_GT(InfoHash::cmp(big, small), 0);
    EXPECT_EQ(0, InfoHash::cmp(big, big));
    EXPECT_NE(small, big);
}

TEST(InfoHashMsgpack, PacksAsBinOfExactlyNBytes)
{
    const InfoHash h = InfoHash::get("abc");
    // 0xc4 is msgpack's bin 8 marker and 0x14 the length, 20, in one byte.
    dht::Blob expected {0xc4, 0x14};
    expected.insert(expected.end(), h.begin(), h.end());
    EXPECT_EQ(expected, dht::packMsg(h));

    std::stringstream ss;
    // Packing to a stream must write the same bytes as packMsg.
    msgpack::pack(ss, h);
    EXPECT_EQ(std::string(expected.begin(), expected.end()), ss.str());

    const dht::Blob packed = dht::packMsg(h);
    EXPECT_EQ(h, dht::unpackMsg<InfoHash>(packed));
    auto oh = dht::unpackMsg(packed);
    EXPECT_EQ(h, InfoHash(oh.get()));

    LongId id = LongId::get("abc");
    dht::Blob longPacked = dht::packMsg(id);
    ASSERT_EQ(34u, longPacked.size());
    EXPECT_EQ(0xc4, longPacked[0]);
    EXPECT_EQ(0x20, longPacked[1]);
    EXPECT_EQ(id, dht::unpackMsg<LongId>(longPacked));
}

TEST(InfoHashMsgpack, RefusesAnyOtherForm)
{
    // Each of these is well-formed msgpack but not bin; the string even carries exactly 20 bytes,
    // so a matching length alone is not enough.
    const std::vector<std::pair<std::string, dht::Blob>> cases {
        {"str 20", dht::packMsg(std::string(20, 'a'))},
        {"nil", {0xc0}},
        {"int", {0x14}},
        {"array 20", dht::packMsg(std::vector<int>(20, 1))},
    };
    // The right type with a length one off on either side. The total size is the two header bytes
    // plus the payload: 2 + 19 = 21.
    dht::Blob bin19 {0xc4, 19};
    bin19.resize(21, 1);
    dht::Blob bin21 {0xc4, 21};
    bin21.resize(23, 1);
    auto all = cases;
    all.emplace_back("bin 19", bin19);
    all.emplace_back("bin 21", bin21);
    for (const auto& c : all) {
        auto oh = dht::unpackMsg(c.second);
        // Starts from a nonzero value so that a clear or a partial write before the throw would
        // show.
        InfoHash h = InfoHash::get("keep");
        EXPECT_THROW(h.msgpack_unpack(oh.get()), msgpack::type_error) << c.first;
        EXPECT_EQ(InfoHash::get("keep"), h) << c.first << ": a refused form leaves the hash unchanged";
        EXPECT_THROW(InfoHash {oh.get()}, msgpack::type_error) << c.first;
        EXPECT_THROW(dht::unpackMsg<InfoHash>(c.second), msgpack::type_error) << c.first;
    }
}

TEST(InfoHashText, ToCStrBufferIsPerThread)
{
    const InfoHash a = InfoHash::get("a");
    const InfoHash b = InfoHash::get("b");

    // One thread: the second call overwrites the text of the first.
    const char* pa = a.to_c_str();
    const char* pb = b.to_c_str();
    // Both calls return the same buffer, so a caller that needs the first text must copy it before
    // calling again.
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(b.toString(), std::string(pa));

    // Sizes have separate buffers.
    LongId l = LongId::get("a");
    const char* pl = l.to_c_str();
    EXPECT_NE(static_cast<const void*>(pl), static_cast<const void*>(pb));
    EXPECT_EQ(b.toString(), std::string(pb));

    // Threads writing at the same time never see each other's text.
    std::atomic<bool> go {false};
    std::atomic<int> mismatches {0};
    auto worker = [&](InfoHash h) {
        const std::string expected = h.toString();
        // Holds the threads back until all are created, so that their loops overlap.
        while (!go) {}
        for (int i = 0; i < 20000; ++i) {
            const char* p = h.to_c_str();
            if (expected != p)
                ++mismatches;
        }
    };
    std::vector<std::thread> threads;
    // Each thread gets a different hash; otherwise text from another thread would look correct.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(worker, InfoHash::get(std::to_string(i)));
    go = true;
    // The join must come before the count is read and before the locals the workers hold by
    // reference go away.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, mismatches.load());
}

TEST(InfoHashMsgpack, LongIdRefusesAnyOtherForm)
{
    const LongId keep = LongId::get("keep");
    // Builds a bin 8 message of n payload bytes, all 7. The length takes one byte, so n must not
    // exceed 255.
    auto binOf = [](size_t n) {
        dht::Blob b {0xc4, static_cast<uint8_t>(n)};
        b.resize(2 + n, 7);
        return b;
    };
    const std::vector<std::pair<std::string, dht::Blob>> cases {
        {"bin 20", binOf(20)},
        {"bin 31", binOf(31)},
        {"bin 33", binOf(33)},
        {"str 32", dht::packMsg(std::string(32, 'a'))},
        {"InfoHash", dht::packMsg(InfoHash::get("abc"))},
    };
    for (const auto& c : cases) {
        auto oh = dht::unpackMsg(c.second);
        LongId id = keep;
        EXPECT_THROW(id.msgpack_unpack(oh.get()), msgpack::type_error) << c.first;
        EXPECT_EQ(keep, id) << c.first << ": a refused form leaves the id unchanged";
        EXPECT_THROW(dht::unpackMsg<LongId>(c.second), msgpack::type_error) << c.first;
    }
    // The same builder with 32 bytes is accepted, which shows that the bin cases above fail for
    // their length and not for a malformed message.
    LongId sevens;
    std::memset(sevens.data(), 7, LongId::size());
    EXPECT_EQ(sevens, dht::unpackMsg<LongId>(binOf(32)));
}
