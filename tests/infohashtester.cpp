/*
 * Checks the 20-byte hash type through fixed inputs with known answers. Construction from bytes
 * and from hex text comes first, then ordering, bit positions, XOR distance and the way back to
 * text. The bit tests count from the most significant bit of the first byte, so positions run from
 * 0 to 159. They use one hash with a bit near the end and one with a bit in the first byte.
 */
#include "infohashtester.h"

#include <lorvane/infohash.h>

#include <string>
#include <string_view>
#include <vector>

namespace test {

CPPUNIT_TEST_SUITE_REGISTRATION(InfoHashTester);

void InfoHashTester::testConstructors()
{
    // Default: the zero hash.
    auto nullHash = dht::InfoHash();
    CPPUNIT_ASSERT_EQUAL((size_t)20u, nullHash.size());
    CPPUNIT_ASSERT(!nullHash);

    // Fewer than 20 bytes give the zero hash.
    std::vector<uint8_t> tooShort {0, 1, 2, 3, 4, 5, 6, 7};
    auto tooShortHash = dht::InfoHash(tooShort.data(), tooShort.size());
    CPPUNIT_ASSERT_EQUAL((size_t)20u, tooShortHash.size());
    CPPUNIT_ASSERT_EQUAL(std::string("0000000000000000000000000000000000000000"), tooShortHash.toString());

    // Exactly 20 bytes are copied.
    std::vector<uint8_t> enough {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto infohash = dht::InfoHash(enough.data(), enough.size());
    CPPUNIT_ASSERT(infohash.size() == 20);
    const auto* data = infohash.data();
    for (size_t i = 0; i < 20; ++i)
        CPPUNIT_ASSERT_EQUAL(enough[i], data[i]);

    // More than 20 bytes: the first 20 are kept.
    std::vector<uint8_t> tooLong {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xb0};
    infohash = dht::InfoHash(tooLong.data(), tooLong.size());
    CPPUNIT_ASSERT(infohash.size() == 20);
    // The pointer is fetched again after the assignment and is used once more below, as the
    // reference for the hex case.
    data = infohash.data();
    for (size_t i = 0; i < 20; ++i)
        CPPUNIT_ASSERT_EQUAL(tooLong[i], data[i]);

    // Upper-case hex text gives the same bytes.
    auto fromHex = dht::InfoHash(std::string_view("0102030405060708090A0102030405060708090A"));
    CPPUNIT_ASSERT_EQUAL((size_t)20u, fromHex.size());
    const auto* parsed = fromHex.data();
    // The casts to int make a failed check print numbers instead of characters.
    for (size_t i = 0; i < 20; ++i)
        CPPUNIT_ASSERT_EQUAL((int)data[i], (int)parsed[i]);
}

// The order is decided from the first byte on: minHash has its nonzero digits at the end and
// maxHash at the front, so null < min < max. Equal contents in separate objects compare equal, and
// a hash is never less than itself.
void InfoHashTester::testComparators()
{
    dht::InfoHash nullHash;
    dht::InfoHash minHash("0000000000000000000000000000000000111110");
    dht::InfoHash maxHash("0111110000000000000000000000000000000000");

    CPPUNIT_ASSERT_EQUAL(minHash, minHash);
    CPPUNIT_ASSERT_EQUAL(minHash, dht::InfoHash("0000000000000000000000000000000000111110"));
    CPPUNIT_ASSERT(!(minHash == maxHash));
    CPPUNIT_ASSERT(!(minHash != minHash));
    CPPUNIT_ASSERT(!(minHash != dht::InfoHash("0000000000000000000000000000000000111110")));
    CPPUNIT_ASSERT(minHash != maxHash);
    CPPUNIT_ASSERT(nullHash < minHash);
    CPPUNIT_ASSERT(nullHash < maxHash);
    CPPUNIT_ASSERT(minHash < maxHash);
    CPPUNIT_ASSERT(!(minHash < nullHash));
    CPPUNIT_ASSERT(!(maxHash < nullHash));
    CPPUNIT_ASSERT(!(maxHash < minHash));
    CPPUNIT_ASSERT(!(minHash < minHash));
    CPPUNIT_ASSERT(maxHash);
    CPPUNIT_ASSERT(!nullHash);
}

// lowbit gives the position of the last set bit, or -1 when none is set. In minHash the last byte
// is 0x10, whose set bit is the fourth from the top: 19 * 8 + 3 = 155. In maxHash the first byte
// is 0x01, which gives 7.
void InfoHashTester::testLowBit()
{
    dht::InfoHash nullHash;
    dht::InfoHash minHash("0000000000000000000000000000000000000010");
    dht::InfoHash maxHash("0100000000000000000000000000000000000000");

    CPPUNIT_ASSERT_EQUAL(-1, nullHash.lowbit());
    CPPUNIT_ASSERT_EQUAL(155, minHash.lowbit());
    CPPUNIT_ASSERT_EQUAL(7, maxHash.lowbit());
}

// commonBits counts the equal leading bits. Two equal hashes share 160. minHash and maxHash
// already differ in the last bit of the first byte, so they share 7, and their later difference
// doesn't count.
void InfoHashTester::testCommonBits()
{
    dht::InfoHash nullHash;
    dht::InfoHash minHash("0000000000000000000000000000000000000010");
    dht::InfoHash maxHash("0100000000000000000000000000000000000000");

    CPPUNIT_ASSERT_EQUAL(160u, dht::InfoHash::commonBits(nullHash, nullHash));
    CPPUNIT_ASSERT_EQUAL(155u, dht::InfoHash::commonBits(nullHash, minHash));
    CPPUNIT_ASSERT_EQUAL(7u, dht::InfoHash::commonBits(nullHash, maxHash));
    CPPUNIT_ASSERT_EQUAL(7u, dht::InfoHash::commonBits(minHash, maxHash));
}

// The result is -1 when the first argument is nearer to the object by XOR and 1 when the second
// is. From maxHash, the distances to nullHash and minHash agree up to the last byte, 0x00 against
// 0x10, so nullHash is nearer.
void InfoHashTester::testXorCmp()
{
    dht::InfoHash nullHash;
    dht::InfoHash minHash("0000000000000000000000000000000000000010");
    dht::InfoHash maxHash("0100000000000000000000000000000000000000");

    CPPUNIT_ASSERT_EQUAL(-1, minHash.xorCmp(nullHash, maxHash));
    CPPUNIT_ASSERT_EQUAL(1, minHash.xorCmp(maxHash, nullHash));
    CPPUNIT_ASSERT_EQUAL(-1, minHash.xorCmp(minHash, maxHash));
    CPPUNIT_ASSERT_EQUAL(1, minHash.xorCmp(maxHash, minHash));
    CPPUNIT_ASSERT_EQUAL(-1, nullHash.xorCmp(minHash, maxHash));
    CPPUNIT_ASSERT_EQUAL(1, nullHash.xorCmp(maxHash, minHash));
    CPPUNIT_ASSERT_EQUAL(-1, maxHash.xorCmp(nullHash, minHash));
    CPPUNIT_ASSERT_EQUAL(1, maxHash.xorCmp(minHash, nullHash));
}

void InfoHashTester::testHex()
{
    // 40 digits make exactly 20 bytes. The letters are lower case because the text must come back
    // unchanged, and bytes such as 01 check that leading zeros are kept.
    std::string hex = "01b20304d5060708090a010203e05060708090ae";
    dht::InfoHash h(std::string_view(hex.data(), hex.size()));
    CPPUNIT_ASSERT_EQUAL(hex, h.toString());
    CPPUNIT_ASSERT_EQUAL(hex, dht::toHex(h.data(), h.size()));
}

} // namespace test
