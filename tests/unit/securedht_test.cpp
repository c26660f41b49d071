// The secure node: identity and node id, certificate announcement, secure
// policies, checked gets and listens, signed and encrypted puts, certificate
// and public-key lookup, and the caches written from other threads.
// ctest-labels: tsan
#include <lorvane/default_types.h>
#include <lorvane/securedht.h>

#include "dht_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dht {
namespace {

using Values = std::vector<std::shared_ptr<Value>>;
using Nodes = std::vector<std::shared_ptr<Node>>;

// Identities: 2048-bit RSA keys are slow to make, so each is made once.
const crypto::Identity& identity(int which)
{
    // The function-local static is built once, on first use, and that is thread-safe, so the test
    // with a second thread may call these helpers freely. The order of the names fixes the indices
    // used by alice(), bob() and carol().
    static const std::vector<crypto::Identity> ids = [] {
        std::vector<crypto::Identity> v;
        for (const char* name : {"alice", "bob", "carol"})
            v.emplace_back(crypto::generateIdentity(name, {}, 2048));
        return v;
    }();
    return ids.at(which);
}
const crypto::Identity& alice() { return identity(0); }
const crypto::Identity& bob() { return identity(1); }
const crypto::Identity& carol() { return identity(2); }

/** Every log line, as "E: ", "W: " or "D: " and the formatted text. */
struct LogLines {
    // Guards lines, since a log call can come from another thread. Tests that clear lines directly
    // do so while a single thread is running.
    std::mutex m;
    std::vector<std::string> lines;

    void add(char level, const char* format, va_list args)
    {
        char buf[8192];
        // A longer text is cut to the buffer and still ends with a zero, so an oversized log line
        // cannot overrun it. Formatting happens before the lock is taken, which keeps the locked
        // part to the append.
        std::vsnprintf(buf, sizeof buf, format, args);
        std::lock_guard<std::mutex> lock(m);
        lines.emplace_back(std::string(1, level) + ": " + buf);
    }
    // Counts lines that begin with start, so a test can leave out a varying tail such as an id or
    // an error text. A line shorter than start compares unequal and is not counted.
    size_t count(const std::string& start)
    {
        std::lock_guard<std::mutex> lock(m);
        size_t n = 0;
        for (const auto& l : lines)
            n += l.compare(0, start.size(), start) == 0;
        return n;
    }
    std::vector<std::string> all()
    {
        // Returns a copy, so the caller can walk the lines without holding the lock.
        std::lock_guard<std::mutex> lock(m);
        return lines;
    }
};

// The log methods share ownership of the store, so lines can be written and read after the secure
// node is gone. The test of late announcements depends on that.
std::shared_ptr<Logger> makeLogger(const std::shared_ptr<LogLines>& out)
{
    auto sink = [out](char level) {
        return LogMethod([out, level](const char* f, va_list a) { out->add(level, f, a); });
    };
    return std::make_shared<Logger>(sink('E'), sink('W'), sink('D'));
}

/**
 * A node that answers from scripts: gets return the batches queued for the
 * key, listens keep their callbacks for the test to feed, puts are recorded
 * and complete with put_ok.
 */
class ScriptedNode final : public DhtInterface {
public:
    // Keeps the pointer that was put and not a copy, so a test can check whether the caller's own
    // value or a new one was sent. Later changes to that value show here too.
    struct Put {
        InfoHash key;
        std::shared_ptr<Value> value;
        time_point created;
        bool permanent;
    };
    // The answers hold what the callback returned for each batch it was given. A false as the last
    // entry shows that the caller ended the get there.
    struct Get {
        InfoHash key;
        bool had_filter;
        std::string where;
        std::vector<bool> answers {};
    };

    // What the test sets
    std::map<InfoHash, std::vector<Values>> batches;
    // Result reported when a get or a put completes by itself; operations held open end with what
    // the destructor or the test passes.
    bool get_ok {true};
    bool put_ok {true};
    /** Gets stay open until the node is destroyed, which ends them with false. */
    bool hold_gets {false};
    /** Puts stay open the same way. */
    bool hold_puts {false};
    /** How a put throws "put refused": never, instead of completing, or once it completed. */
    enum class PutThrows { Never, Instead, After } put_throws {PutThrows::Never};
    /** Values handed to the listeners of their key while the node is destroyed. */
    std::map<InfoHash, Values> on_destruction;

    // What the node saw
    std::deque<std::function<void()>> connected;
    std::vector<Put> puts;
    std::vector<Get> gets;
    // Ordered by token, so deliver() reaches listeners in the order in which they were registered.
    std::map<size_t, std::pair<InfoHash, ValueCallback>> listeners;
    std::vector<size_t> cancelled;
    // A real type store, so tests can fetch the policies that the secure node registered and call
    // them directly.
    TypeStore types;
    std::string push_topic, push_platform;
    InfoHash id {InfoHash::get("scripted")};

    void connect()
    {
        // The list is moved out before the callbacks run. A callback may then register another
        // without disturbing the loop, and a second connect() finds nothing left to run.
        auto cbs = std::move(connected);
        connected.clear();
        for (auto& cb : cbs)
            cb();
    }
    /** Hands values to every listener of key; what each answered. */
    void deliver(const InfoHash& key, const Values& vals, bool expired = false)
    {
        // A callback must not cancel its own listener from here: erasing the element in use would
        // invalidate the loop's iterator.
        for (auto& l : listeners)
            if (l.second.first == key)
                l.second.second(vals, expired);
    }
    // Makes the inherited logger readable, so a test can see whether a logger set on the secure
    // node was forwarded.
    std::shared_ptr<Logger> getLogger() const { return logger; }

    NodeStatus getStatus(sa_family_t) const override { return NodeStatus::Connected; }
    NodeStatus getStatus() const override { return NodeStatus::Connected; }
    void addOnConnectedCallback(std::function<void()> cb) override { connected.emplace_back(std::move(cb)); }
    void addOnStateChangeCallback(StatusCallback) override {}
    const InfoHash& getNodeId() const override { return id; }
    void shutdown(ShutdownCallback cb, bool) override
    {
        if (cb)
            cb();
    }
    bool isRunning(sa_family_t) const override { return true; }
    void registerType(const ValueType& type) override { types.registerType(type); }
    const ValueType& getType(ValueType::Id type_id) const override { return types.getType(type_id); }
    void insertNode(const InfoHash&, const asio::ip::udp::endpoint&) override {}
    void insertNode(const NodeExport&) override {}
    void pingNode(asio::ip::udp::endpoint, DoneCallbackSimple&& cb) override { cb(false); }

