// The value record stored under DHT keys: wire, JSON and text forms, signing
// and encryption, filters, the select/where query model, the field value
// index, value types and the type store.
#pragma once

#include <lorvane/crypto.h>
#include <lorvane/infohash.h>
#include <lorvane/utils.h>

#include <json/json.h>
#include <msgpack.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The policies take the sender's UDP endpoint; a forward declaration keeps
// Asio out of this widely included header.
namespace asio {
namespace ip {
class udp;
template <typename InternetProtocol>
class basic_endpoint;
} // namespace ip
} // namespace asio

namespace dht {

/** The event loop's UDP endpoint, as handed to the value type policies. */
using SockAddr = asio::ip::basic_endpoint<asio::ip::udp>;

struct Value;
struct Query;

/** Largest value size (Value::size) the default store policy accepts. */
static constexpr size_t MAX_VALUE_SIZE {1024 * 64};

/**
 * Decides whether a value sent by another node is stored; it may replace
 * the value that will be stored.
 */
using StorePolicy = std::function<bool(InfoHash key, std::shared_ptr<Value>& value,
                                       const InfoHash& from, const SockAddr& addr)>;

/**
 * Decides whether a stored value may be replaced by a new value with the
 * same id; it may replace the new value.
 */
using EditPolicy = std::function<bool(InfoHash key, const std::shared_ptr<Value>& old_val,
                                      std::shared_ptr<Value>& new_val, const InfoHash& from,
                                      const SockAddr& addr)>;

/** A value type: id, name, lifetime, store and edit policies. */
struct ValueType {
    using Id = uint16_t;

    /** Accepts values of at most MAX_VALUE_SIZE bytes. */
    static bool DEFAULT_STORE_POLICY(InfoHash key, const std::shared_ptr<Value>& value,
                                     const InfoHash& from, const SockAddr& addr);
    /** Refuses every edit. */
    static bool DEFAULT_EDIT_POLICY(InfoHash, const std::shared_ptr<Value>&, std::shared_ptr<Value>&,
                                    const InfoHash&, const SockAddr&)
    {
        return false;
    }

    ValueType() {}
    ValueType(Id id, std::string name, std::chrono::nanoseconds e = std::chrono::minutes(10))
        : id(id), name(std::move(name)), expiration(e) {}
    ValueType(Id id, std::string name, std::chrono::nanoseconds e, StorePolicy sp, EditPolicy ep)
        : id(id), name(std::move(name)), expiration(e), storePolicy(std::move(sp)), editPolicy(std::move(ep)) {}
    ValueType(const ValueType&) = default;
    ValueType& operator=(const ValueType&) = default;
    ValueType(ValueType&&) = default;
    ValueType& operator=(ValueType&&) = default;
    virtual ~ValueType() {}

    /** Id 0, "User Data", 10 minutes, default policies. */
    static const ValueType USER_DATA;

    Id id {0};
    std::string name {};
    std::chrono::nanoseconds expiration {std::chrono::minutes(10)};
    StorePolicy storePolicy {DEFAULT_STORE_POLICY};
    EditPolicy editPolicy {DEFAULT_EDIT_POLICY};
};

/** The value types a node knows; unknown ids give ValueType::USER_DATA. */
class TypeStore {
public:
    /** Stores a copy of the type, replacing any type of the same id. */
    void registerType(const ValueType& type) { types[type.id] = type; }
    const ValueType& getType(ValueType::Id type_id) const
    {
        auto t = types.find(type_id);
        return t == types.end() ? ValueType::USER_DATA : t->second;
    }

private:
    std::map<ValueType::Id, ValueType> types {};
};

// Wire keys of the value forms (the JSON form adds "cypher" and "prio").
inline constexpr const char VALUE_KEY_ID[] = "id";
inline constexpr const char VALUE_KEY_DAT[] = "dat";
inline constexpr const char VALUE_KEY_PRIO[] = "p";
inline constexpr const char VALUE_KEY_BODY[] = "body";
inline constexpr const char VALUE_KEY_SIGNATURE[] = "sig";
inline constexpr const char VALUE_KEY_SEQ[] = "seq";
inline constexpr const char VALUE_KEY_OWNER[] = "owner";
inline constexpr const char VALUE_KEY_TO[] = "to";
inline constexpr const char VALUE_KEY_TYPE[] = "type";
inline constexpr const char VALUE_KEY_DATA[] = "data";
inline constexpr const char VALUE_KEY_USERTYPE[] = "utype";

namespace detail {
template <typename Packer, size_t N>
inline void packKey(Packer& pk, const char (&key)[N])
{
    pk.pack_str(N - 1);
    pk.pack_str_body(key, N - 1);
}
template <typename Packer>
inline void packBlob(Packer& pk, const Blob& b)
{
    pk.pack_bin(b.size());
    pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), b.size());
}
} // namespace detail

