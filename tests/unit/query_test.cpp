// Query model (Select, Where, Query, FieldValue) and the field value index.
#include <lorvane/value.h>

#include <gtest/gtest.h>

#include "test_helpers.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace dht;
using Field = Value::Field;
using namespace test_helpers;

namespace {

template <typename T>
T roundTrip(const T& t)
{
    auto oh = unpackMsg(packMsg(t));
    T back;
    back.msgpack_unpack(oh.get());
    return back;
}

} // namespace

// ------------------------------------------------------------------- wire

TEST(QueryWire, ExampleQueryPacksToExactBytes)
{
    Query q {Select().field(Field::Id), Where().valueType(3)};
    const Blob expected = hexBytes({0x82, 0xa1, 0x73, 0x91, 0x01, 0xa1, 0x77, 0x91, 0x82, 0xa1, 0x66, 0x02, 0xa1,
                                 0x76, 0x03});
    EXPECT_EQ(packMsg(q), expected);

    Query back = roundTrip(q);
    EXPECT_FALSE(back.none);
    EXPECT_EQ(back.select.getFields(), std::vector<Field> {Field::Id});
    ASSERT_EQ(back.where.getConditions().size(), 1u);
    EXPECT_EQ(back.where.getConditions()[0], FieldValue(Field::ValueType, uint64_t(3)));
}

TEST(QueryWire, SelectAndWhereForms)
{
    Select s = Select().field(Field::Id).field(Field::SeqNum).field(Field::Id);
    EXPECT_EQ(s.getFields(), (std::vector<Field> {Field::Id, Field::SeqNum}));
    EXPECT_EQ(s.toString(), "SELECT id,seq");
    EXPECT_EQ(packMsg(s), hexBytes({0x92, 0x01, 0x04}));

    Where w = Where().id(5).id(5);
    EXPECT_EQ(w.getConditions().size(), 1u);

    Where seq = Where().seq(3);
    EXPECT_EQ(packMsg(seq), hexBytes({0x91, 0x82, 0xa1, 0x66, 0x04, 0xa1, 0x76, 0x03}));
    Where seq_back = roundTrip(seq);
    EXPECT_TRUE(seq_back.isSatisfiedBy(seq) and seq.isSatisfiedBy(seq_back));

    // Operands of every field survive the wire.
    InfoHash h = InfoHash::get("owner");
    Where all = Where().id(1ull << 40).valueType(300).owner(h).seq(65535).userType("text/plain");
    Where all_back = roundTrip(all);
    ASSERT_EQ(all_back.getConditions().size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(all_back.getConditions()[i], all.getConditions()[i]) << i;
    EXPECT_EQ(all_back.getConditions()[2].getHash(), h);
}

TEST(QueryWire, ReadingRules)
{
    struct Case {
        const char* name;
        Blob wire;
        bool ok;
    };
    const std::vector<Case> cases {
        {"empty arrays", packed([](Packer& pk) { pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_array(0); }), true},
        {"extra key", packed([](Packer& pk) {
             pk.pack_map(3); key(pk, "x"); pk.pack(1); key(pk, "w"); pk.pack_array(0); key(pk, "s"); pk.pack_array(0);
         }), true},
        {"repeated select fields kept", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(2); pk.pack(1); pk.pack(1); key(pk, "w"); pk.pack_array(0);
         }), true},
        {"missing w", packed([](Packer& pk) { pk.pack_map(1); key(pk, "s"); pk.pack_array(0); }), false},
        {"missing s", packed([](Packer& pk) { pk.pack_map(1); key(pk, "w"); pk.pack_array(0); }), false},
        {"not a map", packed([](Packer& pk) { pk.pack_array(0); }), false},
        {"select not array", packed([](Packer& pk) { pk.pack_map(2); key(pk, "s"); pk.pack(1); key(pk, "w"); pk.pack_array(0); }), false},
        {"select of text", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(1); pk.pack("id"); key(pk, "w"); pk.pack_array(0);
         }), false},
        {"where not array", packed([](Packer& pk) { pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_map(0); }), false},
        {"condition without v", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_array(1);
             pk.pack_map(1); key(pk, "f"); pk.pack(1);
         }), false},
        {"condition without f", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_array(1);
             pk.pack_map(1); key(pk, "v"); pk.pack(1);
         }), false},
        {"field 0", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_array(1);
             pk.pack_map(2); key(pk, "f"); pk.pack(0); key(pk, "v"); pk.pack(1);
         }), false},
        {"field 6", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_array(1);
             pk.pack_map(2); key(pk, "f"); pk.pack(6); key(pk, "v"); pk.pack(1);
         }), false},
        {"owner of 19 bytes", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_array(1);
             pk.pack_map(2); key(pk, "f"); pk.pack(3); key(pk, "v"); pk.pack_bin(19); pk.pack_bin_body(std::string(19, 'a').data(), 19);
         }), false},
        {"negative id", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_array(1);
             pk.pack_map(2); key(pk, "f"); pk.pack(1); key(pk, "v"); pk.pack(-4);
         }), false},
        {"user type as str", packed([](Packer& pk) {
             pk.pack_map(2); key(pk, "s"); pk.pack_array(0); key(pk, "w"); pk.pack_array(1);
             pk.pack_map(2); key(pk, "f"); pk.pack(5); key(pk, "v"); pk.pack("text/plain");
         }), true},
    };
    for (const auto& c : cases) {
        auto oh = unpackMsg(c.wire);
        Query q;
        if (c.ok)
            EXPECT_NO_THROW(q.msgpack_unpack(oh.get())) << c.name;
        else
            EXPECT_THROW(q.msgpack_unpack(oh.get()), msgpack::type_error) << c.name;
        EXPECT_FALSE(q.none) << c.name;
    }

    // Reading leaves `none` as it was.
    Query none_query {{}, {}, true};
    auto oh = unpackMsg(packMsg(Query()));
    none_query.msgpack_unpack(oh.get());
    EXPECT_TRUE(none_query.none);
}

