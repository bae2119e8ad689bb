# Sources of a folder, recursively, skipping the named sub-folders.
function(qel_sources out dir)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "^${dir}/${ex}(/|$)")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
