/*
 * Declares the CppUnit fixture whose two runners are started and linked by setUp before a test and
 * shut down by tearDown after it.
 */
#pragma once

#include <lorvane/dhtrunner.h>

#include <cppunit/TestFixture.h>
#include <cppunit/extensions/HelperMacros.h>

namespace test {

class DhtRunnerTester : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DhtRunnerTester);
    CPPUNIT_TEST(testConstructors);
    CPPUNIT_TEST(testGetPut);
    CPPUNIT_TEST(testListen);
    CPPUNIT_TEST(testListenLotOfBytes);
    CPPUNIT_TEST(testIdOps);
    CPPUNIT_TEST_SUITE_END();

    // CppUnit builds a separate fixture object for each registered test, so these runners aren't
    // carried over between tests.
    dht::DhtRunner node1 {};
    dht::DhtRunner node2 {};

public:
    void setUp() override;
    void tearDown() override;

    void testConstructors();
    void testGetPut();
    void testListen();
    void testListenLotOfBytes();
    void testIdOps();
    /** Not registered: puts and gets on node2 from the computation pool's threads. */
    void testMultithread();
};

} // namespace test
