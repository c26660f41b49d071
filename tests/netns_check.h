// Whether this process runs in the private network namespace made by
// scripts/netns-run.sh, where no multicast datagram can leave the machine.
#pragma once

#include <net/if.h>

#include <cstdlib>
#include <set>
#include <string>

namespace test {

// Only the interfaces the script creates may exist: then nothing sent can leave.
inline bool inPrivateNetworkNamespace()
{
    const char* flag = std::getenv("LORVANE_NETNS");
    if (!flag || std::string(flag) != "1")
        return false;
    std::set<std::string> names;
    if (auto* list = if_nameindex()) {
        for (auto* i = list; i->if_index != 0; ++i)
            names.insert(i->if_name);
        if_freenameindex(list);
    }
    return names == std::set<std::string> {"lo", "lv0", "lv1"};
}

} // namespace test

// For GoogleTest tests that send multicast or use the namespace's addresses.
#define REQUIRE_PRIVATE_NETNS()                                                              \
    do {                                                                                     \
        if (!test::inPrivateNetworkNamespace())                                              \
            GTEST_SKIP() << "needs the private network namespace of scripts/netns-run.sh";   \
    } while (0)
