/*
 * Reads and updates the account file, converting between INI sections and account records. Lookups
 * parse the whole file on each call and treat a missing one as empty. An update first checks the
 * name and the entries, then takes the lock, reads the current document, merges the new entries
 * and replaces the file. That order matters: a refused value leaves the disk untouched, and the
 * document written is based on what was read under the lock.
 */
#include "quenlo_tools/upload/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/ini.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/json_writer.hpp"

namespace quenlo_tools::config {
namespace {

constexpr unsigned OWNER_ONLY_FILE = 0600;
constexpr unsigned OWNER_ONLY_DIR = 0700;

ini::Document read_document(const std::filesystem::path& config_path) {
  std::string text;
  try {
    text = fs::read_file(config_path);
  } catch (const QuenloError&) {
    struct stat st {};
    // Only a file that does not exist counts as having no accounts. Other failures are rethrown;
    // otherwise update_config would take an unreadable file for an empty one and write it back
    // without the other accounts.
    if (::stat(config_path.c_str(), &st) != 0 && errno == ENOENT) return {};
    throw;
  }
  try {
    return ini::parse(text);
  } catch (const QuenloError& e) {
    // Adds the path, which the parser's own message cannot know because it is given only the text.
    throw QuenloError(ErrorKind::ParseError, fmt::format("Invalid user configuration file {}, {}",
                                                         config_path.string(), e.what()));
  }
}

// Values come back as text even if stored from a number: 42 was written as its digits and is read
// as "42".
Record user_items_of(const ini::Section& section) {
  Record items = Record::object();
  for (const auto& [key, value] : section.entries) items[key] = value;
  return items;
}

[[noreturn]] void refuse(const std::string& what, const std::string& problem) {
  throw QuenloError(ErrorKind::QuenloBadParameterError,
                    fmt::format("Cannot store {}: {}", what, problem));
}

// The name as a JSON string, so a line break or a control character shows.
std::string quoted(const std::string& text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

std::filesystem::path default_config_path() {
  return settings().CONFIG_PATH;
}

std::optional<Record> load_user(const std::string& user_name,
                                const std::filesystem::path& config_path) {
  const ini::Document document = read_document(config_path);
  const ini::Section* section = document.find(user_name);
  // An absent section gives nullopt, while a section without entries gives an empty object;
  // callers can tell the two apart.
  if (section == nullptr) return std::nullopt;
  return user_items_of(*section);
}

std::vector<Record> list_all_users(const std::filesystem::path& config_path) {
  std::vector<Record> users;
  for (const ini::Section& section : read_document(config_path).sections)
    users.push_back(user_items_of(section));
  return users;
}

std::vector<std::string> list_user_names(const std::filesystem::path& config_path) {
  std::vector<std::string> names;
  for (const ini::Section& section : read_document(config_path).sections)
    names.push_back(section.name);
  return names;
}

void update_config(const std::string& user_name, const Record& user_items,
                   const std::filesystem::path& config_path) {
  if (auto problem = ini::section_name_problem(user_name))
    refuse("the user name " + quoted(user_name), *problem);
  // A record of the wrong shape is a programming error, hence logic_error, while text the file
  // cannot hold is reported as a bad parameter.
  if (!user_items.is_object()) throw std::logic_error("user items must be an object");
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : user_items.items()) {
    if (auto problem = ini::key_problem(key)) refuse("the key " + quoted(key), *problem);
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_integer()) {
      text = value.dump();
    } else {
      throw std::logic_error("user item " + key + " must be a text or a whole number");
    }
    // The message names the key and the user but leaves out the text, which may be an access
    // token.
    if (auto problem = ini::value_problem(text))
      refuse(fmt::format("the {} of user {}", key, quoted(user_name)), *problem);
    entries.emplace_back(key, std::move(text));
  }

  // A bare file name has an empty parent path; made absolute first, its parent is the working
  // directory. The lock file's name is built from the same path.
  const std::filesystem::path absolute = std::filesystem::absolute(config_path);
  fs::create_directories(absolute.parent_path(), OWNER_ONLY_DIR);
  // Two sign-ins at once would each write back what they read, and the
  // account of one would be lost: they take turns over read and replace.
  const fs::FileLock turn(absolute.string() + ".lock");
  // Read after the lock is taken, which is held until the function returns; a document read
  // earlier could miss an account stored while this call waited.
  ini::Document document = read_document(config_path);
  ini::Section& section = document.section(user_name);
  // Merges into the section: with a=1 and b=2 stored, an update of b=3 leaves a=1 and b=3.
  for (auto& [key, text] : entries) section.set(key, std::move(text));

  // A Ctrl-C now takes effect once the file is in place, so no temporary
  // copy of the tokens is left behind.
  const interrupt::InterruptScope defer_signals;
  fs::write_file_atomically(absolute, ini::write(document), OWNER_ONLY_FILE);
}

}  // namespace quenlo_tools::config