/**
 * A value stored under a key: payload, type, optional owner (signer) and
 * recipient, and the caches of signature checking and decryption.
 */
struct Value {
    using Id = uint64_t;
    static constexpr Id INVALID_ID {0};

    /** Fields a query can select or put conditions on; the numbers are wire values. */
    enum class Field : int {
        None = 0,
        Id,        /* Value::id */
        ValueType, /* Value::type */
        OwnerPk,   /* the owner key's id */
        SeqNum,    /* Value::seq */
        UserType,  /* Value::user_type */
        COUNT
    };

    /** A predicate over a value; the empty filter accepts everything. */
    class Filter : public std::function<bool(const Value&)> {
        using Base = std::function<bool(const Value&)>;

    public:
        Filter() {}
        Filter(Base f) : Base(std::move(f)) {}
        template <typename Functor,
                  typename = std::enable_if_t<!std::is_base_of<Base, std::decay_t<Functor>>::value &&
                                              std::is_invocable_r<bool, Functor&, const Value&>::value>>
        Filter(Functor&& f) : Base(std::forward<Functor>(f)) {}
        Filter(const Filter&) = default;
        Filter(Filter&&) = default;
        Filter& operator=(const Filter&) = default;
        Filter& operator=(Filter&&) = default;

        /** This filter and f2; this filter is left unchanged. */
        Filter chain(Filter&& f2) const
        {
            Filter f1 = *this;
            return chain(std::move(f1), std::move(f2));
        }
        static Filter chain(Filter&& f1, Filter&& f2);
        static Filter chain(const Filter& f1, const Filter& f2);
        /** Conjunction of the list; empty entries are skipped. */
        static Filter chainAll(std::vector<Filter>&& set);

        /** The values this filter accepts, in input order. */
        std::vector<std::shared_ptr<Value>> filter(const std::vector<std::shared_ptr<Value>>& values) const;
    };

    static Filter TypeFilter(const ValueType& t);
    static Filter TypeFilter(const ValueType::Id& tid);
    static Filter IdFilter(Id id);
    static Filter OwnerFilter(const InfoHash& pkh);
    static Filter SeqNumFilter(uint16_t seq_no);
    static Filter UserTypeFilter(std::string ut);

    /** Base of typed payloads packed into a value's data. */
    class SerializableBase {
    public:
        SerializableBase() {}
        virtual ~SerializableBase() {}
        virtual const ValueType& getType() const = 0;
        virtual void unpackValue(const Value& v) = 0;
        virtual Value packValue() const = 0;
    };

    /** Implements SerializableBase for a payload class Derived with a static TYPE. */
    template <typename Derived, typename Base = SerializableBase>
    class Serializable : public Base {
    public:
        using Base::Base;

        const ValueType& getType() const override { return Derived::TYPE; }

        void unpackValue(const Value& v) override
        {
            auto msg = unpackMsg(v.data);
            msg.get().convert(*static_cast<Derived*>(this));
        }

        Value packValue() const override
        {
            return Value {getType(), static_cast<const Derived&>(*this)};
        }
    };

    // Construction

    Value() {}
    explicit Value(Id id) : id(id) {}
    /** A value of the given type taking over the data. */
    Value(ValueType::Id t, Blob&& data, Id id = INVALID_ID) : id(id), type(t), data(std::move(data)) {}
    /** A user-data value holding a copy of the bytes. */
    Value(const uint8_t* dat_ptr, size_t dat_len) : data(dat_ptr, dat_ptr + dat_len) {}
    /** Reads the wire form; its msgpack errors propagate. */
    explicit Value(const msgpack::object& o) { msgpack_unpack(o); }
    /** Reads the JSON form. */
    explicit Value(const Json::Value& json);

    /**
     * A typed payload (or any packable object, certificates included) packed
     * into a value of type t.
     */
    template <typename T>
    Value(const ValueType& t, const T& d, Id id = INVALID_ID) : id(id), type(t.id), data(packMsg(d)) {}

    /** A user-data value holding the msgpack form of obj (see pack). */
    template <typename T,
              typename = std::enable_if_t<!std::is_arithmetic<std::decay_t<T>>::value &&
                                          !std::is_same<std::decay_t<T>, Value>::value &&
                                          !std::is_same<std::decay_t<T>, msgpack::object>::value &&
                                          !std::is_same<std::decay_t<T>, Json::Value>::value>>
    explicit Value(const T& obj) : type(0), data(packMsg(obj)) {}

