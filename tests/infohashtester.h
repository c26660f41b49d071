/*
 * Declares the CppUnit fixture for six test methods; the suite macros list them by name, so a
 * method declared below but missing from that list would compile and still not run.
 */
#pragma once

#include <cppunit/TestFixture.h>
#include <cppunit/extensions/HelperMacros.h>

namespace test {

class InfoHashTester : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(InfoHashTester);
    CPPUNIT_TEST(testConstructors);
    CPPUNIT_TEST(testComparators);
    CPPUNIT_TEST(testLowBit);
    CPPUNIT_TEST(testCommonBits);
    CPPUNIT_TEST(testXorCmp);
    CPPUNIT_TEST(testHex);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {}
    void tearDown() override {}

    void testConstructors();
    void testComparators();
    void testLowBit();
    void testCommonBits();
    void testXorCmp();
    void testHex();
};

} // namespace test