TEST(QueryWire, NoneConditionIsNotWritten)
{
    msgpack::sbuffer buf;
    Packer pk(&buf);
    EXPECT_THROW(FieldValue().msgpack_pack(pk), msgpack::type_error);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_THROW(packMsg(FieldValue(static_cast<Field>(9), uint64_t(1))), msgpack::type_error);
}

// ------------------------------------------------------------------ text

TEST(QueryText, SelectParser)
{
    struct Case {
        const char* text;
        std::vector<Field> fields;
    };
    const std::vector<Case> cases {
        {"SELECT id,seq", {Field::Id, Field::SeqNum}},
        {"SELECT id, seq", {Field::Id}},
        {"Select id", {}},
        {"select user_type,owner_pk", {Field::UserType, Field::OwnerPk}},
        {"SELECT value_type,id,value_type", {Field::ValueType, Field::Id}},
        {"SELECT color,id", {Field::Id}},
        {"SELECT owner_public_key", {}},
        {"SELECT", {}},
        {"", {}},
        {"  SELECT   seq   trailing words", {Field::SeqNum}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Select(c.text).getFields(), c.fields) << c.text;
}

TEST(QueryText, WhereParser)
{
    struct Case {
        const char* text;
        std::vector<FieldValue> conditions;
    };
    InfoHash h("0123456789abcdef0123456789abcdef01234567");
    const std::vector<Case> cases {
        {"WHERE id=5, seq=3", {{Field::Id, uint64_t(5)}, {Field::SeqNum, uint64_t(3)}}},
        {"where id = 5 , id=5", {{Field::Id, uint64_t(5)}}},
        {"WHERE user_type=\"text/plain\"", {{Field::UserType, hexBytes({'t', 'e', 'x', 't', '/', 'p', 'l', 'a', 'i', 'n'})}}},
        {"WHERE user_type=42", {{Field::UserType, hexBytes({'4', '2'})}}},
        {"WHERE id=\"5\"", {{Field::Id, uint64_t(0)}}},
        {"WHERE id=12ab", {{Field::Id, uint64_t(12)}}},
        {"WHERE value_type=65537", {{Field::ValueType, uint64_t(1)}}},
        {"WHERE owner_pk=abc", {{Field::OwnerPk, InfoHash()}}},
        {"WHERE owner_pk=0123456789ABCDEF0123456789abcdef01234567", {{Field::OwnerPk, h}}},
        {"WHERE seq=4=7", {{Field::SeqNum, uint64_t(4)}}},
        {"WHERE color=", {}},
        {"WHERE id", {}},
        {"WHERE id=1,,seq=2", {{Field::Id, uint64_t(1)}, {Field::SeqNum, uint64_t(2)}}},
        {"WHERE id=1\nseq=2", {{Field::Id, uint64_t(1)}}},
        {"Where id=1", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Where w(c.text);
        EXPECT_EQ(w.getConditions(), c.conditions) << c.text;
    }
}

TEST(QueryText, WhereParserErrors)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        {"WHERE color=red", "Error parsing query. (WHERE) wrong token near: color"},
        {"WHERE id=1, owner_public_key=4", "Error parsing query. (WHERE) wrong token near: owner_public_key"},
        {"where ID=4", "Error parsing query. (WHERE) wrong token near: ID"},
    };
    for (const auto& [text, message] : cases) {
        try {
            Where w(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(Query::QUERY_PARSE_ERROR, "Error parsing query.");
}

TEST(QueryText, Display)
{
    EXPECT_EQ(Query().toString(), "Query[SELECT * ]");
    InfoHash h = InfoHash::get("x");
    Query q {Select().field(Field::Id).field(Field::OwnerPk).field(Field::UserType).field(Field::ValueType),
             Where().id(5).valueType(2).owner(h).seq(3).userType("a b")};
    EXPECT_EQ(q.toString(), "Query[SELECT id,owner_public_key,user_type,value_type WHERE id=5,value_type=2,owner_pk_hash="
                                + h.toString() + ",seq=3,user_type=a b]");
    std::ostringstream ss;
    ss << q;
    EXPECT_EQ(ss.str(), q.toString());
    EXPECT_EQ(Where().toString(), "");
}

TEST(QueryText, TrimStr)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        {"  a b  ", "a b"}, {"    ", ""}, {"", ""}, {"x", "x"}, {"\tx ", "\tx"},
    };
    for (auto [in, out] : cases) {
        trim_str(in);
        EXPECT_EQ(in, out);
    }
}

// ------------------------------------------------------------ semantics

TEST(QuerySemantics, IsSatisfiedBy)
{
    Query none {{}, {}, true};
    Query q1 {{}, Where().id(5)};
    Query q2 {};
    Query sel_id {Select().field(Field::Id)};
    Query sel_id_seq {Select().field(Field::SeqNum).field(Field::Id)};
    // By value: a reference member would dangle on a temporary such as Query().
    struct Case {
        const char* name;
        Query a;
        Query b;
        bool expected;
    };
    const std::vector<Case> cases {
        {"none by anything", none, sel_id, true},
        {"where id=5 by no condition", q1, q2, true},
        {"no condition by where id=5", q2, q1, false},
        {"select id by whole values", sel_id, q2, false},
        {"whole values by select id", q2, sel_id, false},
        {"select id by select seq,id", sel_id, sel_id_seq, true},
        {"select seq,id by select id", sel_id_seq, sel_id, false},
        {"empty by empty", q2, Query(), true},
        {"anything by none query", sel_id, none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.a.isSatisfiedBy(c.b), c.expected) << c.name;

    EXPECT_TRUE(Where().id(1).seq(2).isSatisfiedBy(Where().seq(2)));
    EXPECT_FALSE(Where().id(1).isSatisfiedBy(Where().seq(2)));
}

TEST(QuerySemantics, FieldValueEquality)
{
    EXPECT_EQ(FieldValue(Field::Id, uint64_t(3)), FieldValue(Field::Id, uint64_t(3)));
    EXPECT_NE(FieldValue(Field::Id, uint64_t(3)), FieldValue(Field::SeqNum, uint64_t(3)));
    EXPECT_NE(FieldValue(Field::Id, uint64_t(3)), FieldValue(Field::Id, uint64_t(4)));
    EXPECT_EQ(FieldValue(), FieldValue());
    EXPECT_NE(FieldValue(static_cast<Field>(7), uint64_t(1)), FieldValue(static_cast<Field>(7), uint64_t(1)));
    // Only the operand of the field counts.
    FieldValue a(Field::UserType, hexBytes({'x'}));
    FieldValue b(Field::UserType, hexBytes({'x'}));
    b.intValue = 99;
    EXPECT_EQ(a, b);
}

TEST(QuerySemantics, WhereFilter)
{
    EXPECT_FALSE(Where().getFilter());

    // A None condition (a default FieldValue) stands for no filter.
    EXPECT_FALSE(FieldValue().getLocalFilter());

    Value v(4, Blob {}, 5);
    v.seq = 3;
    v.user_type = "u";
    struct Case {
        Where w;
        bool accepts;
    };
    std::vector<Case> cases;
    cases.push_back({Where().id(5), true});
    cases.push_back({Where().id(6), false});
    cases.push_back({Where().valueType(4).seq(3), true});
    cases.push_back({Where().valueType(4).seq(2), false});
    cases.push_back({Where().userType("u").id(5), true});
    cases.push_back({Where().userType(""), false});
    cases.push_back({Where().owner(InfoHash()), false});
    for (size_t i = 0; i < cases.size(); ++i) {
        auto f = cases[i].w.getFilter();
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f(v), cases[i].accepts) << i;
    }
}

// ---------------------------------------------------- field value index

class FieldIndex : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (not key_)
            key_ = std::make_unique<crypto::PrivateKey>(crypto::PrivateKey::generate(2048));
    }
    static std::unique_ptr<crypto::PrivateKey> key_;
};
std::unique_ptr<crypto::PrivateKey> FieldIndex::key_;

