// libzip, opened on the first archive (a problem report or diagnostics bundle) rather than with
// the application layer: it brings OpenSSL's libcrypto, which nothing else here needs at start.
#define ZIP_EXTERN
#include <zip.h>

#include "platform/base/lazy_library.h"

namespace {

// The one library object that the functions below share. As a function-local static it is
// constructed on the first call, and the language makes that construction happen once even when
// several threads arrive together.
platform::LazyLibrary& Zip() {
  // The name comes from a macro set outside this code; it has to name a library whose ABI matches
  // the zip.h included above.
  static platform::LazyLibrary lib(QEL_LIBZIP_SONAME);
  return lib;
}

}  // namespace

// Each entry gives the library, return type, function name, parameter list and the arguments to
// pass on. Types must agree with the prototypes in zip.h, and the arguments must keep the
// parameters' order: in zip_file_set_mtime, index, mtime and flags are all integers, so swapping
// them would still compile. ZIP_EXTERN is defined empty before the include, which keeps the header
// from adding its own import or export marking to these prototypes. Code that needs a further
// libzip function needs an entry for it here.
QEL_LAZY_FUNCTION(Zip(), int, zip_close, (zip_t* za), (za))
QEL_LAZY_FUNCTION(Zip(), void, zip_discard, (zip_t* za), (za))
QEL_LAZY_FUNCTION(Zip(), void, zip_error_fini, (zip_error_t* e), (e))
QEL_LAZY_FUNCTION(Zip(), void, zip_error_init, (zip_error_t* e), (e))
QEL_LAZY_FUNCTION(Zip(), const char*, zip_error_strerror, (zip_error_t* e), (e))
QEL_LAZY_FUNCTION(Zip(), zip_int64_t, zip_file_add, (zip_t* za, const char* name, zip_source_t* src, zip_flags_t flags),
                  (za, name, src, flags))
QEL_LAZY_FUNCTION(Zip(), int, zip_file_set_external_attributes,
                  (zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_uint8_t opsys, zip_uint32_t attributes),
                  (za, index, flags, opsys, attributes))
QEL_LAZY_FUNCTION(Zip(), int, zip_file_set_mtime, (zip_t* za, zip_uint64_t index, time_t mtime, zip_flags_t flags),
                  (za, index, mtime, flags))
QEL_LAZY_FUNCTION(Zip(), zip_t*, zip_open_from_source, (zip_source_t* src, int flags, zip_error_t* error),
                  (src, flags, error))
QEL_LAZY_FUNCTION(Zip(), int, zip_set_file_compression,
                  (zip_t* za, zip_uint64_t index, zip_int32_t method, zip_uint32_t level), (za, index, method, level))
QEL_LAZY_FUNCTION(Zip(), zip_source_t*, zip_source_buffer, (zip_t* za, const void* data, zip_uint64_t len, int freep),
                  (za, data, len, freep))
QEL_LAZY_FUNCTION(Zip(), zip_source_t*, zip_source_buffer_create,
                  (const void* data, zip_uint64_t len, int freep, zip_error_t* error), (data, len, freep, error))
QEL_LAZY_FUNCTION(Zip(), int, zip_source_close, (zip_source_t* src), (src))
QEL_LAZY_FUNCTION(Zip(), void, zip_source_free, (zip_source_t* src), (src))
QEL_LAZY_FUNCTION(Zip(), void, zip_source_keep, (zip_source_t* src), (src))
QEL_LAZY_FUNCTION(Zip(), int, zip_source_open, (zip_source_t* src), (src))
QEL_LAZY_FUNCTION(Zip(), zip_int64_t, zip_source_read, (zip_source_t* src, void* data, zip_uint64_t len),
                  (src, data, len))
QEL_LAZY_FUNCTION(Zip(), int, zip_source_stat, (zip_source_t* src, zip_stat_t* st), (src, st))
QEL_LAZY_FUNCTION(Zip(), void, zip_stat_init, (zip_stat_t* st), (st))
QEL_LAZY_FUNCTION(Zip(), const char*, zip_strerror, (zip_t* za), (za))
