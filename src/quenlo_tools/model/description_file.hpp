#pragma once
// Reading the description file that `process` writes and `upload` reads.

#include <cstddef>
#include <string_view>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {

// The description file's content: the non-error records of its JSON array,
// in file order and unvalidated; the error records left out are counted in
// `errors` when given. Throws QuenloError(ParseError) with the parser's
// message when the text is not a JSON array of objects.
Records parse_description_file(std::string_view json_text, std::size_t* errors = nullptr);

}  // namespace quenlo_tools
