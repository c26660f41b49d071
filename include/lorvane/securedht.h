// The secure node: wraps another node with an identity, signs and encrypts
// what it puts, checks and decrypts what it hands to the application, and
// finds other nodes' certificates and public keys.
#pragma once

#include <lorvane/crypto.h>
#include <lorvane/dht_interface.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dht {

/** Certificates published on the DHT under their public-key id; unsigned. */
extern const ValueType CERTIFICATE_TYPE;

struct SecureDhtConfig {
    Config node_config {};
    /** Private key and certificate; either or both may be empty. */
    crypto::Identity identity {};
    /** Cache the owner keys of signed values this node verifies. */
    bool cache_owner_keys {false};

    SecureDhtConfig() {}
    SecureDhtConfig(Config c, crypto::Identity id = {}, bool cache_keys = false)
        : node_config(std::move(c)), identity(std::move(id)), cache_owner_keys(cache_keys) {}
    SecureDhtConfig(const SecureDhtConfig&) = default;
    SecureDhtConfig& operator=(const SecureDhtConfig&) = default;
    SecureDhtConfig& operator=(SecureDhtConfig&&) = default;
};

class SecureDht final : public DhtInterface {
public:
    /** The certificates an application holds for a public-key id. */
    using CertificateStoreQuery =
        std::function<std::vector<std::shared_ptr<crypto::Certificate>>(const InfoHash& pk_id)>;
    using CertificateCallback = std::function<void(const std::shared_ptr<crypto::Certificate>&)>;
    using PublicKeyCallback = std::function<void(const std::shared_ptr<const crypto::PublicKey>&)>;

    /**
     * Takes over the wrapped node (which may be empty: then nothing is
     * registered nor announced). Throws DhtException when the identity's key
     * and certificate belong to different keys.
     */
    SecureDht(std::unique_ptr<DhtInterface> dht, SecureDhtConfig config,
              std::function<void(bool)> identity_announced = {}, const std::shared_ptr<Logger>& l = {});
    ~SecureDht() override;

    /** The wrapped node's configuration: a zero node id is derived from the certificate. */
    static Config getConfig(const SecureDhtConfig& config);

    /** Id of the private key's public key; zero without a key. */
    InfoHash getId() const;
    /** The private key's public key; empty without a key. */
    std::shared_ptr<crypto::PublicKey> getPublicKey() const;

    // Value types

    /** The type with store and edit policies that enforce signatures and sequence numbers. */
    ValueType secureType(ValueType&& type);
    ValueType secureType(const ValueType& type);
    /** Registers the type unchanged on the wrapped node. */
    void registerInsecureType(const ValueType& type);

    // Received values

    /** The value to hand to the application (decrypted when encrypted), or empty when refused. */
    std::shared_ptr<Value> checkValue(const std::shared_ptr<Value>& v);
    ValueCallback getCallbackFilter(const ValueCallback& cb, Value::Filter&& filter);
    GetCallback getCallbackFilter(const GetCallback& cb, Value::Filter&& filter);
    /**
     * The inner value of an encrypted value. Throws DhtException "Data is
     * not encrypted.", crypto::DecryptError on a missing key, a wrong
     * recipient or signature, and the key's decryption errors.
     */
    Value decrypt(const Value& v);

    // Signed and encrypted puts

    /** Signs the value (in place) with a sequence number above any already announced, then puts it. */
    void putSigned(const InfoHash& key, std::shared_ptr<Value> val, DoneCallback callback, bool permanent = false);
    /** Finds the recipient's key by its id, then puts the value encrypted for it. */
    void putEncrypted(const InfoHash& key, const InfoHash& to, std::shared_ptr<Value> val, DoneCallback callback,
                      bool permanent = false);
    void putEncrypted(const InfoHash& key, const crypto::PublicKey& to, std::shared_ptr<Value> val,
                      DoneCallback callback, bool permanent = false);
    void sign(Value& v) const;
    /** Signs v for `to` in place and returns the encrypted value holding its id. */
    Value encrypt(Value& v, const crypto::PublicKey& to) const;

    // Certificates and public keys. registerCertificate and
    // setLocalCertificateStore may be called from any thread.

    std::shared_ptr<crypto::Certificate> getCertificate(const InfoHash& id) const;
    std::shared_ptr<const crypto::PublicKey> getPublicKey(const InfoHash& id) const;
    /** Caches the certificate read from the bytes when its key id is id; returns it or empty. */
    std::shared_ptr<crypto::Certificate> registerCertificate(const InfoHash& id, const Blob& cert);
    void registerCertificate(std::shared_ptr<crypto::Certificate>& cert);
    /** The callback gets the certificate of public-key id id, or empty; from the cache, the store or the DHT. */
    void findCertificate(const InfoHash& id, const CertificateCallback& cb);
    void findPublicKey(const InfoHash& id, const PublicKeyCallback& cb);
    void setLocalCertificateStore(CertificateStoreQuery&& query);

    void forwardAllMessages(bool forward) { forward_all.store(forward); }

    // Node interface

