#pragma once
// The stored accounts: one INI file per client token, one section per local
// user name holding that account's user items (UserItem) as text. Every
// operation reads the file afresh; there is no cache.
//
// The file holds access tokens. It is written owner-only from its first byte
// and replaced atomically, so an interrupted sign-in never leaves a truncated
// file behind; a directory created for it is owner-only too. Updates take
// turns through a lock file beside it ("{file}.lock"), so sign-ins that run
// at once all keep their accounts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::config {

// The file of the settings (QUENLO_CONFIG_PATH, or the client token's file).
std::filesystem::path default_config_path();

// The user items stored under `user_name` (matched exactly), or nullopt. A
// missing file holds no accounts. Throws QuenloError(OSError) when the file
// cannot be read and QuenloError(ParseError) naming the file when it is not
// an INI file.
std::optional<Record> load_user(const std::string& user_name,
                                const std::filesystem::path& config_path = default_config_path());

// The user items of every stored account, in file order.
std::vector<Record> list_all_users(
    const std::filesystem::path& config_path = default_config_path());

// The user names of every stored account, in file order.
std::vector<std::string> list_user_names(
    const std::filesystem::path& config_path = default_config_path());

// Stores `user_items` (an object of texts; whole numbers are stored as their
// decimal text) under `user_name`: keys it does not hold keep their values,
// other accounts are untouched. A name, key or value that the file cannot
// hold (a line break, a control character, "[" or "]" in the name, blanks at
// either end) throws QuenloError(QuenloBadParameterError) before the file is
// touched; the message never shows a value.
void update_config(const std::string& user_name, const Record& user_items,
                   const std::filesystem::path& config_path = default_config_path());

}  // namespace quenlo_tools::config
