// Runs this test program again as a child that runs one test, with a few more variables (each
// taking the place of an inherited one of its name, which the C library would otherwise find first), and
// gives its wait status (-1 when it could not start): for tests that crash on purpose, or that
// change what the whole process shares, without taking the test run with them.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace marrowvane_test {

inline int run_self_as_child(const std::string& test, const std::vector<std::string>& extra_env) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test};
  std::vector<std::string> env;
  auto named_by_extra = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& x : extra_env)
      if (std::string_view(x).substr(0, x.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!named_by_extra(*e)) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace marrowvane_test
