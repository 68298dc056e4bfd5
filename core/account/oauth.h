// The small pure pieces of the browser sign-in: random tokens and the PKCE challenge, the page
// shown in the browser, and percent-encoding of query values and form fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowvane_core::account::oauth {

// 32 random bytes from the system's generator in base64url without padding: 43 characters.
std::string random_token();
// The S256 challenge of a verifier: its SHA-256 digest in base64url without padding.
std::string challenge(std::string_view verifier);
// The HTML page shown in the browser after the redirect.
std::string page(std::string_view title, std::string_view text);
// The decoded query parameters of a request target, in their order, repeats kept.
std::vector<std::pair<std::string, std::string>> query_params(std::string_view target);
// Letters, digits and "-._~" stay; every other byte becomes "%XX".
std::string encode(std::string_view text);
// "+" is a blank, "%XX" a byte, a "%" not followed by two hexadecimal digits stays; the result
// is read as UTF-8 with invalid sequences replaced.
std::string decode(std::string_view text);

}  // namespace marrowvane_core::account::oauth
