#pragma once
// MD5 digests of streams, byte strings and files, and fresh random
// identifiers.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlo_tools::io {
class ByteSource;
}

namespace quenlo_tools::utils {

inline constexpr std::size_t MD5_READ_SIZE = 33'554'432;  // 32 MiB per read

// MD5 of the bytes from the source's position to its end, read up to 32 MiB
// at a time (a small file costs no more than its size); the source is left at
// its end. Read failures throw QuenloError(OSError).
std::string md5sum_fp(io::ByteSource& source);
std::string md5sum_bytes(std::string_view bytes);
std::string file_md5sum(const std::string& path);

// A fresh random (version 4) UUID in its canonical lower-case text form.
std::string uuid4();

}  // namespace quenlo_tools::utils
