# pip-installs the binding into SITE_DIR without network. The sources are
# copied first because setuptools writes its build files beside them.
# -D: PYTHON, SOURCE_DIR, WORK_DIR, SITE_DIR
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK_DIR} ${SITE_DIR})
file(COPY ${SOURCE_DIR}/ ${SOURCE_DIR}/../LICENSE DESTINATION ${WORK_DIR})
execute_process(
  COMMAND ${PYTHON} -m pip install --no-build-isolation --no-index --no-deps
          --target ${SITE_DIR} ${WORK_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pip install of ${SOURCE_DIR} failed (${rc})")
endif()
if(NOT EXISTS ${SITE_DIR}/vorn_gpu/__init__.py)
  message(FATAL_ERROR "pip did not install the vorn_gpu package into ${SITE_DIR}")
endif()
