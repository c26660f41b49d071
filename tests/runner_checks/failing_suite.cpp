// A suite with one failing assertion and one escaping exception between
// passing tests: the runner must report both, run the rest and exit with 1.
#include <cppunit/TestFixture.h>
#include <cppunit/extensions/HelperMacros.h>

#include <stdexcept>

namespace test {

class FailingTester : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(FailingTester);
    CPPUNIT_TEST(testPasses);
    CPPUNIT_TEST(testFails);
    CPPUNIT_TEST(testThrows);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {}
    void tearDown() override {}
    void testPasses() { CPPUNIT_ASSERT(1 + 1 == 2); }
    void testFails() { CPPUNIT_ASSERT_EQUAL(1, 2); }
    void testThrows() { throw std::runtime_error("escaped"); }
};

CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(FailingTester, "All Tests");

} // namespace test
