// Entry point of the self-check program: runs every suite linked in.
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <cppunit/ui/text/TextTestRunner.h>

#include <iostream>

int main(int /*argc*/, char** /*argv*/)
{
    CppUnit::TestFactoryRegistry& registry = CppUnit::TestFactoryRegistry::getRegistry("All Tests");
    CppUnit::Test* suite = registry.makeTest();
    if (suite->countTestCases() == 0) {
        std::cout << "No test cases specified for suite" << std::endl;
        delete suite;
        return 1;
    }
    CppUnit::TextTestRunner runner;
    runner.addTest(suite);
    bool ok = runner.run("", false, true, true);
    return ok ? 0 : 1;
}
