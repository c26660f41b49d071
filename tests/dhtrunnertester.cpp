// Self-check suite of the node runner: two runners on one machine form a
// network; values put on one are found, listened to and moved to a late
// joiner on the other; identities announce certificates, encrypt for a
// recipient and edit a signed value.
//
// Every wait state lives in shared ownership held by the callbacks: a runner
// may still call back after a wait gave up or a test returned.
#include "dhtrunnertester.h"

#include <lorvane/crypto.h>
#include <lorvane/thread_pool.h>
#include <lorvane/utils.h>
#include <lorvane/value.h>

#include <cppunit/TestAssert.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace test {

CPPUNIT_TEST_SUITE_REGISTRATION(DhtRunnerTester);

namespace {

// Counters that a test waits on, shared with its callbacks. The plain ones are read and written
// under the mutex; the atomic ones are changed by listen callbacks that don't take it.
struct WaitState {
    std::mutex mutex;
    std::condition_variable cv;
    uint32_t done {0};
    uint32_t putCount {0};
    uint32_t putOkCount {0};
    uint32_t putOkCounta {0};
    uint32_t putOkCountb {0};
    uint32_t putOkCountc {0};
    uint32_t valueCountEdit {0};
    uint32_t plainValueCount {0};
    std::atomic<uint32_t> valueCount {0};
    std::atomic<uint32_t> valueCounta {0};
    std::atomic<uint32_t> valueCountb {0};
    std::atomic<uint32_t> valueCountc {0};
    std::atomic<uint32_t> valueCountd {0};

    // Raises a plain counter under the mutex and wakes the waiters.
    void raise(uint32_t& counter, uint32_t by = 1)
    {
        {
            // Changing the counter under the mutex keeps a waiter from missing it between testing
            // its condition and going to sleep. The lock ends with this block, so a woken waiter
            // doesn't run straight into a held mutex.
            std::lock_guard<std::mutex> lk(mutex);
            counter += by;
        }
        cv.notify_all();
    }
};

// The storage limits become the largest 64-bit value because testListen alone stores 2048 values
// of 57344 bytes, about 117 million bytes, under one key.
dht::DhtRunner::Config fixtureConfig()
{
    dht::DhtRunner::Config config;
    config.secure_config.node_config.max_requests_per_sec = -1;
    config.secure_config.node_config.max_peer_requests_per_sec = -1;
    config.secure_config.node_config.storage_limit = static_cast<uint64_t>(-1);
    config.secure_config.node_config.storage_key_limit = static_cast<uint64_t>(-1);
    return config;
}

// Lifts the request rates like fixtureConfig but leaves the storage limits at their defaults. It
// serves the nodes that tests start themselves.
dht::DhtRunner::Config unlimitedRatesConfig()
{
    dht::DhtRunner::Config config;
    config.secure_config.node_config.max_requests_per_sec = -1;
    config.secure_config.node_config.max_peer_requests_per_sec = -1;
    return config;
}

// A values callback raising or, for expired values, lowering an atomic count.
dht::ValueCallback countValues(const std::shared_ptr<WaitState>& st, std::atomic<uint32_t> WaitState::*counter)
{
    return [st, counter](const std::vector<std::shared_ptr<dht::Value>>& values, bool expired) {
        if (expired)
            (*st.*counter) -= values.size();
        else
            (*st.*counter) += values.size();
        return true;
    };
}

} // namespace

void DhtRunnerTester::setUp()
{
    auto config = fixtureConfig();
    // Port 0 lets the system pick a free port. node1 must be running before the bootstrap below,
    // which asks it for the address it really got.
    node1.run(0, config);
    node2.run(0, config);
    node2.bootstrap(node1.getBound(AF_INET));
}

// Shutdown reports through a callback, so the test waits until both nodes have raised done to 2
// before joining them. The callbacks hold their own reference to the state and may still be inside
// raise when the wait ends.
void DhtRunnerTester::tearDown()
{
    auto st = std::make_shared<WaitState>();
    auto& cv = st->cv;
    auto& done = st->done;
    auto shutdownCb = [st] { st->raise(st->done); };
    node1.shutdown(shutdownCb, false);
    node2.shutdown(shutdownCb, false);
    std::unique_lock<std::mutex> lk(st->mutex);
    CPPUNIT_ASSERT(cv.wait_for(lk, 30s, [&]{ return done == 2u; }));
    lk.unlock();
    node1.join();
    node2.join();
}

