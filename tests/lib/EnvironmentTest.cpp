// The environment copy the workers read instead of getenv.
#include "lib/Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Environment, CopyKeepsTheStartValuesUntilReleased) {
    const char* const name = "FENROLA_ENVIRONMENT_TEST";
    const char* const other = "FENROLA_ENVIRONMENT_TEST_UNSET";
    unsetenv(other);
    setenv(name, "before", 1);
    // No copy yet: each read sees the environment as it is.
    EXPECT_EQ(Quarvel::EnvironmentValue(name), "before");
    setenv(name, "a=b c", 1);
    EXPECT_EQ(Quarvel::EnvironmentValue(name), "a=b c");

    Quarvel::CaptureEnvironment();
    setenv(name, "after", 1);
    setenv(other, "late", 1);
    EXPECT_EQ(Quarvel::EnvironmentValue(name), "a=b c");
    EXPECT_EQ(Quarvel::EnvironmentValue(other), "") << "set after the copy";
    unsetenv(name);
    EXPECT_EQ(Quarvel::EnvironmentValue(name), "a=b c");

    // A second copy takes the environment as it is then.
    Quarvel::CaptureEnvironment();
    EXPECT_EQ(Quarvel::EnvironmentValue(name), "");
    EXPECT_EQ(Quarvel::EnvironmentValue(other), "late");

    Quarvel::ReleaseEnvironment();
    setenv(name, "live", 1);
    EXPECT_EQ(Quarvel::EnvironmentValue(name), "live");
    unsetenv(name);
    unsetenv(other);
}

} // namespace
