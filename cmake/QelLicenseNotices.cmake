# The licence notices of the native components, written at build time from the Debian packages
# the program and its libraries load (their copyright files) and the shipped fonts' licences:
# into the asset bundle (windows/licenses/) and the licenses folder beside the program.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QEL_NOTICES_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/license_notices.py)
set(QEL_NOTICES_STAMP ${CMAKE_BINARY_DIR}/license_notices.stamp)
# And those opened on their first use rather than linked (qel_opened_library, FFmpeg).
get_property(QEL_OPENED GLOBAL PROPERTY QEL_OPENED_LIBRARIES)
set(QEL_NOTICES_OPENS)
foreach(lib IN LISTS QEL_OPENED)
  list(APPEND QEL_NOTICES_OPENS --opens ${lib})
endforeach()
add_custom_command(OUTPUT ${QEL_NOTICES_STAMP}
  COMMAND Python3::Interpreter ${QEL_NOTICES_SCRIPT}
    --out ${QEL_BIN_DIR}/data/assets/windows/licenses --out ${QEL_BIN_DIR}/licenses
    --fonts ${CMAKE_SOURCE_DIR}/assets/fonts --stamp ${QEL_NOTICES_STAMP} ${QEL_NOTICES_OPENS}
    $<TARGET_FILE:QEL> $<TARGET_FILE:qel_app_layer> $<TARGET_FILE:qel_platform> $<TARGET_FILE:qel_engine>
  DEPENDS ${QEL_NOTICES_SCRIPT} ${CMAKE_SOURCE_DIR}/assets/fonts/OFL-IBMPlex.txt
    ${CMAKE_SOURCE_DIR}/assets/fonts/OFL-Doto.txt QEL qel_app_layer qel_platform qel_engine
  COMMENT "Writing the licence notices"
  VERBATIM)
add_custom_target(qel_license_notices ALL DEPENDS ${QEL_NOTICES_STAMP})