void DhtRunnerTester::testConstructors()
{
    // setUp asked for port 0, so a nonzero port here shows that a real one was bound and is
    // reported, the same through both getters.
    CPPUNIT_ASSERT(node1.getBoundPort());
    CPPUNIT_ASSERT_EQUAL(node1.getBoundPort(), node1.getBound(AF_INET).port());
    CPPUNIT_ASSERT(node2.getBoundPort());
    CPPUNIT_ASSERT_EQUAL(node2.getBoundPort(), node2.getBound(AF_INET).port());

    // A default configuration with no port named must also end up with a bound port.
    dht::DhtRunner testNode;
    testNode.run(dht::DhtRunner::Config {});
    CPPUNIT_ASSERT(testNode.getBoundPort());
}

void DhtRunnerTester::testGetPut()
{
    auto key = dht::InfoHash::get("123");
    dht::Value val {std::string("hey")};
    // The data is copied now because val is moved into the put below and can't be compared
    // afterwards.
    auto val_data = val.data;
    auto pp = std::make_shared<std::promise<bool>>();
    auto& p = *pp;
    node2.put(key, std::move(val), [pp](bool ok) { pp->set_value(ok); });
    // Waiting for the put to be confirmed before the other node asks for the key keeps the get
    // from running ahead of it.
    CPPUNIT_ASSERT(p.get_future().get());
    auto vals = node1.get(key).get();
    CPPUNIT_ASSERT(not vals.empty());
    CPPUNIT_ASSERT(vals.front()->data == val_data);
}

// Four keys show four listener behaviours: a counts small values, b stops after its first, c
// counts large values and d gets no puts at all. The listeners are registered before the first
// put.
void DhtRunnerTester::testListen()
{
    auto st = std::make_shared<WaitState>();
    auto& cv = st->cv;
    auto& putCount = st->putCount;
    auto& putOkCounta = st->putOkCounta;
    auto& putOkCountb = st->putOkCountb;
    auto& putOkCountc = st->putOkCountc;
    auto a = dht::InfoHash::get("234");
    auto b = dht::InfoHash::get("2345");
    auto c = dht::InfoHash::get("23456");
    auto d = dht::InfoHash::get("234567");
    constexpr uint32_t N = 2048;

    auto ftokena = node1.listen(a, countValues(st, &WaitState::valueCounta));
    // Returning false ends the listening, so out of 2048 puts on b this callback is expected to
    // run once.
    auto ftokenb = node1.listen(b, [st](const std::shared_ptr<dht::Value>&) {
        st->valueCountb++;
        return false;
    });
    auto ftokenc = node1.listen(c, countValues(st, &WaitState::valueCountc));
    auto ftokend = node1.listen(d, countValues(st, &WaitState::valueCountd));

    // 57344 bytes is a large value that still stays below the 65568 bytes a message may declare
    // for a value part.
    std::vector<uint8_t> mtdata(57344);
    for (size_t i = 0; i < mtdata.size(); i++)
        mtdata[i] = (i % 2) ? 'T' : 'M';

    // Builds a put callback for one key's success counter. Both counters change under one lock, so
    // a waiter that sees the full putCount also sees the matching successes.
    auto putDone = [st](uint32_t WaitState::*okCounter) {
        return [st, okCounter](bool ok) {
            {
                std::lock_guard<std::mutex> lk(st->mutex);
                st->putCount++;
                if (ok)
                    (*st.*okCounter)++;
            }
            st->cv.notify_all();
        };
    };
    for (uint32_t i = 0; i < N; i++) {
        node2.put(a, dht::Value(std::string("v1")), putDone(&WaitState::putOkCounta));
        node2.put(b, dht::Value(std::string("v2")), putDone(&WaitState::putOkCountb));
        // A fresh object in each pass, since put is given a shared pointer: reusing one would
        // offer the same value again, while the listener must count N of them.
        auto bigVal = std::make_shared<dht::Value>();
        bigVal->data = mtdata;
        node2.put(c, bigVal, putDone(&WaitState::putOkCountc));
    }

    std::unique_lock<std::mutex> lk(st->mutex);
    // Three puts in each of the 2048 passes make 6144 callbacks, counted whether they succeeded or
    // not. Success is checked separately below, still under the lock because those counters are
    // plain.
    CPPUNIT_ASSERT(cv.wait_for(lk, 30s, [&]{ return putCount == N * 3u; }));
    CPPUNIT_ASSERT_EQUAL(N, putOkCounta);
    CPPUNIT_ASSERT_EQUAL(N, putOkCountb);
    CPPUNIT_ASSERT_EQUAL(N, putOkCountc);
    lk.unlock();

    // The futures are checked before get, which leaves a future invalid. ftokenb is never read
    // here, so that it can be handed over whole to cancelListen.
    CPPUNIT_ASSERT(ftokena.valid());
    CPPUNIT_ASSERT(ftokenb.valid());
    CPPUNIT_ASSERT(ftokenc.valid());
    CPPUNIT_ASSERT(ftokend.valid());

    auto tokena = ftokena.get();
    auto tokenc = ftokenc.get();
    auto tokend = ftokend.get();
    CPPUNIT_ASSERT(tokena);
    CPPUNIT_ASSERT(tokenc);
    CPPUNIT_ASSERT(tokend);

    // The values put on one key have equal contents, yet N are expected for a and for c: they
    // count as separate values.
    CPPUNIT_ASSERT_EQUAL(N, st->valueCounta.load());
    CPPUNIT_ASSERT_EQUAL(1u, st->valueCountb.load());
    CPPUNIT_ASSERT_EQUAL(N, st->valueCountc.load());
    CPPUNIT_ASSERT_EQUAL(0u, st->valueCountd.load());

    node1.cancelListen(a, tokena);
    node1.cancelListen(b, std::move(ftokenb));
    node1.cancelListen(c, tokenc);
    node1.cancelListen(d, tokend);
}

