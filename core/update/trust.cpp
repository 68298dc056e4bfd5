#include "core/update/trust.h"

namespace marrowvane_core::update {

namespace {
// Set once before main by a test program's own start, read afterwards.
constinit std::string_view g_test_key{};
constinit bool g_test_program = false;
}  // namespace

void trust_as_test_program(std::string_view key_hex) {
  g_test_key = key_hex;
  g_test_program = true;
}

std::string_view test_release_key() { return g_test_key; }

bool is_test_program() { return g_test_program; }

}  // namespace marrowvane_core::update
