/*
 * Turns values and queries between their in-memory, msgpack, JSON and text forms, signs and
 * encrypts values, and builds the predicates that select them. A value arrives through
 * msgpack_unpack() or the JSON constructor, holding either a clear body or a cypher that decrypt()
 * later opens into a second Value. Signing, encrypting and verifying share the bytes from
 * getToSign(), so these paths have to agree on the packed body. A query pairs a Where, which
 * getFilter() turns into a single predicate, with a Select, whose fields decide what a
 * FieldValueIndex extracts. An empty filter or selection means no restriction throughout.
 */
#include <lorvane/value.h>

#include <lorvane/base64.h>
#include <lorvane/default_types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ios>
#include <sstream>
#include <stdexcept>

namespace dht {

const ValueType ValueType::USER_DATA {0, "User Data"};

// The null test comes first, so a missing value is refused instead of dereferenced. A value of
// exactly MAX_VALUE_SIZE is still accepted.
bool
ValueType::DEFAULT_STORE_POLICY(InfoHash, const std::shared_ptr<Value>& v, const InfoHash&, const SockAddr&)
{
    return v and v->size() <= MAX_VALUE_SIZE;
}

// Filters

Value::Filter
Value::Filter::chain(Filter&& f1, Filter&& f2)
{
    // An empty filter accepts everything, so the other one alone gives the same result and no
    // empty function is ever called. With both empty the result is empty too, which callers can
    // test for.
    if (not f1)
        return std::move(f2);
    if (not f2)
        return std::move(f1);
    return [f1 = std::move(f1), f2 = std::move(f2)](const Value& v) { return f1(v) and f2(v); };
}

Value::Filter
Value::Filter::chain(const Filter& f1, const Filter& f2)
{
    if (not f1)
        return f2;
    if (not f2)
        return f1;
    // Both filters are copied into the closure, so the result does not depend on the lifetime of
    // the arguments.
    return [f1, f2](const Value& v) { return f1(v) and f2(v); };
}

Value::Filter
Value::Filter::chainAll(std::vector<Filter>&& set)
{
    if (set.empty())
        return {};
    // Empty entries are skipped here, not removed beforehand. A set holding nothing but empty
    // filters therefore yields a callable filter that accepts every value, while an empty set
    // yields an empty filter.
    return [set = std::move(set)](const Value& v) {
        for (const auto& f : set)
            if (f and not f(v))
                return false;
        return true;
    };
}

std::vector<std::shared_ptr<Value>>
Value::Filter::filter(const std::vector<std::shared_ptr<Value>>& values) const
{
    // Without a predicate the list is returned as it stands, null pointers included. With one,
    // null entries are dropped, because the predicate takes a reference.
    if (not *this)
        return values;
    std::vector<std::shared_ptr<Value>> ret;
    ret.reserve(values.size());
    for (const auto& v : values)
        if (v and (*this)(*v))
            ret.emplace_back(v);
    return ret;
}

Value::Filter
Value::TypeFilter(const ValueType& t)
{
    return TypeFilter(t.id);
}

Value::Filter
Value::TypeFilter(const ValueType::Id& tid)
{
    // The closure holds its own copy of the id, so the filter stays valid after the ValueType or
    // variable behind the reference is gone.
    const ValueType::Id type_id = tid;
    return [type_id](const Value& v) { return v.type == type_id; };
}

Value::Filter
Value::IdFilter(Id id)
{
    return [id](const Value& v) { return v.id == id; };
}

Value::Filter
Value::OwnerFilter(const InfoHash& pkh)
{
    // The owner key has to be tested before the dereference: unsigned and encrypted values have
    // none and simply do not match.
    return [pkh](const Value& v) { return v.hasOwnerKey() and v.owner->getId() == pkh; };
}

Value::Filter
Value::SeqNumFilter(uint16_t seq_no)
{
    return [seq_no](const Value& v) { return v.seq == seq_no; };
}

Value::Filter
Value::UserTypeFilter(std::string ut)
{
    return [ut = std::move(ut)](const Value& v) { return v.user_type == ut; };
}

Value::Filter
bindFilterRaw(FilterRaw raw_filter, void* user_data)
{
    if (not raw_filter)
        return {};
    // Only the pointer is captured, so whatever user_data refers to must outlive the filter and
    // its copies.
    return [raw_filter, user_data](const Value& value) { return raw_filter(value, user_data); };
}

// Record

Value&
Value::operator=(Value&& o) noexcept
{
    // Moving a value onto itself would otherwise run the resets below and lose its cached results.
    if (this != &o) {
        id = o.id;
        owner = std::move(o.owner);
        recipient = o.recipient;
        type = o.type;
        data = std::move(o.data);
        user_type = std::move(o.user_type);
        seq = o.seq;
        signature = std::move(o.signature);
        cypher = std::move(o.cypher);
        priority = o.priority;
        // Cached verification and decryption results are dropped, not taken over from the source.
        // The next checkSignature() or decrypt() then works on the content that was just moved in.
        signatureChecked = false;
        signatureValid = false;
        decrypted = false;
        decryptedValue.reset();
    }
    return *this;
}

// Compares content only: id, sequence number, recipient and priority take no part. Two clear
// values that differ only in id are therefore equal.
bool
Value::contentEquals(const Value& o) const
{
    // An encrypted value never equals a clear one, in either direction.
    if (isEncrypted() or o.isEncrypted())
        return cypher == o.cypher;
    // The pointer test settles a shared key, and two absent ones, without comparing key material.
    // Keys are compared by value only when both exist.
    const bool same_owner = owner == o.owner or (owner and o.owner and *owner == *o.owner);
    return same_owner and type == o.type and data == o.data and user_type == o.user_type
           and signature == o.signature;
}

std::ostream&
operator<<(std::ostream& s, const Value& v)
{
    // The caller's format flags are saved here and put back at the end, so the hexadecimal id does
    // not change how the stream prints later numbers.
    auto flags(s.flags());
    s << "Value[id:" << std::hex << v.id << std::dec << ' ';
    if (v.isEncrypted())
        s << "encrypted ";
    else if (v.isSigned()) {
        // This reports that a signature is present. Printing does not call checkSignature(), so
        // the text says nothing about whether the signature holds.
        s << "signed (v" << v.seq << ") ";
        if (v.recipient)
            s << "decrypted ";
    }
    if (not v.isEncrypted()) {
        if (v.type == IpServiceAnnouncement::TYPE.id) {
            // Values come from the network: a text form for logs must not
            // fail on an announcement that does not decode.
            // Formatted apart, so a failure leaves no partial text behind.
            std::string text;
            try {
                std::ostringstream announcement;
                announcement << IpServiceAnnouncement(v.data);
                text = announcement.str();
            } catch (const std::exception&) {
                text = "[invalid service announcement]";
            }
            s << text;
        } else if (v.type == 8) {
            s << "Certificate";
        } else {
            if (v.user_type.empty())
                s << "data:";
            else
                s << "data(" << v.user_type << "):";
            if (v.user_type == "text/plain") {
                s << '"';
                s.write(reinterpret_cast<const char*>(v.data.data()), v.data.size());
                s << '"';
            } else if (v.data.size() >= 1024) {
                // From 1024 bytes up only the size is shown, which keeps log lines short. The
                // text/plain case is tested earlier, so such a payload is written out at any
                // length.
                s << v.data.size() << " bytes";
            } else {
                s << toHex(v.data.data(), v.data.size());
            }
        }
    }
    s << ']';
    s.flags(flags);
    return s;
}

std::string
Value::toString() const
{
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

// Wire form

namespace {

// Looks up a mandatory entry and throws when it is absent, so callers can dereference the result
// directly. N counts the terminating zero of the key array: a one-letter key has N = 2 and is
// searched with length 1.
template <size_t N>
const msgpack::object*
requireKey(const msgpack::object& o, const char (&key)[N])
{
    auto v = findMapValue(o, key, N - 1);
    if (not v)
        throw msgpack::type_error();
    return v;
}

// Through byte pointers: a vector built from a char range converts byte by
// byte, which costs tens of microseconds on a 64 KiB payload.
bool
isValueField(Value::Field f)
{
    // This is a range test, so the enumerators between Id and UserType have to stay contiguous. A
    // field numbered above UserType would be skipped by the printers of Where and FieldValueIndex.
    return f >= Value::Field::Id and f <= Value::Field::UserType;
}

// The result owns its bytes. Callers rely on this when the msgpack object they read from is
// released afterwards.
Blob
bytesOf(const char* p, size_t n)
{
    auto b = reinterpret_cast<const uint8_t*>(p);
    return Blob(b, b + n);
}

Blob
bufferBytes(const msgpack::sbuffer& buffer)
{
    return bytesOf(buffer.data(), buffer.size());
}

// unpackBlob, with the usual BIN and STR forms copied in one go.
Blob
readBytes(const msgpack::object& o)
{
    if (o.type == msgpack::type::BIN)
        return bytesOf(o.via.bin.ptr, o.via.bin.size);
    if (o.type == msgpack::type::STR)
        return bytesOf(o.via.str.ptr, o.via.str.size);
    return unpackBlob(o);
}

// The member pointer chooses which packed form is produced, so getToSign() and getToEncrypt()
// share the buffer handling. The 8192 bytes are a starting size; the buffer grows when a value
// needs more.
template <typename T>
Blob
packToBlob(const T& v, void (T::*pack)(msgpack::packer<msgpack::sbuffer>&) const)
{
    msgpack::sbuffer buffer(8192);
    msgpack::packer<msgpack::sbuffer> pk(&buffer);
    (v.*pack)(pk);
    return bufferBytes(buffer);
}

} // namespace

// Tests the shape without throwing for a wrong one. The map check has to come first, since
// findMapValue() throws on other types. An id and a body are both required, hence at least two
// entries; the body is a map when clear and BIN when encrypted.
bool
Value::hasWireShape(const msgpack::object& o)
{
    if (o.type != msgpack::type::MAP or o.via.map.size < 2)
        return false;
    auto rid = findMapValue(o, VALUE_KEY_ID, sizeof(VALUE_KEY_ID) - 1);
    auto rdat = findMapValue(o, VALUE_KEY_DAT, sizeof(VALUE_KEY_DAT) - 1);
    return rid and rid->type == msgpack::type::POSITIVE_INTEGER and rdat
        and (rdat->type == msgpack::type::MAP or rdat->type == msgpack::type::BIN);
}

void
Value::msgpack_unpack(const msgpack::object& o)
{
    if (not hasWireShape(o))
        throw msgpack::type_error();
    auto rid = requireKey(o, VALUE_KEY_ID);
    auto rdat = requireKey(o, VALUE_KEY_DAT);
    // Reading the union member directly is valid only because hasWireShape() has established that
    // the id is a positive integer.
    id = rid->via.u64;
    msgpack_unpack_body(*rdat);
    // Priority sits beside the body, not inside it, so the signature does not cover it. When the
    // entry is absent the current priority is kept.
    if (auto rprio = findMapValue(o, VALUE_KEY_PRIO, sizeof(VALUE_KEY_PRIO) - 1))
        priority = rprio->as<unsigned>();
}

void
Value::msgpack_unpack_body(const msgpack::object& o)
{
    // Some bodies carry none of these parts, so they are cleared first. Otherwise an unsigned body
    // unpacked into a used object would keep the previous owner and signature.
    owner.reset();
    recipient = {};
    cypher.clear();
    signature.clear();
    data.clear();
    type = 0;

    // A binary body is the encrypted form. Nothing else can be read from it, so type stays 0 and
    // data stays empty until decrypt() builds the clear value.
    if (o.type == msgpack::type::BIN) {
        cypher = bytesOf(o.via.bin.ptr, o.via.bin.size);
        return;
    }
    if (o.type != msgpack::type::MAP)
        throw msgpack::type_error();

    auto rbody = requireKey(o, VALUE_KEY_BODY);
    auto rdata = requireKey(*rbody, VALUE_KEY_DATA);
    data = readBytes(*rdata);
    auto rtype = requireKey(*rbody, VALUE_KEY_TYPE);
    type = rtype->as<ValueType::Id>();
    if (auto rutype = findMapValue(*rbody, VALUE_KEY_USERTYPE, sizeof(VALUE_KEY_USERTYPE) - 1))
        user_type = rutype->as<std::string>();

    // An owner makes the sequence number and the signature mandatory, while the recipient remains
    // optional. Without an owner these entries are not looked at, so the signature stays empty.
    if (auto rowner = findMapValue(*rbody, VALUE_KEY_OWNER, sizeof(VALUE_KEY_OWNER) - 1)) {
        auto rseq = requireKey(*rbody, VALUE_KEY_SEQ);
        seq = rseq->as<uint16_t>();
        auto key = std::make_shared<crypto::PublicKey>();
        key->msgpack_unpack(*rowner);
        owner = std::move(key);
        if (auto rrecipient = findMapValue(*rbody, VALUE_KEY_TO, sizeof(VALUE_KEY_TO) - 1))
            recipient = rrecipient->as<InfoHash>();
        // The signature is taken from the outer map, next to the body. It is computed over the
        // packed body and so cannot be part of it.
        auto rsig = requireKey(o, VALUE_KEY_SIGNATURE);
        signature = readBytes(*rsig);
    }
}

// These bytes are what sign() and encrypt() sign and what checkSignature() and decrypt() verify.
// Any change to this packed form, even to the order of its keys, makes existing signatures fail.
Blob
Value::getToSign() const
{
    return packToBlob(*this, &Value::msgpack_pack_to_sign<msgpack::packer<msgpack::sbuffer>>);
}

Blob
Value::getToEncrypt() const
{
    return packToBlob(*this, &Value::msgpack_pack_to_encrypt<msgpack::packer<msgpack::sbuffer>>);
}

// Signing and encryption

void
Value::sign(const crypto::PrivateKey& key)
{
    if (isEncrypted())
        throw DhtException("Can't sign encrypted data.");
    // The owner has to be set before getToSign() runs, because the owner key is part of the signed
    // body. In the other order the signature would not match the body that is verified later.
    owner = key.getSharedPublicKey();
    signature = key.sign(getToSign());
}

Value
Value::encrypt(const crypto::PrivateKey& from, const crypto::PublicKey& to)
{
    if (isEncrypted())
        throw DhtException("Data is already encrypted.");
    // The recipient has to be in place before the body is packed, so that the signature covers it.
    // decrypt() compares it with the id of the key it is given.
    setRecipient(to.getId());
    // Signing as sign() does, keeping the body: the envelope holds the very
    // same bytes, so the body (and the owner key's export) is packed once.
    owner = from.getSharedPublicKey();
    const Blob body = getToSign();
    signature = from.sign(body);

    msgpack::sbuffer buffer(8192);
    msgpack::packer<msgpack::sbuffer> pk(&buffer);
    const bool is_signed = isSigned();
    // The announced count must equal the number of entries written below: body and signature, or
    // body alone. A mismatch would make the decrypted envelope unreadable.
    pk.pack_map(is_signed ? 2 : 1);
    detail::packKey(pk, VALUE_KEY_BODY);
    // The body is already msgpack, so it is appended raw as the value of its key. Packing it as a
    // blob would wrap it in BIN, and msgpack_unpack_body() would throw when looking for keys
    // inside.
    buffer.write(reinterpret_cast<const char*>(body.data()), body.size());
    if (is_signed) {
        detail::packKey(pk, VALUE_KEY_SIGNATURE);
        detail::packBlob(pk, signature);
    }
    // The returned value shows only the id and the cypher; type, owner and user type stay inside
    // the envelope. decrypt() gives the same id to the value it builds.
    Value nv {id};
    nv.setCypher(to.encrypt(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size()));
    return nv;
}

// The result is computed once and cached, so repeated calls cost no further public key operation.
// Content changed in place after the first call is not checked again.
bool
Value::checkSignature()
{
    if (not signatureChecked) {
        signatureChecked = true;
        if (isSigned()) {
            try {
                signatureValid = owner->checkSignature(getToSign(), signature);
            } catch (const std::exception&) {
                // An owner key that cannot be packed cannot have signed anything.
                signatureValid = false;
            }
        } else {
            // A value without a signature has nothing to contradict and reports true. Callers that
            // need a proven owner must also test isSigned().
            signatureValid = true;
        }
    }
    return signatureValid;
}

std::shared_ptr<Value>
Value::decrypt(const crypto::PrivateKey& key)
{
    if (not decrypted) {
        // The flag is set before the work, so decryption is tried once. If that attempt throws,
        // later calls return a null pointer instead of throwing again. A clear value also yields
        // null.
        decrypted = true;
        if (isEncrypted()) {
            // The handle has to stay in scope while the body is unpacked, because msg.get() refers
            // to memory the handle owns.
            auto msg = unpackMsg(key.decrypt(cypher));
            auto v = std::make_shared<Value>(id);
            v->msgpack_unpack_body(msg.get());
            // The recipient belongs to the signed body. A body signed for one key and then
            // encrypted again for another is refused here, although its signature would still
            // verify.
            if (v->recipient != key.getPublicKey().getId())
                throw crypto::DecryptError("Recipient mismatch");
            // An owner and a matching signature are required, so an unsigned envelope is refused
            // as well. decryptedValue is assigned only after both tests, and a failed one leaves
            // it null.
            if (not v->owner or not v->owner->checkSignature(v->getToSign(), v->signature))
                throw crypto::DecryptError("Signature mismatch");
            decryptedValue = std::move(v);
        }
    }
    return decryptedValue;
}

// JSON form

uint64_t
unpackId(const Json::Value& json, const std::string& key)
{
    uint64_t ret = 0;
    try {
        const auto& t = json[key];
        // toJson() writes ids as decimal strings, since many JSON readers hold numbers as doubles
        // and lose precision above 2^53. Plain numbers are accepted as well.
        if (t.isString()) {
            const std::string& str = t.asString();
            // strtoull() sets errno on overflow but does not clear it on success, so a leftover
            // ERANGE would discard a good id. "abc" gives 0 because no digit was consumed, "12ab"
            // gives 12, and a number above 2^64-1 gives 0.
            errno = 0;
            char* end = nullptr;
            auto n = std::strtoull(str.c_str(), &end, 10);
            if (end != str.c_str() and errno != ERANGE)
                ret = n;
        } else {
            ret = t.asLargestUInt();
        }
    } catch (...) {
    }
    return ret;
}

// An absent key reads as null and leaves the member at its initial value. The id is the exception:
// it is always assigned and falls back to 0 when it cannot be read.
Value::Value(const Json::Value& json)
{
    id = unpackId(json, VALUE_KEY_ID);
    const auto& jcypher = json["cypher"];
    if (jcypher.isString())
        cypher = base64_decode(jcypher.asString());
    const auto& jsig = json[VALUE_KEY_SIGNATURE];
    if (jsig.isString())
        signature = base64_decode(jsig.asString());
    const auto& jseq = json[VALUE_KEY_SEQ];
    if (not jseq.isNull())
        seq = static_cast<uint16_t>(jseq.asInt());
    const auto& jowner = json[VALUE_KEY_OWNER];
    if (jowner.isString()) {
        const auto& ostr = jowner.asString();
        owner = std::make_shared<const crypto::PublicKey>(reinterpret_cast<const uint8_t*>(ostr.data()), ostr.size());
    }
    const auto& jto = json[VALUE_KEY_TO];
    if (jto.isString())
        recipient = InfoHash(jto.asString());
    const auto& jtype = json[VALUE_KEY_TYPE];
    if (not jtype.isNull())
        type = static_cast<ValueType::Id>(jtype.asInt());
    const auto& jdata = json[VALUE_KEY_DATA];
    if (jdata.isString())
        data = base64_decode(jdata.asString());
    const auto& jutype = json[VALUE_KEY_USERTYPE];
    if (jutype.isString())
        user_type = jutype.asString();
    const auto& jprio = json["prio"];
    if (jprio.isIntegral())
        priority = jprio.asUInt();
}

Json::Value
Value::toJson() const
{
    Json::Value val;
    val[VALUE_KEY_ID] = std::to_string(id);
    // An encrypted value exposes only its id, cypher and priority, since its other members say
    // nothing about the hidden content.
    if (isEncrypted()) {
        val["cypher"] = base64_encode(cypher);
    } else {
        if (isSigned())
            val[VALUE_KEY_SIGNATURE] = base64_encode(signature);
        if (hasOwnerKey()) {
            val[VALUE_KEY_SEQ] = seq;
            val[VALUE_KEY_OWNER] = owner->toString();
            // The recipient is written only along with an owner, as in the wire form, where it is
            // read only when an owner is present.
            if (recipient)
                val[VALUE_KEY_TO] = recipient.toString();
        }
        val[VALUE_KEY_TYPE] = type;
        val[VALUE_KEY_DATA] = base64_encode(data);
        if (not user_type.empty())
            val[VALUE_KEY_USERTYPE] = user_type;
    }
    // Zero is left out, so a document without this entry stands for priority 0.
    if (priority)
        val["prio"] = priority;
    return val;
}

// Query model

const std::string Query::QUERY_PARSE_ERROR {"Error parsing query."};

// Strips spaces only, not tabs. For "  id " first is 2 and last is 3, so substr(2, 2) gives "id".
// A string of three spaces finds nothing, and the minimum clamps both positions to 3; substr()
// accepts a start equal to the size and returns an empty string.
void
trim_str(std::string& str)
{
    auto first = std::min(str.size(), str.find_first_not_of(' '));
    auto last = std::min(str.size(), str.find_last_not_of(' '));
    str = str.substr(first, last - first + 1);
}

// Only the member that belongs to the field is compared; the others may hold anything. A field
// number outside the known set equals nothing, not even itself.
bool
FieldValue::operator==(const FieldValue& vfd) const
{
    if (field != vfd.field)
        return false;
    switch (field) {
    case Value::Field::None:
        return true;
    case Value::Field::Id:
    case Value::Field::ValueType:
    case Value::Field::SeqNum:
        return intValue == vfd.intValue;
    case Value::Field::OwnerPk:
        return hashValue == vfd.hashValue;
    case Value::Field::UserType:
        return blobValue == vfd.blobValue;
    default:
        return false;
    }
}

// None and unknown fields give an empty filter, meaning no restriction. Where::getFilter() leaves
// such filters out when it combines several.
Value::Filter
FieldValue::getLocalFilter() const
{
    switch (field) {
    case Value::Field::Id:
        return Value::IdFilter(intValue);
    case Value::Field::ValueType:
        return Value::TypeFilter(static_cast<ValueType::Id>(intValue));
    case Value::Field::OwnerPk:
        return Value::OwnerFilter(hashValue);
    case Value::Field::SeqNum:
        return Value::SeqNumFilter(static_cast<uint16_t>(intValue));
    case Value::Field::UserType:
        return Value::UserTypeFilter(std::string {blobValue.begin(), blobValue.end()});
    default:
        return {};
    }
}

void
FieldValue::msgpack_unpack(const msgpack::object& msg)
{
    hashValue = {};
    blobValue.clear();

    auto f = findMapValue(msg, "f", 1);
    if (not f)
        throw msgpack::type_error();
    // The cast accepts any number, so the field is not known to be valid until the switch below
    // has rejected what it does not list.
    field = static_cast<Value::Field>(f->as<unsigned>());
    auto v = findMapValue(msg, "v", 1);
    if (not v)
        throw msgpack::type_error();
    switch (field) {
    case Value::Field::Id:
    case Value::Field::ValueType:
    case Value::Field::SeqNum:
        intValue = v->as<uint64_t>();
        break;
    case Value::Field::OwnerPk:
        hashValue = v->as<InfoHash>();
        break;
    case Value::Field::UserType:
        blobValue = readBytes(*v);
        break;
    default:
        throw msgpack::type_error();
    }
}

// Select

Select::Select(std::string_view q_str)
{
    std::istringstream q_iss {std::string(q_str)};
    std::string token;
    // Text that does not begin with the keyword leaves the selection empty, which selects
    // everything. An unknown name is skipped, so "SELECT *" also ends up empty.
    if (not(q_iss >> token) or (token != "SELECT" and token != "select"))
        return;
    // The list is a single token ending at the first space. "SELECT id,seq" picks two fields,
    // while "SELECT id, seq" reads only "id," and picks one.
    if (not(q_iss >> token))
        return;
    std::istringstream fields {token};
    std::string field_str;
    while (std::getline(fields, field_str, ',')) {
        trim_str(field_str);
        if (field_str == "id")
            field(Value::Field::Id);
        else if (field_str == "value_type")
            field(Value::Field::ValueType);
        else if (field_str == "owner_pk")
            field(Value::Field::OwnerPk);
        else if (field_str == "seq")
            field(Value::Field::SeqNum);
        else if (field_str == "user_type")
            field(Value::Field::UserType);
    }
}

Select&
Select::field(Value::Field field)
{
    if (std::find(fieldSelection_.begin(), fieldSelection_.end(), field) == fieldSelection_.end())
        fieldSelection_.emplace_back(field);
    return *this;
}

bool
Select::isSatisfiedBy(const Select& os) const
{
    // Empty selects everything: only another empty selection gives whole values.
    if (fieldSelection_.empty())
        return os.fieldSelection_.empty();
    return subset(fieldSelection_, os.fieldSelection_);
}

void
Select::msgpack_unpack(const msgpack::object& o)
{
    // The conversion throws on a wrong type before the old selection is cleared, so a failed
    // unpack leaves it intact. Field numbers are not checked here, and code that reads the
    // selection has to cope with unknown ones.
    auto numbers = o.as<std::vector<int>>();
    fieldSelection_.clear();
    fieldSelection_.reserve(numbers.size());
    for (int n : numbers)
        fieldSelection_.emplace_back(static_cast<Value::Field>(n));
}

std::ostream&
operator<<(std::ostream& s, const dht::Select& select)
{
    s << "SELECT ";
    if (select.fieldSelection_.empty()) {
        s << '*';
    } else {
        bool first = true;
        for (auto f : select.fieldSelection_) {
            const char* name = nullptr;
            switch (f) {
            case Value::Field::Id:
                name = "id";
                break;
            case Value::Field::ValueType:
                name = "value_type";
                break;
            case Value::Field::OwnerPk:
                name = "owner_public_key";
                break;
            case Value::Field::SeqNum:
                name = "seq";
                break;
            case Value::Field::UserType:
                name = "user_type";
                break;
            default:
                break;
            }
            // Unnamed fields are skipped before the comma is written, so they leave no stray
            // separator.
            if (not name)
                continue;
            if (not first)
                s << ',';
            s << name;
            first = false;
        }
    }
    return s;
}

std::string
Select::toString() const
{
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

// Where

Where::Where(std::string_view q_str)
{
    std::istringstream q_iss {std::string(q_str)};
    std::string token;
    if (not(q_iss >> token) or (token != "WHERE" and token != "where"))
        return;
    std::string clauses;
    // Takes the rest of the first line. Restrictions are split at commas before quotes are
    // considered, so a quoted value cannot contain a comma.
    std::getline(q_iss, clauses);
    std::istringstream restrictions {clauses};
    std::string relation_str;
    while (std::getline(restrictions, relation_str, ',')) {
        trim_str(relation_str);
        auto eq = relation_str.find('=');
        std::string field_str = relation_str.substr(0, eq);
        std::string value_str;
        if (eq != std::string::npos) {
            // The value ends at a second '=' if there is one: "id=5=6" gives the value "5".
            auto eq2 = relation_str.find('=', eq + 1);
            value_str = relation_str.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1);
        }
        trim_str(field_str);
        trim_str(value_str);
        // A restriction without a value is ignored before its name is examined. A trailing comma
        // is therefore harmless, and "foo=" passes where "foo=1" throws.
        if (value_str.empty())
            continue;

        uint64_t number = 0;
        std::istringstream convert {value_str};
        convert >> number;
        const bool number_read = not convert.fail();
        // On overflow the stream stores the largest representable number, so a failed read is set
        // back to 0 explicitly.
        if (not number_read)
            number = 0;
        std::string text = value_str;
        // The size test keeps a lone quote character from counting as both the opening and the
        // closing one. For "\"ab\"", four characters long, substr(1, 2) leaves ab.
        if (not number_read and value_str.size() > 1 and value_str.front() == '"' and value_str.back() == '"')
            text = value_str.substr(1, value_str.size() - 2);

        if (field_str == "id")
            id(number);
        else if (field_str == "value_type")
            valueType(static_cast<ValueType::Id>(number));
        else if (field_str == "owner_pk")
            owner(InfoHash(text));
        else if (field_str == "seq")
            seq(static_cast<uint16_t>(number));
        else if (field_str == "user_type")
            userType(text);
        else
            throw std::invalid_argument(Query::QUERY_PARSE_ERROR + " (WHERE) wrong token near: " + field_str);
    }
}

// A repeated restriction is dropped; combined with the first it would change nothing but the
// length of the list.
void
Where::add(FieldValue&& fv)
{
    if (std::find(filters_.begin(), filters_.end(), fv) == filters_.end())
        filters_.emplace_back(std::move(fv));
}

Where&&
Where::id(Value::Id id)
{
    add(FieldValue(Value::Field::Id, static_cast<uint64_t>(id)));
    // std::move is only a cast, which lets calls be chained on a temporary. The parsing
    // constructor ignores the returned reference, so its object stays intact.
    return std::move(*this);
}

Where&&
Where::valueType(ValueType::Id type)
{
    add(FieldValue(Value::Field::ValueType, static_cast<uint64_t>(type)));
    return std::move(*this);
}

Where&&
Where::owner(InfoHash owner_pk_hash)
{
    add(FieldValue(Value::Field::OwnerPk, owner_pk_hash));
    return std::move(*this);
}

Where&&
Where::seq(uint16_t seq_no)
{
    add(FieldValue(Value::Field::SeqNum, static_cast<uint64_t>(seq_no)));
    return std::move(*this);
}

Where&&
Where::userType(std::string_view user_type)
{
    add(FieldValue(Value::Field::UserType, Blob(user_type.begin(), user_type.end())));
    return std::move(*this);
}

Value::Filter
Where::getFilter() const
{
    if (filters_.empty())
        return {};
    if (filters_.size() == 1)
        return filters_[0].getLocalFilter();
    std::vector<Value::Filter> fset;
    fset.reserve(filters_.size());
    for (const auto& f : filters_)
        if (auto lf = f.getLocalFilter())
            fset.emplace_back(std::move(lf));
    return Value::Filter::chainAll(std::move(fset));
}

bool
Where::isSatisfiedBy(const Where& where) const
{
    // The operands are swapped compared with Select::isSatisfiedBy(): more selected fields return
    // more data, while more restrictions return fewer values. The other query may therefore have
    // no restriction that this one lacks.
    return subset(where.filters_, filters_);
}

void
Where::msgpack_unpack(const msgpack::object& o)
{
    if (o.type != msgpack::type::ARRAY)
        throw msgpack::type_error();
    filters_.clear();
    filters_.reserve(o.via.array.size);
    for (uint32_t i = 0; i < o.via.array.size; ++i) {
        // Entries are appended without going through add(), so duplicates sent by a peer are kept.
        // An entry that does not decode throws and ends the loop.
        FieldValue fv;
        fv.msgpack_unpack(o.via.array.ptr[i]);
        filters_.emplace_back(std::move(fv));
    }
}

std::ostream&
operator<<(std::ostream& s, const dht::Where& w)
{
    if (w.filters_.empty())
        return s;
    s << "WHERE ";
    bool first = true;
    for (const auto& f : w.filters_) {
        if (not isValueField(f.getField()))
            continue;
        if (not first)
            s << ',';
        first = false;
        switch (f.getField()) {
        case Value::Field::Id:
            s << "id=" << f.getInt();
            break;
        case Value::Field::ValueType:
            s << "value_type=" << f.getInt();
            break;
        case Value::Field::OwnerPk:
            s << "owner_pk_hash=" << f.getHash().toString();
            break;
        case Value::Field::SeqNum:
            s << "seq=" << f.getInt();
            break;
        case Value::Field::UserType: {
            const auto& b = f.blobValue;
            s << "user_type=";
            s.write(reinterpret_cast<const char*>(b.data()), b.size());
            break;
        }
        default:
            break;
        }
    }
    return s;
}

std::string
Where::toString() const
{
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

// Query

bool
Query::isSatisfiedBy(const Query& q) const
{
    // A query marked none is satisfied by any other query. Otherwise both parts must hold, since
    // either a narrower filter or missing fields would leave the answer incomplete.
    return none or (where.isSatisfiedBy(q.where) and select.isSatisfiedBy(q.select));
}

void
Query::msgpack_unpack(const msgpack::object& o)
{
    if (o.type != msgpack::type::MAP)
        throw msgpack::type_error();
    auto rwhere = findMapValue(o, "w", 1);
    auto rselect = findMapValue(o, "s", 1);
    // Both parts are mandatory on the wire, even when they are empty, and this is checked before
    // either member is modified.
    if (not rwhere or not rselect)
        throw msgpack::type_error();
    where.msgpack_unpack(*rwhere);
    select.msgpack_unpack(*rselect);
}

std::ostream&
operator<<(std::ostream& s, const dht::Query& q)
{
    return s << "Query[" << q.select << ' ' << q.where << ']';
}

std::string
Query::toString() const
{
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

// Field value index

FieldValueIndex::FieldValueIndex(const Value& v, const Select& s)
{
    static const std::set<Value::Field> ALL_FIELDS {Value::Field::Id, Value::Field::ValueType,
                                                    Value::Field::OwnerPk, Value::Field::SeqNum,
                                                    Value::Field::UserType};
    // A named set keeps the selection alive for the whole loop and lets both branches below be
    // references. It also removes duplicates and orders the fields by number.
    std::set<Value::Field> picked;
    if (not s.empty())
        picked = s.getSelection();
    for (const auto& f : s.empty() ? ALL_FIELDS : picked) {
        switch (f) {
        case Value::Field::Id:
            index.emplace(f, FieldValue(f, static_cast<uint64_t>(v.id)));
            break;
        case Value::Field::ValueType:
            index.emplace(f, FieldValue(f, static_cast<uint64_t>(v.type)));
            break;
        case Value::Field::OwnerPk:
            // A value without an owner still gets an entry, with a default hash, so that indexes
            // built from one selection keep the same keys.
            index.emplace(f, FieldValue(f, v.hasOwnerKey() ? v.owner->getId() : InfoHash()));
            break;
        case Value::Field::SeqNum:
            index.emplace(f, FieldValue(f, static_cast<uint64_t>(v.seq)));
            break;
        case Value::Field::UserType:
            index.emplace(f, FieldValue(f, bytesOf(v.user_type.data(), v.user_type.size())));
            break;
        default:
            index.emplace(f, FieldValue());
            break;
        }
    }
}

bool
FieldValueIndex::containedIn(const FieldValueIndex& other) const
{
    // Indexes of one query share their keys, so the field values decide.
    if (index.size() > other.index.size())
        return false;
    // Each entry must be present in the other index with an equal value. An index with Id 5 is
    // contained in one with Id 5 and Seq 2, but not the other way round.
    for (const auto& [field, value] : index) {
        auto it = other.index.find(field);
        if (it == other.index.end() or not(it->second == value))
            return false;
    }
    return true;
}

std::ostream&
operator<<(std::ostream& os, const FieldValueIndex& fvi)
{
    os << "Index[";
    bool first = true;
    for (const auto& [field, value] : fvi.index) {
        // Numbers outside 1-5 (negative ones too) may come from a selection read off the wire.
        if (not isValueField(field))
            continue;
        if (not first)
            os << ',';
        first = false;
        switch (field) {
        case Value::Field::Id: {
            // Only the id is printed in hexadecimal. Restoring the flags right away keeps the type
            // and sequence number that follow in the caller's format.
            auto flags(os.flags());
            os << "Id:" << std::hex << value.getInt();
            os.flags(flags);
            break;
        }
        case Value::Field::ValueType:
            os << "ValueType:" << value.getInt();
            break;
        case Value::Field::OwnerPk:
            os << "Owner:" << value.getHash().toString();
            break;
        case Value::Field::SeqNum:
            os << "Seq:" << value.getInt();
            break;
        case Value::Field::UserType: {
            const auto& b = value.blobValue;
            os << "UserType:";
            os.write(reinterpret_cast<const char*>(b.data()), b.size());
            break;
        }
        default:
            break;
        }
    }
    return os << ']';
}

// Tells whether an item can be read as the given field without a failing conversion. Numbers must
// be non-negative, and an owner hash must have exactly the length of an InfoHash.
bool
FieldValueIndex::itemFits(Value::Field field, const msgpack::object& item)
{
    switch (field) {
    case Value::Field::Id:
    case Value::Field::ValueType:
    case Value::Field::SeqNum:
        return item.type == msgpack::type::POSITIVE_INTEGER;
    case Value::Field::OwnerPk:
        return item.type == msgpack::type::BIN and item.via.bin.size == InfoHash::size();
    case Value::Field::UserType:
        return item.type == msgpack::type::STR or item.type == msgpack::type::BIN;
    default:
        return false;
    }
}

void
FieldValueIndex::msgpack_unpack_fields(const std::set<Value::Field>& fields, const msgpack::object& o,
                                       unsigned offset)
{
    index.clear();
    if (o.type != msgpack::type::ARRAY)
        throw msgpack::type_error();
    unsigned j = 0;
    for (const auto& field : fields) {
        // Items carry no field names: they are matched by position, in ascending field order. With
        // offset 3 and the fields Id and SeqNum, Id is item 3 and SeqNum item 4. The sum is taken
        // in 64 bits, so an offset near 2^32 cannot wrap round to the start of the array.
        const uint64_t pos = static_cast<uint64_t>(offset) + j++;
        if (pos >= o.via.array.size)
            throw msgpack::type_error();
        const auto& item = o.via.array.ptr[pos];
        if (not itemFits(field, item))
            throw msgpack::type_error();
        switch (field) {
        case Value::Field::OwnerPk:
            index[field] = FieldValue(field, item.as<InfoHash>());
            break;
        case Value::Field::UserType:
            index[field] = FieldValue(field, readBytes(item));
            break;
        default:
            // The remaining known fields are numeric, and itemFits() has already made sure that
            // the item is a positive integer, so the union member can be read directly.
            index[field] = FieldValue(field, item.via.u64);
            break;
        }
    }
}

} // namespace dht
