# Tests of what a user installs and touches: the public header from C and
# C++, the command-line tool, the Python binding, and an install with two
# host programs built against it. Included from tests/CMakeLists.txt.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The header alone, compiled strictly, linked against the shared library.
add_executable(header_c99 ${CMAKE_CURRENT_LIST_DIR}/header_c99.c)
set_target_properties(header_c99 PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_executable(header_cxx ${CMAKE_CURRENT_LIST_DIR}/header_cxx.cpp)
set_target_properties(header_cxx PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF)
foreach(_check header_c99 header_cxx)
  target_link_libraries(${_check} PRIVATE tamsel tamsel_build_flags)
  target_compile_options(${_check} PRIVATE ${TAMSEL_WARNINGS} -pedantic-errors)
  add_test(NAME ${_check} COMMAND ${_check})
endforeach()

# The command-line tool, one CTest per group of its tests (cli_support.py
# holds their fixtures).
string(JOIN "," _opened ${TAMSEL_OPENED_LIBRARIES})
foreach(_group cli_tests cli_orientation_tests cli_io_tests cli_many_tests cli_tree_tests
    cli_safety_tests cli_modes_tests)
  string(REPLACE "_tests" "" _name ${_group})
  add_test(NAME ${_name}
           COMMAND ${Python3_EXECUTABLE} -B -m unittest -v ${_group}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(${_name} PROPERTIES ENVIRONMENT
                       "TAMSEL_CLI=$<TARGET_FILE:tamsel_cli>;TAMSEL_OPENED_LIBRARIES=${_opened}")
endforeach()

# The binding loads the freshly built library. A sanitized library needs its
# runtime loaded before the interpreter starts.
set(_python_env "TAMSEL_LIBRARY=$<TARGET_FILE:tamsel>" "PYTHONPATH=${PROJECT_SOURCE_DIR}/python")
if(TAMSEL_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND _python_env "LD_PRELOAD=${_asan}" "ASAN_OPTIONS=detect_leaks=0")
endif()
add_test(NAME python_binding
         COMMAND ${Python3_EXECUTABLE} -B -m unittest discover -v -s ${PROJECT_SOURCE_DIR}/python/tests)
set_tests_properties(python_binding PROPERTIES ENVIRONMENT "${_python_env}")

add_test(NAME install_consumers
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_consumers.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${CMAKE_C_COMPILER} ${PROJECT_VERSION} "${TAMSEL_SANITIZE}")
set_tests_properties(install_consumers PROPERTIES TIMEOUT 300)

# What the release library needs and holds (check_release_so.sh), and a host
# that defines its own tamsel_square: the batch must not call it.
# A sanitized build links its runtimes on purpose and is no release.
if(NOT TAMSEL_SANITIZE)
  add_test(NAME release_library
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_release_so.sh $<TARGET_FILE:tamsel>
                   ${TAMSEL_PRIVATE_LIBS} -- ${TAMSEL_OPENED_LIBRARIES})
endif()
# Nor does the tool load the format libraries before it meets such a file.
add_test(NAME tool_opens_format_libraries_on_use
         COMMAND bash -c "ldd \"$1\" | awk '{ print $1 }' | grep -x -F -f <(printf '%s\\n' \"\${@:2}\") && exit 1; exit 0"
                 check $<TARGET_FILE:tamsel_cli> ${TAMSEL_OPENED_LIBRARIES})
add_executable(host_square ${CMAKE_CURRENT_LIST_DIR}/host_square.c)
target_link_libraries(host_square PRIVATE tamsel tamsel_build_flags)
target_compile_options(host_square PRIVATE ${TAMSEL_WARNINGS})
add_test(NAME host_square_does_not_intercept_batch COMMAND host_square)

# tamsel built by a host with add_subdirectory, and as a static library; they
# rebuild the library from scratch, so the sanitized build leaves them out.
if(NOT TAMSEL_SANITIZE)
  add_test(NAME host_build_consumers
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/build_consumers.sh ${PROJECT_SOURCE_DIR}
                   ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  set_tests_properties(host_build_consumers PROPERTIES TIMEOUT 600)
endif()

# The binding installed without a network, as the README shows, with the
# system's own python3 (Debian's setuptools and wheel).
find_program(TAMSEL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TAMSEL_SYSTEM_PYTHON)
  set(TAMSEL_SYSTEM_PYTHON ${Python3_EXECUTABLE})
endif()
if(NOT TAMSEL_SANITIZE)
  add_test(NAME python_install
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/python_install.sh ${TAMSEL_SYSTEM_PYTHON}
                   ${PROJECT_SOURCE_DIR} $<TARGET_FILE:tamsel>)
endif()
