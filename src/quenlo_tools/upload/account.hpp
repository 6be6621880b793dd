#pragma once
// The account an upload goes with, and what to tell the user when the service
// refuses its access token.

#include <optional>
#include <string>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::upload {

// The account to upload with: the one stored account, or the named one
// (signing in when it is not stored), with the organization's key when one is
// given and the service knows it. Throws QuenloBadParameterError for no or
// several stored accounts without a name, HTTPError when the organization
// lookup fails.
Record fetch_user_items(const std::optional<std::string>& user_name,
                        const std::optional<std::string>& organization_key = std::nullopt);

// A refused access token ends the run with what to do about it as the last
// line of its message. Called inside a handler of `error`.
[[noreturn]] void rethrow_with_sign_in_hint(const QuenloError& error,
                                            const std::optional<std::string>& user_name);

}  // namespace quenlo_tools::upload
