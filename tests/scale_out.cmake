# The scale-out recipes of the README, each on daemons the test starts on
# this machine: a Dask scheduler and workers (tamsel.cluster), an sshd for
# GNU parallel's --sshlogin, a one-node Slurm cluster. They run with the
# system's python3, whose modules Debian's python3-distributed provides, and
# exit 77 (reported as skipped) when a prerequisite is missing. Included from
# tests/CMakeLists.txt after packaging.cmake.
foreach(_recipe dask ssh slurm)
  add_test(NAME scale_${_recipe}
           COMMAND ${TAMSEL_SYSTEM_PYTHON} -B scale_${_recipe}_tests.py
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(scale_${_recipe} PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77
                       ENVIRONMENT "TAMSEL_CLI=$<TARGET_FILE:tamsel_cli>")
endforeach()
# The workers load the library into python (with a sanitized build's runtime).
set_tests_properties(scale_dask PROPERTIES
                     ENVIRONMENT "TAMSEL_CLI=$<TARGET_FILE:tamsel_cli>;${_python_env}")