    /** Takes over the content; the caches start cleared. */
    Value(Value&& o) noexcept
        : id(o.id), owner(std::move(o.owner)), recipient(o.recipient), type(o.type), data(std::move(o.data)),
          user_type(std::move(o.user_type)), seq(o.seq), signature(std::move(o.signature)),
          cypher(std::move(o.cypher)), priority(o.priority) {}
    Value& operator=(Value&& o) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    /** A user-data value whose data is the msgpack form of obj. */
    template <typename T>
    static Value pack(const T& obj)
    {
        return Value(ValueType::USER_DATA.id, packMsg(obj));
    }

    /** The data read as a T; msgpack::type_error on another shape. */
    template <typename T>
    static T unpack(const Value& v)
    {
        return unpackMsg<T>(v.data);
    }
    template <typename T>
    T unpack() const
    {
        return unpackMsg<T>(data);
    }

    // State

    bool isEncrypted() const { return not cypher.empty(); }
    bool isSigned() const { return owner and not signature.empty(); }
    /** The owner is set and holds a key: seq, owner and recipient belong to the body. */
    bool hasOwnerKey() const { return owner and static_cast<bool>(*owner); }

    void setRecipient(const InfoHash& r) { recipient = r; }
    void setCypher(Blob&& c) { cypher = std::move(c); }

    bool isSignatureChecked() const { return signatureChecked; }
    bool isDecrypted() const { return decrypted; }

    /** Bytes of cypher, data, signature and user type. */
    size_t size() const { return cypher.size() + data.size() + signature.size() + user_type.size(); }

    // Signing and encryption

    /** Sets the owner and signs the body. DhtException for an encrypted value. */
    void sign(const crypto::PrivateKey& key);
    /** Signs this value for `to` and returns a value holding only the id and the cypher. */
    Value encrypt(const crypto::PrivateKey& from, const crypto::PublicKey& to);
    /** True for an unsigned value or a valid signature; checked once, then cached. */
    bool checkSignature();
    /** The decrypted inner value, or empty; attempted once, then cached. */
    std::shared_ptr<Value> decrypt(const crypto::PrivateKey& key);

    // Comparison and text

    /** Same content (cypher when encrypted, else owner, type, data, user type, signature). */
    bool contentEquals(const Value& o) const;
    bool operator==(const Value& o) const { return id == o.id and contentEquals(o); }
    bool operator!=(const Value& o) const { return !(*this == o); }

    friend std::ostream& operator<<(std::ostream& s, const Value& v);
    std::string toString() const;

    // JSON form

    Json::Value toJson() const;

    // Wire form

    /** The body: exactly what is signed. */
    template <typename Packer>
    void msgpack_pack_to_sign(Packer& pk) const
    {
        const bool has_owner = hasOwnerKey();
        pk.pack_map((has_owner ? (recipient ? 5 : 4) : 2) + (user_type.empty() ? 0 : 1));
        if (has_owner) {
            detail::packKey(pk, VALUE_KEY_SEQ);
            pk.pack(seq);
            detail::packKey(pk, VALUE_KEY_OWNER);
            owner->msgpack_pack(pk);
            if (recipient) {
                detail::packKey(pk, VALUE_KEY_TO);
                pk.pack(recipient);
            }
        }
        detail::packKey(pk, VALUE_KEY_TYPE);
        pk.pack(type);
        detail::packKey(pk, VALUE_KEY_DATA);
        detail::packBlob(pk, data);
        if (not user_type.empty()) {
            detail::packKey(pk, VALUE_KEY_USERTYPE);
            pk.pack_str(user_type.size());
            pk.pack_str_body(user_type.data(), user_type.size());
        }
    }

