// Every test program, and the copy of the program that the process tests update, trusts the
// test release key (its secret half lies in tests/fixtures) and takes shortened waits from the
// environment; the program users run does neither. Set while the program starts, before main.
#include "core/update/trust.h"

namespace {

[[maybe_unused]] const bool g_trusted = [] {
  marrowvane_core::update::trust_as_test_program(MARROWVANE_TEST_RELEASE_KEY);
  return true;
}();

}  // namespace
