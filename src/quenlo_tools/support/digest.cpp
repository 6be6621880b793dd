/*
 * Computes MD5 digests as lower-case hex text and makes random UUIDs. The digest functions share
 * one pattern: make an Md5, feed it with update, then take hexdigest once at the end. A file is
 * opened as a source and goes through md5sum_fp, which reads it block by block.
 */
#include "quenlo_tools/support/digest.hpp"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <new>

#include "quenlo_tools/support/byte_source.hpp"

namespace quenlo_tools::utils {
namespace {

// An OpenSSL digest context that is freed on every path.
class Md5 {
 public:
  Md5() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx == nullptr || EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is freed here;
      // EVP_MD_CTX_free accepts null.
      EVP_MD_CTX_free(m_ctx);
      throw std::bad_alloc();
    }
  }
  ~Md5() { EVP_MD_CTX_free(m_ctx); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const char* data, std::size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
  std::string hexdigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finishes the context, so no update may follow. MD5 gives 16 bytes, hence 32 characters.
    EVP_DigestFinal_ex(m_ctx, digest, &len);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half first: the byte 0xAF becomes "af".
      out += HEX[digest[i] >> 4];
      out += HEX[digest[i] & 0xF];
    }
    return out;
  }

 private:
  EVP_MD_CTX* m_ctx;
};

}  // namespace

std::string md5sum_fp(io::ByteSource& source) {
  Md5 md5;
  io::BlockReader blocks(source, MD5_READ_SIZE);
  std::string buffer;
  std::string_view block;
  while (blocks.next(buffer, block)) md5.update(block.data(), block.size());
  return md5.hexdigest();
}

std::string md5sum_bytes(std::string_view bytes) {
  Md5 md5;
  md5.update(bytes.data(), bytes.size());
  return md5.hexdigest();
}

std::string file_md5sum(const std::string& path) {
  io::FileSource source(path);
  return md5sum_fp(source);
}

std::string uuid4() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters of UUID text plus the closing NUL.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

}  // namespace quenlo_tools::utils
