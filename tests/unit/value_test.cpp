// Value record: wire, text and JSON forms, signing and encryption, filters,
// value types and the type store.
#include <lorvane/value.h>

#include <lorvane/default_types.h>

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "test_helpers.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace dht;
using namespace test_helpers;

namespace {

// The handle in oh owns the unpacked objects, so it has to live until the Value is built from
// them. Read errors pass straight through, which lets callers expect msgpack::type_error from this
// helper.
Value fromWire(const Blob& bytes)
{
    auto oh = unpackMsg(bytes);
    return Value(oh.get());
}

// Keys are costly to make: one pair for the whole program.
class ValueCrypto : public ::testing::Test {
protected:
    // The null test keeps the pair when the suite is set up again in the same process, for
    // instance with --gtest_repeat. The pointers are static, so the keys stay until the program
    // ends.
    static void SetUpTestSuite()
    {
        if (not alice) {
            alice = std::make_unique<crypto::PrivateKey>(crypto::PrivateKey::generate(2048));
            bob = std::make_unique<crypto::PrivateKey>(crypto::PrivateKey::generate(2048));
        }
    }
    // User type and sequence number are set before sign() because both belong to the signed body;
    // changing them afterwards would leave a signature over other bytes. The type is 0 and there
    // is no recipient, so tests that need one add it themselves.
    static Value signedValue(uint64_t id = 0x1234, uint16_t seq = 3)
    {
        Value v(0, hexBytes({1, 2, 3}), id);
        v.user_type = "text/plain";
        v.seq = seq;
        v.sign(*alice);
        return v;
    }
    static std::unique_ptr<crypto::PrivateKey> alice;
    static std::unique_ptr<crypto::PrivateKey> bob;
};
std::unique_ptr<crypto::PrivateKey> ValueCrypto::alice;
std::unique_ptr<crypto::PrivateKey> ValueCrypto::bob;

// Returns the keys in the order they were written, so a test can pin the byte layout and not just
// the set of entries. The object must be a map, since the union is read without a type check, and
// a non-string key makes as() throw.
std::vector<std::string> mapKeys(const msgpack::object& o)
{
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < o.via.map.size; ++i)
        keys.push_back(o.via.map.ptr[i].key.as<std::string>());
    return keys;
}

} // namespace

// ---------------------------------------------------------------- wire form

TEST(ValueWire, ExampleValuePacksToExactBytes)
{
    Value v(0, hexBytes({0x01}), 1);
    const Blob expected = hexBytes({0x82, 0xa2, 0x69, 0x64, 0x01, 0xa3, 0x64, 0x61, 0x74, 0x81, 0xa4, 0x62, 0x6f,
                                    0x64, 0x79, 0x82, 0xa4, 0x74, 0x79, 0x70, 0x65, 0x00, 0xa4, 0x64, 0x61, 0x74,
                                    0x61, 0xc4, 0x01, 0x01});
    EXPECT_EQ(packMsg(v), expected);

    // Reading the expected bytes, not a fresh packing, ties the reader to the fixed layout on its
    // own. A matching change in writer and reader would still fail here.
    Value back = fromWire(expected);
    EXPECT_EQ(back.id, 1u);
    EXPECT_TRUE(back == v);
    EXPECT_EQ(back.data, hexBytes({0x01}));
    EXPECT_EQ(back.type, 0);
}

TEST(ValueWire, PriorityAddsThirdEntryAndAbsentPriorityIsKept)
{
    Value v(0, hexBytes({0x01}), 1);
    v.priority = 5;
    // The first byte goes from 0x82 to 0x83 because the map now has three entries. The priority
    // comes last, so the final three bytes hold its one-letter key and the value 5.
    Blob bytes = packMsg(v);
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 0x83);
    EXPECT_EQ(Blob(bytes.end() - 3, bytes.end()), hexBytes({0xa1, 0x70, 0x05}));
    EXPECT_EQ(fromWire(bytes).priority, 5u);

    // A priority of 0 is not written at all. Unpacking into an existing Value therefore leaves its
    // old priority, here 9, while a newly built Value reads as 0. Code that reuses a Value has to
    // reset the field itself.
    v.priority = 0;
    auto oh = unpackMsg(packMsg(v));
    Value w;
    w.priority = 9;
    w.msgpack_unpack(oh.get());
    EXPECT_EQ(w.priority, 9u);
    EXPECT_EQ(fromWire(packMsg(v)).priority, 0u);
}

