# corvel_add_library(<name> [SOURCES ...] [GLOB] [PLATFORM] PUBLIC_DEPS ... PRIVATE_DEPS ...)
# One folder, one static library. GLOB picks up every .h/.cpp of the folder so that
# several people can add types to one folder without touching its CMakeLists.txt.
# PLATFORM registers a Platform/ layer: the services library links every registered
# layer (see corvel_platform_targets), so adding a layer touches no other folder.
function(corvel_add_library name)
  cmake_parse_arguments(ARG "GLOB;PLATFORM" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(ARG_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS
      "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h"
      "${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*/*.h")
    list(APPEND sources ${globbed})
  endif()
  add_library(${name} STATIC ${sources})
  set(include_dirs ${ARG_INCLUDE_DIRS})
  if(NOT include_dirs)
    set(include_dirs "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  target_include_directories(${name} PUBLIC ${include_dirs})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(ARG_PLATFORM)
    set_property(GLOBAL APPEND PROPERTY CORVEL_PLATFORM_TARGETS ${name})
  endif()
endfunction()

# The registered Platform/ layers, in <out>.
function(corvel_platform_targets out)
  get_property(targets GLOBAL PROPERTY CORVEL_PLATFORM_TARGETS)
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# corvel_add_test(<name> SOURCES ... DEPS ... [LABELS ...] [ENVIRONMENT ...])
# A QtTest executable run by CTest. Every test gets its own scratch HOME and XDG folders
# from TestEnvironment (Tests/Support); widgets render offscreen.
# A crash must end the test at once: QtTest's stack dump forks a debugger from the signal
# handler, which deadlocks when the crash left malloc's lock held, so it is switched off and
# the TIMEOUT (whole executable, seconds) is the last bound.
function(corvel_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE CorvelTestSupport Qt6::Test ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  add_test(NAME ${name} COMMAND ${name})
  set(timeout 120)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${timeout}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTEST_DISABLE_STACK_DUMP=1;QTEST_DISABLE_CORE_DUMP=1;CORVEL_TEST_DATA=${CMAKE_SOURCE_DIR}/Tests/Data;CORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENVIRONMENT}")
endfunction()
