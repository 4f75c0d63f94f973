# Builds frontend/dist: installs the packages first when node_modules is missing or older
# than the lock file, so a fresh checkout builds without a manual step.
#   cmake -DFRONTEND_DIR=<frontend> -DNPM=<npm> -P npm_build.cmake
cmake_minimum_required(VERSION 3.25)

set(lock "${FRONTEND_DIR}/package-lock.json")
# npm rewrites this file on every install, so its time is the time of the last install.
set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")

set(install FALSE)
if(NOT EXISTS "${installed}")
  set(install TRUE)
elseif(EXISTS "${lock}" AND "${lock}" IS_NEWER_THAN "${installed}")
  set(install TRUE)
endif()

if(install)
  if(EXISTS "${lock}")
    set(command ci)
  else()
    set(command install)
  endif()
  message(STATUS "npm ${command} in ${FRONTEND_DIR}")
  execute_process(COMMAND "${NPM}" ${command} --no-audit --no-fund
    WORKING_DIRECTORY "${FRONTEND_DIR}" COMMAND_ERROR_IS_FATAL ANY)
endif()

execute_process(COMMAND "${NPM}" run build
  WORKING_DIRECTORY "${FRONTEND_DIR}" COMMAND_ERROR_IS_FATAL ANY)