TEST(ValueWire, IntegersUseShortestUnsignedForms)
{
    // The id follows "a2 69 64" right after the map header.
    struct Case {
        uint64_t id;
        Blob encoded;
    };
    const std::vector<Case> cases {
        {0, hexBytes({0x00})},
        {127, hexBytes({0x7f})},
        {128, hexBytes({0xcc, 0x80})},
        {255, hexBytes({0xcc, 0xff})},
        {256, hexBytes({0xcd, 0x01, 0x00})},
        {65536, hexBytes({0xce, 0x00, 0x01, 0x00, 0x00})},
        {0x100000000ull, hexBytes({0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        Value v(0, Blob {}, c.id);
        Blob bytes = packMsg(v);
        // Offset 4 skips the one-byte map header and the three bytes of the "id" key. For id 256
        // the next three bytes must then be cd 01 00.
        EXPECT_EQ(Blob(bytes.begin() + 4, bytes.begin() + 4 + c.encoded.size()), c.encoded) << c.id;
        EXPECT_EQ(fromWire(bytes).id, c.id);
    }

    // The type inside the body follows the same shortest-form rule: 300 is 0x012c and takes a
    // marker and two bytes. With no owner and an empty user type, the body holds just type and
    // data, without seq or utype.
    Value t(300, Blob {}, 1);
    auto oh = unpackMsg(t.getToSign());
    const auto* type = findMapValue(oh.get(), "type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->type, msgpack::type::POSITIVE_INTEGER);
    Blob body = t.getToSign();
    EXPECT_EQ(body, hexBytes({0x82, 0xa4, 0x74, 0x79, 0x70, 0x65, 0xcd, 0x01, 0x2c, 0xa4, 0x64, 0x61, 0x74, 0x61,
                              0xc4, 0x00}));
}

// Successful cases are all checked for id 1, type 7 and data 9, so a new accepting case has to use
// the shared body and that id. Failing cases must raise msgpack::type_error itself; another
// exception type fails the test.
TEST(ValueWire, ReadRules)
{
    // Each builder writes one value map; `ok` tells whether reading must succeed.
    struct Case {
        const char* name;
        std::function<void(Packer&)> build;
        bool ok;
    };
    auto body = [](Packer& pk) {
        pk.pack_map(2);
        key(pk, "type");
        pk.pack(7);
        key(pk, "data");
        bin(pk, hexBytes({9}));
    };
    // {"id": 1, "dat": ...}: most cases below differ only in what follows.
    auto idThenDat = [](Packer& pk) {
        pk.pack_map(2);
        key(pk, "id");
        pk.pack(1);
        key(pk, "dat");
    };
    // Up to a body map of so many entries, in an envelope of the body alone.
    auto bodyOf = [idThenDat](Packer& pk, uint32_t entries) {
        idThenDat(pk);
        pk.pack_map(1);
        key(pk, "body");
        pk.pack_map(entries);
    };
    auto envelope = [body](Packer& pk) {
        pk.pack_map(1);
        key(pk, "body");
        body(pk);
    };
    // The lambdas capture the builders by reference, which holds because they run in the loop
    // below, while those locals still exist. The short maps show that the entry count alone does
    // not decide: two entries without "dat" are refused, and so is a single "dat" entry without an
    // id.
    const std::vector<Case> cases {
        {"plain", [&](Packer& pk) { idThenDat(pk); envelope(pk); }, true},
        {"unknown keys ignored",
         [&](Packer& pk) {
             // Four pairs are announced: "zz", "id", "dat" and the one keyed by the number 42.
             // Unknown keys may stand before or after the known ones, and a key that is no string
             // is skipped instead of raising an error.
             pk.pack_map(4);
             key(pk, "zz");
             pk.pack("whatever");
             key(pk, "id");
             pk.pack(1);
             key(pk, "dat");
             envelope(pk);
             pk.pack(42); // a non-string key
             pk.pack(1);
         },
         true},
        {"only id", [&](Packer& pk) { pk.pack_map(1); key(pk, "id"); pk.pack(1); }, false},
        {"id and p without dat",
         [&](Packer& pk) { pk.pack_map(2); key(pk, "id"); pk.pack(1); key(pk, "p"); pk.pack(1); }, false},
        {"one entry with dat", [&](Packer& pk) { pk.pack_map(1); key(pk, "dat"); envelope(pk); }, false},
        {"not a map", [&](Packer& pk) { pk.pack_array(2); pk.pack(1); pk.pack(2); }, false},
        {"id as string", [&](Packer& pk) { pk.pack_map(2); key(pk, "id"); pk.pack("1"); key(pk, "dat"); envelope(pk); },
         false},
        {"negative id", [&](Packer& pk) { pk.pack_map(2); key(pk, "id"); pk.pack(-1); key(pk, "dat"); envelope(pk); },
         false},
        {"priority too large",
         [&](Packer& pk) {
             pk.pack_map(3);
             key(pk, "id");
             pk.pack(1);
             key(pk, "dat");
             envelope(pk);
             key(pk, "p");
             // 2^33 does not fit in 32 bits. The reader has to refuse it, since cutting it to 32
             // bits would quietly give priority 0.
             pk.pack(uint64_t(1) << 33);
         },
         false},
        {"envelope is a string", [&](Packer& pk) { idThenDat(pk); pk.pack("x"); }, false},
        {"envelope without body",
         [&](Packer& pk) {
             // A signature alone is not enough: a map under "dat" needs a "body" entry.
             idThenDat(pk);
             pk.pack_map(1);
             key(pk, "sig");
             bin(pk, {});
         },
         false},
        {"body without data", [&](Packer& pk) { bodyOf(pk, 1); key(pk, "type"); pk.pack(0); }, false},
        {"body without type", [&](Packer& pk) { bodyOf(pk, 1); key(pk, "data"); bin(pk, {}); }, false},
        {"type above 16 bits",
         [&](Packer& pk) {
             bodyOf(pk, 2);
             key(pk, "type");
             // 70000 is above 65535 and is refused here. The JSON reader treats the same number
             // differently and keeps its low 16 bits, see ReadingTolerance.
             pk.pack(70000);
             key(pk, "data");
             bin(pk, {});
         },
         false},
        {"owner without seq",
         [&](Packer& pk) {
             // A body that names an owner must also carry "seq". The "sig" entry is present, so
             // the missing signature tested in OwnerWithoutSignatureIsRefused is not the cause
             // here.
             idThenDat(pk);
             pk.pack_map(2);
             key(pk, "body");
             pk.pack_map(3);
             key(pk, "owner");
             bin(pk, hexBytes({1, 2, 3}));
             key(pk, "type");
             pk.pack(0);
             key(pk, "data");
             bin(pk, {});
             key(pk, "sig");
             bin(pk, hexBytes({1}));
         },
         false},
    };
    for (const auto& c : cases) {
        auto oh = unpackMsg(packed(c.build));
        if (c.ok) {
            Value v;
            EXPECT_NO_THROW(v.msgpack_unpack(oh.get())) << c.name;
            EXPECT_EQ(v.id, 1u) << c.name;
            EXPECT_EQ(v.type, 7) << c.name;
            EXPECT_EQ(v.data, hexBytes({9})) << c.name;
        } else {
            Value v;
            EXPECT_THROW(v.msgpack_unpack(oh.get()), msgpack::type_error) << c.name;
        }
    }
}

// The same two bytes arrive as a string, as a binary blob and as an array of small integers, and
// all three must fill data alike. The body also starts with "data" where the writer puts "type"
// first, so the reader may not depend on key order.
TEST(ValueWire, DataAcceptsStrBinAndByteArray)
{
    for (int form = 0; form < 3; ++form) {
        msgpack::sbuffer buf;
        Packer pk(&buf);
        pk.pack_map(2);
        key(pk, "id");
        pk.pack(2);
        key(pk, "dat");
        pk.pack_map(1);
        key(pk, "body");
        pk.pack_map(3);
        key(pk, "data");
        if (form == 0)
            pk.pack(std::string("ab"));
        else if (form == 1)
            bin(pk, hexBytes({'a', 'b'}));
        else {
            pk.pack_array(2);
            pk.pack('a');
            pk.pack('b');
        }
        key(pk, "type");
        pk.pack(1);
        key(pk, "utype");
        pk.pack("u");
        Value v = fromWire(toBlob(buf));
        EXPECT_EQ(v.data, hexBytes({'a', 'b'})) << form;
        EXPECT_EQ(v.user_type, "u");
    }
}

TEST(ValueWire, FirstDuplicateKeyWins)
{
    // Both "id" entries count towards the three announced pairs. The reader keeps 5 and ignores
    // the later 6. The binary "dat" also shows how the two kinds are told apart: a blob there is a
    // cypher, a map is a clear envelope.
    msgpack::sbuffer buf;
    Packer pk(&buf);
    pk.pack_map(3);
    key(pk, "id");
    pk.pack(5);
    key(pk, "id");
    pk.pack(6);
    key(pk, "dat");
    pk.pack_bin(1);
    pk.pack_bin_body("\x07", 1);
    Value v = fromWire(toBlob(buf));
    EXPECT_EQ(v.id, 5u);
    EXPECT_TRUE(v.isEncrypted());
}

TEST(ValueWire, EncryptedValueCarriesOnlyIdCypherAndPriority)
{
    // Type, data and user type are filled in on purpose. Once a cypher is set they are left out of
    // the packed form, so the value read back has type 0 and empty data.
    Value v(5, hexBytes({1, 2}), 77);
    v.user_type = "ignored";
    v.setCypher(hexBytes({0xaa, 0xbb}));
    v.priority = 2;
    Blob bytes = packMsg(v);
    auto oh = unpackMsg(bytes);
    const auto* dat = findMapValue(oh.get(), "dat");
    ASSERT_NE(dat, nullptr);
    EXPECT_EQ(dat->type, msgpack::type::BIN);

    Value back = fromWire(bytes);
    EXPECT_EQ(back.id, 77u);
    EXPECT_EQ(back.cypher, hexBytes({0xaa, 0xbb}));
    EXPECT_EQ(back.priority, 2u);
    EXPECT_TRUE(back.data.empty());
    EXPECT_EQ(back.type, 0);
}

TEST(ValueWire, EqualityIgnoresSeqButNotId)
{
    // Sequence numbers 1 and 2 with otherwise equal content still compare equal, so equality
    // cannot tell two revisions apart when just seq differs.
    Value a(0, hexBytes({1}), 1), b(0, hexBytes({1}), 1), c(0, hexBytes({1}), 2);
    a.seq = 1;
    b.seq = 2;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a != c);

    // An encrypted value is never equal to a clear one, whichever side asks.
    Value clear(1), enc(1);
    enc.setCypher(hexBytes({1}));
    EXPECT_FALSE(clear == enc);
    EXPECT_FALSE(enc == clear);
}

TEST(ValueWire, MoveClearsCaches)
{
    // On a clear, unsigned value both calls have nothing to do, yet each records that it was done.
    // That is enough to set the two flags without real keys.
    Value v(0, hexBytes({1}), 3);
    EXPECT_TRUE(v.checkSignature());
    EXPECT_FALSE(v.decrypt(crypto::PrivateKey()));
    ASSERT_TRUE(v.isSignatureChecked());
    ASSERT_TRUE(v.isDecrypted());
    // A move carries the content over but not the remembered results, so the new object has to
    // check and decrypt again.
    Value moved(std::move(v));
    EXPECT_FALSE(moved.isSignatureChecked());
    EXPECT_FALSE(moved.isDecrypted());
    EXPECT_EQ(moved.id, 3u);
    EXPECT_EQ(moved.data, hexBytes({1}));

    // The target already has a cached check of its own. Move assignment must drop it, or the old
    // result would be taken as valid for the new content.
    Value assigned;
    assigned.checkSignature();
    assigned = std::move(moved);
    EXPECT_FALSE(assigned.isSignatureChecked());
    EXPECT_EQ(assigned.id, 3u);
}

TEST(ValueWire, PackTemplates)
{
    // pack() stores the msgpack form, not the raw characters: "ab" becomes a length byte and two
    // letters. The 10000-character string below needs a three-byte header, hence 10003.
    Value s = Value::pack("ab");
    EXPECT_EQ(s.data, hexBytes({0xa2, 'a', 'b'}));
    EXPECT_EQ(s.type, 0);
    EXPECT_EQ(Value::unpack<std::string>(s), "ab");

    Value big(std::string(10000, 'x'));
    EXPECT_EQ(big.data.size(), 10003u);
    EXPECT_EQ(big.id, 0u);

    // A null pointer packs as nil, while a set pointer packs as the value it points to, with no
    // extra wrapper.
    EXPECT_EQ(Value::pack(std::shared_ptr<Value>()).data, hexBytes({0xc0}));
    auto inner = std::make_shared<Value>(0, hexBytes({0x01}), 1);
    EXPECT_EQ(Value::pack(inner).data, packMsg(*inner));

    EXPECT_THROW(Value::unpack<std::string>(Value::pack(42)), msgpack::type_error);
}

// ---------------------------------------------------------------- text form

TEST(ValueText, Forms)
{
    struct Case {
        const char* name;
        std::function<Value()> make;
        std::string expected;
    };
    // The id is printed in hexadecimal, so 0x10 appears as 10. A cypher hides everything after the
    // id, and type 8 prints its name in place of the data. Data of 1024 bytes or more is reduced
    // to its size.
    const std::vector<Case> cases {
        {"encrypted",
         [] {
             Value v(0xab);
             v.setCypher(hexBytes({1}));
             return v;
         },
         "Value[id:ab encrypted ]"},
        {"empty", [] { return Value(1); }, "Value[id:1 data:]"},
        {"hex data", [] { return Value(0, hexBytes({0x0f, 0xa0}), 0x10); }, "Value[id:10 data:0fa0]"},
        {"user type",
         [] {
             Value v(0, hexBytes({0xff}), 2);
             v.user_type = "bin";
             return v;
         },
         "Value[id:2 data(bin):ff]"},
        {"text/plain",
         [] {
             Value v(0, hexBytes({'h', 'i'}), 2);
             v.user_type = "text/plain";
             return v;
         },
         "Value[id:2 data(text/plain):\"hi\"]"},
        {"large", [] { return Value(0, Blob(1024, 0xee), 2); }, "Value[id:2 data:1024 bytes]"},
        {"certificate", [] { return Value(8, hexBytes({1, 2, 3}), 2); }, "Value[id:2 Certificate]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.make().toString(), c.expected) << c.name;

    // 1023 bytes is the last size still printed in full, as 2046 hex digits; one byte more
    // switches to the short form tested in the table.
    Value v(0, Blob(1023, 0xab), 2);
    std::string hex;
    for (int i = 0; i < 1023; ++i)
        hex += "ab";
    EXPECT_EQ(v.toString(), "Value[id:2 data:" + hex + "]");
}

TEST(ValueText, StreamFlagsRestored)
{
    // Printing a value switches the stream to hex for the id. Without restoring the flags, the
    // plain 255 after it would come out as ff.
    std::ostringstream ss;
    ss << Value(255) << ' ' << 255;
    EXPECT_EQ(ss.str(), "Value[id:ff data:] 255");
}

TEST(ValueText, UndecodableAnnouncementDoesNotThrow)
{
    // Type 2 is the service announcement; its data comes from the network.
    const std::vector<Blob> bad {Blob {}, hexBytes({0xc1}), hexBytes({0x92, 0x01}), hexBytes({0xa1, 'x'})};
    for (const auto& data : bad) {
        Value v(2, Blob(data), 9);
        std::string text;
        EXPECT_NO_THROW(text = v.toString());
        // rfind with position 0 can match just at the start, which makes it a "starts with" test.
        EXPECT_EQ(text.rfind("Value[id:9 ", 0), 0u) << text;
        EXPECT_EQ(text, "Value[id:9 [invalid service announcement]]");
    }

    IpServiceAnnouncement ok(asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.7"), 5000));
    Value good(IpServiceAnnouncement::TYPE, ok, 9);
    EXPECT_EQ(good.toString(), "Value[id:9 Peer: 192.0.2.7:5000]");
}

TEST_F(ValueCrypto, SignedText)
{
    // With the user type text/plain, the bytes 1, 2 and 3 are put between the quotes unchanged,
    // neither escaped nor shown as hex. The sequence number 3 becomes v3.
    Value v = signedValue(0x1f, 3);
    EXPECT_EQ(v.toString(), "Value[id:1f signed (v3) data(text/plain):\"\x01\x02\x03\"]");
    // A signed value with a recipient is shown as decrypted; the label comes from the fields, as
    // nothing is decrypted here.
    v.recipient = bob->getPublicKey().getId();
    EXPECT_EQ(v.toString().rfind("Value[id:1f signed (v3) decrypted ", 0), 0u);
}

// ------------------------------------------------------- signing, encryption

TEST_F(ValueCrypto, SignedBodyLayout)
{
    // The order of the keys matters as much as their presence, because the signature covers these
    // exact bytes. Both sides must rebuild them identically.
    Value v = signedValue();
    EXPECT_TRUE(v.isSigned());
    auto body = unpackMsg(v.getToSign());
    EXPECT_EQ(mapKeys(body.get()), (std::vector<std::string> {"seq", "owner", "type", "data", "utype"}));

    // "to" appears just when a recipient is set, and it sits between owner and type. Adding a
    // recipient therefore changes the signed bytes, so it has to be set before signing.
    v.recipient = bob->getPublicKey().getId();
    auto body2 = unpackMsg(v.getToSign());
    EXPECT_EQ(mapKeys(body2.get()), (std::vector<std::string> {"seq", "owner", "to", "type", "data", "utype"}));

    // What gets encrypted is the body together with its signature, so the receiver can verify the
    // sender after decrypting.
    auto env = unpackMsg(v.getToEncrypt());
    EXPECT_EQ(mapKeys(env.get()), (std::vector<std::string> {"body", "sig"}));
}

TEST_F(ValueCrypto, OwnerWithoutSignatureIsRefused)
{
    // Packing such a value works and writes seq and owner without "sig". It is the reader that
    // refuses it, so an owner claimed without proof does not get in from the wire.
    Value v(0, hexBytes({1}), 4);
    v.owner = alice->getSharedPublicKey();
    ASSERT_FALSE(v.isSigned());
    Blob bytes = packMsg(v);
    auto oh = unpackMsg(bytes);
    const auto* dat = findMapValue(oh.get(), "dat");
    ASSERT_NE(dat, nullptr);
    EXPECT_EQ(findMapValue(*dat, "sig"), nullptr);
    EXPECT_EQ(mapKeys(*findMapValue(*dat, "body")), (std::vector<std::string> {"seq", "owner", "type", "data"}));
    EXPECT_THROW(fromWire(bytes), msgpack::type_error);
}

TEST_F(ValueCrypto, SignAndCheck)
{
    Value v = signedValue();
    EXPECT_TRUE(v.checkSignature());
    EXPECT_TRUE(v.isSignatureChecked());
    // The data changes after a successful check, and the cached answer still says true. Code that
    // edits a checked value cannot rely on checkSignature() to notice it.
    v.data[0] ^= 1;
    EXPECT_TRUE(v.checkSignature()) << "cached result";

    Value good = signedValue();
    Value copy = fromWire(packMsg(good));
    ASSERT_TRUE(copy.isSigned());
    EXPECT_TRUE(*copy.owner == *good.owner);
    EXPECT_TRUE(copy.checkSignature());

    // One data byte changed on the wire.
    Blob bytes = packMsg(good);
    // This is how the data {1, 2, 3} looks once packed: two header bytes, then the content.
    // Stepping two bytes on from the match changes the first content byte from 0x01 to 0x81 and
    // leaves the lengths intact, so the message still parses and the signature check is what
    // fails.
    const Blob needle = hexBytes({0xc4, 0x03, 0x01, 0x02, 0x03});
    auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(it, bytes.end());
    *(it + 2) ^= 0x80;
    Value tampered = fromWire(bytes);
    EXPECT_FALSE(tampered.checkSignature());
    // A negative result is remembered as well: the flag says that the check ran, not that it
    // passed.
    EXPECT_TRUE(tampered.isSignatureChecked());

    // An unsigned value passes the check. Callers that need proof of an owner must also ask
    // isSigned().
    Value unsigned_value(0, hexBytes({1}), 1);
    EXPECT_TRUE(unsigned_value.checkSignature());
}

TEST_F(ValueCrypto, EncryptDecrypt)
{
    Value v(0, hexBytes({4, 5, 6}), 0x99);
    v.user_type = "secret";
    // encrypt() works on two objects. It signs v in place and stores Bob's id as its recipient,
    // then returns a separate value that has the same id but carries the cypher instead of type
    // and data.
    Value enc = v.encrypt(*alice, bob->getPublicKey());
    EXPECT_TRUE(enc.isEncrypted());
    EXPECT_EQ(enc.id, 0x99u);
    EXPECT_TRUE(enc.data.empty());
    EXPECT_EQ(enc.type, 0);
    EXPECT_TRUE(v.isSigned());
    EXPECT_EQ(v.recipient, bob->getPublicKey().getId());
    EXPECT_TRUE(v.checkSignature());
    // The cypher holds exactly the signed value's envelope.
    EXPECT_EQ(bob->decrypt(enc.cypher), v.getToEncrypt());

    // Through the wire, as a received value would be.
    Value received = fromWire(packMsg(enc));
    auto dec = received.decrypt(*bob);
    ASSERT_TRUE(dec);
    EXPECT_TRUE(received.isDecrypted());
    EXPECT_TRUE(*dec == v);
    EXPECT_EQ(dec->recipient, v.recipient);
    EXPECT_EQ(dec->seq, v.seq);
    EXPECT_EQ(dec->user_type, "secret");
    // The inner value starts without a cached check even though decrypt() has already verified its
    // signature, so the next checkSignature() computes the result again.
    EXPECT_FALSE(dec->isSignatureChecked());
    EXPECT_TRUE(dec->checkSignature());
    // The second call returns the same pointer, so the decrypted value is kept by the received
    // object and shared, not rebuilt.
    EXPECT_EQ(received.decrypt(*bob), dec);

    // The wrong key: the key's own error, then an empty result without retrying.
    Value other = fromWire(packMsg(enc));
    EXPECT_THROW(other.decrypt(*alice), crypto::CryptoException);
    EXPECT_TRUE(other.isDecrypted());
    // The right key does not help any more on this object, because the failed attempt counts as
    // done. A new try needs a fresh Value read from the wire.
    EXPECT_FALSE(other.decrypt(*bob));

    Value clear(0, hexBytes({1}), 1);
    EXPECT_FALSE(clear.decrypt(*bob));
    EXPECT_TRUE(clear.isDecrypted());
}

TEST_F(ValueCrypto, DecryptRejectsWrongRecipientAndBadSignature)
{
    // Encrypts a hand-made envelope directly with Bob's key, because Value::encrypt() would set a
    // matching recipient and a good signature. The exact message tells which check refused it, and
    // the last line confirms that a second call returns empty instead of throwing again.
    auto expectDecryptError = [&](const Blob& envelope, const std::string& what) {
        Value outer(7);
        outer.setCypher(bob->getPublicKey().encrypt(envelope));
        try {
            outer.decrypt(*bob);
            ADD_FAILURE() << "no error, expected " << what;
        } catch (const crypto::DecryptError& e) {
            EXPECT_EQ(std::string(e.what()), what);
        }
        EXPECT_FALSE(outer.decrypt(*bob));
    };

    // Signed for Alice but encrypted to Bob.
    Value to_alice(0, hexBytes({1}), 7);
    // The recipient is set before signing, so the signature is valid and the recipient check alone
    // can refuse this value.
    to_alice.recipient = alice->getPublicKey().getId();
    to_alice.sign(*alice);
    expectDecryptError(to_alice.getToEncrypt(), "Recipient mismatch");

    // Unsigned envelope: no recipient in its body.
    Value unsigned_inner(0, hexBytes({1}), 7);
    // Since an unsigned value passes checkSignature(), the recipient check is what keeps unsigned
    // envelopes out.
    expectDecryptError(unsigned_inner.getToEncrypt(), "Recipient mismatch");

    // Addressed to Bob with a broken signature.
    Value broken(0, hexBytes({1}), 7);
    broken.recipient = bob->getPublicKey().getId();
    broken.sign(*alice);
    // One flipped bit keeps the signature's length, and the recipient is right, so the failure can
    // come from nothing but the signature check.
    broken.signature[0] ^= 1;
    expectDecryptError(broken.getToEncrypt(), "Signature mismatch");
}

TEST_F(ValueCrypto, SignOrEncryptEncryptedValueFails)
{
    Value enc(1);
    enc.setCypher(hexBytes({1}));
    try {
        enc.sign(*alice);
        ADD_FAILURE();
    } catch (const DhtException& e) {
        EXPECT_STREQ(e.what(), "DhtException occurred: Can't sign encrypted data.");
    }
    // encrypt() has to test for an existing cypher before it signs; otherwise the message of
    // sign() from the case above would appear here.
    try {
        enc.encrypt(*alice, bob->getPublicKey());
        ADD_FAILURE();
    } catch (const DhtException& e) {
        EXPECT_STREQ(e.what(), "DhtException occurred: Data is already encrypted.");
    }
}

TEST(ValueCertificate, CertificateValue)
{
    auto identity = crypto::generateIdentity("value-test", {}, 2048);
    // Stops the test before the certificate pointer is dereferenced below.
    ASSERT_TRUE(identity.second);
    const ValueType certificate_type {8, "Certificate", std::chrono::hours(168)};
    Value v(certificate_type, *identity.second, 77);
    EXPECT_EQ(v.type, 8);
    EXPECT_EQ(v.id, 77u);
    EXPECT_FALSE(v.owner);
    EXPECT_TRUE(v.signature.empty());
    EXPECT_EQ(v.seq, 0);
    EXPECT_EQ(v.data, packMsg(*identity.second));
    // The data holds the certificate as a packed binary blob, header included. The Certificate
    // constructor below takes these packed bytes as they are. In the text form the id 77 shows as
    // 4d.
    auto oh = unpackMsg(v.data);
    EXPECT_EQ(oh.get().type, msgpack::type::BIN);
    EXPECT_EQ(v.toString(), "Value[id:4d Certificate]");
    crypto::Certificate back(v.data);
    EXPECT_EQ(back.getId(), identity.second->getId());
}

// ---------------------------------------------------------------- JSON form

TEST(ValueJson, IdIsDecimalString)
{
    // The id is written as a string because many JSON readers hold numbers as doubles, which lose
    // digits above 2^53. The largest 64-bit id must therefore survive the round trip below.
    Json::Value j = Value(0, hexBytes({1, 2}), 42).toJson();
    ASSERT_TRUE(j["id"].isString());
    EXPECT_EQ(j["id"].asString(), "42");
    auto names = j.getMemberNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"data", "id", "type"}));
    EXPECT_EQ(j["data"].asString(), "AQI=");

    Value big(0, Blob {}, 0xffffffffffffffffull);
    EXPECT_EQ(big.toJson()["id"].asString(), "18446744073709551615");
    EXPECT_EQ(Value(big.toJson()).id, 0xffffffffffffffffull);
}

TEST(ValueJson, IdReading)
{
    struct Case {
        const char* name;
        Json::Value id;
        bool present;
        uint64_t expected;
    };
    Json::Value arr(Json::arrayValue);
    arr.append(1);
    // Text is read up to the first character that is no digit, after skipping spaces, so "  12ab"
    // gives 12. A minus sign differs by form: the number -1 gives 0, while the text "-1" wraps
    // round to 2^64 - 1. Text that is too large gives 0 rather than the maximum.
    const std::vector<Case> cases {
        {"number", Json::Value(42), true, 42},
        {"string", Json::Value("42"), true, 42},
        {"leading space and trailing text", Json::Value("  12ab"), true, 12},
        {"no digits", Json::Value("abc"), true, 0},
        {"negative number", Json::Value(-1), true, 0},
        {"minus one text", Json::Value("-1"), true, 18446744073709551615ull},
        {"too large text", Json::Value("18446744073709551616"), true, 0},
        {"array", arr, true, 0},
        {"bool", Json::Value(true), true, 1},
        {"missing", Json::Value(), false, 0},
    };
    for (const auto& c : cases) {
        Json::Value j(Json::objectValue);
        if (c.present)
            j["id"] = c.id;
        EXPECT_EQ(unpackId(j, "id"), c.expected) << c.name;
        EXPECT_EQ(Value(j).id, c.expected) << c.name;
    }
    // The helper answers 0 for something that is not an object, whereas building a Value from a
    // JSON string throws, as HostileObjectsFailCleanly shows.
    EXPECT_EQ(unpackId(Json::Value("not an object"), "id"), 0u);
}

TEST(ValueJson, EncryptedAndPriority)
{
    Value v(5);
    v.setCypher(hexBytes({1, 2, 3}));
    v.priority = 4;
    Json::Value j = v.toJson();
    auto names = j.getMemberNames();
    std::sort(names.begin(), names.end());
    // The JSON form names the priority "prio", unlike the "p" of the wire form, and like the wire
    // form it drops type and data once a cypher is set.
    EXPECT_EQ(names, (std::vector<std::string> {"cypher", "id", "prio"}));
    Value back(j);
    EXPECT_EQ(back.cypher, v.cypher);
    EXPECT_EQ(back.priority, 4u);
    EXPECT_TRUE(back == v);
}

TEST(ValueJson, ReadingTolerance)
{
    Json::Value j(Json::objectValue);
    j["id"] = "3";
    j["to"] = "abcdef";
    j["data"] = 12;
    j["utype"] = 5;
    j["type"] = 70000; // cut to 16 bits
    // Fields of the wrong kind are skipped and stay empty instead of failing the whole value. The
    // type keeps its low 16 bits: 70000 - 65536 = 4464.
    Value v(j);
    EXPECT_FALSE(v.recipient);
    EXPECT_TRUE(v.data.empty());
    EXPECT_TRUE(v.user_type.empty());
    EXPECT_EQ(v.type, 70000 & 0xffff);

    Json::Value bad_type(Json::objectValue);
    bad_type["type"] = "1";
    // The braces matter: as a statement, Value(bad_type) would declare a new variable named
    // bad_type and build nothing from the JSON.
    EXPECT_THROW(Value {bad_type}, std::exception);

    Json::Value bad_owner(Json::objectValue);
    bad_owner["owner"] = "no key here";
    EXPECT_THROW(Value {bad_owner}, std::exception);
}

TEST(ValueJson, HostileObjectsFailCleanly)
{
    // JSON comes from a proxy server: every input either reads or raises a
    // std::exception for the caller to drop.
    auto parse = [](const std::string& text) {
        // The texts must be valid JSON. Checking that here keeps a typing error in the table from
        // passing as the expected exception.
        Json::CharReaderBuilder rb;
        Json::Value v;
        std::string errs;
        std::istringstream in(text);
        EXPECT_TRUE(Json::parseFromStream(rb, in, &v, &errs)) << text << errs;
        return v;
    };
    struct Case {
        const char* json;
        bool throws;
    };
    // Similar-looking fields follow different rules. An oversized "seq" throws while an oversized
    // "prio" reads as 0, yet a negative "prio" throws. Broken base64 is tolerated, a broken owner
    // key is not, and null is the one non-object that reads as an empty value.
    const std::vector<Case> cases {
        {"[1, 2]", true},
        {"\"text\"", true},
        {"7", true},
        {"null", false},
        {"{\"cypher\": \"A\", \"sig\": \"====\", \"data\": \"!!!!%%%%\"}", false},
        {"{\"data\": {\"a\": 1}, \"sig\": [1], \"owner\": 5, \"to\": [], \"utype\": {}}", false},
        {"{\"owner\": \"-----BEGIN PUBLIC KEY-----\\nAAAA\\n-----END PUBLIC KEY-----\\n\"}", true},
        {"{\"seq\": 1e300}", true},
        {"{\"seq\": [1]}", true},
        {"{\"type\": {\"x\": 1}}", true},
        {"{\"prio\": -5}", true},
        {"{\"prio\": 1e300}", false},
        {"{\"id\": 1e300, \"prio\": \"5\"}", false},
    };
    for (const auto& c : cases) {
        Json::Value j = parse(c.json);
        if (c.throws) {
            EXPECT_THROW(Value {j}, std::exception) << c.json;
        } else {
            EXPECT_NO_THROW(Value {j}) << c.json;
        }
    }
    // Not throwing is not enough: unusable fields must also come out as zero or empty, not as
    // leftovers of a partial conversion.
    Value garbage(parse("{\"id\": 1e300, \"cypher\": \"A\", \"data\": \"!!!!%%%%\", \"prio\": 1e300}"));
    EXPECT_EQ(garbage.id, 0u);
    EXPECT_TRUE(garbage.cypher.empty());
    EXPECT_EQ(garbage.priority, 0u);
}

TEST_F(ValueCrypto, SignedValueWithRecipientSurvivesJson)
{
    Value v(3, hexBytes({1, 2, 3, 4}), 0xabcdef);
    v.user_type = "kind";
    // Sequence number and recipient are signed, so they are set first. The priority is not among
    // the keys of the signed body and could change later without harm to the signature.
    v.seq = 11;
    v.priority = 2;
    v.recipient = bob->getPublicKey().getId();
    v.sign(*alice);

    Json::Value j = v.toJson();
    EXPECT_EQ(j["to"].asString(), v.recipient.toString());
    EXPECT_EQ(j["seq"].asInt(), 11);
    // Through text, as a proxy would carry it.
    Json::CharReaderBuilder rb;
    Json::Value parsed;
    std::string errs;
    std::istringstream text(Json::writeString(Json::StreamWriterBuilder(), j));
    ASSERT_TRUE(Json::parseFromStream(rb, text, &parsed, &errs)) << errs;

    Value back(parsed);
    EXPECT_EQ(back.id, v.id);
    ASSERT_TRUE(back.owner);
    EXPECT_TRUE(*back.owner == *v.owner);
    EXPECT_EQ(back.recipient, v.recipient);
    EXPECT_EQ(back.seq, 11);
    EXPECT_EQ(back.type, 3);
    EXPECT_EQ(back.data, v.data);
    EXPECT_EQ(back.user_type, "kind");
    EXPECT_EQ(back.signature, v.signature);
    EXPECT_EQ(back.priority, 2u);
    // This is the strictest test of the round trip: it passes just when the rebuilt body matches
    // the signed bytes in every field.
    EXPECT_TRUE(back.checkSignature());
}

// ------------------------------------------------------------------ filters

TEST(ValueFilter, ChainWithEmptyFilters)
{
    Value::Filter empty;
    Value::Filter isOne = [](const Value& v) { return v.id == 1; };
    Value one(1), two(2);

    // Chaining nothing gives an empty filter, which tests as false. Callers have to test a filter
    // before calling it, or use filter(), which accepts an empty one.
    EXPECT_FALSE(Value::Filter::chain(empty, empty));
    EXPECT_FALSE(Value::Filter::chain(Value::Filter {}, Value::Filter {}));
    EXPECT_FALSE(Value::Filter::chainAll({}));
    for (const auto& f : {Value::Filter::chain(empty, isOne), Value::Filter::chain(isOne, empty),
                          Value::Filter::chain(Value::Filter {}, Value::Filter(isOne))}) {
        ASSERT_TRUE(f);
        EXPECT_TRUE(f(one));
        EXPECT_FALSE(f(two));
    }

    // A list of empty filters behaves differently from an empty list: the result is callable and
    // accepts everything.
    auto all_empty = Value::Filter::chainAll({Value::Filter {}, Value::Filter {}});
    ASSERT_TRUE(all_empty);
    EXPECT_TRUE(all_empty(two));

    // A std::function that holds nothing stays an empty filter.
    Value::Filter from_empty_function {std::function<bool(const Value&)> {}};
    EXPECT_FALSE(from_empty_function);
}

TEST(ValueFilter, ChainShortCircuitsAndMemberChainKeepsOriginal)
{
    int second_calls = 0;
    Value::Filter rejectAll = [](const Value&) { return false; };
    Value::Filter counting = [&](const Value&) { ++second_calls; return true; };
    // The second filter must not run once the first has said no, which the counter proves by
    // staying at 0.
    EXPECT_FALSE(Value::Filter::chain(rejectAll, counting)(Value(1)));
    EXPECT_FALSE(Value::Filter::chainAll({rejectAll, counting})(Value(1)));
    EXPECT_EQ(second_calls, 0);

    Value::Filter isOne = [](const Value& v) { return v.id == 1; };
    // chain() returns a new filter and leaves isOne as it was, so isOne still accepts id 1
    // afterwards.
    auto both = isOne.chain(Value::Filter(rejectAll));
    EXPECT_FALSE(both(Value(1)));
    EXPECT_TRUE(isOne(Value(1)));

    // Filters run in list order. Value 1 passes isOne and reaches the counter, value 2 is stopped
    // before it, so the count ends at 1.
    auto chained = Value::Filter::chainAll({isOne, Value::Filter {}, counting});
    EXPECT_TRUE(chained(Value(1)));
    EXPECT_FALSE(chained(Value(2)));
    EXPECT_EQ(second_calls, 1);
}

TEST_F(ValueCrypto, Factories)
{
    Value plain(0, hexBytes({1}), 1);
    Value typed(5, hexBytes({1}), 2);
    typed.user_type = "x";
    typed.seq = 9;
    Value owned = signedValue(3, 4);
    struct Case {
        const char* name;
        Value::Filter f;
        std::vector<bool> accepts; // plain, typed, owned
    };
    // The three sample values differ in type, id, owner, seq and user type, so each filter can be
    // seen to look at its own field. The zero owner matches nothing, not even the two values
    // without an owner, so it cannot be used to select unsigned values.
    const std::vector<Case> cases {
        {"type 0", Value::TypeFilter(ValueType::Id(0)), {true, false, true}},
        {"type USER_DATA", Value::TypeFilter(ValueType::USER_DATA), {true, false, true}},
        {"id 2", Value::IdFilter(2), {false, true, false}},
        {"owner zero", Value::OwnerFilter(InfoHash()), {false, false, false}},
        {"owner alice", Value::OwnerFilter(alice->getPublicKey().getId()), {false, false, true}},
        {"seq 9", Value::SeqNumFilter(9), {false, true, false}},
        {"user type empty", Value::UserTypeFilter(""), {true, false, false}},
        {"user type x", Value::UserTypeFilter("x"), {false, true, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.f(plain), c.accepts[0]) << c.name;
        EXPECT_EQ(c.f(typed), c.accepts[1]) << c.name;
        EXPECT_EQ(c.f(owned), c.accepts[2]) << c.name;
    }
}

namespace {
// The user pointer is cast without a check, so it must point to a vector of uint64_t. It records
// the order of the calls, and even ids are accepted.
bool rawIdMatches(const Value& v, void* user)
{
    auto* calls = static_cast<std::vector<uint64_t>*>(user);
    calls->push_back(v.id);
    return v.id % 2 == 0;
}
} // namespace

TEST(ValueFilter, RawFilterAndFilterList)
{
    EXPECT_FALSE(bindFilterRaw(nullptr, nullptr));

    std::vector<uint64_t> seen;
    // The filter holds the address of seen, so the vector has to outlive it.
    auto f = bindFilterRaw(&rawIdMatches, &seen);
    ASSERT_TRUE(f);
    std::vector<std::shared_ptr<Value>> values;
    for (uint64_t i = 1; i <= 5; ++i)
        values.push_back(std::make_shared<Value>(i));

    auto kept = f.filter(values);
    ASSERT_EQ(kept.size(), 2u);
    // Ids start at 1 and indexes at 0, so the even ids 2 and 4 sit at positions 1 and 3. Comparing
    // shared pointers checks that the result holds the same objects, in their old order, and not
    // copies.
    EXPECT_EQ(kept[0], values[1]);
    EXPECT_EQ(kept[1], values[3]);
    EXPECT_EQ(seen, (std::vector<uint64_t> {1, 2, 3, 4, 5}));

    EXPECT_EQ(Value::Filter {}.filter(values), values);
    EXPECT_TRUE(f.filter({}).empty());
}

TEST(ValueFilter, FilterSetForText)
{
    Value::Filter isOne = [](const Value& v) { return v.id == 1; };
    // For a plain type such as std::string no type test is added: an empty filter stays empty, and
    // Value(1) passes although it holds no packed string.
    EXPECT_FALSE(getFilterSet<std::string>(Value::Filter {}));
    auto f = getFilterSet<std::string>(isOne);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f(Value(1)));
    EXPECT_FALSE(f(Value(2)));
}

// ----------------------------------------------------- typed payload helper

namespace {
// TYPE supplies the type id that packValue() writes into the value, and MSGPACK_DEFINE lists the
// fields that form its data. A new field has to be added to that list or it will not be sent.
struct Note : public Value::Serializable<Note> {
    static const ValueType TYPE;
    std::string text;
    MSGPACK_DEFINE(text)
};
const ValueType Note::TYPE {40, "Note", std::chrono::minutes(1)};
} // namespace

TEST(ValueSerializable, PackAndUnpack)
{
    Note n;
    n.text = "hello";
    // The id stays 0 here. To choose one, build the Value from type, object and id as done below;
    // the data is the same either way.
    Value v = n.packValue();
    EXPECT_EQ(v.type, 40);
    EXPECT_EQ(v.id, 0u);
    EXPECT_EQ(v.data, packMsg(n));

    Value direct(Note::TYPE, n, 12);
    EXPECT_EQ(direct.id, 12u);
    EXPECT_EQ(direct.data, v.data);

    Note back;
    back.unpackValue(v);
    EXPECT_EQ(back.text, "hello");
    // Compares addresses: getType() must return the static object itself, not a copy.
    EXPECT_EQ(&back.getType(), &Note::TYPE);
    EXPECT_THROW(back.unpackValue(Value(0, hexBytes({0xc1}), 0)), std::exception);

    // Even without a further filter, a Serializable type brings its own type test, so Value(1)
    // with type 0 is refused.
    auto f = getFilterSet<Note>();
    EXPECT_TRUE(f(v));
    EXPECT_FALSE(f(Value(1)));
}

// ------------------------------------------------------ types and the store

TEST(ValueTypes, TypeStore)
{
    TypeStore store;
    // An unknown id does not fail but yields USER_DATA itself, which the address comparison
    // confirms. Callers cannot tell from an error that a type was not registered.
    for (ValueType::Id id : {0, 1, 7, 65535})
        EXPECT_EQ(&store.getType(id), &ValueType::USER_DATA);
    EXPECT_EQ(ValueType::USER_DATA.id, 0);
    EXPECT_EQ(ValueType::USER_DATA.name, "User Data");
    EXPECT_EQ(ValueType::USER_DATA.expiration, std::chrono::minutes(10));

    store.registerType({7, "first", std::chrono::minutes(1)});
    // Registering an id again replaces the earlier entry, so the last registration wins.
    store.registerType({7, "second", std::chrono::minutes(2)});
    EXPECT_EQ(store.getType(7).name, "second");
    EXPECT_EQ(store.getType(7).expiration, std::chrono::minutes(2));
    EXPECT_EQ(&store.getType(8), &ValueType::USER_DATA);

    ValueType d;
    EXPECT_EQ(d.id, 0);
    EXPECT_TRUE(d.name.empty());
    EXPECT_EQ(d.expiration, std::chrono::minutes(10));
}

TEST(ValueTypes, DefaultPolicies)
{
    struct Case {
        size_t data, signature, user_type;
        bool accepted;
    };
    // The limit of 65536 bytes applies to data, signature and user type together: 65535 + 1 is
    // accepted, 65536 + 1 is not, whichever field adds the extra byte.
    const std::vector<Case> cases {
        {65536, 0, 0, true},
        {65537, 0, 0, false},
        {65535, 1, 0, true},
        {65536, 1, 0, false},
        {65536, 0, 1, false},
        {0, 0, 0, true},
    };
    const SockAddr addr(asio::ip::make_address("127.0.0.1"), 4222);
    for (const auto& c : cases) {
        auto v = std::make_shared<Value>(0, Blob(c.data, 1), 1);
        v->signature.assign(c.signature, 2);
        v->user_type.assign(c.user_type, 'u');
        // The policy receives the shared pointer by reference and could put another value in its
        // place. The copy kept here shows that the default one does not.
        auto before = v;
        EXPECT_EQ(ValueType::DEFAULT_STORE_POLICY({}, v, {}, addr), c.accepted)
            << c.data << "+" << c.signature << "+" << c.user_type;
        EXPECT_EQ(v, before);
        std::shared_ptr<Value> sv = v;
        EXPECT_EQ(ValueType::USER_DATA.storePolicy({}, sv, {}, addr), c.accepted);
    }
    auto a = std::make_shared<Value>(1), b = std::make_shared<Value>(1);
    // The default edit policy refuses even when old and new value are equal, so a type that allows
    // edits has to supply its own policy.
    EXPECT_FALSE(ValueType::DEFAULT_EDIT_POLICY({}, a, b, {}, addr));
}

TEST(ValueTypes, CopyKeepsPolicies)
{
    // The lambdas hold references to these counters, so a call through the copied type still
    // counts here. A copy that fell back to the default policies would leave them at 0.
    int store_calls = 0, edit_calls = 0;
    ValueType t {9, "counted", std::chrono::seconds(5),
                 [&](InfoHash, std::shared_ptr<Value>&, const InfoHash&, const SockAddr&) { return ++store_calls > 0; },
                 [&](InfoHash, const std::shared_ptr<Value>&, std::shared_ptr<Value>&, const InfoHash&,
                     const SockAddr&) { return ++edit_calls > 0; }};
    ValueType copy = t;
    // Both policies take the value by non-const reference, so a named pointer is needed; a
    // temporary would not bind.
    std::shared_ptr<Value> v = std::make_shared<Value>(1);
    const SockAddr addr(asio::ip::make_address("127.0.0.1"), 4222);
    EXPECT_TRUE(copy.storePolicy({}, v, {}, addr));
    EXPECT_TRUE(copy.editPolicy({}, v, v, {}, addr));
    EXPECT_EQ(store_calls, 1);
    EXPECT_EQ(edit_calls, 1);
    EXPECT_EQ(copy.name, "counted");
}