    // The other get() overloads adapt their callbacks and end up here, so one get is recorded once
    // whichever form is called. Batches are delivered before the call returns, and a held get
    // delays its completion but not its values.
    void get(const InfoHash& key, GetCallback cb, DoneCallback donecb, Value::Filter&& f, Where&& w) override
    {
        // Recorded before a callback runs. The loop below writes its answers to the last entry, so
        // a callback that started another get on this node would shift them to the wrong one.
        gets.push_back({key, static_cast<bool>(f), w.toString()});
        // Indexing creates an empty entry for an unknown key, so such a get delivers nothing and
        // goes straight to its completion.
        for (const auto& batch : batches[key]) {
            Values passed;
            for (const auto& v : batch)
                if (!f || f(*v))
                    passed.push_back(v);
            // The callback is called even when the filter left nothing of the batch. A false
            // answer stops the remaining batches, but the completion still follows.
            const bool more = cb(passed);
            gets.back().answers.push_back(more);
            if (!more)
                break;
        }
        if (hold_gets)
            held.emplace_back(std::move(donecb));
        else if (donecb)
            donecb(get_ok, {});
    }
    void get(const InfoHash& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter&& f, Where&& w) override
    {
        get(key, std::move(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
    }
    void get(const InfoHash& key, GetCallbackSimple cb, DoneCallback donecb, Value::Filter&& f, Where&& w) override
    {
        get(key, bindGetCb(cb), std::move(donecb), std::move(f), std::move(w));
    }
    void get(const InfoHash& key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter&& f,
             Where&& w) override
    {
        get(key, bindGetCb(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
    }
    void query(const InfoHash&, QueryCallback, DoneCallback done_cb, Query&&) override { done_cb(false, {}); }
    void query(const InfoHash&, QueryCallback, DoneCallbackSimple done_cb, Query&&) override { done_cb(false); }
    Values getLocal(const InfoHash&, const Value::Filter&) const override { return {}; }
    std::shared_ptr<Value> getLocalById(const InfoHash&, Value::Id) const override { return {}; }
    // The remaining put() overloads wrap the value or the callback and arrive here. The three
    // switches are looked at in order: throw first, then hold or complete, then throw.
    void put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created,
             bool permanent) override
    {
        // Recorded ahead of the throw, so a refused put still counts as one attempt.
        puts.push_back({key, value, created, permanent});
        if (put_throws == PutThrows::Instead)
            throw std::runtime_error("put refused");
        if (hold_puts)
            held_puts.emplace_back(std::move(cb));
        else if (cb)
            cb(put_ok, {});
        // Reached with the completion already called, which lets a test check that the exception
        // does not make the caller's callback run a second time.
        if (put_throws == PutThrows::After)
            throw std::runtime_error("put refused");
    }
    void put(const InfoHash& key, const std::shared_ptr<Value>& value, DoneCallbackSimple cb, time_point created,
             bool permanent) override
    {
        put(key, value, bindDoneCb(std::move(cb)), created, permanent);
    }
    void put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent) override
    {
        put(key, std::make_shared<Value>(std::move(value)), std::move(cb), created, permanent);
    }
    void put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created, bool permanent) override
    {
        put(key, std::make_shared<Value>(std::move(value)), bindDoneCb(std::move(cb)), created, permanent);
    }
    Values getPut(const InfoHash&) const override { return {}; }
    std::shared_ptr<Value> getPut(const InfoHash& key, const Value::Id& vid) const override
    {
        // Walks from newest to oldest, so after repeated puts of one id the latest value answers.
        // The secure node reads the sequence it last announced this way.
        for (auto p = puts.rbegin(); p != puts.rend(); ++p)
            if (p->key == key && p->value->id == vid)
                return p->value;
        return {};
    }
    bool cancelPut(const InfoHash&, const Value::Id&) override { return false; }
    size_t listen(const InfoHash& key, GetCallback cb, Value::Filter, Where) override
    {
        // The expiry flag is dropped here because a GetCallback has no place for it.
        return listen(key, ValueCallback([cb](const Values& v, bool) { return cb(v); }), {}, {});
    }
    size_t listen(const InfoHash& key, GetCallbackSimple cb, Value::Filter f, Where w) override
    {
        return listen(key, bindGetCb(cb), std::move(f), std::move(w));
    }
    // Filter and Where are ignored, and deliver() hands over whatever the test supplies. If a
    // value does not reach the test's callback, the secure node must have removed it.
    size_t listen(const InfoHash& key, ValueCallback cb, Value::Filter, Where) override
    {
        // The counter is raised first, so the first token is 101. Zero is not handed out, which
        // leaves it free to mean failure.
        listeners[++last_token] = {key, std::move(cb)};
        return last_token;
    }
    bool cancelListen(const InfoHash&, size_t token) override
    {
        cancelled.push_back(token);
        return listeners.erase(token) > 0;
    }
    void connectivityChanged(sa_family_t) override {}
    void connectivityChanged() override {}
    std::vector<NodeExport> exportNodes() const override { return {}; }
    std::vector<std::pair<InfoHash, Blob>> exportValues() const override { return {}; }
    void importValues(const std::vector<std::pair<InfoHash, Blob>>&) override {}
    NodeStats getNodesStats(sa_family_t) const override { return {}; }
    std::string getStorageLog() const override { return {}; }
    std::string getStorageLog(const InfoHash&) const override { return {}; }
    std::string getRoutingTablesLog(sa_family_t) const override { return {}; }
    std::string getSearchesLog(sa_family_t) const override { return {}; }
    std::string getSearchLog(const InfoHash&, sa_family_t) const override { return {}; }
    void dumpTables() const override {}
    std::vector<unsigned> getNodeMessageStats(bool) override { return {}; }
    void setStorageLimit(size_t) override {}
    size_t getStorageLimit() const override { return 0; }
    std::pair<size_t, size_t> getStoreSize() const override { return {}; }
    std::vector<asio::ip::udp::endpoint> getPublicAddress(sa_family_t) override { return {}; }
    void setPushNotificationTopic(const std::string& t) override { push_topic = t; }
    void setPushNotificationPlatform(const std::string& p) override { push_platform = p; }
    void pushNotificationReceived(const std::map<std::string, std::string>&) override {}

    /** The open gets' ends, for a test to call after the node is gone (as a node posting them would). */
    std::vector<DoneCallback> takeHeld() { return std::move(held); }
    // Moving the vector out leaves it empty, so the destructor does not complete these puts as
    // well. The caller takes on the duty to call them.
    std::vector<DoneCallback> takeHeldPuts() { return std::move(held_puts); }

    // Acts as a node that still talks while it goes down: first it delivers values to listeners,
    // then it ends the open gets and the open puts with false. Members are still intact here,
    // since they are destroyed after this body.
    ~ScriptedNode() override
    {
        for (const auto& batch : on_destruction)
            deliver(batch.first, batch.second);
        // A put or get may come without a completion callback, so an empty one is skipped.
        for (auto& done : held)
            if (done)
                done(false, {});
        for (auto& done : held_puts)
            if (done)
                done(false, {});
    }

private:
    size_t last_token {100};
    std::vector<DoneCallback> held;
    std::vector<DoneCallback> held_puts;
};

/** A secure node over a scripted node, with its log. */
struct Secure {
    explicit Secure(const crypto::Identity& id = {}, bool cache_keys = false,
                    std::function<void(bool)> announced = {})
    {
        auto n = std::make_unique<ScriptedNode>();
        // Taken before ownership moves into the secure node. The raw pointer is valid as long as
        // sd keeps the wrapped node alive.
        scripted = n.get();
        SecureDhtConfig conf;
        conf.identity = id;
        conf.cache_owner_keys = cache_keys;
        sd = std::make_unique<SecureDht>(std::move(n), conf, std::move(announced), makeLogger(log));
    }
    // Declared before sd and so destroyed after it. A test may also copy the pointer to read the
    // log once this object is gone.
    std::shared_ptr<LogLines> log {std::make_shared<LogLines>()};
    ScriptedNode* scripted {};
    std::unique_ptr<SecureDht> sd;
};

std::shared_ptr<Value> userValue(const std::string& text, Value::Id id = 1)
{
    // The text is packed, not stored raw, so unpackText() can read it back. The data of an empty
    // text is therefore not empty.
    auto v = std::make_shared<Value>(Value::pack(text));
    v->id = id;
    return v;
}

std::shared_ptr<Value> signedBy(const crypto::Identity& who, const std::string& text, Value::Id id = 1,
                                uint16_t seq = 0)
{
    auto v = userValue(text, id);
    v->seq = seq;
    // Comes after id and seq are set, so the value is signed in its final form. Tests that need a
    // broken signature change the data afterwards.
    v->sign(*who.first);
    return v;
}

std::shared_ptr<Value> encryptedFor(const crypto::Identity& from, const crypto::Identity& to,
                                    const std::string& text, Value::Id id = 7)
{
    auto clear = userValue(text, id);
    // Encrypts with the sender's private key and the recipient's public key. The result is a new
    // value; once decrypted it names the sender as owner, which tests compare with the sender's
    // id.
    return std::make_shared<Value>(clear->encrypt(*from.first, to.second->getPublicKey()));
}

std::string unpackText(const Value& v) { return v.unpack<std::string>(); }

// Construction, identity and node id

TEST(SecureDhtConstruction, NodeIdFromCertificateOrConfiguration)
{
    const InfoHash configured = InfoHash::get("configured");
    // The node id is a hash over a prefix and the certificate id as text, so it differs from the
    // certificate id under which the certificate is announced.
    const InfoHash derived = InfoHash::get("node:" + alice().second->getId().toString());
    // A configured id wins over the certificate, and a key alone gives no id. A certificate is
    // enough by itself because the derivation reads nothing from the private key.
    struct Case {
        const char* name;
        InfoHash node_id;
        crypto::Identity id;
        InfoHash expected;
    } cases[] = {
        {"zero id, certificate", {}, alice(), derived},
        {"configured id, certificate", configured, alice(), configured},
        {"key without certificate", {}, {alice().first, nullptr}, {}},
        {"certificate without key", {}, {nullptr, alice().second}, derived},
    };
    for (const auto& c : cases) {
        SecureDhtConfig conf;
        conf.node_config.node_id = c.node_id;
        conf.identity = c.id;
        EXPECT_EQ(SecureDht::getConfig(conf).node_id, c.expected) << c.name;
    }

    // The runner's way: the engine built with the derived configuration.
    test::Swarm swarm;
    SecureDhtConfig conf;
    conf.identity = alice();
    auto& peer = swarm.add(SecureDht::getConfig(conf));
    // Takes the engine out of the swarm. Being declared after the swarm, the secure node is
    // destroyed first, while the loop it runs on still exists.
    SecureDht sd(std::move(peer.dht), conf);
    EXPECT_EQ(sd.getNodeId(), derived);
    EXPECT_EQ(sd.getId(), alice().first->getPublicKey().getId());
    ASSERT_TRUE(sd.getPublicKey());
    EXPECT_EQ(sd.getPublicKey()->getId(), alice().second->getId());
}

TEST(SecureDhtConstruction, MismatchedKeyAndCertificateThrow)
{
    try {
        // Alice's key with bob's certificate: both are valid alone, so the exception can come from
        // nothing but the pair not matching.
        Secure s({alice().first, bob().second});
        FAIL() << "constructed";
    } catch (const DhtException& e) {
        EXPECT_STREQ(e.what(), "DhtException occurred: SecureDht: provided certificate doesn't match private key.");
    }

    // A certificate alone is accepted and announced; it gives no id.
    Secure s({nullptr, bob().second});
    // The node's own id comes from the private key, so it stays zero here even though a
    // certificate is present and announced under its own id.
    EXPECT_EQ(s.sd->getId(), InfoHash {});
    EXPECT_FALSE(s.sd->getPublicKey());
    s.scripted->connect();
    ASSERT_EQ(s.scripted->puts.size(), 1u);
    EXPECT_EQ(s.scripted->puts[0].key, bob().second->getId());

    // Without identity nothing waits for the connection.
    Secure none;
    // The announcement is what registers a connection callback, so an empty list shows that none
    // was planned.
    EXPECT_TRUE(none.scripted->connected.empty());

    // Without a wrapped node: nothing registered, nothing announced, no crash.
    SecureDht empty(nullptr, SecureDhtConfig {{}, alice()});
    // The identity would ask for an announcement if there were a node to send it, so this covers
    // the null check in the constructor as well as those in the two register calls.
    empty.registerType(ValueType::USER_DATA);
    empty.registerInsecureType(ValueType::USER_DATA);
}

TEST(SecureDhtConstruction, CertificateAnnouncedOnceOnFirstConnection)
{
    for (bool ok : {true, false}) {
        std::vector<std::string> events;
        Secure s(alice(), false, [&](bool r) { events.push_back(r ? "announced ok" : "announced failed"); });
        s.scripted->put_ok = ok;
        EXPECT_TRUE(s.scripted->puts.empty());
        s.scripted->connect();
        // The second connection must not announce again; the put is permanent, so the wrapped node
        // is the one to keep it alive.
        s.scripted->connect();
        ASSERT_EQ(s.scripted->puts.size(), 1u);
        const auto& p = s.scripted->puts[0];
        const auto& v = *p.value;
        EXPECT_EQ(p.key, alice().second->getId());
        EXPECT_EQ(v.type, CERTIFICATE_TYPE.id);
        // Checked against the number as well as the constant, since other nodes know the type by
        // its number and a changed constant would pass the line above.
        EXPECT_EQ(v.type, 8);
        EXPECT_EQ(v.id, 1u);
        EXPECT_FALSE(v.owner);
        EXPECT_TRUE(v.signature.empty());
        EXPECT_EQ(v.seq, 0);
        EXPECT_EQ(v.recipient, InfoHash {});
        // The default creation time, where the signed and encrypted puts in the tests below pass
        // the maximum.
        EXPECT_EQ(p.created, time_point {});
        EXPECT_TRUE(p.permanent);
        EXPECT_EQ(crypto::Certificate(v.data).getId(), alice().second->getId());

        // The callback runs before the debug line.
        for (const auto& l : s.log->all())
            if (l.find("SecureDht: certificate announcement") != std::string::npos)
                events.push_back(l);
        const std::vector<std::string> expected {
            ok ? "announced ok" : "announced failed",
            std::string("D: SecureDht: certificate announcement ") + (ok ? "succeeded" : "failed")};
        EXPECT_EQ(events, expected);
    }
}

// The announcement's put may end after the secure node is gone, while the
// node it wraps is destroyed or later from a loop: the identity callback
// runs no more and nothing is logged.
TEST(SecureDhtConstruction, AnnouncementEndingAfterDestructionIsSilent)
{
    // Says when the put's completion is called relative to the destruction of the secure node.
    enum class Ends { Before, During, After };
    struct Case {
        const char* name;
        Ends ends;
        int announced;
    } cases[] = {
        {"ends before the destruction", Ends::Before, 1},
        {"ends while the wrapped node is destroyed", Ends::During, 0},
        {"ends after the destruction", Ends::After, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter lives outside the inner block because a completion may be called after the
        // secure node in that block is gone.
        int announced = 0;
        std::vector<DoneCallback> later;
        std::shared_ptr<LogLines> log;
        {
            Secure s(alice(), false, [&](bool) { ++announced; });
            // Shares the log so that it can be read after the block ends and its owner is
            // destroyed.
            log = s.log;
            s.scripted->hold_puts = true;
            s.scripted->connect();
            ASSERT_EQ(s.scripted->puts.size(), 1u);
            EXPECT_EQ(announced, 0);
            // For During the completion stays with the scripted node, whose destructor then calls
            // it. In the other two cases the test takes it over and decides when to call it.
            if (c.ends != Ends::During)
                later = s.scripted->takeHeldPuts();
            if (c.ends == Ends::Before)
                for (auto& done : later)
                    done(true, {});
        }
        // Runs after the block, so the secure node that made these callbacks no longer exists.
        // They must notice that without touching it.
        if (c.ends == Ends::After)
            for (auto& done : later)
                done(true, {});
        EXPECT_EQ(announced, c.announced);
        // The log line and the callback go together: both happen once or neither does.
        EXPECT_EQ(log->count("D: SecureDht: certificate announcement"), static_cast<size_t>(c.announced));
    }
}

TEST(SecureDhtConstruction, TypesRegisteredSecureOrAsTheyAre)
{
    Secure s(alice());
    const auto& types = s.scripted->types;
    EXPECT_EQ(types.getType(8).name, "Certificate");
    // 168 hours are seven days.
    EXPECT_EQ(types.getType(8).expiration, std::chrono::hours(168));
    // Compared by name, since the wrapping replaces a type's policies but must keep its identity.
    for (const ValueType& t : DEFAULT_TYPES)
        EXPECT_EQ(types.getType(t.id).name, t.name);

    // A broken signature: the secure wrapping of user data refuses it; the
    // certificate type, registered as it is, looks at the certificate only.
    const InfoHash alice_id = alice().second->getId();
    auto broken = signedBy(alice(), "x");
    broken->data.push_back(0);
    EXPECT_FALSE(types.getType(ValueType::USER_DATA.id).storePolicy(alice_id, broken, {}, {}));
    auto cert = std::make_shared<Value>(CERTIFICATE_TYPE, *alice().second, 1);
    cert->sign(*alice().first);
    // Flips one bit after signing. The signature is now wrong while the certificate in the data is
    // untouched, so acceptance shows that this type's policy does not check the signature.
    cert->signature[0] ^= 1;
    EXPECT_TRUE(types.getType(CERTIFICATE_TYPE.id).storePolicy(alice_id, cert, {}, {}));

    // Forwarded: the push settings reach the wrapped node.
    s.sd->setPushNotificationTopic("topic");
    s.sd->setPushNotificationPlatform("android");
    EXPECT_EQ(s.scripted->push_topic, "topic");
    EXPECT_EQ(s.scripted->push_platform, "android");
}

TEST(SecureDhtConstruction, LoggersAppliedHereThenForwarded)
{
    Secure s;
    // setLoggers changes this object's logger only.
    s.sd->setLoggers({}, {}, {});
    EXPECT_FALSE(s.scripted->getLogger());
    // Unlike setLoggers(), this form is passed on to the wrapped node, which had no logger until
    // now.
    s.sd->setLogger(Logger {});
    EXPECT_TRUE(s.scripted->getLogger());
    auto other = std::make_shared<Logger>();
    s.sd->setLogger(other);
    // The same pointer must arrive, so both nodes share one logger and not two copies.
    EXPECT_EQ(s.scripted->getLogger(), other);
}

// Secure policies

struct PolicyFixture : ::testing::Test {
    Secure s {alice()};
    // Counts calls of the type's own policies. It is declared before the type because the lambdas
    // write to it.
    int own_calls {0};
    // The own store policy refuses and the own edit policy accepts. With the count, a test can
    // tell whether the wrapper decided by itself or passed the question on.
    ValueType secured = s.sd->secureType(ValueType(
        0, "Own", std::chrono::minutes(10),
        [this](InfoHash, std::shared_ptr<Value>&, const InfoHash&, const SockAddr&) {
            ++own_calls;
            return false;
        },
        [this](InfoHash, const std::shared_ptr<Value>&, std::shared_ptr<Value>&, const InfoHash&, const SockAddr&) {
            ++own_calls;
            return true;
        }));
    const InfoHash key = InfoHash::get("key");

    // Takes the pointer by value because a store policy receives a reference to it and may replace
    // it. The caller's pointer stays as it was.
    bool store(std::shared_ptr<Value> v) { return secured.storePolicy(key, v, {}, {}); }
    bool edit(const std::shared_ptr<Value>& o, std::shared_ptr<Value> n)
    {
        return secured.editPolicy(key, o, n, {}, {});
    }
};

TEST_F(PolicyFixture, SecureStorePolicy)
{
    EXPECT_EQ(secured.name, "Own");
    EXPECT_TRUE(store(signedBy(bob(), "signed")));
    // The own policy would have refused, so a valid signature is accepted without asking it.
    EXPECT_EQ(own_calls, 0);

    auto broken = signedBy(bob(), "signed");
    broken->data.push_back('!');
    // A bad signature is refused outright; it is not treated as an unsigned value that the own
    // policy may judge.
    EXPECT_FALSE(store(broken));
    EXPECT_EQ(own_calls, 0);

    EXPECT_FALSE(store(userValue("clear")));
    // Without a signature the wrapper leaves the decision to the own policy, whose refusal is what
    // comes back.
    EXPECT_EQ(own_calls, 1);
}

TEST_F(PolicyFixture, SignedValuesKeepTheSizeLimit)
{
    // A signature from a throwaway key must not buy storage past the limit.
    auto exact = userValue("");
    // Signing first makes the size include the owner key and the signature, so the room left for
    // data can be worked out from it.
    exact->sign(*bob().first);
    const size_t room = MAX_VALUE_SIZE - exact->size();
    // The new data covers the old bytes plus the room, which brings the total exactly to the
    // limit.
    exact->data = Blob(exact->data.size() + room, 'a');
    // The data changed, so the value is signed anew. The signature of the same RSA key keeps its
    // length, and the total size stays where it was calculated.
    exact->sign(*bob().first);
    ASSERT_EQ(exact->size(), MAX_VALUE_SIZE);
    // A value of exactly the maximum size is still accepted; the limit is inclusive.
    EXPECT_TRUE(store(exact));

    auto big = userValue("");
    big->data = Blob(MAX_VALUE_SIZE, 'a');
    big->sign(*bob().first);
    // Makes sure the signature is good, so that the refusal below must come from the size.
    ASSERT_TRUE(big->checkSignature());
    EXPECT_FALSE(store(big));

    // Nor through an edit of a small signed value.
    auto small = signedBy(bob(), "small", 1, 1);
    auto bigger = userValue("", 1);
    bigger->data = Blob(MAX_VALUE_SIZE, 'a');
    // Same id, same owner, higher sequence and a good signature: apart from its size this edit
    // meets the rules for signed values.
    bigger->seq = 2;
    bigger->sign(*bob().first);
    EXPECT_FALSE(edit(small, bigger));
    EXPECT_EQ(own_calls, 0);
}

TEST_F(PolicyFixture, SecureEditPolicy)
{
    // Its sequence of 5 is above the stored 4 and its owner is right, so the broken signature is
    // the one reason left to refuse it.
    auto tampered = signedBy(bob(), "v", 1, 5);
    tampered->data.push_back('!');
    // A null warning means that nothing may be logged. The sequence is compared as a plain number,
    // so 0 does not follow 65535 and the edit is refused. The two refusals with a smaller sequence
    // are silent, unlike the one with an equal sequence.
    struct Case {
        const char* name;
        std::shared_ptr<Value> old_v, new_v;
        bool accepted;
        const char* warning;
    } cases[] = {
        {"same sequence, same body", signedBy(bob(), "v", 1, 4), signedBy(bob(), "v", 1, 4), true, nullptr},
        {"same sequence, other body", signedBy(bob(), "v", 1, 4), signedBy(bob(), "w", 1, 4), false,
         "W: Edition forbidden: sequence number must be increasing."},
        {"higher sequence", signedBy(bob(), "v", 1, 4), signedBy(bob(), "w", 1, 5), true, nullptr},
        {"lower sequence", signedBy(bob(), "v", 1, 4), signedBy(bob(), "w", 1, 3), false, nullptr},
        {"0 after 65535", signedBy(bob(), "v", 1, 65535), signedBy(bob(), "w", 1, 0), false, nullptr},
        {"unsigned over signed", signedBy(bob(), "v", 1, 4), userValue("w"), false,
         "W: Edition forbidden: not signed or wrong owner."},
        {"other owner", signedBy(bob(), "v", 1, 4), signedBy(carol(), "w", 1, 5), false,
         "W: Edition forbidden: not signed or wrong owner."},
        {"bad signature", signedBy(bob(), "v", 1, 4), tampered, false,
         "W: Edition forbidden: signature verification failed."},
    };
    for (const auto& c : cases) {
        // Each case starts with an empty log, because the whole log is compared and not a count.
        s.log->lines.clear();
        EXPECT_EQ(edit(c.old_v, c.new_v), c.accepted) << c.name;
        if (c.warning)
            EXPECT_EQ(s.log->all(), std::vector<std::string> {c.warning}) << c.name;
        else
            EXPECT_TRUE(s.log->all().empty()) << c.name;
    }
    EXPECT_EQ(own_calls, 0);

    // An unsigned stored value: the type's own edit policy decides.
    EXPECT_TRUE(edit(userValue("v"), signedBy(bob(), "w")));
    // This edit counted once while the cases above left the counter at zero, so the stored value's
    // signature decides which policy applies.
    EXPECT_EQ(own_calls, 1);
}

TEST(SecureDhtPolicies, CertificateType)
{
    const InfoHash alice_id = alice().second->getId();
    auto certValue = [](const crypto::Identity& id) {
        return std::make_shared<Value>(CERTIFICATE_TYPE, *id.second, 1);
    };
    auto store = [](const InfoHash& k, std::shared_ptr<Value> v) {
        return CERTIFICATE_TYPE.storePolicy(k, v, {}, {});
    };
    // The certificate must be stored under its own id; the same check turns away bob's certificate
    // under alice's key.
    EXPECT_TRUE(store(alice_id, certValue(alice())));
    EXPECT_FALSE(store(alice_id, certValue(bob())));
    auto junk = userValue("not a certificate");
    junk->type = CERTIFICATE_TYPE.id;
    // Data that cannot be read as a certificate must give a refusal and not let the parser's
    // exception out into the node.
    EXPECT_NO_THROW(EXPECT_FALSE(store(alice_id, junk)));
    EXPECT_FALSE(store(alice_id, std::make_shared<Value>()));

    // Padding after the certificate still reads as the certificate: the
    // size limit must refuse it.
    auto padded = certValue(alice());
    padded->data.insert(padded->data.end(), MAX_VALUE_SIZE, '\n');
    // The padded data must still parse to alice's id; otherwise the refusal below could come from
    // the parser and the size limit would go untested.
    ASSERT_EQ(crypto::Certificate(padded->data).getId(), alice_id);
    EXPECT_FALSE(store(alice_id, padded));

    auto edit = [](const std::shared_ptr<Value>& o, std::shared_ptr<Value> n) {
        return CERTIFICATE_TYPE.editPolicy({}, o, n, {}, {});
    };
    // An edit compares the old and new certificates with each other. The key passed is empty, so
    // it plays no part here.
    EXPECT_TRUE(edit(certValue(alice()), certValue(alice())));
    EXPECT_FALSE(edit(certValue(alice()), certValue(bob())));
    EXPECT_NO_THROW(EXPECT_FALSE(edit(certValue(alice()), junk)));
    EXPECT_FALSE(edit(certValue(alice()), padded));
}

// Checked gets and listens

TEST(SecureDhtChecks, MixedBatchKeepsCleanAndSignedInOrder)
{
    Secure s(alice());
    const InfoHash key = InfoHash::get("mixed");
    auto clear = userValue("clear", 1);
    auto good = signedBy(bob(), "signed", 2);
    auto broken = signedBy(bob(), "broken", 3);
    broken->data.push_back('!');

    std::vector<Values> got;
    const size_t token = s.sd->listen(key, GetCallback([&](const Values& v) {
        got.push_back(v);
        return true;
    }), {}, {});
    // The token given to the caller is the wrapped node's own, so cancelling can use it there
    // directly.
    ASSERT_EQ(s.scripted->listeners.count(token), 1u);
    s.scripted->deliver(key, {clear, good, broken});
    // A batch stays one call: the value with the broken signature is taken out and the others keep
    // their order.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Values {clear, good}));
    EXPECT_EQ(s.log->count("W: Signature verification failed for "), 1u);

    // The same broken object again: dropped, reported again.
    s.scripted->deliver(key, {broken});
    // A batch from which nothing is left does not reach the callback.
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(s.log->count("W: Signature verification failed for "), 2u);

    EXPECT_TRUE(s.sd->cancelListen(key, token));
    s.scripted->deliver(key, {clear});
    EXPECT_EQ(got.size(), 1u);

    // The get reaches the wrapped node with the Where and without the filter.
    s.scripted->batches[key] = {{clear, good, broken}};
    Values from_get;
    bool done = false;
    s.sd->get(key, GetCallback([&](const Values& v) {
        from_get.insert(from_get.end(), v.begin(), v.end());
        return true;
    }), DoneCallback([&](bool ok, const Nodes&) { done = ok; }), Value::IdFilter(2), Where {}.id(2));
    // The filter for id 2 is applied by the secure node to the checked values, so the clear value
    // 1 is dropped by the filter and the broken value 3 by the signature check.
    EXPECT_EQ(from_get, Values {good});
    EXPECT_TRUE(done);
    ASSERT_EQ(s.scripted->gets.size(), 1u);
    // The caller's filter has to wait until values are decrypted, because it may look at content
    // that is unreadable before. It is therefore kept back from the wrapped node, while the Where
    // goes through.
    EXPECT_FALSE(s.scripted->gets[0].had_filter);
    EXPECT_EQ(s.scripted->gets[0].where, Where {}.id(2).toString());
}

TEST(SecureDhtChecks, EncryptedForThisNodeArrivesDecrypted)
{
    Secure s(bob());
    const InfoHash key = InfoHash::get("mail");
    auto enc = encryptedFor(alice(), bob(), "hello bob", 42);
    std::vector<std::pair<Values, bool>> got;
    // The filter given to this listen unpacks the text. It can match only if it is run on the
    // decrypted value and not on the encrypted one.
    s.sd->listen(key, ValueCallback([&](const Values& v, bool expired) {
        got.emplace_back(v, expired);
        return true;
    }), Value::Filter([](const Value& v) { return v.unpack<std::string>() == "hello bob"; }), {});
    const InfoHash alice_id = alice().first->getPublicKey().getId();
    // The sender's key must be unknown at first, or finding it later would prove nothing.
    EXPECT_FALSE(s.sd->getPublicKey(alice_id));
    s.scripted->deliver(key, {enc}, true);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].first.size(), 1u);
    // The expiry flag has to survive checking, because the listener could not otherwise tell a
    // lost value from a new one.
    EXPECT_TRUE(got[0].second);
    const auto& inner = *got[0].first[0];
    // The id 42 was set on the clear value before it was encrypted and comes back unchanged.
    EXPECT_EQ(inner.id, 42u);
    EXPECT_EQ(unpackText(inner), "hello bob");
    ASSERT_TRUE(inner.owner);
    EXPECT_EQ(inner.owner->getId(), alice_id);
    // Cached although cache_owner_keys is off.
    ASSERT_TRUE(s.sd->getPublicKey(alice_id));
    EXPECT_EQ(s.sd->getPublicKey(alice_id)->getId(), alice_id);
    EXPECT_TRUE(s.log->all().empty());

