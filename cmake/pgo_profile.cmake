# The profile of a profile-guided build (cmake -P): builds the instrumented
# tree, and when its modules or the workload changed, runs the workload and
# puts the profile in DATA; STAMP changes only then.
# The instrumented tree has the optimised tree's compiler and flags (GCC
# matches the profile to the code); it is configured again when they change.
string(TOUPPER ${BUILD_TYPE} type)
set(configure -S ${SOURCE} -B ${BUILD} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_FLAGS=${FLAGS}
    -DCMAKE_CXX_FLAGS_${type}=${TYPE_FLAGS} -DPython_EXECUTABLE=${PYTHON} -Dpybind11_DIR=${PYBIND11_DIR}
    -DVELMORA_SPEED_GENERIC=${SPEED_GENERIC} -DVELMORA_PGO_STAGE=generate -DVELMORA_PGO_RAW=${BUILD}/raw)
set(previous "")
if(EXISTS ${BUILD}/configure.args)
  file(READ ${BUILD}/configure.args previous)
endif()
if(NOT EXISTS ${BUILD}/CMakeCache.txt OR NOT previous STREQUAL "${configure}")
  file(REMOVE_RECURSE ${BUILD})
  execute_process(COMMAND ${CMAKE_COMMAND} ${configure} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${BUILD}/configure.args "${configure}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(inputs ${BUILD}/env_velmora${SUFFIX} ${BUILD}/evaluate${SUFFIX})
foreach(f pgo_workload.py cases.py fakes.py floors.py timing.py build.py)
  list(APPEND inputs ${SOURCE}/bench/${f})
endforeach()
set(stale FALSE)
foreach(f IN LISTS inputs)
  if(NOT EXISTS ${STAMP} OR ${f} IS_NEWER_THAN ${STAMP})
    set(stale TRUE)
  endif()
endforeach()
if(NOT stale)
  return()
endif()

file(REMOVE_RECURSE ${BUILD}/raw)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${SOURCE} OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
                ${PYTHON} ${SOURCE}/bench/pgo_workload.py ${BUILD} COMMAND_ERROR_IS_FATAL ANY)
file(GLOB profiles ${BUILD}/raw/*.gcda)
if(NOT profiles)
  message(FATAL_ERROR "the workload wrote no profile into ${BUILD}/raw")
endif()
file(REMOVE_RECURSE ${DATA})
file(RENAME ${BUILD}/raw ${DATA})
file(TOUCH ${STAMP})
