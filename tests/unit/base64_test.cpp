/*
 * Checks base64 encoding and decoding in two forms: one returns a new container, the other fills a
 * caller's buffer. In the buffer form size goes in as the capacity and comes out as the length
 * needed or written, and null is returned when the buffer is missing or too small. Input of a
 * refused length also gives null but leaves size alone.
 */
#include <lorvane/base64.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {
// Turns text into the byte vector the container functions take, without a terminating NUL.
std::vector<uint8_t> bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}
} // namespace

TEST(Base64, Rfc4648Vectors)
{
    const std::vector<std::pair<std::string, std::string>> vectors {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(v.second, base64_encode(bytes(v.first))) << v.first;
        // The iterator overload must agree with the container overload. Both iterators have to
        // come from the same vector, hence the named copy.
        auto b = bytes(v.first);
        EXPECT_EQ(v.second, base64_encode(b.cbegin(), b.cend())) << v.first;
        EXPECT_EQ(bytes(v.first), base64_decode(v.second)) << v.second;
    }
    // The whole alphabet, and every byte value through a round trip.
    EXPECT_EQ((std::vector<uint8_t> {0xfb, 0xff, 0xbf}), base64_decode("+/+/"));
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    // Dropping 0 to 9 bytes gives lengths 256 down to 247, so each remainder modulo 3, and with it
    // each padding length, occurs.
    for (size_t n = 0; n < 10; ++n) {
        std::vector<uint8_t> part(all.begin(), all.end() - n);
        EXPECT_EQ(part, base64_decode(base64_encode(part))) << n;
    }
}

TEST(Base64, EncodeBufferSizes)
{
    const uint8_t in[] = {'f', 'o', 'o', 'b'};
    char out[16];
    std::memset(out, '#', sizeof(out));

    // Four bytes fill two groups of three, the second one padded, so 2 * 4 = 8 characters are
    // needed.
    size_t size = 7; // one too small
    EXPECT_EQ(nullptr, base64_encode(in, 4, out, &size));
    EXPECT_EQ(8u, size);
    EXPECT_EQ('#', out[0]) << "nothing is written to a buffer that is too small";

    // A null buffer turns the call into a size query, even if the stated capacity would be enough.
    size = 8;
    EXPECT_EQ(nullptr, base64_encode(in, 4, nullptr, &size));
    EXPECT_EQ(8u, size);

    size = 8;
    EXPECT_EQ(out, base64_encode(in, 4, out, &size));
    EXPECT_EQ(8u, size);
    EXPECT_EQ("Zm9vYg==", std::string(out, 8));
    EXPECT_EQ('#', out[8]) << "no terminating NUL";
}

TEST(Base64, DecodeRefusesBadLengths)
{
    // Padded base64 comes in groups of four characters; these lengths are 0, 1, 2, 3, 5 and 7.
    for (std::string text : {"", "Z", "Zg", "Zg=", "Zm9vY", "Zm9vYg="}) {
        uint8_t out[16];
        size_t size = sizeof(out);
        EXPECT_EQ(nullptr, base64_decode(text.data(), text.size(), out, &size)) << text;
        EXPECT_EQ(sizeof(out), size) << text << ": size is left alone";
        EXPECT_TRUE(base64_decode(text).empty()) << text << ": no zero-filled buffer";
    }
}

TEST(Base64, DecodeBufferSizes)
{
    uint8_t out[8];
    std::memset(out, 0xee, sizeof(out));
    // Eight characters stand for six bytes, less one for each of the two "=", which leaves 4; a
    // capacity of 3 is one short.
    size_t size = 3;
    EXPECT_EQ(nullptr, base64_decode("Zm9vYg==", 8, out, &size));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(0xee, out[0]);
    size = 4;
    EXPECT_EQ(nullptr, base64_decode("Zm9vYg==", 8, nullptr, &size));
    size = 4;
    EXPECT_EQ(out, base64_decode("Zm9vYg==", 8, out, &size));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(0, std::memcmp(out, "foob", 4));
    EXPECT_EQ(0xee, out[4]) << "nothing past the decoded length";
}

TEST(Base64, AnyInputByteDecodesWithinBounds)
{
    // Characters outside the alphabet must not index outside the table;
    // they decode as zero bits.
    for (int c = 0; c < 256; ++c) {
        std::string text = "AAA";
        text.push_back(static_cast<char>(c));
        auto out = base64_decode(text);
        ASSERT_EQ(c == '=' ? 2u : 3u, out.size()) << c;
        EXPECT_EQ(0, out[0]);
    }
    // The explicit length fixes the input at four characters; bytes from 0x80 up are negative
    // where char is signed, which is the risky case for a table index.
    EXPECT_EQ((std::vector<uint8_t> {0, 0, 0}), base64_decode(std::string("\x80\xff\x01!", 4)));
    // "=" anywhere counts as zero bits; only the last two shorten the output.
    EXPECT_EQ((std::vector<uint8_t> {0, 0, 0}), base64_decode("A=AA"));
}