    // decrypt gives the same content without touching the value.
    const Value direct = s.sd->decrypt(*encryptedFor(alice(), bob(), "again", 5));
    // Calling decrypt() directly gives back a value with its id, without a listener or a get being
    // involved.
    EXPECT_EQ(direct.id, 5u);
    EXPECT_EQ(unpackText(direct), "again");
}

TEST(SecureDhtChecks, EncryptedForAnotherNodeDroppedOnce)
{
    Secure s(carol());
    const InfoHash key = InfoHash::get("mail");
    auto enc = encryptedFor(alice(), bob(), "for bob only");
    int calls = 0;
    s.sd->listen(key, GetCallbackSimple([&](const std::shared_ptr<Value>&) {
        ++calls;
        return true;
    }), {}, {});
    s.scripted->deliver(key, {enc});
    s.scripted->deliver(key, {enc});
    EXPECT_EQ(calls, 0);
    // The same object was delivered twice but is reported once. A broken signature, in contrast,
    // is reported at each delivery.
    EXPECT_EQ(s.log->count("W: Could not decrypt value "), 1u);
    // A direct call throws where the checked listen above just drops the value and logs it.
    EXPECT_THROW(s.sd->decrypt(*enc), crypto::CryptoException);
}

TEST(SecureDhtChecks, NodeWithoutKeyDropsEncryptedSilently)
{
    Secure s;
    const InfoHash key = InfoHash::get("mail");
    auto clear = userValue("clear", 1);
    auto good = signedBy(bob(), "signed", 2);
    Values got;
    s.sd->listen(key, GetCallback([&](const Values& v) {
        got = v;
        return true;
    }), {}, {});
    s.scripted->deliver(key, {encryptedFor(alice(), bob(), "x"), clear, good});
    // The encrypted value came first in the batch, so dropping it must not end the handling of the
    // ones behind it.
    EXPECT_EQ(got, (Values {clear, good}));
    // A node without a key can expect encrypted values for others, so dropping them leaves no
    // trace in the log.
    EXPECT_TRUE(s.log->all().empty());
    try {
        s.sd->decrypt(*encryptedFor(alice(), bob(), "x"));
        FAIL() << "no exception";
    } catch (const crypto::DecryptError& e) {
        EXPECT_STREQ(e.what(), "Can't decrypt data without private key !");
    }
}

TEST(SecureDhtChecks, OwnerKeysCachedOnlyWhenAsked)
{
    const InfoHash bob_id = bob().first->getPublicKey().getId();
    for (bool cache : {false, true}) {
        Secure s(alice(), cache);
        auto v = signedBy(bob(), "signed");
        // A signed value that verifies comes back as the same object, not as a copy.
        EXPECT_EQ(s.sd->checkValue(v), v);
        EXPECT_EQ(static_cast<bool>(s.sd->getPublicKey(bob_id)), cache) << cache;
    }

    // Only on the first verification: a value checked before adds nothing.
    Secure s(alice(), true);
    auto v = signedBy(bob(), "signed");
    // Checks the signature beforehand, so that checkValue() meets a value already verified. The
    // key is stored along with a first verification, hence none is cached below.
    ASSERT_TRUE(v->checkSignature());
    EXPECT_EQ(s.sd->checkValue(v), v);
    EXPECT_FALSE(s.sd->getPublicKey(bob_id));
}

TEST(SecureDhtChecks, FilterRejectingAllKeepsTheOperationGoing)
{
    Secure s(alice());
    int calls = 0;
    auto wrapped = s.sd->getCallbackFilter(GetCallback([&](const Values&) {
        ++calls;
        return false;
    }), Value::Filter([](const Value&) { return false; }));
    // True although the callback would have said false: it was not called, since the filter left
    // nothing. Passing false on would end the whole operation over a batch that the caller has not
    // seen.
    EXPECT_TRUE(wrapped({userValue("a"), signedBy(bob(), "b")}));
    EXPECT_EQ(calls, 0);
    auto passing = s.sd->getCallbackFilter(GetCallback([&](const Values&) {
        ++calls;
        return false;
    }), {});
    // Here the callback does run, so its false must come through and stop the operation.
    EXPECT_FALSE(passing({userValue("a")}));
    EXPECT_EQ(calls, 1);
}

TEST(SecureDhtChecks, DecryptOfClearValueThrows)
{
    Secure s(alice());
    try {
        s.sd->decrypt(*userValue("clear"));
        FAIL() << "no exception";
    } catch (const DhtException& e) {
        // The class puts its own prefix before the text, so the comparison has to include it.
        EXPECT_STREQ(e.what(), "DhtException occurred: Data is not encrypted.");
    }
}

// Signed puts

TEST(SecureDhtPuts, SignedPutWithoutIdentityOrValueFailsAtOnce)
{
    // One node without an identity and one with, so the zero key and the missing value are tested
    // where signing itself would be possible.
    Secure none;
    Secure s(alice());
    struct Case {
        const char* name;
        SecureDht& sd;
        InfoHash key;
        std::shared_ptr<Value> value;
    } cases[] = {
        {"no identity", *none.sd, InfoHash::get("k"), userValue("v")},
        {"zero key", *s.sd, {}, userValue("v")},
        {"no value", *s.sd, InfoHash::get("k"), nullptr},
    };
    for (auto& c : cases) {
        int calls = 0;
        c.sd.putSigned(c.key, c.value, [&](bool ok, const Nodes& nodes) {
            ++calls;
            EXPECT_FALSE(ok) << c.name;
            EXPECT_TRUE(nodes.empty()) << c.name;
        });
        // Checked right after the call with nothing run in between, so the failure must be
        // reported before putSigned() returns, and once.
        EXPECT_EQ(calls, 1) << c.name;
    }
    EXPECT_TRUE(none.scripted->gets.empty());
    EXPECT_TRUE(s.scripted->gets.empty());
    EXPECT_TRUE(none.log->all().empty());
}

TEST(SecureDhtPuts, SignedPutGetsIdAndRaisesSequence)
{
    Secure s(alice());
    const InfoHash key = InfoHash::get("signed");
    // Id 0 stands for no id, so putSigned() has to draw one and write it into the caller's value.
    auto v = userValue("first", 0);
    std::vector<bool> results;
    s.sd->putSigned(key, v, [&](bool ok, const Nodes&) { results.push_back(ok); }, true);
    EXPECT_NE(v->id, 0u);
    ASSERT_EQ(s.scripted->puts.size(), 1u);
    // The caller's own object is signed and put, which is why its id, owner and sequence can be
    // read from v below.
    EXPECT_EQ(s.scripted->puts[0].value, v);
    EXPECT_EQ(s.scripted->puts[0].created, time_point::max());
    EXPECT_TRUE(s.scripted->puts[0].permanent);
    // Nothing was found on the network or among the node's puts, so the sequence stays at 0.
    EXPECT_EQ(v->seq, 0);
    ASSERT_TRUE(v->owner);
    EXPECT_EQ(v->owner->getId(), s.sd->getId());
    // What a receiving node reads verifies.
    Value received {unpackMsg(packMsg(*v)).get()};
    // Checks a value rebuilt from the packed bytes, so a field lost or changed in packing would
    // show here although v itself verifies.
    EXPECT_TRUE(received.checkSignature());

    // The get that reads the sequence asked for this id only.
    ASSERT_EQ(s.scripted->gets.size(), 1u);
    EXPECT_EQ(s.scripted->gets[0].where, Where {}.id(v->id).toString());

    // Again: the node is announcing it, so the sequence goes up.
    const auto id = v->id;
    // Changing the data makes the old signature useless; the second put must sign again, which is
    // checked below.
    v->data = packMsg(std::string("second"));
    s.sd->putSigned(key, v, [&](bool ok, const Nodes&) { results.push_back(ok); });
    EXPECT_EQ(v->id, id);
    // The scripted node's getPut() returns the value put before, with sequence 0, so this one goes
    // out as 1. No value was queued for the get, so the raise cannot come from there.
    EXPECT_EQ(v->seq, 1);
    EXPECT_TRUE(v->checkSignature());
    EXPECT_EQ(results, (std::vector<bool> {true, true}));
}

TEST(SecureDhtPuts, SignedPutGoesAboveTheNetworkSequence)
{
    Secure s(alice());
    const InfoHash key = InfoHash::get("signed");
    auto mine = signedBy(alice(), "old", 9, 7);
    auto theirs = signedBy(bob(), "theirs", 9, 30);
    auto unsigned_one = userValue("unsigned", 9);
    auto other_id = signedBy(alice(), "other id", 10, 50);
    // Two batches, so the highest sequence must be kept across calls. Only alice's value of id 9
    // may count: bob's 30 has another owner and the 50 belongs to id 10.
    s.scripted->batches[key] = {{unsigned_one, mine}, {theirs, other_id}};
    auto v = userValue("new", 9);
    // Lower than the 7 found online, so the caller's number cannot be used as it is.
    v->seq = 3;
    s.sd->putSigned(key, v, {});
    ASSERT_EQ(s.scripted->puts.size(), 1u);
    // One above alice's stored 7, not above bob's 30 or the other id's 50.
    EXPECT_EQ(s.scripted->puts[0].value->seq, 8);
    EXPECT_TRUE(v->checkSignature());
    EXPECT_EQ(s.log->count("D: Found online previous value being announced."), 2u);
    EXPECT_EQ(s.log->count("E: Existing non-signed value seems to exists at this location."), 1u);
    EXPECT_EQ(s.log->count("E: Existing signed value belonging to someone else seems to exists at this location."),
              1u);
}

TEST(SecureDhtPuts, SignedPutOfEncryptedValueFailsOnce)
{
    Secure s(alice());
    auto enc = encryptedFor(alice(), bob(), "secret");
    int calls = 0;
    // The failure is reported through the callback alone; a caller need not expect an exception
    // from this function.
    EXPECT_NO_THROW(s.sd->putSigned(InfoHash::get("k"), enc, [&](bool ok, const Nodes&) {
        ++calls;
        EXPECT_FALSE(ok);
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.log->count("E: Can't sign encrypted data."), 1u);
    // Refused before any lookup, not inside the get's completion, where
    // signing would throw the same text.
    EXPECT_TRUE(s.scripted->gets.empty());
    EXPECT_TRUE(s.scripted->puts.empty());
    try {
        // The plain sign() has no callback to report to, so it throws for the same value.
        s.sd->sign(*enc);
        FAIL() << "signed";
    } catch (const DhtException& e) {
        EXPECT_STREQ(e.what(), "DhtException occurred: Can't sign encrypted data.");
    }
}

// The wrapped put throwing inside the get's completion is logged and ends
// the put once, with false unless it had completed; nothing escapes.
TEST(SecureDhtPuts, ThrowingPutInTheCompletionEndsOnce)
{
    using Throws = ScriptedNode::PutThrows;
    // The result is false if the put threw before completing and true if it completed first.
    // Either way it is one result, so the exception must not add a false after a true.
    struct Case {
        const char* name;
        Throws throws;
        std::vector<bool> results;
    } cases[] = {
        {"throws instead of completing", Throws::Instead, {false}},
        {"throws once it completed", Throws::After, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Secure s(alice());
        s.scripted->put_throws = c.throws;
        std::vector<bool> results;
        EXPECT_NO_THROW(s.sd->putSigned(InfoHash::get("k"), userValue("v"),
                                        [&](bool ok, const Nodes&) { results.push_back(ok); }));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(s.scripted->puts.size(), 1u);
        // Logged in both cases, so the error stays visible even where the caller has already been
        // told of success.
        EXPECT_EQ(s.log->count("E: Error putting signed data: put refused"), 1u);
    }
}

// Drawn ids are never 0 (no id) and span all 64 bits.
TEST(SecureDhtPuts, DrawnIdsAreNeverZeroAndSpanTheirBits)
{
    constexpr size_t PUTS = 200;
    Secure s(alice());
    std::set<Value::Id> ids;
    bool top_bit = false;
    for (size_t i = 0; i < PUTS; ++i) {
        // Each value starts without an id, which is what makes putSigned() draw one.
        auto v = userValue("v", Value::INVALID_ID);
        s.sd->putSigned(InfoHash::get("k"), v, {});
        EXPECT_NE(v->id, Value::INVALID_ID);
        ids.insert(v->id);
        // Bit 63 is the highest of the id. If ids were drawn from 32 bits it would stay clear in
        // each of the 200 draws; from 64 even bits a miss in all of them has a chance of one in 2
        // to the 200th.
        top_bit |= (v->id >> 63) != 0;
    }
    // A set keeps equal ids once, so its size shows that the 200 ids differ.
    EXPECT_EQ(ids.size(), PUTS);
    EXPECT_TRUE(top_bit) << "no id of " << PUTS << " above 2^63";
    EXPECT_EQ(s.scripted->puts.size(), PUTS);
}

TEST(SecureDhtPuts, SignedPutPendingAtDestructionFailsOnce)
{
    // One get ends while the wrapped node is destroyed, one afterwards.
    std::vector<std::string> results;
    // Declared outside the block so that the first get's completion outlives the secure node and
    // the scripted one.
    std::vector<DoneCallback> later;
    {
        Secure s(alice());
        s.scripted->hold_gets = true;
        s.sd->putSigned(InfoHash::get("k"), userValue("v"), [&](bool ok, const Nodes&) {
            results.push_back(ok ? "late ok" : "late failed");
        });
        // Takes away the end of the first get. The second put comes after this line, so its get is
        // the one that the scripted node's destructor ends.
        later = s.scripted->takeHeld();
        s.sd->putSigned(InfoHash::get("k"), userValue("w"), [&](bool ok, const Nodes&) {
            results.push_back(ok ? "ok" : "failed");
        });
        EXPECT_TRUE(results.empty());
    }
    // The put still held by the scripted node was told of its failure while that node was
    // destroyed; the other has heard nothing yet.
    EXPECT_EQ(results, std::vector<std::string> {"failed"});
    for (auto& done : later)
        done(false, {});
    // Called after the secure node is gone, and the caller still gets its one answer. That differs
    // from the certificate announcement, whose callback stays silent then.
    EXPECT_EQ(results, (std::vector<std::string> {"failed", "late failed"}));
}

TEST(SecureDhtValues, ValuesDeliveredWhileTheWrappedNodeIsDestroyedAreStillChecked)
{
    // The listener checks the signature and caches the owner's key: the
    // secure node's key and caches must outlive the node it wraps.
    const InfoHash key = InfoHash::get("late");
    std::vector<std::string> heard;
    {
        // Key caching is on, so verifying bob's value during destruction also writes to the key
        // cache, not just reads the private key.
        Secure s(alice(), true);
        s.sd->listen(key, GetCallback([&](const Values& vals) {
            for (const auto& v : vals)
                heard.emplace_back(v->data.begin(), v->data.end());
            return true;
        }), {}, {});
        // Used by the scripted node's destructor, which runs when the block ends on the next line.
        s.scripted->on_destruction[key] = {signedBy(bob(), "signed"), userValue("plain", 2)};
    }
    // Both values must arrive: the signed one through the signature check, the plain one without
    // it.
    ASSERT_EQ(heard.size(), 2u);
}

// Encrypted puts

TEST(SecureDhtPuts, EncryptedPutByKeyAndById)
{
    Secure s(alice());
    // A second secure node with bob's key. It is joined to nothing and serves to open what the
    // first one puts.
    Secure b(bob());
    const InfoHash key = InfoHash::get("mail");
    const InfoHash bob_id = bob().second->getId();
    struct Case {
        const char* name;
        bool by_id;
        // The id that the log line shows differs with the form used: the key's long id when a key
        // is given, the short id when an id is given.
        std::string shown;
    } cases[] = {
        {"by key", false, bob().second->getPublicKey().getLongId().toString()},
        {"by id", true, bob_id.toString()},
    };
    auto bob_cert = bob().second;
    // With the certificate known in advance, the put by id can finish at once and needs no answer
    // from the scripted node.
    s.sd->registerCertificate(bob_cert);
    for (const auto& c : cases) {
        s.log->lines.clear();
        s.scripted->puts.clear();
        auto v = userValue(c.name, 77);
        std::vector<bool> results;
        auto done = [&](bool ok, const Nodes&) { results.push_back(ok); };
        if (c.by_id)
            s.sd->putEncrypted(key, bob_id, v, done, true);
        else
            s.sd->putEncrypted(key, bob().second->getPublicKey(), v, done, true);
        EXPECT_EQ(results, std::vector<bool> {true}) << c.name;
        EXPECT_EQ(s.log->count("W: Encrypting data for PK: " + c.shown), 1u) << c.name;
        // A short id is 20 bytes, written as 40 hex digits; the long one is 32 bytes, hence 64.
        EXPECT_EQ(c.shown.size(), c.by_id ? 40u : 64u);
        ASSERT_EQ(s.scripted->puts.size(), 1u) << c.name;
        const auto& out = s.scripted->puts[0];
        EXPECT_TRUE(out.value->isEncrypted());
        // The id stays readable on the encrypted value, so it can be looked up and replaced
        // without being decrypted.
        EXPECT_EQ(out.value->id, 77u);
        EXPECT_EQ(out.created, time_point::max());
        EXPECT_TRUE(out.permanent);
        // The caller's value is left signed and addressed to bob.
        EXPECT_EQ(v->recipient, bob_id);
        EXPECT_TRUE(v->isSigned());
        // Decrypts with bob's key and checks alice's signature inside, which is why the owner
        // below can be compared with the sender's id.
        auto inner = b.sd->checkValue(out.value);
        ASSERT_TRUE(inner) << c.name;
        EXPECT_EQ(unpackText(*inner), c.name);
        EXPECT_EQ(inner->owner->getId(), s.sd->getId());
    }
}

TEST(SecureDhtPuts, EncryptedPutFailures)
{
    const InfoHash key = InfoHash::get("mail");
    const InfoHash unknown = InfoHash::get("nobody");
    {
        // Nobody published the certificate: false once the lookup ended.
        Secure s(alice());
        std::vector<bool> results;
        s.sd->putEncrypted(key, unknown, userValue("v"), [&](bool ok, const Nodes& n) {
            EXPECT_TRUE(n.empty());
            results.push_back(ok);
        });
        EXPECT_EQ(results, std::vector<bool> {false});
        ASSERT_EQ(s.scripted->gets.size(), 1u);
        // The lookup asks for the recipient's id itself, as a certificate is announced under its
        // own id.
        EXPECT_EQ(s.scripted->gets[0].key, unknown);
        EXPECT_TRUE(s.scripted->puts.empty());
        EXPECT_TRUE(s.log->all().empty());
    }
    {
        // Without identity, at once, no lookup.
        Secure s;
        std::vector<bool> results;
        auto done = [&](bool ok, const Nodes&) { results.push_back(ok); };
        // Both forms are tried. The first would need a lookup if there were an identity, so the
        // empty list of gets shows that the identity is checked before it.
        s.sd->putEncrypted(key, unknown, userValue("v"), done);
        s.sd->putEncrypted(key, bob().second->getPublicKey(), userValue("v"), done);
        EXPECT_EQ(results, (std::vector<bool> {false, false}));
        EXPECT_TRUE(s.scripted->gets.empty());
    }
    {
        // Encrypting fails: logged, false.
        Secure s(alice());
        std::vector<bool> results;
        // The value is encrypted already, so encrypting it again throws inside. The caller sees
        // one false and no exception.
        EXPECT_NO_THROW(s.sd->putEncrypted(key, bob().second->getPublicKey(), encryptedFor(alice(), bob(), "x"),
                                           [&](bool ok, const Nodes&) { results.push_back(ok); }));
        EXPECT_EQ(results, std::vector<bool> {false});
        // The count goes by the start of the line, which leaves the reason after it open.
        EXPECT_EQ(s.log->count("E: Error putting encrypted data: "), 1u);
    }
}

// Certificate and public-key lookup

TEST(SecureDhtLookup, OwnCacheStoreAndDht)
{
    Secure s(alice());
    const InfoHash alice_id = alice().second->getId();
    const InfoHash bob_id = bob().second->getId();
    const InfoHash carol_id = carol().second->getId();
    std::vector<std::shared_ptr<crypto::Certificate>> found;
    auto keep = [&](const std::shared_ptr<crypto::Certificate>& c) { found.push_back(c); };

    // Own id: own certificate, no lookup.
    s.sd->findCertificate(alice_id, keep);
    ASSERT_EQ(found.size(), 1u);
    // The very object given as identity comes back, not one parsed again.
    EXPECT_EQ(found[0], alice().second);
    EXPECT_TRUE(s.scripted->gets.empty());

    // The DHT holds carol's certificate under bob's id, then bob's.
    auto bob_value = std::make_shared<Value>(CERTIFICATE_TYPE, *bob().second, 1);
    auto carol_value = std::make_shared<Value>(CERTIFICATE_TYPE, *carol().second, 2);
    auto not_cert = userValue("junk", 3);
    // The first batch has a wrong certificate and a value that is none, the second has the right
    // one. The third is there to show that the lookup stops before it.
    s.scripted->batches[bob_id] = {{carol_value, not_cert}, {bob_value}, {bob_value}};
    found.clear();
    s.sd->findCertificate(bob_id, keep);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0]);
    EXPECT_EQ(found[0]->getId(), bob_id);
    EXPECT_EQ(s.log->count("W: Certificate " + carol_id.toString() + " for node " + bob_id.toString() +
                           " does not match node id !"),
              1u);
    EXPECT_EQ(s.log->count("D: Found certificate for " + bob_id.toString()), 1u);
    ASSERT_EQ(s.scripted->gets.size(), 1u);
    // True after the batch without a match keeps the get going, false after the match ends it. A
    // third entry would mean that the last batch was still read.
    EXPECT_EQ(s.scripted->gets[0].answers, (std::vector<bool> {true, false}));
    // The lookup passes its own filter down to the wrapped node, where the checked get keeps the
    // caller's filter to itself.
    EXPECT_TRUE(s.scripted->gets[0].had_filter);

    // Next time from the cache.
    found.clear();
    s.sd->findCertificate(bob_id, keep);
    // The cached object is returned, so the result equals what getCertificate() gives for that id.
    EXPECT_EQ(found, std::vector<std::shared_ptr<crypto::Certificate>> {s.sd->getCertificate(bob_id)});
    EXPECT_EQ(s.log->count("D: Using certificate from cache for " + bob_id.toString()), 1u);
    EXPECT_EQ(s.scripted->gets.size(), 1u);

    // Only a certificate of another key on the DHT: empty result.
    s.scripted->batches[carol_id] = {{bob_value}};
    found.clear();
    s.sd->findCertificate(carol_id, keep);
    // One null is the answer for not found. The mismatched certificate was not passed on.
    EXPECT_EQ(found, std::vector<std::shared_ptr<crypto::Certificate>> {nullptr});

    // Public keys: from a found certificate, then from the cache.
    std::vector<std::shared_ptr<const crypto::PublicKey>> keys;
    s.sd->findPublicKey(bob_id, [&](const std::shared_ptr<const crypto::PublicKey>& k) { keys.push_back(k); });
    s.sd->findPublicKey(bob_id, [&](const std::shared_ptr<const crypto::PublicKey>& k) { keys.push_back(k); });
    ASSERT_EQ(keys.size(), 2u);
    ASSERT_TRUE(keys[0]);
    EXPECT_EQ(keys[0]->getId(), bob_id);
    EXPECT_EQ(keys[1], keys[0]);
    // Counted once for two calls: the first took the key from the certificate found earlier and
    // stored it, the second found it stored.
    EXPECT_EQ(s.log->count("D: Found public key from cache for " + bob_id.toString()), 1u);
    s.sd->findPublicKey(InfoHash::get("nobody"), [&](const std::shared_ptr<const crypto::PublicKey>& k) {
        keys.push_back(k);
    });
    ASSERT_EQ(keys.size(), 3u);
    // An unknown id ends with a null key, again through the callback and not by silence.
    EXPECT_FALSE(keys[2]);
}

TEST(SecureDhtLookup, RegisterCertificateChecksTheId)
{
    Secure s;
    const InfoHash bob_id = bob().second->getId();
    // Three bytes that are no certificate give a null result and no exception.
    EXPECT_FALSE(s.sd->registerCertificate(bob_id, Blob {1, 2, 3}));
    EXPECT_FALSE(s.sd->registerCertificate(bob_id, carol().second->getPacked()));
    // Two registrations failed but one line of this form was logged, for the certificate that
    // parses and belongs to another id.
    EXPECT_EQ(s.log->count("W: Certificate "), 1u);
    EXPECT_FALSE(s.sd->getCertificate(bob_id));
    auto c = s.sd->registerCertificate(bob_id, bob().second->getPacked());
    ASSERT_TRUE(c);
    EXPECT_EQ(s.sd->getCertificate(bob_id), c);
    EXPECT_EQ(s.log->count("D: Registering certificate for " + bob_id.toString()), 1u);
    std::shared_ptr<crypto::Certificate> none;
    // A null certificate has to be ignored without a crash.
    s.sd->registerCertificate(none);
}

TEST(SecureDhtLookup, LocalStoreAnswersAreChecked)
{
    Secure s(alice());
    const InfoHash bob_id = bob().second->getId();
    int asked = 0;
    // A store that answers carol's certificate first, for any id.
    s.sd->setLocalCertificateStore([&](const InfoHash& id) {
        ++asked;
        // The right certificate comes behind one for another id and a null, so the whole answer
        // has to be searched and not just its first entry.
        std::vector<std::shared_ptr<crypto::Certificate>> r {carol().second, nullptr};
        if (id == bob_id)
            r.push_back(bob().second);
        return r;
    });
    std::vector<std::shared_ptr<crypto::Certificate>> found;
    auto keep = [&](const std::shared_ptr<crypto::Certificate>& c) { found.push_back(c); };
    s.sd->findCertificate(bob_id, keep);
    EXPECT_EQ(found, std::vector<std::shared_ptr<crypto::Certificate>> {bob().second});
    EXPECT_EQ(s.log->count("D: Registering certificate from local store for " + bob_id.toString()), 1u);
    EXPECT_EQ(s.log->count("W: Certificate " + carol().second->getId().toString()), 1u);
    s.sd->findCertificate(bob_id, keep);
    // The second lookup was answered from the cache; the store is not asked again for a
    // certificate it has already supplied.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(found.size(), 2u);

    // For an id the store holds nothing right for: not used, the DHT is asked.
    const InfoHash dave = InfoHash::get("dave");
    found.clear();
    s.sd->findCertificate(dave, keep);
    EXPECT_EQ(found, std::vector<std::shared_ptr<crypto::Certificate>> {nullptr});
    // The rejected answer must not be kept under the id asked for, or later encryption to that id
    // would use carol's key.
    EXPECT_FALSE(s.sd->getCertificate(dave));
    ASSERT_EQ(s.scripted->gets.size(), 1u);
    EXPECT_EQ(s.scripted->gets[0].key, dave);

    // So an encrypted put to that id fails rather than encrypt to carol.
    std::vector<bool> results;
    s.sd->putEncrypted(InfoHash::get("mail"), dave, userValue("v"),
                       [&](bool ok, const Nodes&) { results.push_back(ok); });
    EXPECT_EQ(results, std::vector<bool> {false});
    // No put at all: nothing may leave the node when the recipient's key could not be confirmed.
    EXPECT_TRUE(s.scripted->puts.empty());

    // A store that throws is an empty answer.
    s.sd->setLocalCertificateStore([](const InfoHash&) -> std::vector<std::shared_ptr<crypto::Certificate>> {
        throw std::runtime_error("store down");
    });
    found.clear();
    // The exception ends at the lookup, which goes on to the DHT and finds nothing. It also shows
    // that carol's certificate, turned down for other ids above, was not cached under her own.
    EXPECT_NO_THROW(s.sd->findCertificate(carol().second->getId(), keep));
    EXPECT_EQ(found, std::vector<std::shared_ptr<crypto::Certificate>> {nullptr});
    EXPECT_EQ(s.log->count("E: Local certificate store failed for " + carol().second->getId().toString()
                           + ": store down"),
              1u);
}

// There is little to assert here; the value of the test lies in running the accesses at the same
// time under the thread sanitizer named in the labels at the top.
TEST(SecureDhtLookup, CertificatesRegisteredFromOtherThreads)
{
    // The runner registers certificates and sets the store from its callers'
    // threads while the loop looks certificates up.
    Secure s(alice());
    const InfoHash bob_id = bob().second->getId();
    const InfoHash carol_id = carol().second->getId();
    // Atomic because the writer sets it while the main thread polls it.
    std::atomic_bool stop {false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            // Alternating the two makes the writer replace entries that the main thread may be
            // reading.
            auto c = (i % 2) ? bob().second : carol().second;
            s.sd->registerCertificate(c);
            s.sd->registerCertificate(bob_id, bob().second->getPacked());
            // Captures i by value, since the store is kept and called long after this round of the
            // loop. Replacing it again and again tests a swap during a lookup.
            s.sd->setLocalCertificateStore([i](const InfoHash&) {
                return std::vector<std::shared_ptr<crypto::Certificate>> {(i % 2) ? bob().second : carol().second};
            });
        }
        stop = true;
    });
    // A plain counter is enough: the scripted node answers within the call, so the callback runs
    // on the main thread.
    size_t answers = 0;
    // Goes on until the writer has finished and ten answers are in, so the test does real lookups
    // even if the writer is done first.
    while (!stop || answers < 10) {
        // Carol's certificate may be found in the cache. The id of x is registered by nobody, so
        // its lookups go on to the local store.
        for (const auto& id : {carol_id, InfoHash::get("x")})
            s.sd->findCertificate(id, [&](const std::shared_ptr<crypto::Certificate>&) { ++answers; });
        s.sd->findPublicKey(bob_id, [](const std::shared_ptr<const crypto::PublicKey>&) {});
        (void)s.sd->getCertificate(bob_id);
    }
    // Joined before the final checks, so that they see the result of all registrations.
    writer.join();
    EXPECT_TRUE(s.sd->getCertificate(bob_id));
    EXPECT_TRUE(s.sd->getCertificate(carol_id));
}

