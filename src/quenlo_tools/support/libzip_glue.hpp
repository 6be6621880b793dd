#pragma once
// The glue between libzip's source callbacks and our classes, for the code
// that drives libzip (reading entry names here, the reference writer of the
// tests). A class T with `command(data, len, cmd)` that derives from
// Callback becomes a libzip source through make_source(T&).

#include <zip.h>

#include <exception>
#include <new>

namespace quenlo_tools::zip::libzip_glue {

// What libzip calls back must not let an exception through libzip's C
// frames: the first one is kept, libzip is told that the command failed, and
// the caller throws the kept exception once libzip has returned.
class Callback {
 public:
  explicit Callback(std::exception_ptr& failure) : m_failure(failure) { zip_error_init(&m_error); }
  ~Callback() { zip_error_fini(&m_error); }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // ZIP_SOURCE_ERROR: the error of the command that failed last.
  zip_int64_t error_data(void* data, zip_uint64_t len) {
    return zip_error_to_data(&m_error, data, len);
  }
  // Inside a catch block.
  zip_int64_t keep_exception() {
    if (!m_failure) m_failure = std::current_exception();
    return fail(ZIP_ER_CANCELLED);
  }

 protected:
  zip_int64_t fail(int zip_error_code) {
    zip_error_set(&m_error, zip_error_code, 0);
    return -1;
  }
  zip_error_t m_error;

 private:
  std::exception_ptr& m_failure;
};

template <class T>
inline zip_int64_t dispatch(void* self, void* data, zip_uint64_t len,
                            zip_source_cmd_t cmd) noexcept {
  T& target = *static_cast<T*>(self);
  if (cmd == ZIP_SOURCE_ERROR) return target.error_data(data, len);
  try {
    return target.command(data, len, cmd);
  } catch (...) {
    return target.keep_exception();
  }
}

// A libzip source over `target`, which must outlive it.
template <class T>
zip_source_t* make_source(T& target) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&dispatch<T>, &target, &error);
  zip_error_fini(&error);
  if (source == nullptr) throw std::bad_alloc();
  return source;
}

template <class T>
T* stat_argument(void* data, zip_uint64_t len) {
  return len < sizeof(T) ? nullptr : static_cast<T*>(data);
}

}  // namespace quenlo_tools::zip::libzip_glue
