# Installs the build tree into a fresh prefix, then builds the consumer against
# the installed files twice (CMake package, pkg-config), and once with the
# source tree as its subproject, and runs all three builds.
# -D: BUILD_DIR, SOURCE_DIR, CONSUMER_DIR, WORK_DIR, GENERATOR, C_COMPILER, C_FLAGS, LIBDIR,
#     INCLUDEDIR
cmake_minimum_required(VERSION 3.21)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  list(JOIN ARGN " " shown)
  message(STATUS "$ ${shown}\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f
    ${INCLUDEDIR}/vorn_gpu_vulkan.h
    ${LIBDIR}/libvorn_gpu_vulkan.so
    ${LIBDIR}/libvorn_gpu_vulkan.so.1
    ${LIBDIR}/vorn_vulkan_probe
    ${LIBDIR}/cmake/vorn_gpu_vulkan/vorn_gpu_vulkanConfig.cmake
    ${LIBDIR}/cmake/vorn_gpu_vulkan/vorn_gpu_vulkanConfigVersion.cmake
    ${LIBDIR}/pkgconfig/vorn_gpu_vulkan.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The installed probe vets the installed library, as the library itself will.
run(${libdir}/vorn_vulkan_probe ${libdir}/libvorn_gpu_vulkan.so.1)
if(NOT run_output MATCHES "^ok: ")
  message(FATAL_ERROR "installed probe did not pass its self test")
endif()

# 1. CMake package.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run(${WORK_DIR}/cmake/vorn_consumer --fft)

# 2. pkg-config, with the compiler called directly.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(pkg-config --variable=libdir vorn_gpu_vulkan)
string(STRIP "${run_output}" pc_libdir)
if(NOT pc_libdir STREQUAL libdir)
  message(FATAL_ERROR "pkg-config libdir ${pc_libdir} is not the install prefix's ${libdir}")
endif()
# The stack transform came with 1.1.
run(pkg-config --atleast-version=1.1 vorn_gpu_vulkan)
run(pkg-config --cflags --libs vorn_gpu_vulkan)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
run(${C_COMPILER} ${c_flags} ${CONSUMER_DIR}/main.c ${pc_flags} -lm -Wl,-rpath,${pc_libdir}
    -o ${WORK_DIR}/pc_consumer)
run(${WORK_DIR}/pc_consumer --fft)

# 3. The source tree as a subproject: the same target name, and only the
# library and its probe are built (no tests, benchmarks or demos).
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/subproject -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}" -DVORN_SOURCE_DIR=${SOURCE_DIR})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/subproject)
foreach(absent bench_fft2d vorn_demo fakevk/libvulkan.so.1)
  if(EXISTS ${WORK_DIR}/subproject/vorn_gpu_vulkan/${absent})
    message(FATAL_ERROR "a subproject build made ${absent}")
  endif()
endforeach()
run(${WORK_DIR}/subproject/vorn_consumer --fft)
