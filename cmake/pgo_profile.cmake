# The profile of a profile-guided build (cmake -P): builds the instrumented
# tree, and when its modules or the workload changed, runs the workload and
# puts the profile in DATA; STAMP changes only then.
if(NOT EXISTS ${BUILD}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G ${GENERATOR}
                  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
                  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=${PYTHON} -Dpybind11_DIR=${PYBIND11_DIR}
                  -DVELMORA_PGO_STAGE=generate -DVELMORA_PGO_RAW=${BUILD}/raw
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(inputs ${BUILD}/env_velmora${SUFFIX} ${BUILD}/evaluate${SUFFIX})
foreach(f pgo_workload.py cases.py fakes.py timing.py build.py)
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