// Secure nodes on loopback

/** Secure nodes over engines of one swarm, as the runner builds them. */
class SecureSwarm : public ::testing::Test {
protected:
    // Gathers what one node reported: its log and the results passed to its announcement callback.
    struct Member {
        std::unique_ptr<SecureDht> sd;
        std::shared_ptr<LogLines> log {std::make_shared<LogLines>()};
        std::vector<bool> announced {};
        asio::ip::udp::endpoint addr {};
    };

    Member& add(const crypto::Identity& id)
    {
        SecureDhtConfig conf;
        conf.identity = id;
        // The engine needs the derived node id when it is built, so the configuration goes through
        // getConfig() first, as it does for the runner.
        auto& p = s.add(SecureDht::getConfig(conf));
        // A deque keeps references to its elements valid when more are added at the end. The
        // callback below and the tests hold such references.
        members.emplace_back();
        auto& m = members.back();
        m.addr = p.addr;
        // The engine moves from the swarm's entry into the secure node. The callback refers to the
        // member, which must therefore stay where it is.
        m.sd = std::make_unique<SecureDht>(std::move(p.dht), conf, [&m](bool ok) { m.announced.push_back(ok); },
                                           makeLogger(m.log));
        return m;
    }

    /** Every member bootstraps from the first, then all ping each other. */
    void connect()
    {
        for (size_t i = 1; i < members.size(); ++i)
            members[i].sd->addBootstrap("127.0.0.1", std::to_string(members[0].addr.port()));
        // This is the swarm's simulated time, moved forward by hand, so a minute here does not
        // cost a minute of waiting.
        s.run(std::chrono::seconds(60));
        for (auto& a : members) {
            size_t answered = 0, asked = 0;
            for (auto& b : members)
                if (&a != &b) {
                    ++asked;
                    // Counts a ping as answered whatever its result. The wait below ends before
                    // the local counter goes out of scope.
                    a.sd->pingNode(b.addr, [&answered](bool) { ++answered; });
                }
            ASSERT_TRUE(s.runUntil([&] { return answered == asked; }));
        }
        s.run(std::chrono::seconds(10));
    }