// The values are stored before the listener exists: 1024 puts of 10000 bytes, about 10 million
// bytes, finish first, and then node3 joins and must receive them through its listen.
void DhtRunnerTester::testListenLotOfBytes()
{
    auto st = std::make_shared<WaitState>();
    auto& cv = st->cv;
    auto& putCount = st->putCount;
    auto& valueCount = st->valueCount;
    std::string data(10000, 'a');
    auto foo = dht::InfoHash::get("foo");
    constexpr uint32_t N = 1024;

    for (uint32_t i = 0; i < N; i++) {
        node2.put(foo, dht::Value(data), [st](bool ok) {
            {
                std::lock_guard<std::mutex> lk(st->mutex);
                st->putCount++;
                if (ok)
                    st->putOkCount++;
            }
            st->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lk(st->mutex);
    CPPUNIT_ASSERT(cv.wait_for(lk, 30s, [&]{ return putCount == N; }));
    lk.unlock();

    dht::DhtRunner node3 {};
    auto config = unlimitedRatesConfig();
    node3.run(42242, config);
    node3.bootstrap(node1.getBound(AF_INET));
    // This form of callback gets one value at a time, so the count rises by one per call and must
    // reach N.
    auto ftoken = node3.listen(foo, [st](const std::shared_ptr<dht::Value>&) {
        st->valueCount++;
        st->cv.notify_all();
        return true;
    });

    lk.lock();
    CPPUNIT_ASSERT(cv.wait_for(lk, 30s, [&]{ return valueCount == N; }));
    lk.unlock();
    node3.cancelListen(foo, ftoken.get());
}

void DhtRunnerTester::testIdOps()
{
    auto st = std::make_shared<WaitState>();
    auto& cv = st->cv;
    // The local name valueCount stands for plainValueCount here, not for the atomic member called
    // valueCount.
    auto& valueCount = st->plainValueCount;
    auto& valueCountEdit = st->valueCountEdit;

    auto config = unlimitedRatesConfig();
    config.secure_config.identity = dht::crypto::generateIdentity("testnode", {}, 4096, false);

    auto announced = [st](bool ok) {
        CPPUNIT_ASSERT(ok);
        st->raise(st->plainValueCount);
    };
    dht::DhtRunner::Context context1;
    context1.identity_announced = announced;

    // setUp started node2 without this identity, so it is stopped and run again with one. Its
    // announcement brings the count to 1.
    node2.join();
    node2.run(42232, config, std::move(context1));
    node2.bootstrap(node1.getBound(AF_INET));

    {
        std::unique_lock<std::mutex> lk(st->mutex);
        CPPUNIT_ASSERT(cv.wait_for(lk, 20s, [&]{ return valueCount == 1; }));
    }

    // The lookup by id needs the certificate node2 has announced, hence the wait above. Finding it
    // brings the count to 2.
    node1.findCertificate(node2.getId(), [st](const std::shared_ptr<dht::crypto::Certificate>& crt) {
        CPPUNIT_ASSERT(crt);
        st->raise(st->plainValueCount);
    });

    {
        std::unique_lock<std::mutex> lk(st->mutex);
        CPPUNIT_ASSERT(cv.wait_for(lk, 20s, [&]{ return valueCount == 2; }));
    }

    dht::DhtRunner::Context context2;
    context2.identity_announced = announced;
    // The name is the same but the key pair is new, so the two nodes have different identities.
    config.secure_config.identity = dht::crypto::generateIdentity("testnode", {}, 4096, false);

    // node1 now restarts in its turn and joins through node2, which is the node still running.
    node1.join();
    node1.run(42222, config, std::move(context2));
    node1.bootstrap(node2.getBound(AF_INET));

    auto key = dht::InfoHash::get("key");
    auto okDone = [st](bool ok) {
        CPPUNIT_ASSERT(ok);
        st->raise(st->plainValueCount);
    };
    // The recipient is named once by id and once by public key. node2's listener must read "yo" in
    // clear from both.
    node1.putEncrypted(key, node2.getId(), dht::Value(std::string("yo")), okDone);
    node1.putEncrypted(key, node2.getPublicKey(), dht::Value(std::string("yo")), okDone);
    node2.listen<std::string>(key, [st](std::string&& value) {
        CPPUNIT_ASSERT_EQUAL(std::string("yo"), value);
        st->raise(st->plainValueCount);
        return true;
    });

    auto key2 = dht::InfoHash::get("key2");
    auto editValue = std::make_shared<dht::Value>(std::string("v1"));
    auto editDone = [st](bool ok) {
        CPPUNIT_ASSERT(ok);
        st->raise(st->valueCountEdit);
    };
    node1.putSigned(key2, editValue, editDone);
    auto node1Key = node1.getPublicKey();
    // The sequence number tells the versions apart: 0 must hold v1 and 1 must hold v2, both owned
    // by node1. The count rises by the size of the batch.
    node2.listen(key2, [st, node1Key](const std::vector<std::shared_ptr<dht::Value>>& values, bool) {
        for (const auto& v : values) {
            if (v->seq == 0)
                CPPUNIT_ASSERT_EQUAL(std::string("v1"), dht::unpackMsg<std::string>(v->data));
            else if (v->seq == 1)
                CPPUNIT_ASSERT_EQUAL(std::string("v2"), dht::unpackMsg<std::string>(v->data));
            CPPUNIT_ASSERT_EQUAL(v->owner->getLongId(), node1Key->getLongId());
        }
        st->raise(st->valueCountEdit, static_cast<uint32_t>(values.size()));
        return true;
    });

    {
        std::unique_lock<std::mutex> lk(st->mutex);
        // The count goes from 2 to 7 with node1's announcement, two confirmed puts and two
        // received strings, in whatever order they come. The edit count is 2 with one confirmed
        // put and one received value.
        CPPUNIT_ASSERT(cv.wait_for(lk, 20s, [&]{ return valueCount == 7 && valueCountEdit == 2; }));
    }

    // The edit is a new object with the old id, which makes it a later version of the same value.
    // The object already handed to the runner stays untouched.
    auto edited = std::make_shared<dht::Value>(editValue->id);
    edited->data = dht::packMsg(std::string("v2"));
    editValue = edited;
    node1.putSigned(key2, editValue, editDone);

    std::unique_lock<std::mutex> lk(st->mutex);
    // The confirmed second put and the arrival of v2 raise the edit count from 2 to 4.
    CPPUNIT_ASSERT(cv.wait_for(lk, 20s, [&]{ return valueCountEdit == 4; }));
}

void DhtRunnerTester::testMultithread()
{
    auto st = std::make_shared<WaitState>();
    auto& cv = st->cv;
    auto& putCount = st->putCount;
    constexpr unsigned N = 2048;

    auto done = [st](bool ok) {
        {
            std::lock_guard<std::mutex> lk(st->mutex);
            st->putCount++;
            if (ok)
                st->putOkCount++;
        }
        st->cv.notify_all();
    };
    // Task i puts key i and gets key N - i - 1, so task 0 asks for key 2047 and task 2047 for key
    // 0. A get may run before the matching put, so its values are ignored. Both operations report
    // to done, which makes 4096 calls.
    for (unsigned i = 0; i < N; i++) {
        dht::ThreadPool::computation().run([this, i, done] {
            node2.put(dht::InfoHash::get("123" + std::to_string(i)), dht::Value(std::string("hehe")), done);
            node2.get(dht::InfoHash::get("123" + std::to_string(N - i - 1)),
                      [](const std::vector<std::shared_ptr<dht::Value>>&) { return true; }, done);
        });
    }
    std::unique_lock<std::mutex> lk(st->mutex);
    CPPUNIT_ASSERT(cv.wait_for(lk, 30s, [&]{ return putCount == 2*N; }));
    CPPUNIT_ASSERT_EQUAL(2 * N, st->putOkCount);
}

} // namespace test
