/*
 * Checks the defaults from New(), the folding of joined paths and the shape of the build identity.
 * Values that depend on the build are compared with their constants or by format, so the tests
 * hold for different build settings.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace config {
namespace {

TEST(ConfigTest, NewFillsDefaults) {
  Config c = New();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(c.Service.Listen, "0.0.0.0:41214");
  // The expected value comes from JoinPath itself; its folding is checked separately by the table
  // below.
  EXPECT_EQ(c.Service.WorkingDirectory, JoinPath(cwd, "ephemeral"));
  EXPECT_EQ(c.Logging.Level, "ERROR");
  EXPECT_FALSE(c.Logging.JSON);
  EXPECT_FALSE(c.SSL.Enabled);
  EXPECT_TRUE(c.SSL.Cert.empty());
  EXPECT_EQ(c.HealthCheck.AssetURL, HEALTHCHECK_URL);
  EXPECT_EQ(c.Monitoring.Sentry.Enabled, !SENTRY_DSN.empty());
  EXPECT_EQ(c.Monitoring.Sentry.DSN, SENTRY_DSN);
  EXPECT_FALSE(c.Monitoring.Sentry.Debug);
}

TEST(ConfigTest, JoinCleansSlashSeparatedPaths) {
  struct Case {
    const char* dir;
    const char* elem;
    const char* want;
  };
  // The rows cover a root that must not gain a second slash, ".." stopping at the root but
  // surviving in a relative path, backslashes kept as plain characters, and an empty directory.
  const Case cases[] = {
      {"/home/player", "ephemeral", "/home/player/ephemeral"},
      {"/", "ephemeral", "/ephemeral"},
      {"/a//b/./c/", "ephemeral", "/a/b/c/ephemeral"},
      {"/a/b/../c", "ephemeral", "/a/c/ephemeral"},
      {"/..", "ephemeral", "/ephemeral"},
      {"a/../..", "ephemeral", "../ephemeral"},
      {"C:\\Games\\Quillmere", "ephemeral", "C:\\Games\\Quillmere/ephemeral"},
      {"", "ephemeral", "ephemeral"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.elem), c.want) << c.dir;
  }
}

TEST(ConfigTest, BuildIdentity) {
  EXPECT_EQ(VERSION.substr(0, 1), "v");
  EXPECT_EQ(DISTRIBUTION, "desktop");
  EXPECT_EQ(ENVIRONMENT, "release");
  // "2006-01-02 15:04:05 -0700"
  ASSERT_EQ(BUILDDATE.size(), 25u);
  // In the layout above, the date fills 0 to 9, the time 11 to 18, and the zone's sign stands at
  // 20.
  EXPECT_EQ(BUILDDATE[4], '-');
  EXPECT_EQ(BUILDDATE[10], ' ');
  EXPECT_TRUE(BUILDDATE[20] == '+' || BUILDDATE[20] == '-');
}

}  // namespace
}  // namespace config