TEST_F(FieldIndex, BuiltFromValue)
{
    Value v(6, Blob {1}, 0x1122);
    v.seq = 2;
    v.user_type = "text/plain";

    FieldValueIndex all(v, Select());
    ASSERT_EQ(all.index.size(), 5u);
    EXPECT_EQ(all.index.at(Field::Id), FieldValue(Field::Id, uint64_t(0x1122)));
    EXPECT_EQ(all.index.at(Field::ValueType), FieldValue(Field::ValueType, uint64_t(6)));
    EXPECT_EQ(all.index.at(Field::OwnerPk), FieldValue(Field::OwnerPk, InfoHash()));
    EXPECT_EQ(all.index.at(Field::SeqNum), FieldValue(Field::SeqNum, uint64_t(2)));
    EXPECT_EQ(all.index.at(Field::UserType), FieldValue(Field::UserType, hexBytes({'t', 'e', 'x', 't', '/', 'p', 'l', 'a', 'i', 'n'})));

    FieldValueIndex only_id(v, Select("SELECT id"));
    ASSERT_EQ(only_id.index.size(), 1u);
    EXPECT_EQ(only_id.index.begin()->first, Field::Id);

    std::ostringstream ss;
    ss << FieldValueIndex(v, Select().field(Field::UserType).field(Field::Id)) << ' ' << 17;
    EXPECT_EQ(ss.str(), "Index[Id:1122,UserType:text/plain] 17");

    std::ostringstream full;
    full << all;
    EXPECT_EQ(full.str(), "Index[Id:1122,ValueType:6,Owner:" + InfoHash().toString() + ",Seq:2,UserType:text/plain]");
}

