/*
 * Tests the greeting exchanged with the core: Hello::ours is a fixed JSON text for this build, and
 * compare_hello gives nullopt when a greeting matches it, or else a BuildComparison saying how it
 * differs.
 */
#include "app/ipc/hello.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowvane::ipc {
namespace {

TEST(Hello, OursIsTheExactGreeting) {
  EXPECT_EQ(APP_VERSION, "0.1.13");
  EXPECT_EQ(Hello::ours(), R"({"ipc":3,"app_version":"0.1.13"})");
  EXPECT_EQ(Hello::ours().size(), 32u);
  EXPECT_EQ(*Hello::deserialize(Hello::ours()), Hello{});
}

TEST(Hello, CheckAgainstThisBuild) {
  struct Case {
    std::string message;
    std::optional<BuildComparison> result;
  };
  // Key order, whitespace, extra fields and the two-element array form are all accepted. A
  // different app_version is reported with their text even when ipc also differs, and ipc alone
  // differing gives build(). Anything malformed, duplicated, out of range or with bytes around the
  // JSON gives older().
  const Case cases[] = {
      {Hello::ours(), std::nullopt},
      {R"(  {"app_version":"0.1.13","ipc":3}  )" "\n\t", std::nullopt},
      {R"([3,"0.1.13"])", std::nullopt},
      {R"({"ipc":3,"app_version":"0.1.13","colour":[1,{"a":2}]})", std::nullopt},
      {R"({"ipc":4,"app_version":"0.1.13"})", BuildComparison::build()},
      {R"({"ipc":4,"app_version":"0.1.12"})", BuildComparison::version("0.1.12")},
      {R"({"ipc":3,"app_version":"0.1.130"})", BuildComparison::version("0.1.130")},
      {R"({"ipc":3,"app_version":""})", BuildComparison::version("")},
      {R"({"ipc":3,"ipc":3,"app_version":"0.1.13"})", BuildComparison::older()},
      {R"([3])", BuildComparison::older()},
      {R"([3,"0.1.13",1])", BuildComparison::older()},
      {R"({"ipc":-3,"app_version":"0.1.13"})", BuildComparison::older()},
      {R"({"ipc":4294967296,"app_version":"0.1.13"})", BuildComparison::older()},
      {R"({"ipc":"3","app_version":"0.1.13"})", BuildComparison::older()},
      {R"({"ipc":3,"app_version":null})", BuildComparison::older()},
      {R"({"ipc":3})", BuildComparison::older()},
      {std::string(1, '\0') + Hello::ours(), BuildComparison::older()},
      {Hello::ours() + "x", BuildComparison::older()},
      {"", BuildComparison::older()},
      {"\xff\xfe", BuildComparison::older()},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_hello(c.message), c.result) << c.message;
}

TEST(Hello, MismatchDebugForms) {
  // The debug form escapes quotes inside their version.
  EXPECT_EQ(BuildComparison::version("0.1.12").debug(), R"(Version { theirs: "0.1.12" })");
  EXPECT_EQ(BuildComparison::version("a\"b").debug(), R"(Version { theirs: "a\"b" })");
  EXPECT_EQ(BuildComparison::build().debug(), "Build");
  EXPECT_EQ(BuildComparison::older().debug(), "Older");
}

}  // namespace
}  // namespace marrowvane::ipc
