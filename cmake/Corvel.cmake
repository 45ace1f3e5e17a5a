# corvel_add_library(<name> SOURCES ... [DEPENDS ...] [PRIVATE_DEPENDS ...] [INCLUDE_DIRS ...])
# One folder, one static library, every file named. DEPENDS are the libraries its headers
# expose (linked PUBLIC); PRIVATE_DEPENDS are used by its sources alone. A library names
# only the layers it includes; scripts/check-includes.py keeps the includes to that.
function(corvel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS;INCLUDE_DIRS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "corvel_add_library(${name}): no SOURCES")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  set(include_dirs ${ARG_INCLUDE_DIRS})
  if(NOT include_dirs)
    set(include_dirs "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  target_include_directories(${name} PUBLIC ${include_dirs})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
endfunction()

# Assertions stay live in the tests' own code: the shipped program is built with NDEBUG and
# QT_NO_DEBUG, so a failed check there never aborts a user's recording.
function(corvel_enable_asserts target)
  target_compile_options(${target} PRIVATE -UNDEBUG)
  target_compile_definitions(${target} PRIVATE QT_FORCE_ASSERTS)
endfunction()

# Under the sanitizer build every test reads the suppressions of third-party reports and
# stops at the first report of its own.
set(CORVEL_SANITIZER_ENVIRONMENT)
if(CORVEL_SANITIZE)
  set(supp "${CMAKE_SOURCE_DIR}/cmake/sanitizer-suppressions")
  set(CORVEL_SANITIZER_ENVIRONMENT
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${supp}/ubsan.supp")
endif()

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
  corvel_enable_asserts(${name})
  add_test(NAME ${name} COMMAND ${name})
  set(timeout 120)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set(environment "QT_QPA_PLATFORM=offscreen;QTEST_DISABLE_STACK_DUMP=1;QTEST_DISABLE_CORE_DUMP=1;CORVEL_TEST_DATA=${CMAKE_SOURCE_DIR}/Tests/Data;CORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  list(APPEND environment ${CORVEL_SANITIZER_ENVIRONMENT} ${ARG_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${timeout}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "${environment}")
endfunction()