TEST_F(FieldIndex, WireSelectionWithUnknownFieldNumbers)
{
    // A selection read from the wire keeps whatever numbers it carried.
    auto wire = packed([](Packer& pk) {
        pk.pack_array(4);
        pk.pack(-1);
        pk.pack(1);
        pk.pack(0);
        pk.pack(7);
    });
    auto oh = unpackMsg(wire);
    Select sel;
    sel.msgpack_unpack(oh.get());
    ASSERT_EQ(sel.getFields().size(), 4u);

    FieldValueIndex idx(Value(0x5), sel);
    ASSERT_EQ(idx.index.size(), 4u);
    EXPECT_EQ(idx.index.at(static_cast<Field>(-1)), FieldValue());
    EXPECT_EQ(idx.index.at(static_cast<Field>(7)).getField(), Field::None);
    std::ostringstream ss;
    ss << idx;
    EXPECT_EQ(ss.str(), "Index[Id:5]");
    EXPECT_EQ(sel.toString(), "SELECT id");
}

TEST_F(FieldIndex, PackUnpackRoundTrip)
{
    Value plain(6, Blob {}, 0x1122);
    plain.user_type = "text/plain";
    Value owned(1, Blob {1}, 0x33);
    owned.seq = 700;
    owned.sign(*key_);

    const std::vector<std::set<Field>> selections {
        {Field::Id, Field::UserType},
        {Field::OwnerPk},
        {Field::Id, Field::ValueType, Field::OwnerPk, Field::SeqNum, Field::UserType},
    };
    for (const auto& fields : selections) {
        // Two values after one another, as a reply carries them.
        msgpack::sbuffer buf;
        Packer pk(&buf);
        pk.pack_array(2 * fields.size());
        plain.msgpack_pack_fields(fields, pk);
        owned.msgpack_pack_fields(fields, pk);
        auto oh = unpackMsg(toBlob(buf));

        Select sel;
        for (auto f : fields)
            sel.field(f);
        const Value* values[] = {&plain, &owned};
        for (unsigned i = 0; i < 2; ++i) {
            FieldValueIndex idx;
            idx.msgpack_unpack_fields(fields, oh.get(), i * fields.size());
            FieldValueIndex expected(*values[i], sel);
            EXPECT_EQ(idx.index, expected.index) << i;
        }
    }

    FieldValueIndex owner_idx(owned, Select().field(Field::OwnerPk));
    EXPECT_EQ(owner_idx.index.at(Field::OwnerPk).getHash(), key_->getPublicKey().getId());

    FieldValueIndex text_idx;
    msgpack::sbuffer buf;
    Packer pk(&buf);
    pk.pack_array(2);
    plain.msgpack_pack_fields({Field::Id, Field::UserType}, pk);
    auto oh = unpackMsg(toBlob(buf));
    text_idx.msgpack_unpack_fields({Field::Id, Field::UserType}, oh.get(), 0);
    std::ostringstream ss;
    ss << text_idx;
    EXPECT_EQ(ss.str(), "Index[Id:1122,UserType:text/plain]");
}

