// Text reports of the node: its routing tables, its searches and its local
// storage, for an application inspecting a running node.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>
#include <lorvane/utils.h>

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <tuple>

namespace dht {

namespace {

constexpr const char* SEARCHES_LEGEND {"s:synched, u:updated, a:announced, c:candidate, f:cur req, x:expired, *:known"};
/** Above this many searches the report lists them one line each. */
constexpr size_t SEARCHES_DETAILED_MAX {8};

void printBucket(std::ostream& out, const Bucket& b, time_point now)
{
    out << b.first << " count: " << b.nodes.size() << " updated: " << print_time_relative(now, b.time);
    if (b.cached)
        out << " (cached)";
    out << std::endl;
    for (const auto& n : b.nodes) {
        out << "    Node " << n->toString() << " updated: " << print_time_relative(now, n->getTime());
        if (n->getReplyTime() != n->getTime())
            out << ", replied: " << print_time_relative(now, n->getReplyTime());
        if (n->isExpired())
            out << " [expired]";
        else if (n->isGood(now))
            out << " [good]";
        out << std::endl;
    }
}

void printBuckets(std::ostream& out, const RoutingTable& table, time_point now)
{
    for (const auto& b : table)
        printBucket(out, b, now);
}

char familyDigit(sa_family_t af)
{
    return af == AF_INET6 ? '6' : '4';
}

void printQuery(std::ostream& out, const std::shared_ptr<Query>& q)
{
    if (q)
        out << *q;
    out << std::endl;
}

/** Sync and get marks of a search node. */
void printNodeState(std::ostream& out, const Dht::Search& sr, const Dht::SearchNode& sn, time_point now)
{
    out << " [";
    if (!sn.isSynced(now))
        out << '-';
    else
        out << (sn.last_reply > sr.getLastGetTime() ? 'u' : 's');
    out << (sn.pendingGet() ? (sn.candidate ? 'c' : 'f') : ' ') << "] ";
}

void printListenColumn(std::ostream& out, const Dht::SearchNode& sn, time_point now, duration listen_expire)
{
    if (sn.listens.empty()) {
        out << "    ";
        return;
    }
    const bool pending = std::any_of(sn.listens.begin(), sn.listens.end(), [](const auto& l) {
        return l.second.request && l.second.request->pending();
    });
    out << '[' << (sn.isListening(now, listen_expire) ? 'l' : pending ? 'f' : ' ') << "] ";
}

void printAnnounceColumn(std::ostream& out, const Dht::Search& sr, const Dht::SearchNode& sn)
{
    if (sn.announced.empty()) {
        out << std::string(3 + sr.announces.size(), ' ');
        return;
    }
    out << '[';
    for (const auto& a : sr.announces) {
        auto st = a.value ? sn.announced.find(a.value->id) : sn.announced.end();
        out << (st != sn.announced.end() && st->second.request ? st->second.request->getStateChar() : ' ');
    }
    out << "] ";
}

void printSearch(std::ostream& out, const Dht& node, const Dht::Search& sr)
{
    const auto now = node.time();
    const auto listen_expire = node.getListenExpiration();
    out << std::endl
        << "Search IPv" << familyDigit(sr.af) << ' ' << sr.target << " gets: " << sr.gets.size()
        << ", last step: " << print_time_relative(now, sr.last_step);
    if (sr.done)
        out << " [done]";
    if (sr.expired)
        out << " [expired]";
    const bool synced = sr.isSynced(now);
    out << (synced ? " [synced]" : " [not synced]");
    if (synced && sr.isListening(now, listen_expire))
        out << " [listening]";
    out << std::endl;

    if (!sr.gets.empty() || !sr.listeners.empty()) {
        out << "Queries:" << std::endl;
        for (const auto& g : sr.gets)
            printQuery(out, g.second.query);
        for (const auto& l : sr.listeners)
            printQuery(out, l.second.query);
    }
    for (const auto& a : sr.announces) {
        out << "Announcement: ";
        if (a.value) {
            out << *a.value;
            if (sr.isAnnounced(a.value->id))
                out << " [announced]";
        }
        out << std::endl;
    }

    out << " Common bits    InfoHash                       Conn. Get   Ops  IP" << std::endl;
    for (const auto& sn : sr.nodes) {
        const auto& n = *sn->node;
        out << std::setw(3) << InfoHash::commonBits(sr.target, n.id) << ' ' << n.id << ' '
            << (node.findNode(n.id, sr.af) ? '*' : ' ');
        out << " [";
        if (auto pending = n.getPendingMessageCount())
            out << pending;
        else
            out << ' ';
        out << (n.isExpired() ? 'x' : ' ') << ']';
        printNodeState(out, sr, *sn, now);
        if (!sr.listeners.empty())
            printListenColumn(out, *sn, now, listen_expire);
        if (!sr.announces.empty())
            printAnnounceColumn(out, sr, *sn);
        out << n.getAddrStr() << std::endl;
    }
}

void printSearches(std::ostream& out, const Dht& node, const Dht::SearchMap& searches)
{
    for (const auto& sr : searches)
        printSearch(out, node, *sr.second);
}

void printStorageLog(std::ostream& out, const InfoHash& key, const Storage& st)
{
    out << "Storage " << key << ' ' << st.listeners.size() << " list., " << st.valueCount() << " values ("
        << st.totalSize() << " bytes)" << std::endl;
    if (!st.local_listeners.empty())
        out << "   " << st.local_listeners.size() << " local listeners" << std::endl;
    for (const auto& l : st.listeners)
        out << "   Listener " << l.first->toString() << " : " << l.second.size() << " entries" << std::endl;
}

bool familySelected(sa_family_t af, sa_family_t wanted)
{
    return af == 0 || af == wanted;
}

} // namespace

std::shared_ptr<Node> Dht::findNode(const InfoHash& id, sa_family_t af) const
{
    const auto* b = findBucket(id, af);
    if (!b)
        return {};
    auto n = std::find_if(b->nodes.begin(), b->nodes.end(),
                          [&](const std::shared_ptr<Node>& n) { return n->id == id; });
    return n == b->nodes.end() ? nullptr : *n;
}

std::string Dht::getRoutingTablesLog(sa_family_t af) const
{
    std::ostringstream out;
    printBuckets(out, buckets(af), time());
    return out.str();
}

std::string Dht::getSearchesLog(sa_family_t af) const
{
    const auto n4 = searches(AF_INET).size();
    const auto n6 = searches(AF_INET6).size();
    std::ostringstream out;
    if (n4 + n6 <= SEARCHES_DETAILED_MAX) {
        out << SEARCHES_LEGEND << std::endl;
        if (familySelected(af, AF_INET))
            printSearches(out, *this, searches(AF_INET));
        if (familySelected(af, AF_INET6))
            printSearches(out, *this, searches(AF_INET6));
    } else {
        for (sa_family_t fam : {AF_INET, AF_INET6})
            if (familySelected(af, fam))
                for (const auto& sr : searches(fam))
                    out << "[search " << sr.first << " IPv" << familyDigit(fam) << ']' << std::endl;
    }
    out << "Total: " << n4 + n6 << " searches (" << n4 << " IPv4, " << n6 << " IPv6)." << std::endl;
    return out.str();
}

std::string Dht::getSearchLog(const InfoHash& key, sa_family_t af) const
{
    if (af == 0)
        return getSearchLog(key, AF_INET) + getSearchLog(key, AF_INET6);
    std::ostringstream out;
    const auto& srs = searches(af);
    auto sr = srs.find(key);
    if (sr != srs.end())
        printSearch(out, *this, *sr->second);
    return out.str();
}

std::string Dht::getStorageLog() const
{
    std::ostringstream out;
    for (const auto& st : store->getStore())
        printStorageLog(out, st.first, st.second);
    out << std::endl << std::endl;

    // Largest first; among equal sizes the later source first.
    std::vector<std::tuple<size_t, size_t, const asio::ip::address*>> sources;
    for (const auto& q : store->getQuota())
        if (q.second.size())
            sources.emplace_back(q.second.size(), sources.size(), &q.first);
    std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a > b; });
    // An IPv6 account holds a whole /64.
    for (const auto& s : sources) {
        const auto& source = *std::get<2>(s);
        out << "IP " << source << (source.is_v6() ? "/64" : "") << " uses " << std::get<0>(s) << " bytes"
            << std::endl;
    }
    out << std::endl;

    const auto [total_size, total_values] = store->getStoreSize();
    out << "Total " << store->getStore().size() << " storages, " << total_values << " values (";
    if (total_size >= 1024)
        out << total_size / 1024 << " / " << store->getStorageLimit() / 1024 << " KB)";
    else
        out << total_size << " bytes)";
    out << std::endl;
    return out.str();
}

std::string Dht::getStorageLog(const InfoHash& key) const
{
    std::ostringstream out;
    const auto& stores = store->getStore();
    auto st = stores.find(key);
    if (st == stores.end())
        out << "Storage " << key << " empty" << std::endl;
    else
        printStorageLog(out, st->first, st->second);
    return out.str();
}

void Dht::dumpTables() const
{
    std::ostringstream out;
    out << "My id " << node_id << std::endl;
    out << "Buckets IPv4 :" << std::endl;
    printBuckets(out, buckets(AF_INET), time());
    out << "Buckets IPv6 :" << std::endl;
    printBuckets(out, buckets(AF_INET6), time());
    // Copies hold the searches for the length of the report.
    const auto searches4 = searches(AF_INET);
    const auto searches6 = searches(AF_INET6);
    printSearches(out, *this, searches4);
    printSearches(out, *this, searches6);
    out << std::endl;
    out << getStorageLog() << std::endl;
    if (logger)
        logger->d("%s", out.str().c_str());
}

} // namespace dht