    /** Runs simulated time in steps until pred holds; whether it held. */
    bool runFor(std::chrono::seconds limit, const std::function<bool()>& pred)
    {
        // The condition is looked at before each step of 250 ms, so one that already holds costs
        // no time. A limit of 60 seconds makes 240 steps.
        for (std::chrono::milliseconds t {0}; t < limit; t += std::chrono::milliseconds(250)) {
            if (pred())
                return true;
            test::advance(s.io, *s.clock, std::chrono::milliseconds(250));
        }
        // One more look after the last step, which the loop has not checked yet.
        return pred();
    }

    // The swarm's loop must outlive the nodes.
    test::Swarm s;
    std::deque<Member> members;
};

TEST_F(SecureSwarm, CertificateAnnouncedOnFirstConnectionAndFoundOverTheDht)
{
    auto& a = add(alice());
    auto& b = add(bob());
    const InfoHash alice_id = alice().second->getId();
    EXPECT_EQ(a.sd->getNodeId(), InfoHash::get("node:" + alice_id.toString()));
    connect();
    ASSERT_TRUE(runFor(std::chrono::seconds(60), [&] { return !a.announced.empty() && !b.announced.empty(); }));
    // More time after the first result, so that a second announcement would show up in the
    // comparison below.
    s.run(std::chrono::seconds(30));
    EXPECT_EQ(a.announced, std::vector<bool> {true});
    EXPECT_EQ(b.announced, std::vector<bool> {true});
    EXPECT_EQ(a.log->count("D: SecureDht: certificate announcement succeeded"), 1u);

    // B holds A's certificate as stored from the network.
    auto stored = b.sd->getLocalById(alice_id, 1);
    // Value id 1 is the one the announcement uses, so this finds the announced certificate and not
    // some other value under the key.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, CERTIFICATE_TYPE.id);

    std::vector<std::shared_ptr<crypto::Certificate>> found;
    b.sd->findCertificate(alice_id, [&](const std::shared_ptr<crypto::Certificate>& c) { found.push_back(c); });
    ASSERT_TRUE(runFor(std::chrono::seconds(30), [&] { return !found.empty(); }));
    // The callback has run by now; the extra seconds would reveal a second call.
    s.run(std::chrono::seconds(5));
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0]);
    EXPECT_EQ(found[0]->getId(), alice_id);
    EXPECT_EQ(b.log->count("D: Found certificate for " + alice_id.toString()), 1u);
}