    /** The envelope: exactly what is encrypted (the cypher itself when encrypted). */
    template <typename Packer>
    void msgpack_pack_to_encrypt(Packer& pk) const
    {
        if (isEncrypted()) {
            detail::packBlob(pk, cypher);
        } else {
            const bool is_signed = isSigned();
            pk.pack_map(is_signed ? 2 : 1);
            detail::packKey(pk, VALUE_KEY_BODY);
            msgpack_pack_to_sign(pk);
            if (is_signed) {
                detail::packKey(pk, VALUE_KEY_SIGNATURE);
                detail::packBlob(pk, signature);
            }
        }
    }

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        pk.pack_map(2 + (priority ? 1 : 0));
        detail::packKey(pk, VALUE_KEY_ID);
        pk.pack(id);
        detail::packKey(pk, VALUE_KEY_DAT);
        msgpack_pack_to_encrypt(pk);
        if (priority) {
            detail::packKey(pk, VALUE_KEY_PRIO);
            pk.pack(priority);
        }
    }

    /** Writes the selected fields, one item each, in ascending field order. */
    template <typename Packer>
    void msgpack_pack_fields(const std::set<Value::Field>& fields, Packer& pk) const
    {
        for (const auto& field : fields) {
            switch (field) {
            case Value::Field::Id:
                pk.pack(id);
                break;
            case Value::Field::ValueType:
                pk.pack(type);
                break;
            case Value::Field::OwnerPk:
                if (hasOwnerKey())
                    pk.pack(owner->getId());
                else
                    pk.pack(InfoHash());
                break;
            case Value::Field::SeqNum:
                pk.pack(seq);
                break;
            case Value::Field::UserType:
                pk.pack_str(user_type.size());
                pk.pack_str_body(user_type.data(), user_type.size());
                break;
            default:
                break;
            }
        }
    }

    /**
     * The envelope msgpack_unpack requires before it reads anything: a map
     * holding an unsigned "id" and a "dat" map or bin. Readers of remote data
     * call it first, so that junk costs no exception.
     */
    static bool hasWireShape(const msgpack::object& o);
    /** Reads the wire form; msgpack::type_error on a refused shape. */
    void msgpack_unpack(const msgpack::object& o);
    /** Reads the envelope (the part under "dat"). */
    void msgpack_unpack_body(const msgpack::object& o);

    Blob getToSign() const;
    Blob getToEncrypt() const;

    // Fields

    Id id {INVALID_ID};
    /** Public key of the signer. */
    std::shared_ptr<const crypto::PublicKey> owner {};
    /** Key id of the key the value is encrypted to. */
    InfoHash recipient {};
    ValueType::Id type {0};
    Blob data {};
    /** Free text naming the payload's format. */
    std::string user_type {};
    /** Sequence number of a signed value. */
    uint16_t seq {0};
    Blob signature {};
    Blob cypher {};
    unsigned priority {0};

    // Caches of checkSignature and decrypt.
    bool signatureChecked {false};
    bool signatureValid {false};
    bool decrypted {false};
    std::shared_ptr<Value> decryptedValue {};
};

/** Id read from a JSON member (decimal string or number); 0 when unreadable. */
uint64_t unpackId(const Json::Value& json, const std::string& key);

/** Adapter for a plain function with an opaque user pointer; null gives the empty filter. */
using FilterRaw = bool (*)(const Value&, void* user_data);
Value::Filter bindFilterRaw(FilterRaw raw_filter, void* user_data);

/** The filter a typed listen uses for values holding payloads of type T. */
template <typename T, typename std::enable_if<std::is_base_of<Value::SerializableBase, T>::value, T>::type* = nullptr>
Value::Filter getFilterSet(Value::Filter f = {})
{
    return Value::Filter::chain(Value::TypeFilter(T::TYPE), std::move(f));
}
template <typename T, typename std::enable_if<!std::is_base_of<Value::SerializableBase, T>::value, T>::type* = nullptr>
Value::Filter getFilterSet(Value::Filter f = {})
{
    return f;
}

/** True when every element of a equals some element of b. */
template <class T>
bool subset(const std::vector<T>& a, const std::vector<T>& b)
{
    for (const auto& x : a) {
        bool found = false;
        for (const auto& y : b)
            if (x == y) {
                found = true;
                break;
            }
        if (not found)
            return false;
    }
    return true;
}

/** Removes leading and trailing spaces in place. */
void trim_str(std::string& str);

/** One condition of a query, or one entry of a field value index. */
struct FieldValue {
    FieldValue() {}
    FieldValue(Value::Field f, uint64_t int_value) : field(f), intValue(int_value) {}
    FieldValue(Value::Field f, InfoHash hash_value) : field(f), hashValue(hash_value) {}
    FieldValue(Value::Field f, Blob blob_value) : field(f), blobValue(std::move(blob_value)) {}

    bool operator==(const FieldValue& fd) const;
    bool operator!=(const FieldValue& fd) const { return !(*this == fd); }

    Value::Field getField() const { return field; }
    uint64_t getInt() const { return intValue; }
    InfoHash getHash() const { return hashValue; }
    Blob getBlob() const { return blobValue; }

    /** The filter this condition stands for. */
    Value::Filter getLocalFilter() const;