TEST_F(FieldIndex, UnpackRefusals)
{
    auto wire = packed([](Packer& pk) {
        pk.pack_array(3);
        pk.pack(1);
        pk.pack("str");
        pk.pack_bin(20);
        pk.pack_bin_body(std::string(20, 'h').data(), 20);
    });
    auto oh = unpackMsg(wire);
    struct Case {
        const char* name;
        std::set<Field> fields;
        unsigned offset;
        bool ok;
    };
    const std::vector<Case> cases {
        {"id", {Field::Id}, 0, true},
        {"user type from str", {Field::UserType}, 1, true},
        {"owner from bin", {Field::OwnerPk}, 2, true},
        {"past the end", {Field::Id}, 3, false},
        {"far past the end", {Field::Id}, 0xffffffffu, false},
        {"partly past the end", {Field::Id, Field::SeqNum}, 2, false},
        {"id from str", {Field::Id}, 1, false},
        {"owner from int", {Field::OwnerPk}, 0, false},
        {"user type from int", {Field::UserType}, 0, false},
        {"field none", {Field::None}, 0, false},
    };
    for (const auto& c : cases) {
        FieldValueIndex idx;
        if (c.ok)
            EXPECT_NO_THROW(idx.msgpack_unpack_fields(c.fields, oh.get(), c.offset)) << c.name;
        else
            EXPECT_THROW(idx.msgpack_unpack_fields(c.fields, oh.get(), c.offset), msgpack::type_error) << c.name;
    }
    auto not_array = unpackMsg(packed([](Packer& pk) { pk.pack(1); }));
    FieldValueIndex idx;
    EXPECT_THROW(idx.msgpack_unpack_fields({Field::Id}, not_array.get(), 0), msgpack::type_error);
}

TEST_F(FieldIndex, ContainedInComparesValues)
{
    Value a(0, Blob {}, 1), b(0, Blob {}, 2);
    a.seq = b.seq = 4;
    Select id_seq = Select().field(Field::Id).field(Field::SeqNum);
    FieldValueIndex ia(a, Select().field(Field::Id));
    FieldValueIndex ia_seq(a, id_seq);
    FieldValueIndex ib_seq(b, id_seq);
    FieldValueIndex ia_seq2(a, id_seq);

    EXPECT_FALSE(ia.containedIn(FieldValueIndex()));
    EXPECT_FALSE(ia_seq.containedIn(ia));
    EXPECT_TRUE(ia.containedIn(ia_seq));
    EXPECT_TRUE(FieldValueIndex().containedIn(ia));
    EXPECT_TRUE(ia_seq.containedIn(ia_seq2));
    // Results of one query share their keys: another value is a new result.
    EXPECT_FALSE(ib_seq.containedIn(ia_seq));
    EXPECT_FALSE(ia_seq.containedIn(ib_seq));
}