TEST_F(SecureSwarm, EncryptedPutReachesOnlyItsRecipient)
{
    auto& a = add(alice());
    auto& b = add(bob());
    auto& c = add(carol());
    connect();
    ASSERT_TRUE(runFor(std::chrono::seconds(60), [&] {
        return !a.announced.empty() && !b.announced.empty() && !c.announced.empty();
    }));

    const InfoHash key = InfoHash::get("letters");
    Values to_b, to_c;
    const auto tb = b.sd->listen(key, GetCallback([&](const Values& v) {
        to_b.insert(to_b.end(), v.begin(), v.end());
        return true;
    }), {}, {});
    const auto tc = c.sd->listen(key, GetCallback([&](const Values& v) {
        to_c.insert(to_c.end(), v.begin(), v.end());
        return true;
    }), {}, {});
    // Both listens must have been accepted, or the silence expected from carol's node would mean
    // nothing.
    ASSERT_NE(tb, 0u);
    ASSERT_NE(tc, 0u);
    s.run(std::chrono::seconds(5));

    std::vector<bool> done;
    // Only bob's id is given, so alice's node first has to find his certificate on the network
    // before it can encrypt.
    a.sd->putEncrypted(key, bob().second->getId(), userValue("for bob", 5),
                       [&](bool ok, const Nodes&) { done.push_back(ok); });
    ASSERT_TRUE(runFor(std::chrono::seconds(60), [&] { return !done.empty() && !to_b.empty(); }));
    // Leaves time for duplicates or a late delivery to the wrong listener.
    s.run(std::chrono::seconds(20));
    EXPECT_EQ(done, std::vector<bool> {true});
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0]->id, 5u);
    EXPECT_EQ(unpackText(*to_b[0]), "for bob");
    ASSERT_TRUE(to_b[0]->owner);
    EXPECT_EQ(to_b[0]->owner->getId(), alice().second->getId());
    EXPECT_TRUE(to_c.empty());
    // The warning proves that the value did reach carol's node and was dropped there for want of
    // the key, so the empty list is not due to a lost message.
    EXPECT_EQ(c.log->count("W: Could not decrypt value "), 1u);
    EXPECT_EQ(b.log->count("W: Could not decrypt value "), 0u);
}

