// The library's adapter names in the caller's character set.
#include "adapters.h"

#include <gtest/gtest.h>

using qornet::ToCodeset;

TEST(AdapterNames, ConvertToTheLocaleCharacterSet) {
    struct Case {
        std::string utf8;
        const char* codeset;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"eth0", "ANSI_X3.4-1968", 255, "eth0"},
        {"网卡0", "CP936", 255,
         "\xCD\xF8\xBF\xA8"
         "0"},
        {"网卡0", "UTF-8", 255, "网卡0"},
        {"网卡0", "ANSI_X3.4-1968", 255, "??0"}, // characters it lacks become '?'
        {"ab网", "CP936", 3, "ab"},              // never a cut character
        {"ab网", "no-such-codeset", 255, "ab?"}, // unknown set: ASCII kept
        {std::string(300, 'x'), "UTF-8", 255, std::string(255, 'x')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToCodeset(c.utf8, c.codeset, c.max), c.expected) << c.codeset;
    }
}
