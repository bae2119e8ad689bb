# Sources of a folder, recursively, skipping the named sub-folders.
function(qel_sources out dir)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "^${dir}/${ex}(/|$)")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# A library the program opens on its first call into it (platform/base/lazy_library.h) instead
# of linking it: sets var to the file name the loader knows it by (what its development link
# points to) and lists it for the licence notices.
function(qel_opened_library var devlib)
  file(READ_SYMLINK ${devlib} target)
  get_filename_component(name ${target} NAME)
  set(${var} ${name} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY QEL_OPENED_LIBRARIES ${devlib})
endfunction()