TEST_F(SecureSwarm, SignedPutsRaiseTheSequenceOnTheNetwork)
{
    auto& a = add(alice());
    auto& b = add(bob());
    connect();
    const InfoHash key = InfoHash::get("signed");
    // Waits for the completion before returning, because the callback refers to the local result
    // vector. The two seconds after it let the stored copies settle before a test reads them.
    auto putSigned = [&](Member& m, const std::shared_ptr<Value>& v) {
        std::vector<bool> done;
        m.sd->putSigned(key, v, [&](bool ok, const Nodes&) { done.push_back(ok); });
        EXPECT_TRUE(runFor(std::chrono::seconds(60), [&] { return !done.empty(); }));
        s.run(std::chrono::seconds(2));
        EXPECT_EQ(done, std::vector<bool> {true});
    };
    auto storedSeq = [&](Member& m, Value::Id id) {
        auto v = m.sd->getLocalById(key, id);
        // -1 stands for no stored value, which no 16-bit sequence can equal.
        return v ? int(v->seq) : -1;
    };

    auto v = userValue("one", 0);
    putSigned(a, v);
    EXPECT_EQ(storedSeq(b, v->id), 0);
    v->data = packMsg(std::string("two"));
    putSigned(a, v);
    // The node announces the value of sequence 0 itself, so the changed one gets the next number.
    EXPECT_EQ(v->seq, 1);
    EXPECT_EQ(storedSeq(b, v->id), 1);

    // Sequence 7 of id 40 is on the network (B announces alice's value):
    // alice's new put of id 40 with sequence 3 goes out with 8.
    auto old = signedBy(alice(), "old", 40, 7);
    std::vector<bool> relayed;
    // A plain put, which relays alice's signed value as it is. putSigned() would replace the
    // signature with bob's.
    b.sd->put(key, old, DoneCallback([&](bool ok, const Nodes&) { relayed.push_back(ok); }), time_point::max(),
              false);
    ASSERT_TRUE(runFor(std::chrono::seconds(60), [&] { return !relayed.empty(); }));
    // Alice's node must hold the relayed value now, so her next put has a higher sequence to find.
    EXPECT_EQ(storedSeq(a, 40), 7);
    auto fresh = userValue("new", 40);
    fresh->seq = 3;
    putSigned(a, fresh);
    // One above the 7 on the network, although the caller's value started at 3.
    EXPECT_EQ(fresh->seq, 8);
    EXPECT_EQ(storedSeq(b, 40), 8);

    // B's checked get sees alice's latest, verified.
    Values got;
    bool finished = false;
    b.sd->get(key, GetCallback([&](const Values& vals) {
        got.insert(got.end(), vals.begin(), vals.end());
        return true;
    }), DoneCallback([&](bool, const Nodes&) { finished = true; }), Value::IdFilter(40), {});
    ASSERT_TRUE(runFor(std::chrono::seconds(60), [&] { return finished; }));
    // Without this, an empty result would pass the loop below unchecked.
    ASSERT_FALSE(got.empty());
    for (const auto& g : got) {
        EXPECT_EQ(g->seq, 8);
        EXPECT_EQ(unpackText(*g), "new");
    }
}

} // namespace
} // namespace dht
