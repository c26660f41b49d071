// Scenario suite of the value record and its filters.
#include <cppunit/TestFixture.h>
#include <cppunit/extensions/HelperMacros.h>

#include <lorvane/value.h>

#include <cstdint>
#include <string>

namespace test {

// Checks that a value built from raw bytes gives the same bytes back, and that filters work both
// alone and joined by chain. The filter test builds three values that differ in the parity of
// their length and in user_type, then compares the filters' verdicts on them. No state is shared:
// setUp and tearDown are empty and each test builds its own data.
class ValueTester : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ValueTester);
    CPPUNIT_TEST(testConstructors);
    CPPUNIT_TEST(testFilter);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {}
    void tearDown() override {}

    void testConstructors()
    {
        std::string the_data {"42 cats"};
        dht::Value the_dht_value {reinterpret_cast<const uint8_t*>(the_data.data()), the_data.size()};
        std::string from_value {the_dht_value.data.begin(), the_dht_value.data.end()};
        CPPUNIT_ASSERT_EQUAL(the_data, from_value);
    }

    void testFilter()
    {
        dht::Value::Filter defaultFiler {};

        auto isPairSize = dht::Value::Filter([](const dht::Value& v) { return v.data.size() % 2 == 0; });
        auto isUserTypeTest = dht::Value::Filter([](const dht::Value& v) { return v.user_type == "test"; });

        // Seven bytes, an odd length, so value1 fails isPairSize although its user_type matches.
        std::string data1 {"42 cats"};
        dht::Value value1 {reinterpret_cast<const uint8_t*>(data1.data()), data1.size()};
        value1.user_type = "test";

        // Eight bytes, an even length: value2 passes on size alone, and only value3 meets both
        // conditions.
        std::string data2 {"420 cats"};
        dht::Value value2 {reinterpret_cast<const uint8_t*>(data2.data()), data2.size()};
        dht::Value value3 {reinterpret_cast<const uint8_t*>(data2.data()), data2.size()};
        value3.user_type = "test";

        CPPUNIT_ASSERT(!isPairSize(value1));
        CPPUNIT_ASSERT(isUserTypeTest(value1));

        auto isBoth = dht::Value::Filter::chain(isPairSize, isUserTypeTest);
        // Chaining with a default-constructed filter must leave the other verdict unchanged: true
        // for value1, false for value2.
        auto isUserTypeTest2 = dht::Value::Filter::chain(defaultFiler, isUserTypeTest);

        CPPUNIT_ASSERT(isUserTypeTest2(value1));
        CPPUNIT_ASSERT(!isUserTypeTest2(value2));
        CPPUNIT_ASSERT(!isBoth(value1));
        CPPUNIT_ASSERT(!isBoth(value2));
        CPPUNIT_ASSERT(isBoth(value3));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ValueTester);

} // namespace test