    void updateStatus(sa_family_t af) override;
    NodeStatus getStatus(sa_family_t af) const override;
    NodeStatus getStatus() const override;
    void addOnConnectedCallback(std::function<void()> cb) override;
    void addOnStateChangeCallback(StatusCallback cb) override;
    net::DatagramSocket* getSocket() const override;
    const InfoHash& getNodeId() const override;
    void shutdown(ShutdownCallback cb, bool stop) override;
    bool isRunning(sa_family_t af) const override;
    void registerType(const ValueType& type) override;
    const ValueType& getType(ValueType::Id type_id) const override;
    void addBootstrap(const std::string& host, const std::string& service) override;
    void clearBootstrap() override;
    void insertNode(const InfoHash& id, const asio::ip::udp::endpoint& addr) override;
    void insertNode(const NodeExport& n) override;
    void pingNode(asio::ip::udp::endpoint addr, DoneCallbackSimple&& cb) override;

    void get(const InfoHash& key, GetCallback cb, DoneCallback donecb, Value::Filter&& f, Where&& w) override;
    void get(const InfoHash& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter&& f,
             Where&& w) override;
    void get(const InfoHash& key, GetCallbackSimple cb, DoneCallback donecb, Value::Filter&& f,
             Where&& w) override;
    void get(const InfoHash& key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter&& f,
             Where&& w) override;
    void query(const InfoHash& key, QueryCallback cb, DoneCallback done_cb, Query&& q) override;
    void query(const InfoHash& key, QueryCallback cb, DoneCallbackSimple done_cb, Query&& q) override;
    std::vector<std::shared_ptr<Value>> getLocal(const InfoHash& key, const Value::Filter& f) const override;
    std::shared_ptr<Value> getLocalById(const InfoHash& key, Value::Id vid) const override;
    void put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created,
             bool permanent) override;
    void put(const InfoHash& key, const std::shared_ptr<Value>& value, DoneCallbackSimple cb, time_point created,
             bool permanent) override;
    void put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent) override;
    void put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created,
             bool permanent) override;
    std::vector<std::shared_ptr<Value>> getPut(const InfoHash& key) const override;
    std::shared_ptr<Value> getPut(const InfoHash& key, const Value::Id& vid) const override;
    bool cancelPut(const InfoHash& key, const Value::Id& vid) override;
    size_t listen(const InfoHash& key, GetCallback cb, Value::Filter f, Where w) override;
    size_t listen(const InfoHash& key, GetCallbackSimple cb, Value::Filter f, Where w) override;
    size_t listen(const InfoHash& key, ValueCallback cb, Value::Filter f, Where w) override;
    bool cancelListen(const InfoHash& key, size_t token) override;
    void connectivityChanged(sa_family_t af) override;
    void connectivityChanged() override;

    std::vector<NodeExport> exportNodes() const override;
    std::vector<std::pair<InfoHash, Blob>> exportValues() const override;
    void importValues(const std::vector<std::pair<InfoHash, Blob>>& values) override;
    NodeStats getNodesStats(sa_family_t af) const override;
    std::string getStorageLog() const override;
    std::string getStorageLog(const InfoHash& key) const override;
    std::string getRoutingTablesLog(sa_family_t af) const override;
    std::string getSearchesLog(sa_family_t af) const override;
    std::string getSearchLog(const InfoHash& key, sa_family_t af) const override;
    void dumpTables() const override;
    std::vector<unsigned> getNodeMessageStats(bool in) override;
    void setStorageLimit(size_t limit) override;
    size_t getStorageLimit() const override;
    std::pair<size_t, size_t> getStoreSize() const override;
    std::vector<asio::ip::udp::endpoint> getPublicAddress(sa_family_t af) override;

    void setLogger(const Logger& l) override;
    void setLogger(const std::shared_ptr<Logger>& l) override;
    void setLogFilter(const InfoHash& f) override;
    void setPushNotificationToken(const std::string& token) override;
    void setPushNotificationTopic(const std::string& topic) override;
    void setPushNotificationPlatform(const std::string& platform) override;
    void pushNotificationReceived(const std::map<std::string, std::string>& data) override;

private:
    /** The secure edit policy once the stored value is signed. */
    bool signedEdit(const Value& o, Value& n) const;
    void announceCertificate(const InfoHash& cert_id, std::function<void(bool)> identity_announced);
    void cachePublicKey(const std::shared_ptr<const crypto::PublicKey>& pk);
    /** Puts the encrypted form of val for `to`; failures end in callback(false). */
    void putEncryptedTo(const InfoHash& key, const crypto::PublicKey& to, const std::shared_ptr<Value>& val,
                        const DoneCallback& callback, bool permanent);
    /** The first certificate of the local store for id whose key id is id, or empty. */
    std::shared_ptr<crypto::Certificate> fromLocalStore(const InfoHash& id);

    // The application's threads register certificates and set the store
    // while the loop reads them: the caches and the store are guarded. It is
    // declared first so that it outlives callbacks the wrapped node may run
    // while it is destroyed.
    mutable std::mutex cache_lock {};
    // Expires when destruction starts. A wrapped node may end its operations
    // while it is destroyed, or post their ends to the loop for later: those
    // completions must not reach members that are gone.
    std::shared_ptr<bool> alive {std::make_shared<bool>(true)};

    std::unique_ptr<DhtInterface> node;
    std::shared_ptr<crypto::PrivateKey> key {};
    std::shared_ptr<crypto::Certificate> certificate {};
    std::shared_ptr<const CertificateStoreQuery> certificate_store {};
    std::map<InfoHash, std::shared_ptr<crypto::Certificate>> certificate_cache {};
    std::map<InfoHash, std::shared_ptr<const crypto::PublicKey>> public_key_cache {};
    std::atomic_bool forward_all {false};
    bool cache_owner_keys {false};
};

} // namespace dht
