# Install layout, CMake package and pkg-config file of the library.
#
# The probe executable goes into the library directory: the library starts it
# from its own directory to vet the Vulkan driver in a child process.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn_gpu_vulkan)

install(TARGETS vorn_gpu_vulkan EXPORT vorn_gpu_vulkan_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vorn_gpu_vulkan.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET vorn_vulkan_probe)
  install(TARGETS vorn_vulkan_probe DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT vorn_gpu_vulkan_targets
  NAMESPACE vorn_gpu_vulkan::
  FILE vorn_gpu_vulkanTargets.cmake
  DESTINATION ${VORN_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vorn_gpu_vulkanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/vorn_gpu_vulkanConfig.cmake
  INSTALL_DESTINATION ${VORN_PACKAGE_DIR})
# The exported interface is versioned by the major number (SOVERSION).
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/vorn_gpu_vulkanConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/vorn_gpu_vulkanConfig.cmake
  ${PROJECT_BINARY_DIR}/package/vorn_gpu_vulkanConfigVersion.cmake
  DESTINATION ${VORN_PACKAGE_DIR})

# pkg-config: the prefix is only known at install time (cmake --install
# --prefix may differ from the configured one), so the file is completed then.
set(VORN_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VORN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VORN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorn_gpu_vulkan.pc.in
  ${PROJECT_BINARY_DIR}/package/vorn_gpu_vulkan.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/package/vorn_gpu_vulkan.pc.in\"
  \"${PROJECT_BINARY_DIR}/package/vorn_gpu_vulkan.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/package/vorn_gpu_vulkan.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