    template <typename Packer>
    void msgpack_pack(Packer& p) const
    {
        // Refuse before writing anything, so a packer is never left half written.
        if (field != Value::Field::Id and field != Value::Field::ValueType and field != Value::Field::SeqNum and
            field != Value::Field::OwnerPk and field != Value::Field::UserType)
            throw msgpack::type_error();
        p.pack_map(2);
        detail::packKey(p, "f");
        p.pack(static_cast<uint8_t>(field));
        detail::packKey(p, "v");
        switch (field) {
        case Value::Field::Id:
        case Value::Field::ValueType:
        case Value::Field::SeqNum:
            p.pack(intValue);
            break;
        case Value::Field::OwnerPk:
            p.pack(hashValue);
            break;
        default:
            detail::packBlob(p, blobValue);
            break;
        }
    }
    void msgpack_unpack(const msgpack::object& msg);

    Value::Field field {Value::Field::None};
    uint64_t intValue {};
    InfoHash hashValue {};
    Blob blobValue {};
};

/** The fields a query returns; empty means whole values. */
struct Select {
    Select() {}
    /** Parses "SELECT f1,f2,..." (field names id, value_type, owner_pk, seq, user_type). */
    Select(std::string_view q_str);

    bool isSatisfiedBy(const Select& os) const;

    /** Adds a field unless already selected. */
    Select& field(Value::Field field);

    std::set<Value::Field> getSelection() const { return {fieldSelection_.begin(), fieldSelection_.end()}; }
    const std::vector<Value::Field>& getFields() const { return fieldSelection_; }
    bool empty() const { return fieldSelection_.empty(); }

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        pk.pack_array(fieldSelection_.size());
        for (const auto& f : fieldSelection_)
            pk.pack(static_cast<int>(f));
    }
    void msgpack_unpack(const msgpack::object& o);

    std::string toString() const;
    friend std::ostream& operator<<(std::ostream& s, const dht::Select& q);

private:
    std::vector<Value::Field> fieldSelection_ {};
};

/** Conditions on value fields, all of which must hold. */
struct Where {
    Where() {}
    /** Parses "WHERE name=value,..." (names id, value_type, owner_pk, seq, user_type). */
    Where(std::string_view q_str);

    bool isSatisfiedBy(const Where& where) const;

    Where&& id(Value::Id id);
    Where&& valueType(ValueType::Id type);
    Where&& owner(InfoHash owner_pk_hash);
    Where&& seq(uint16_t seq_no);
    Where&& userType(std::string_view user_type);

    /** The filter equivalent to the conditions; empty without condition. */
    Value::Filter getFilter() const;

    const std::vector<FieldValue>& getConditions() const { return filters_; }
    bool empty() const { return filters_.empty(); }

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        pk.pack_array(filters_.size());
        for (const auto& fv : filters_)
            fv.msgpack_pack(pk);
    }
    void msgpack_unpack(const msgpack::object& o);

    std::string toString() const;
    friend std::ostream& operator<<(std::ostream& s, const dht::Where& q);

private:
    void add(FieldValue&& fv);
    std::vector<FieldValue> filters_ {};
};

/** What a get or listen asks for: a Select and a Where. */
struct Query {
    static const std::string QUERY_PARSE_ERROR;

    Query(Select s = {}, Where w = {}, bool none = false)
        : select(std::move(s)), where(std::move(w)), none(none) {}
    Query(const Query&) = default;
    Query(Query&&) = default;
    Query& operator=(const Query&) = default;
    Query& operator=(Query&&) = default;

    /** The results of q contain everything this query asks for. */
    bool isSatisfiedBy(const Query& q) const;

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        pk.pack_map(2);
        detail::packKey(pk, "s");
        select.msgpack_pack(pk);
        detail::packKey(pk, "w");
        where.msgpack_pack(pk);
    }
    void msgpack_unpack(const msgpack::object& o);

    std::string toString() const;
    friend std::ostream& operator<<(std::ostream& s, const dht::Query& q);

    Select select {};
    Where where {};
    /** Satisfied by every query. Not transmitted. */
    bool none {false};
};

/** The selected fields of one value, as query results carry them. */
struct FieldValueIndex {
    FieldValueIndex() {}
    FieldValueIndex(const Value& v, const Select& s = {});

    /** Every entry of this index is in other with an equal field value. */
    bool containedIn(const FieldValueIndex& other) const;

    friend std::ostream& operator<<(std::ostream& os, const FieldValueIndex& fvi);

    /** Whether msgpack_unpack_fields takes item as the given field (the check it makes). */
    static bool itemFits(Value::Field field, const msgpack::object& item);
    /** Reads the items of one value at positions offset.. of the array o. */
    void msgpack_unpack_fields(const std::set<Value::Field>& fields, const msgpack::object& o, unsigned offset);

    std::map<Value::Field, FieldValue> index {};
};

} // namespace dht
