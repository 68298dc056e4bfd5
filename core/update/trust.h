// What a test program trusts beyond the build: the key its tests sign releases with, and waits
// shortened from the environment. The program users run calls none of this, so it trusts only
// the build's release key (none unless the build was given one) and keeps a release's waits.
// A test program calls `trust_as_test_program` while it starts, before any thread reads either.
#pragma once

#include <string_view>

namespace marrowvane_core::update {

// `key_hex` (64 hexadecimal digits, static text) is trusted in place of the build's release key,
// and the updater's and the network's waits may be shortened from the environment.
void trust_as_test_program(std::string_view key_hex);
// The key a test program gave; empty in the program users run.
std::string_view test_release_key();
bool is_test_program();

}  // namespace marrowvane_core::update
